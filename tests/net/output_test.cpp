// What waits to go out to one caller: shared chunks and bytes of their own,
// started and written in pieces as a socket takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "board/net/session.h"

namespace {

using board::Chunk;
using board::OutputQueue;

Chunk chunk(std::string bytes) { return Chunk::of(std::move(bytes)); }

// What gather hands out, as one string.
std::string started(OutputQueue& out, std::vector<Chunk>& held, size_t max = 64) {
  std::vector<std::string_view> views;
  out.gather(views, held, max);
  std::string text;
  for (const std::string_view v : views) text += v;
  return text;
}

TEST(OutputQueue, KeepsOwnBytesAndSharedChunksInOrderAndCountsWhatWaits) {
  OutputQueue out;
  const Chunk line = chunk("alice: hi\r\n");
  const std::string blank("\r\0  \r\0", 6);
  out.append(blank);
  out.push(line);
  out.append("ty");
  EXPECT_EQ(out.size(), 6u + 11u + 2u);
  EXPECT_EQ(out.text(), blank + "alice: hi\r\nty");
  std::vector<Chunk> held;
  EXPECT_EQ(started(out, held), out.text());
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[1], line) << "the chunk itself, not a copy";
}

TEST(OutputQueue, APartialWriteLeavesTheRestWaitingWhereTheSocketStopped) {
  OutputQueue out;
  out.push(chunk("abcdef"));
  out.push(chunk("ghij"));
  std::vector<Chunk> held;
  started(out, held);
  out.written(4);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(out.text(), "efghij");
  out.append("k");
  EXPECT_EQ(started(out, held), "k") << "only what was not started yet";
  out.written(6);
  EXPECT_EQ(out.text(), "k");
  out.written(1);
  EXPECT_TRUE(out.empty());
}

TEST(OutputQueue, DiscardDropsWhatWasNotStartedAndKeepsAWriteUnderWay) {
  OutputQueue out;
  out.push(chunk("under way"));
  std::vector<Chunk> held;
  started(out, held);
  out.push(chunk("not yet"));
  out.append("nor this");
  out.discard();
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(out.text(), "under way");
  out.written(9);
  EXPECT_TRUE(out.empty());
}

TEST(OutputQueue, GatherHandsOutAtMostMaxPieces) {
  OutputQueue out;
  for (const char* piece : {"a", "b", "c"}) out.push(chunk(piece));
  std::vector<Chunk> held;
  EXPECT_EQ(started(out, held, 2), "ab");
  EXPECT_EQ(started(out, held, 2), "c");
}

// A queue far longer than one write, written in uneven steps while more is
// pushed: what waits is always the rest, in order, however the pieces left
// behind are kept.
TEST(OutputQueue, ThousandsOfPiecesWrittenInUnevenStepsLeaveTheRestInOrder) {
  OutputQueue out;
  std::string expected;
  int next = 0;
  const auto push = [&](int n) {
    for (int k = 0; k < n; ++k, ++next) {
      const std::string piece = "line " + std::to_string(next) + "\r\n";
      out.push(chunk(piece));
      expected += piece;
    }
  };
  push(3000);
  std::vector<Chunk> held;
  for (const size_t step : {1u, 7000u, 13u, 20000u, 4096u}) {
    const std::string begun = started(out, held, 1024);
    const size_t n = std::min(step, begun.size());
    out.written(n);
    expected.erase(0, n);
    push(500);
    ASSERT_EQ(out.text(), expected) << "after writing " << n;
    ASSERT_EQ(out.size(), expected.size());
    // What was started and not written goes out first.
    const std::string rest = begun.substr(n);
    out.written(rest.size());
    expected.erase(0, rest.size());
    ASSERT_EQ(out.text(), expected);
  }
  while (!out.empty()) out.written(started(out, held, 1024).size());
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.text(), "");
}

// A queue drained after a burst gives back its room, and only then; one that
// never held more than an ordinary turn keeps what it has.
TEST(OutputQueue, ADrainedQueueGivesBackTheRoomABurstLeftAndKeepsWorking) {
  struct Case {
    size_t burst;       // pieces queued at once, then all written
    size_t given_from;  // bytes shrink gives back at least (0: none at all)
  };
  // A piece is a chunk and an offset; 64 pieces' room is kept.
  constexpr size_t piece = sizeof(Chunk) + sizeof(size_t);
  const Case cases[] = {{10, 0}, {64, 0}, {3000, (3000 - 64) * piece}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    OutputQueue out;
    const Chunk line = chunk("bob: a pasted line\r\n");
    for (size_t i = 0; i < c.burst; ++i) out.push(line);
    // While anything waits, nothing is given back and nothing is lost.
    EXPECT_EQ(out.shrink(), 0U);
    EXPECT_EQ(out.size(), c.burst * line->size());
    std::vector<Chunk> held;
    EXPECT_EQ(started(out, held, c.burst).size(), out.size());
    out.written(out.size() - 1);
    EXPECT_EQ(out.shrink(), 0U);
    EXPECT_EQ(out.text(), "\n");
    out.written(1);
    const size_t given = out.shrink();
    if (c.given_from == 0) {
      EXPECT_EQ(given, 0U);
    } else {
      EXPECT_GE(given, c.given_from);
    }
    EXPECT_EQ(out.shrink(), 0U);  // given back once
    // The queue goes on as before.
    out.append("own ");
    out.push(line);
    EXPECT_EQ(started(out, held), "own bob: a pasted line\r\n");
    out.written(out.size());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.total_written(), (c.burst + 1) * line->size() + 4);
  }
}

TEST(Framing, TelnetDoublesIacAndRawLeavesTheBytes) {
  EXPECT_EQ(board::frame(board::Framing::telnet,
                         "a\xff"
                         "b"),
            "a\xff\xff"
            "b");
  EXPECT_EQ(board::frame(board::Framing::raw, "a\xff"), "a\xff");
}

}  // namespace
