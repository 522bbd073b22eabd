// The teleconference's rooms on their own: who is where, rooms made and let
// go, names compared ignoring case, the last lines bounded in lines and
// bytes; and the names callers may choose.
#include "board/core/rooms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/core/names.h"
#include "board/core/texts.h"

namespace {

using board::Rooms;

// Uses Rooms as a plain object, with callers as small numbers, and checks who is where, which
// rooms exist and which lines each room keeps; the last tests cover chosen names and filling in
// texts. Entering a room also takes the caller out of the one they were in, and remember and
// recent work on the caller's present room, so enter comes first. listed turns each room into a
// string such as "Games 1", so that order and counts are compared together.
std::vector<std::string> listed(const Rooms& rooms) {
  std::vector<std::string> all;
  for (const Rooms::Count& c : rooms.list())
    all.push_back(c.name + " " + std::to_string(c.callers));
  return all;
}

TEST(Rooms, ARoomIsMadeWhenFirstEnteredAndGoesWithItsLastCallerButMainStays) {
  Rooms rooms;
  rooms.enter(0, "main");
  rooms.enter(1, "main");
  rooms.enter(2, "Games");
  EXPECT_EQ(listed(rooms), (std::vector<std::string>{"main 2", "Games 1"}));
  rooms.enter(1, "GAMES");  // the first caller's spelling stays
  EXPECT_EQ(rooms.room_of(1), "Games");
  EXPECT_TRUE(rooms.together(1, 2));
  EXPECT_FALSE(rooms.together(0, 1));
  rooms.leave(1);
  rooms.leave(2);
  // An empty string stands for no such room; Games went when caller 2, its last, left.
  EXPECT_EQ(rooms.find("games"), "");
  rooms.leave(0);
  EXPECT_EQ(listed(rooms), (std::vector<std::string>{"main 0"}));
  EXPECT_EQ(rooms.room_of(0), "");
  EXPECT_FALSE(rooms.together(0, 0));  // nobody is in no room with anyone
}

TEST(Rooms, TheLastLinesAreBoundedInLinesAndBytesAndStayWithTheirRoom) {
  Rooms rooms;
  rooms.set_recent(3);
  rooms.enter(0, "main");
  rooms.enter(1, "other");
  for (int n = 1; n <= 5; ++n) rooms.remember(0, "line " + std::to_string(n) + "\r\n");
  EXPECT_EQ(rooms.recent(0), (std::vector<std::string>{"line 3\r\n", "line 4\r\n", "line 5\r\n"}));
  EXPECT_TRUE(rooms.recent(1).empty());
  rooms.set_recent(200);
  const std::string big(20 * 1024, 'x');
  // Ten lines are far below the 200 allowed, so here the bytes decide, and as many whole lines
  // stay as fit.
  for (int n = 0; n < 10; ++n) rooms.remember(1, big);
  size_t bytes = 0;
  for (const std::string& line : rooms.recent(1)) bytes += line.size();
  EXPECT_LE(bytes, Rooms::max_recent_bytes);
  EXPECT_EQ(rooms.recent(1).size(), Rooms::max_recent_bytes / big.size());
  rooms.set_recent(0);  // none kept, and what was is let go
  EXPECT_TRUE(rooms.recent(0).empty());
  rooms.remember(0, "not kept\r\n");
  EXPECT_TRUE(rooms.recent(0).empty());
}

TEST(Rooms, AllRoomsTogetherKeepBoundedBytesTheFullestLettingGoFirst) {
  Rooms rooms;
  rooms.set_recent(200);
  const std::string big(16 * 1024, 'x');
  // Eight rooms more than the common bound could hold if each kept its own maximum.
  const int16_t n = static_cast<int16_t>(Rooms::max_all_recent_bytes / Rooms::max_recent_bytes + 8);
  for (int16_t user = 0; user < n; ++user) {
    rooms.enter(user, "room" + std::to_string(user));
    for (int k = 0; k < 4; ++k) rooms.remember(user, big);
  }
  size_t all = 0;
  for (int16_t user = 0; user < n; ++user) {
    for (const std::string& line : rooms.recent(user)) all += line.size();
  }
  EXPECT_LE(all, Rooms::max_all_recent_bytes);
  // Not too much may be let go either: the total stays within one room's maximum of the bound.
  EXPECT_GT(all, Rooms::max_all_recent_bytes - Rooms::max_recent_bytes);
  EXPECT_EQ(rooms.recent(static_cast<int16_t>(n - 1)).size(), 4u);  // the latest room kept its own
  // A room that goes lets its bytes go.
  for (int16_t user = 0; user < n; ++user) rooms.leave(user);
  // If the bytes of the rooms now gone were still counted, the total would be near its bound
  // before this room kept a line.
  rooms.enter(0, "fresh");
  for (int k = 0; k < 4; ++k) rooms.remember(0, big);
  EXPECT_EQ(rooms.recent(0).size(), 4u);
}

TEST(ChosenNames, AreTwoToTwentyLettersDigitsUnderscoresAndDashesALetterFirst) {
  // The last name has exactly 20 letters; the same name with a u added, among the bad ones, has
  // 21.
  for (const char* good : {"al", "Alice_B-2", "abcdefghijklmnopqrst"}) {
    EXPECT_TRUE(board::chosen_name_ok(good)) << good;
  }
  for (const char* bad :
       {"", "a", "abcdefghijklmnopqrstu", "2pac", "_x", "al.ice", "al ice", "é1"}) {
    EXPECT_FALSE(board::chosen_name_ok(bad)) << bad;
  }
  // Reserved names match in any case but only as a whole, so newer is free.
  EXPECT_TRUE(board::reserved_name("NEW"));
  EXPECT_TRUE(board::reserved_name("Sysop"));
  EXPECT_FALSE(board::reserved_name("newer"));
}

TEST(Texts, FillReplacesEachKnownKeyAndLeavesTheRest) {
  // An unknown key and a brace that is never closed both stay as written.
  EXPECT_EQ(
      board::text::fill("{NAME} has gone to {ROOM}; {OTHER} {", {{"NAME", "al"}, {"ROOM", "x"}}),
      "al has gone to x; {OTHER} {");
}

}  // namespace
