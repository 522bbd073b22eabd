// The color-code translator, the SGR emitter and the character-code reader.
// Rows write the lead character as typed (X unless a row says otherwise) and
// ESC for the byte 0x1B.
#include "color/color.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using qtest::Config;
using qtest::ModuleTest;

// "ESC" in a row stands for the byte 0x1B.
std::string esc(std::string text) {
  for (size_t at = text.find("ESC"); at != std::string::npos; at = text.find("ESC", at + 1)) {
    text.replace(at, 3, "\x1b");
  }
  return text;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = line.find(' ', at);
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// What the operator set and what the user holds. By default the user holds
// the blink and character-code keys, every character is permitted and a
// refused blink is notified.
struct Setting {
  char lead = 'X';
  bool blink_key = true;
  bool char_code_key = true;
  bool notify_blink_refused = true;
  std::vector<int> refused = {};  // character codes the operator forbids
};

const Setting no_blink_key{.blink_key = false};
const Setting no_char_code_key{.char_code_key = false};
const Setting no_keys{.blink_key = false, .char_code_key = false};
const Setting quiet_no_blink_key{.blink_key = false, .notify_blink_refused = false};
const Setting refuse_65{.refused = {65}};
const Setting refuse_8{.refused = {8}};

// What a call of the translator left behind.
struct Outcome {
  int16_t result;
  std::string line;                // input_line, its words joined
  bool split_again;                // parse_input ran after the translation
  std::vector<std::string> words;  // the words, when split again
};

// Each row's name names its test.
template <class Row>
std::string name_of(const ::testing::TestParamInfo<Row>& param) {
  return param.param.name;
}

class ColorTest : public ModuleTest {
 protected:
  void start_for(const Setting& setting) {
    Config config;
    config.options[10] = std::string("char '") + setting.lead + "'";
    if (!setting.notify_blink_refused) config.options[7] = "yesno no";
    for (int code : setting.refused) config.options[11 + code] = "yesno no";
    start(config);
    std::vector<std::string> keys = {"COLOR"};
    if (setting.blink_key) keys.push_back("BLINK");
    if (setting.char_code_key) keys.push_back("CHARS");
    user = log_on(keys);
    take_messages();
  }

  // Hands a typed line to the translator as the handler does: split into
  // words, at least one of which holds the lead character.
  Outcome translate(const std::string& typed) {
    board::set_input_line(typed);
    bool lead_in_a_word = false;
    for (int16_t i = 0; i < host::word_count; ++i) {
      lead_in_a_word =
          lead_in_a_word || std::strchr(host::words[i], qovran::module_state.lead_char);
    }
    EXPECT_TRUE(lead_in_a_word) << "the handler would not translate " << typed;
    // Only parse_input sets word_count, so a line split again shows its own.
    constexpr int16_t not_split = -1;
    host::word_count = not_split;
    Outcome out{qovran::translate_input(), {}, host::word_count != not_split, {}};
    out.line.assign(host::input_line, static_cast<size_t>(host::input_length));
    for (char& c : out.line) c = c == '\0' ? ' ' : c;
    for (int16_t i = 0; out.split_again && i < host::word_count; ++i) {
      out.words.emplace_back(host::words[i]);
    }
    return out;
  }

  int16_t user = 0;
};

// --- the translator, line by line ---

struct LineRow {
  const char* name;
  std::string typed;
  std::string after;  // input_line afterwards
  int16_t result;
  Setting setting = {};
  std::vector<int16_t> messages = {};  // formatted while translating
};

void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name << ": " << row.typed; }

class TranslatorTable : public ColorTest, public ::testing::WithParamInterface<LineRow> {};

TEST_P(TranslatorTable, RewritesTheLineAsTheRulesSay) {
  const LineRow& row = GetParam();
  start_for(row.setting);
  const Outcome out = translate(row.typed);
  EXPECT_EQ(out.result, row.result);
  EXPECT_EQ(out.line, esc(row.after));
  if (row.result == 0) {
    EXPECT_TRUE(out.split_again);
    EXPECT_EQ(out.words, split(esc(row.after)));
  } else {
    EXPECT_FALSE(out.split_again) << "a line of codes alone stays joined";
  }
  EXPECT_EQ(take_messages(), row.messages);
  std::string notices;
  for (size_t i = 0; i < row.messages.size(); ++i) notices += "no blink 269\r\n";
  EXPECT_EQ(take_output(user), notices);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TranslatorTable,
    ::testing::Values(
        LineRow{"BrightForeground", "X1Hi", "ESC[1;31mHi", 0},
        LineRow{"LeadAtTheEndStays", "Hi X", "Hi X", 0},
        LineRow{"SecondForegroundDropped", "X1X2Hi", "ESC[1;31mHi", 0},
        LineRow{"SameIntensityNotRestated", "X1aX2b", "ESC[1;31maESC[32mb", 0},
        LineRow{"NormalAfterBright", "X1aX01b", "ESC[1;31maESC[0;31mb", 0},
        LineRow{"NormalForeground", "X01Hi", "ESC[0;31mHi", 0},
        LineRow{"BrightAfterNormalDropped", "X01X1a", "ESC[0;31ma", 0},
        LineRow{"BackgroundThenBright", "XB4X7Hi", "ESC[44mESC[1;37mHiESC[0m", 0},
        LineRow{"BackgroundKeepsForegroundDropped", "X1XB2X3a", "ESC[1;31mESC[42maESC[0m", 0},
        LineRow{"BlinkOnAndOff", "X9HiX9there", "ESC[5mHiESC[0mthere", 0},
        LineRow{"SecondBlinkDroppedBlinkLeftOn", "X9X9Hi", "ESC[5mHiESC[0m", 0},
        LineRow{"BackgroundsDropped", "XB1XB2XB3Hi", "ESC[41mHiESC[0m", 0},
        LineRow{"BlinkOffLeavesNormalIntensity", "X9aX9bX01c", "ESC[5maESC[0mbESC[31mc", 0},
        LineRow{"BackgroundAndBlink", "XB1aX9bX9c", "ESC[41maESC[5mbESC[0mcESC[0m", 0},
        LineRow{"BlinkRefusedNotifiedOnce", "X9aX9b", "ab", 0, no_blink_key, {269}},
        LineRow{"BlinkRefusedQuietly", "X9aX9b", "ab", 0, quiet_no_blink_key},
        LineRow{"BlinkRefusedAlone", "X9", "X9", -1, no_blink_key, {269}},
        LineRow{"CodeAlone", "X1", "X1", -1}, LineRow{"LeadAlone", "X", "X", -1},
        LineRow{"LeadBeforeACode", "XX1a", "XESC[1;31ma", 0}, LineRow{"NotACode", "XZ", "XZ", 0},
        LineRow{"NotACodeBetweenCodes", "X1XZX2a", "ESC[1;31mXZESC[32ma", 0},
        LineRow{"KeptLeadIsNoText", "X1XX2a", "ESC[1;31mXa", 0},
        LineRow{"MalformedNormal", "X0Zq", "X0Zq", 0},
        LineRow{"MalformedBackground", "XbZq", "XbZq", 0},
        LineRow{"MalformedNormalAlone", "X0", "X0", -1},
        LineRow{"MalformedNormalDroppedWithNext", "X1X0Hi", "ESC[1;31mi", 0},
        LineRow{"NormalAfterBackground", "XB1X01a", "ESC[41mESC[0;31maESC[0m", 0},
        LineRow{"CharCode", "Xc065z", "Az", 0},
        LineRow{"CharCodeRefused", "Xc065z", "z", 0, refuse_65},
        LineRow{"CharCode8Removed", "Xc008z", "z", 0},
        LineRow{"CharCodesAdjacent", "Xc065Xc066", "AB", 0},
        LineRow{"CharCodeShortAtTheEnd", "Xc65", "A", 0},
        LineRow{"CharCodeZero", "Xc000z", "Xc000z", 0},
        LineRow{"CharCode255", "Xc255z", "Xc255z", 0},
        LineRow{"CharCodeLetters", "XcABz", "XcABz", 0},
        LineRow{"CharCodeBlank", "Xc6 7z", "Xc6 7z", 0}, LineRow{"CharCodeAlone", "Xc", "Xc", 0},
        LineRow{"CharCodeWithoutKey", "Xc065z", "065z", 0, no_char_code_key},
        LineRow{"CharCodeWithoutKeyBeforeCode", "XcX1a", "ESC[1;31ma", 0, no_char_code_key},
        LineRow{"CharCodeWithoutKeyAlone", "Xc", "", 0, no_char_code_key}),
    name_of<LineRow>);

INSTANTIATE_TEST_SUITE_P(
    Beyond, TranslatorTable,
    ::testing::Values(
        // A malformed character code leaves X and the letter; what follows is
        // scanned afresh, so a lead character there begins a code.
        LineRow{"MalformedCharCodeThenCode", "XcX1a", "XcESC[1;31ma", 0},
        LineRow{"MalformedCharCodeThenCharCode", "XcXc065", "XcA", 0},
        LineRow{"MalformedCharCodeIsText", "X1XcX2a", "ESC[1;31mXcESC[32ma", 0},
        LineRow{"CharCodeWithoutKeyIsNoText", "X1XcX2a", "ESC[1;31ma", 0, no_char_code_key},
        LineRow{"CharCodeIsText", "X1Xc065X2a", "ESC[1;31mAESC[32ma", 0},
        LineRow{"CharCodeUpperCase", "XC065z", "Az", 0},
        LineRow{"CharCodeHighest", "Xc254z", "\xfez", 0},
        LineRow{"CharCodeReadsThreeDigits", "Xc0650", "A0", 0},
        LineRow{"RefusedCodeBetweenBlinks", "X9Xc065X9a", "ESC[5mESC[0ma", 0, refuse_65},
        LineRow{"RefusedCodeIsText", "X1Xc065", "ESC[1;31m", 0, refuse_65},
        LineRow{"Code8RefusedAlike", "X9Xc008X9a", "ESC[5mESC[0ma", 0, refuse_8},
        LineRow{"BlinkAfterColorDropped", "X9X1X9a", "ESC[5mESC[1;31maESC[0m", 0},
        LineRow{"RefusedBlinkIsNoText", "X1X9X2a", "ESC[1;31ma", 0, no_blink_key, {269}},
        LineRow{"NoKeysCodesRemoved", "X9Xc065a", "065a", 0, no_keys, {269}},
        LineRow{"BrightAfterBlinkOff", "X1aX9bX9cX2d", "ESC[1;31maESC[5mbESC[0mcESC[1;32md", 0},
        LineRow{"NormalNotRestated", "X01aX02b", "ESC[0;31maESC[32mb", 0},
        LineRow{"Digit8IsBlack", "X8aXB8b", "ESC[1;30maESC[40mbESC[0m", 0},
        LineRow{"LowerCaseBackground", "Xb2a", "ESC[42maESC[0m", 0},
        LineRow{"BackgroundAgainAfterText", "XB1aXB2b", "ESC[41maESC[42mbESC[0m", 0},
        LineRow{"MalformedBackgroundAtTheEnd", "aXB", "aXB", 0},
        LineRow{"MalformedNormalTakesNextLead", "X0X1a", "X0X1a", 0},
        LineRow{"WordsSplitAgain", "X1a b  c", "ESC[1;31ma b  c", 0},
        LineRow{"UnchangedLineSplitAgain", "a XZ b", "a XZ b", 0}),
    name_of<LineRow>);

INSTANTIATE_TEST_SUITE_P(
    LeadCharacters, TranslatorTable,
    ::testing::Values(
        LineRow{"DigitLeadBright", "11Hi", "ESC[1;31mHi", 0, {.lead = '1'}},
        LineRow{"DigitLeadKeptBeforeText", "111a", "ESC[1;31m1a", 0, {.lead = '1'}},
        LineRow{"DigitLeadNormal", "101a", "ESC[0;31ma", 0, {.lead = '1'}},
        LineRow{"DigitLeadAlone", "1", "1", -1, {.lead = '1'}},
        LineRow{"LetterLeadCharCode", "cc065", "A", 0, {.lead = 'c'}},
        LineRow{"LetterLeadMalformedCharCodeThenCode", "ccc065", "ccESC[0;36m5", 0, {.lead = 'c'}},
        LineRow{"LetterLeadInAWord", "c1cat", "ESC[1;31mcat", 0, {.lead = 'c'}},
        LineRow{"UpperLeadBackground", "BB1xBb2y", "ESC[41mxESC[42myESC[0m", 0, {.lead = 'B'}},
        LineRow{"UpperLeadMalformedBackgroundAlone", "BBx", "BBx", -1, {.lead = 'B'}},
        LineRow{"BlinkDigitLead", "99a99b", "ESC[5maESC[0mb", 0, {.lead = '9'}}),
    name_of<LineRow>);

// --- long lines: the cut before a reset and the room in input_line ---

struct LongRow {
  const char* name;
  std::string typed;
  std::string after;
};

void PrintTo(const LongRow& row, std::ostream* os) { *os << row.name; }

class LongLineTable : public ColorTest, public ::testing::WithParamInterface<LongRow> {};

TEST_P(LongLineTable, FitsTheLineIntoInputLine) {
  const LongRow& row = GetParam();
  start_for({});
  const Outcome out = translate(row.typed);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.line, esc(row.after));
  EXPECT_TRUE(out.split_again);
}

std::string letters(size_t n) { return std::string(n, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongLineTable,
    ::testing::Values(
        LongRow{"Background245Letters", "XB1" + letters(245), "ESC[41m" + letters(245) + "ESC[0m"},
        LongRow{"Background246LettersCut", "XB1" + letters(246),
                "ESC[41m" + letters(245) + "ESC[0m"},
        LongRow{"Background252LettersCut", "XB1" + letters(252),
                "ESC[41m" + letters(245) + "ESC[0m"},
        LongRow{"CutInsideASequence", "XB1" + letters(244) + "X1b",
                "ESC[41m" + letters(244) + "ESCESC[0m"},
        LongRow{"Bright250LettersCutAt254", "X1" + letters(250), "ESC[1;31m" + letters(247)},
        LongRow{"Bright247LettersFit", "X1" + letters(247), "ESC[1;31m" + letters(247)},
        LongRow{"UnchangedLineKeeps255", letters(254) + "X", letters(254) + "X"}),
    name_of<LongRow>);

// --- message 269 ---

TEST_F(ColorTest, BlinkNoticeOncePerLineAndAgainNextLine) {
  start_for(no_blink_key);
  EXPECT_EQ(translate("X9aX9bX9c").line, "abc");
  EXPECT_EQ(take_messages(), std::vector<int16_t>{269});
  EXPECT_EQ(translate("X9d").line, "d");
  EXPECT_EQ(take_messages(), std::vector<int16_t>{269});
  EXPECT_EQ(take_output(user), "no blink 269\r\nno blink 269\r\n");
}

TEST_F(ColorTest, BlinkNoticeFromTheModuleFileThenPreviousFileSelectedAgain) {
  start_for(no_blink_key);
  qtest::Config other;
  other.options[10] = "char 'Q'";
  other.messages[269] = "the other file's 269";
  std::ofstream(config_dir + "/OTHER.MSG") << qtest::message_source(other);
  host::select_message_file(host::open_message_file("OTHER.MCV"));

  EXPECT_EQ(translate("X9a").line, "a");

  EXPECT_EQ(take_output(user), "no blink 269\r\n");
  EXPECT_EQ(host::option_char(10), 'Q');
  host::format_message(269);
  EXPECT_STREQ(host::output_text, "the other file's 269\r\n");
}

// --- the pending output ---

struct PendingRow {
  const char* name;
  std::string typed;
  const char* pending_after;
};

void PrintTo(const PendingRow& row, std::ostream* os) { *os << row.name; }

class PendingOutputTable : public ColorTest, public ::testing::WithParamInterface<PendingRow> {};

TEST_P(PendingOutputTable, ClearedOnlyWhenTheLineIsRewritten) {
  const PendingRow& row = GetParam();
  start_for({});
  host::append_output("pending");
  translate(row.typed);
  EXPECT_STREQ(host::output_text, row.pending_after);
}

INSTANTIATE_TEST_SUITE_P(Lines, PendingOutputTable,
                         ::testing::Values(PendingRow{"Rewritten", "X1a", ""},
                                           PendingRow{"TranslationEqualsTheLine", "XZ", "pending"},
                                           PendingRow{"CodesAlone", "X1", "pending"}),
                         name_of<PendingRow>);

// --- through the handler table, as the board offers a line ---

TEST_F(ColorTest, HandlerPassesTheTranslatorsResult) {
  start_for({});
  EXPECT_EQ(offer("say X1Hi"), 0);
  EXPECT_EQ(board::joined_input_line(), "say \x1b[1;31mHi");
  EXPECT_EQ(offer("X1X2"), -1);
  EXPECT_EQ(board::joined_input_line(), "X1X2");
}

// --- emit_sgr ---

struct SgrRow {
  const char* name;
  qovran::IntensityState current;
  qovran::IntensityState wanted;
  const char* suffix;
  const char* appended;
  qovran::IntensityState result;
};

void PrintTo(const SgrRow& row, std::ostream* os) { *os << row.name; }

class EmitSgrTable : public ColorTest, public ::testing::WithParamInterface<SgrRow> {};

TEST_P(EmitSgrTable, AppendsAtOutLenAndTracksIntensity) {
  const SgrRow& row = GetParam();
  start_for({});
  char* out = qovran::module_state.out_buffer;
  host::fill_bytes(out, qovran::buffer_size, 0);
  host::copy_text(out, "ab");
  int16_t out_len = 2;
  EXPECT_EQ(qovran::emit_sgr(row.current, row.wanted, row.suffix, out_len), row.result);
  const std::string expected = "ab" + esc(row.appended);
  EXPECT_EQ(std::string(out), expected);
  EXPECT_EQ(out_len, static_cast<int16_t>(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EmitSgrTable,
    ::testing::Values(SgrRow{"FirstBright", -1, 1, "31m", "ESC[1;31m", 1},
                      SgrRow{"StillBright", 1, 1, "32m", "ESC[32m", 1},
                      SgrRow{"BrightToNormal", 1, 0, "37m", "ESC[0;37m", 0},
                      SgrRow{"FirstNormal", -1, 0, "33m", "ESC[0;33m", 0},
                      SgrRow{"StillNormal", 0, 0, "30m", "ESC[30m", 0},
                      SgrRow{"BackgroundBeforeAnyIntensity", -1, -1, "44m", "ESC[44m", -1},
                      SgrRow{"BackgroundWhileBright", 1, 1, "40m", "ESC[40m", 1},
                      SgrRow{"NormalToBright", 0, 1, "36m", "ESC[1;36m", 1}),
    name_of<SgrRow>);

// --- read_char_code ---

struct CodeRow {
  const char* name;
  const char* at_pos;  // the characters from pos on, then the line's end
  Setting setting;
  uint8_t result;
};

void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.name; }

class ReadCharCodeTable : public ColorTest, public ::testing::WithParamInterface<CodeRow> {};

TEST_P(ReadCharCodeTable, ReadsUpToThreeDigits) {
  const CodeRow& row = GetParam();
  start_for(row.setting);
  char* work = qovran::module_state.work_buffer;
  host::fill_bytes(work, qovran::zeroed_area, 0);
  host::copy_text(work, "Xc");
  host::append_text(work, row.at_pos);
  EXPECT_EQ(qovran::read_char_code(2), row.result);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadCharCodeTable,
    ::testing::Values(CodeRow{"Permitted", "065", {}, 65}, CodeRow{"Refused", "065", refuse_65, 8},
                      CodeRow{"Highest", "254", {}, 254}, CodeRow{"Zero", "000", {}, 0},
                      CodeRow{"Above254", "255", {}, 0}, CodeRow{"Nines", "999", {}, 0},
                      CodeRow{"Blank", "6 7", {}, 0}, CodeRow{"Letter", "A65", {}, 0},
                      CodeRow{"Sign", "+65", {}, 0}, CodeRow{"TwoDigitsAtTheEnd", "65", {}, 65},
                      CodeRow{"OneDigitAtTheEnd", "6", {}, 6},
                      CodeRow{"OnTheTerminator", "", {}, 0}, CodeRow{"Code8", "008", {}, 8},
                      CodeRow{"Code8Refused", "008", refuse_8, 8},
                      CodeRow{"OnlyThreeCharacters", "0650", {}, 65},
                      CodeRow{"LeadingZeros", "001", {}, 1}),
    name_of<CodeRow>);

}  // namespace
