// The operator's log lines, as text and as JSON.
#include "board/core/log.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Formats one fixed moment with a few fields through Log::line, as text and as JSON, and compares
// whole lines, so that any change in spacing, quoting or field order shows.
const board::Log::Clock::time_point when = board::Log::Clock::time_point(
    sys_days(year{2026} / 12 / 22).time_since_epoch() + 18h + 45min + 3s + 7ms);

TEST(Log, TimesAreRfc3339InUtcWithMilliseconds) {
  EXPECT_EQ(board::rfc3339(when), "2026-12-22T18:45:03.007Z");
  EXPECT_EQ(board::rfc3339(board::Log::Clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Log, TextLinesCarryTheFieldsAndLeaveEmptyOnesOut) {
  const board::Log log(board::LogFormat::text);
  EXPECT_EQ(log.line(when, "logoff",
                     {{"name", "ann"}, {"peer", "127.0.0.1:4000"}, {"x", ""}, {"reason", "idle"}}),
            "2026-12-22T18:45:03.007Z board: logoff name=ann peer=127.0.0.1:4000 reason=idle");
}

// A caller chooses the name they type: nothing in it may end the line or pass
// for another field.
TEST(Log, WhatACallerTypedCannotForgeALine) {
  const board::Log text(board::LogFormat::text);
  // The value is put in quotes and its newline written as \x0a, so the second name= stays inside
  // the first field and the output stays one line.
  EXPECT_EQ(text.line(when, "logon failed", {{"name", "x\nboard: logon name=sysop"}}),
            "2026-12-22T18:45:03.007Z board: logon failed "
            "name=\"x\\x0aboard: logon name=sysop\"");
  EXPECT_EQ(text.line(when, "e", {{"name", "a\"b\\c=d"}}),
            "2026-12-22T18:45:03.007Z board: e name=\"a\\\"b\\\\c=d\"");
  const board::Log json(board::LogFormat::json);
  // In JSON the byte e9 comes out as c3 a9, the UTF-8 form of the character with that number,
  // since JSON text must be valid Unicode.
  EXPECT_EQ(json.line(when, "logon failed", {{"name", "x\n\"y\xe9"}}),
            "{\"time\":\"2026-12-22T18:45:03.007Z\",\"event\":\"logon failed\","
            "\"name\":\"x\\u000a\\\"y\xc3\xa9\"}");
}

TEST(Log, FormatNames) {
  board::LogFormat f = board::LogFormat::text;
  // Starting from text and asking for json first makes each check see a real change of f, not its
  // initial value.
  EXPECT_TRUE(board::log_format_from_name("json", f));
  EXPECT_EQ(f, board::LogFormat::json);
  EXPECT_TRUE(board::log_format_from_name("text", f));
  EXPECT_EQ(f, board::LogFormat::text);
  EXPECT_FALSE(board::log_format_from_name("xml", f));
}

}  // namespace
