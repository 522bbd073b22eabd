// The global command handler: access, help commands, escape prefix, scan.
#include <gmock/gmock.h>

#include "intercept/intercept.h"
#include "support/fixture.h"

namespace {

using qtest::Config;
using qtest::ModuleTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the module's global command handler with typed lines and checks four things: its answer,
// the words left in the line, the messages formatted and the output to the user. The answer is 1
// when help was shown, 0 when the line goes on, translated or not, and -1 when it held nothing but
// codes. Loading the module formats messages as well, so tests that check the message list empty
// it before they offer a line. The words are joined here with '|' so that a changed word boundary
// shows in the comparison.
std::string words_of_line() {
  std::string out;
  for (int i = 0; i < host::word_count; ++i) out += std::string(i ? "|" : "") + host::words[i];
  return out;
}

// A typed line, what the handler answers, and what the line is afterwards.
struct Row {
  const char* name;
  std::vector<std::string> keys;
  const char* typed;
  int16_t result;
  const char* words_after;        // the words, joined by '|'
  // Empty for the code tables: they are sent from text cached at the load, and nothing is
  // formatted for them.
  std::vector<int16_t> messages;  // formatted while the line was handled
  const char* output;             // sent to the user
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// ModuleTest already is a test fixture, so the rows come in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class HandlerTable : public ModuleTest, public ::testing::WithParamInterface<Row> {};

TEST_P(HandlerTable, AnswersAsTheRulesSay) {
  start();
  const Row& row = GetParam();
  const int16_t user = log_on(row.keys);
  // Start-up has formatted the two code tables, 271 and 272; dropped here, they do not show up
  // among the row's messages.
  take_messages();
  EXPECT_EQ(offer(row.typed), row.result);
  EXPECT_EQ(words_of_line(), row.words_after);
  EXPECT_EQ(take_messages(), row.messages);
  EXPECT_EQ(take_output(user), row.output);
}

const std::vector<std::string> color = {"COLOR"};
const std::vector<std::string> master = {"MASTER"};
const std::vector<std::string> nothing = {};

INSTANTIATE_TEST_SUITE_P(
    Rows, HandlerTable,
    ::testing::Values(
        Row{"HelpPatternAlone", color, "~?", 1, "~?", {267}, "help 267\r\n"},
        Row{"HelpIgnoresCase", color, "~C?", 1, "~C?", {270}, "codes 270\r\n"},
        Row{"CodeHelp", color, "~c?", 1, "~c?", {270}, "codes 270\r\n"},
        Row{"CachedTableIsNotFormattedAgain", color, "~c??", 1, "~c??", {}, "table ~ A\r\n"},
        Row{"CachedTable2", color, "~c???", 1, "~c???", {}, "table2 ! B\r\n"},
        Row{"MasterServedLikeColor", master, "~?", 1, "~?", {267}, "help 267\r\n"},
        Row{"MasterTranslates", master, "~1Hi", 0, "\x1b[1;31mHi", {}, ""},
        Row{"NoKeyNoHelp", nothing, "~?", 0, "~?", {}, ""},
        Row{"NoKeyNoTranslation", nothing, "~1Hi there", 0, "~1Hi|there", {}, ""},
        Row{"HelpWithASecondWordIsTranslated", color, "~? please", 0, "~?|please", {}, ""},
        Row{"WordThatOnlyBeginsWithHelp", color, "~?x", 0, "~?x", {}, ""},
        Row{"FourQuestionMarksIsNoHelp", color, "~c????", 0, "????", {}, ""},
        Row{"EscapePrefixKeepsCodes", color, "~!~1Hi ~2there", 0, "~1Hi|~2there", {}, ""},
        Row{"EscapePrefixAlone", color, "~!", 0, "", {}, ""},
        Row{"EscapeInSecondWordIsNoEscape", color, "Hi ~!~1x", 0, "Hi|~!\x1b[1;31mx", {}, ""},
        Row{"NoLeadCharacterUntouched", color, "plain words", 0, "plain|words", {}, ""},
        Row{"OnlyTheLastWordHoldsTheLead", color, "a b ~1c", 0, "a|b|\x1b[1;31mc", {}, ""},
        Row{"CodesAloneAreConsumed", color, "~1~9", -1, "~1~9", {269}, "no blink 269\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ModuleTest, AnEmptyLineIsPassedOnBeforeAnyKeyIsAskedFor) {
  start();
  log_on(color);
  board::set_input_line("");
  // Taken before the direct call to the handler, so that an equal count afterwards proves the
  // empty line was let through without a key lookup.
  const size_t asked = board::key_lookups();
  EXPECT_EQ(qovran::on_global_command(), 0);
  EXPECT_EQ(board::key_lookups(), asked);
}

TEST_F(ModuleTest, WithEscapeCharacterQuestionMarkHelpComesFirst) {
  Config c;
  // Makes the escape prefix "~?", the same text as the help pattern, so the order of the two
  // checks decides what a line means.
  c.options = {{11, "char '?'"}};
  start(c);
  const int16_t user = log_on(color);
  EXPECT_STREQ(qovran::module_state.escape_prefix, qovran::module_state.help_pattern);
  EXPECT_EQ(offer("~?"), 1);
  EXPECT_EQ(take_output(user), "help 267\r\n");
  EXPECT_EQ(offer("~?~1a"), 0);  // a longer first word: the escape prefix
  EXPECT_EQ(words_of_line(), "~1a");
  EXPECT_EQ(offer("~? ~1a"), 0);  // several words: the escape prefix too
  EXPECT_EQ(words_of_line(), "~1a");
  // Only the two characters of the prefix are gone; the blank that followed them is still in the
  // line.
  EXPECT_EQ(board::joined_input_line(), " ~1a");
  EXPECT_THAT(take_output(user), IsEmpty());
}

TEST_F(ModuleTest, CodeTablesStayAsLoadedWhileHelpIsFormattedAnew) {
  Config c;
  // The message quotes the input line, so its text shows whether it was formatted for this command
  // or earlier.
  c.messages = {{267, "help from {CLR_INPUT}"}};
  start(c);
  const int16_t user = log_on(color);
  take_messages();
  EXPECT_EQ(offer("~?"), 1);
  EXPECT_EQ(take_output(user), "help from ~?\r\n");
  // If the table were formatted again, the variable for character 65 would now read "N/A" in place
  // of "A".
  qovran::module_state.char_permitted[65] = 0;  // as formatted at the last load
  EXPECT_EQ(offer("~c??"), 1);
  EXPECT_EQ(take_output(user), "table ~ A\r\n");
  // One entry for the help, none for the code table sent after it.
  EXPECT_THAT(take_messages(), ElementsAre(267));
}

}  // namespace
