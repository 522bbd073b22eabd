// The terminal recognised from what a client tells: names, locale, and the
// cursor probe.
#include "board/terminal/detect.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using board::Charset;
using board::ClientTells;
using board::CursorProbe;
using board::TerminalType;

// The second value says whether the terminal takes ANSI sequences. The third tells a CP437
// terminal known by its name (true) from one merely guessed to be eight-bit (false), which the
// probe and console tests below expect.
constexpr TerminalType cp437{Charset::cp437, true, true};
constexpr TerminalType utf8{Charset::utf8, true};
constexpr TerminalType plain_utf8{Charset::utf8, false};

enum class Then : uint8_t { decided, probe, menu };

struct DecideCase {
  const char* name;
  ClientTells tells;
  Then then;
  TerminalType type;  // decided, or the menu's default
};
// GoogleTest finds this by the argument's type and prints the row's name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const DecideCase& row, std::ostream* out) { *out << row.name; }

// The client counts as having negotiated even with an empty list: names({}) with a C locale is
// probed, while a bare ClientTells{} goes to the menu.
ClientTells names(std::vector<std::string> n) {
  ClientTells t;
  t.names = std::move(n);
  t.negotiated = true;
  return t;
}

// The locale arguments stand in order of precedence: LC_ALL, LC_CTYPE, LANG.
ClientTells with_locale(ClientTells t, std::string lc_all, std::string lc_ctype, std::string lang) {
  t.lc_all = std::move(lc_all);
  t.lc_ctype = std::move(lc_ctype);
  t.lang = std::move(lang);
  t.negotiated = true;
  return t;
}

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, FromWhatTheClientSaid) {
  const DecideCase& c = GetParam();
  const board::TerminalDecision d = board::decide_terminal(c.tells);
  switch (c.then) {
    case Then::decided:
      // Stops the test here when there is no type, since the next line dereferences it.
      ASSERT_TRUE(d.type);
      EXPECT_EQ(*d.type, c.type);
      EXPECT_FALSE(d.probe);
      break;
    case Then::probe:
      EXPECT_FALSE(d.type);
      EXPECT_TRUE(d.probe);
      // The decision carries a menu default even while it asks for a probe, so probe rows give a
      // type too.
      EXPECT_EQ(d.menu_default, c.type);
      break;
    case Then::menu:
      EXPECT_FALSE(d.type);
      EXPECT_FALSE(d.probe);
      EXPECT_EQ(d.menu_default, c.type);
      break;
  }
}

// Names are tried in the client's order: mudlet-9 is unknown, so ansi decides for CP437 before
// xterm is reached. The number after MTTS is a sum of bits, 1 for ANSI and 4 for UTF-8: 2829 holds
// both and decides UTF-8, 9 (8 + 1) lacks the 4 and is probed, 0 lacks ANSI and gets the plain
// menu default.
INSTANTIATE_TEST_SUITE_P(
    Table, Decide,
    ::testing::Values(
        DecideCase{"Xterm256Color", names({"xterm-256color"}), Then::decided, utf8},
        DecideCase{"ScreenAndTmux", names({"screen.xterm-256color", "tmux-256color"}),
                   Then::decided, utf8},
        DecideCase{"NameCaseIgnored", names({"XTERM"}), Then::decided, utf8},
        DecideCase{"SyncTermIsCp437", names({"syncterm"}), Then::decided, cp437},
        DecideCase{"AnsiBbsIsCp437", names({"ANSI-BBS"}), Then::decided, cp437},
        DecideCase{"TheFirstKnownNameOfTheCycleDecides", names({"mudlet-9", "ansi", "xterm"}),
                   Then::decided, cp437},
        DecideCase{"DumbIsPlainAndNeverProbed", names({"dumb"}), Then::menu, plain_utf8},
        DecideCase{"DumbWithAUtf8LocaleIsPlainUtf8",
                   with_locale(names({"dumb"}), "", "", "en_US.UTF-8"), Then::decided, plain_utf8},
        DecideCase{"Vt100WithoutLocaleIsProbed", names({"vt100"}), Then::probe, utf8},
        DecideCase{"AnUnknownNameIsProbed", names({"frobterm"}), Then::probe, utf8},
        DecideCase{"Vt100WithAUtf8Locale", with_locale(names({"vt100"}), "", "", "C.UTF-8"),
                   Then::decided, utf8},
        DecideCase{"LcAllWinsOverLang",
                   with_locale(names({}), "en_GB.ISO-8859-1", "", "en_GB.UTF-8"), Then::probe,
                   utf8},
        DecideCase{"LcCtypeWinsOverLang", with_locale(names({}), "", "de_DE.utf8", "C"),
                   Then::decided, utf8},
        DecideCase{"AModifierAfterTheCodeset", with_locale(names({}), "", "", "sr_RS.UTF-8@latin"),
                   Then::decided, utf8},
        DecideCase{"APosixLocaleSaysNothingOfTheTerminal", with_locale(names({}), "", "", "C"),
                   Then::probe, utf8},
        DecideCase{"ACp437TerminalKeepsCp437WhateverTheLocale",
                   with_locale(names({"syncterm"}), "", "", "en_US.UTF-8"), Then::decided, cp437},
        DecideCase{"NothingNegotiatedGetsTheMenu", ClientTells{}, Then::menu, utf8},
        DecideCase{"AMudClientsBitsTellUtf8", names({"MUDLET", "ANSI-TRUECOLOR", "MTTS2829"}),
                   Then::decided, utf8},
        DecideCase{"MttsWithAnsiButNoUtf8IsProbed", names({"MTTS 9"}), Then::probe, utf8},
        DecideCase{"MttsWithoutAnsiIsPlain", names({"MTTS 0"}), Then::menu, plain_utf8},
        DecideCase{"MttsWithNoNumberIsUnknown", names({"MTTSX"}), Then::probe, utf8}),
    [](const ::testing::TestParamInfo<DecideCase>& p) { return std::string(p.param.name); });

struct ProbeCase {
  const char* name;
  std::string answer;  // what the terminal sends back
  std::optional<TerminalType> type;
  std::string typed;  // what comes back as the caller's typing
};
void PrintTo(const ProbeCase& row, std::ostream* out) { *out << row.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Inconclusive rows expect done() as well: it says that two reports came, and terminal() whether
// they settled anything.
TEST_P(Probe, TellsTheCharsetFromTheColumnsMoved) {
  CursorProbe probe;
  std::string typed;
  // Byte by byte: reports arrive in any pieces.
  for (const char c : GetParam().answer) typed += probe.feed(std::string_view(&c, 1));
  EXPECT_EQ(typed, GetParam().typed);
  EXPECT_TRUE(probe.done());
  EXPECT_EQ(probe.terminal(), GetParam().type);
}

// The type follows from the second column less the first: 11 - 10 = 1 is UTF-8, 12 - 10 = 2 or 4 -
// 1 = 3 is eight-bit, 0 tells nothing. From 5;80 to 6;1 the row changed, so the columns cannot be
// compared. A report whose number is too large is handed back as typing, and the two after it are
// the ones measured.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    ::testing::Values(ProbeCase{"OneColumnIsUtf8", "\x1b[5;10R\x1b[5;11R", utf8, ""},
                      ProbeCase{"TwoColumnsIsEightBit", "\x1b[5;10R\x1b[5;12R",
                                TerminalType{Charset::cp437, true, false}, ""},
                      ProbeCase{"ThreeColumnsIsEightBit", "\x1b[1;1R\x1b[1;4R",
                                TerminalType{Charset::cp437, true, false}, ""},
                      ProbeCase{"NoMoveIsInconclusive", "\x1b[5;10R\x1b[5;10R", std::nullopt, ""},
                      ProbeCase{"AWrappedLineIsInconclusive", "\x1b[5;80R\x1b[6;1R", std::nullopt,
                                ""},
                      ProbeCase{"TypingAroundTheReportsIsKept", "ab\x1b[5;10Rc\x1b[A\x1b[5;11Rd",
                                utf8, "abc\x1b[Ad"},
                      ProbeCase{"AHugeNumberIsNoReport", "\x1b[99999999999;1R\x1b[2;1R\x1b[2;2R",
                                utf8, "\x1b[99999999999;1R"}),
    [](const ::testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.name); });

// The bytes C3 A9 are one character in UTF-8 and two in CP437, so the cursor's reports before and
// after them differ by one column or by two.
TEST(Probe, AsksTwiceAroundOneTwoByteCharacter) {
  EXPECT_EQ(CursorProbe::question(), "\x1b[6n\xc3\xa9\x1b[6n");
}

// Going back to the first report's position and clearing to the end of the line removes the
// character however many columns it took.
TEST(Probe, ErasesFromWhereTheCursorWas) {
  CursorProbe probe;
  EXPECT_EQ(probe.feed("\x1b[7;3R\x1b[7;4R"), "");
  EXPECT_EQ(probe.erase(), "\x1b[7;3H\x1b[K");
}

// Typing is passed on at once, even while the second report is still awaited.
TEST(Probe, OneReportIsNotDone) {
  CursorProbe probe;
  EXPECT_EQ(probe.feed("\x1b[7;3Rx"), "x");
  EXPECT_FALSE(probe.done());
  EXPECT_FALSE(probe.terminal());
}

TEST(TerminalName, WhatAClientSentIsCleanedAndBounded) {
  EXPECT_EQ(board::clean_terminal_name("xterm-256color"), "xterm-256color");
  // The escape, the eight-bit CSI (9B), the space and the line end go; the printable rest stays as
  // harmless text. The literal is split because \x9b would otherwise take the digit 1 into its
  // number.
  EXPECT_EQ(board::clean_terminal_name("x\x1b[2J\x9b"
                                       "1m term\r\n"),
            "x[2J1mterm");
  EXPECT_EQ(board::clean_terminal_name(std::string(100, 'a')), std::string(40, 'a'));
}

// The first variable that is set decides, so C in the first place wins over a UTF-8 LANG. Null
// means unset. Without UTF-8 the answer is a guessed CP437 terminal.
TEST(ConsoleTerminal, FollowsTheLocale) {
  EXPECT_EQ(board::terminal_from_environment(nullptr, nullptr, "en_US.UTF-8"), utf8);
  EXPECT_EQ(board::terminal_from_environment("C", nullptr, "en_US.UTF-8"),
            (TerminalType{Charset::cp437, true, false}));
  EXPECT_EQ(board::terminal_from_environment(nullptr, nullptr, nullptr),
            (TerminalType{Charset::cp437, true, false}));
}

}  // namespace
