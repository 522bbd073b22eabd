// A caller's terminal: CP437 glyphs in UTF-8, SGR stripped for a terminal
// without ANSI, what a UTF-8 terminal types brought back to CP437.
#include "board/terminal/terminal.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using board::Charset;
using board::OutputFilter;
using board::TerminalType;

struct GlyphCase {
  // An int, so that a failure prints the code as a number and not as a raw character.
  int byte;
  const char* utf8;
};
void PrintTo(const GlyphCase& row, std::ostream* out) { *out << row.byte; }

class Glyph : public ::testing::TestWithParam<GlyphCase> {};

// The table holds 1B and 7F to themselves although CP437 has glyphs for them: were the escape
// turned into its arrow, no colour sequence would reach a UTF-8 terminal.
TEST_P(Glyph, IsTheCp437GlyphInUtf8) {
  EXPECT_EQ(board::cp437_to_utf8(static_cast<uint8_t>(GetParam().byte)), GetParam().utf8);
}

// One glyph from each row of the code page's upper half, its ends, and the
// ASCII half, which stays as it is.
INSTANTIATE_TEST_SUITE_P(Table, Glyph,
                         ::testing::Values(GlyphCase{0x41, "A"}, GlyphCase{0x1b, "\x1b"},
                                           GlyphCase{0x7f, "\x7f"}, GlyphCase{0x80, "\u00c7"},
                                           GlyphCase{0x9b, "\u00a2"}, GlyphCase{0x9e, "\u20a7"},
                                           GlyphCase{0xa9, "\u2310"}, GlyphCase{0xb0, "\u2591"},
                                           GlyphCase{0xb3, "\u2502"}, GlyphCase{0xc4, "\u2500"},
                                           GlyphCase{0xc9, "\u2554"}, GlyphCase{0xdb, "\u2588"},
                                           GlyphCase{0xdf, "\u2580"}, GlyphCase{0xe0, "\u03b1"},
                                           GlyphCase{0xe1, "\u00df"}, GlyphCase{0xf9, "\u2219"},
                                           GlyphCase{0xfe, "\u25a0"}, GlyphCase{0xff, "\u00a0"}));

// Glyphs must differ because typing is decoded the other way: two bytes that shared a glyph could
// not both be brought back. None of these glyphs is ASCII, so each takes at least two bytes in
// UTF-8.
TEST(Glyph, EveryUpperByteHasItsOwnGlyph) {
  std::vector<std::string> seen;
  for (int b = 128; b < 256; ++b) {
    const std::string g(board::cp437_to_utf8(static_cast<uint8_t>(b)));
    EXPECT_GE(g.size(), 2u) << b;
    for (const std::string& other : seen) EXPECT_NE(g, other) << b;
    seen.push_back(g);
  }
}

struct FilterCase {
  const char* name;
  TerminalType type;
  std::vector<std::string> pieces;  // handed to apply one by one
  std::string out;
};
void PrintTo(const FilterCase& row, std::ostream* out) { *out << row.name; }

class Filter : public ::testing::TestWithParam<FilterCase> {};

// One filter takes all the pieces of a row, since it has to remember a sequence cut between two
// calls. An unfinished one is held back: "ab", escape, "[1" gives just "ab" until more comes.
TEST_P(Filter, FitsTheBytesToTheTerminal) {
  OutputFilter filter(GetParam().type);
  std::string out;
  for (const std::string& piece : GetParam().pieces) out += filter.apply(piece);
  EXPECT_EQ(out, GetParam().out);
}

// Without a third value a CP437 terminal counts as known, and the table expects it to get the
// bytes 80 to 9F raw; guessed_8bit sets false and gets letters in their place.
constexpr TerminalType cp437{Charset::cp437, true};
constexpr TerminalType utf8{Charset::utf8, true};
constexpr TerminalType plain{Charset::cp437, false};
constexpr TerminalType plain_utf8{Charset::utf8, false};
constexpr TerminalType guessed_8bit{Charset::cp437, true, false};

// A second escape drops the sequence begun before it: in ESC[1 ESC[31mmx the first m ends the
// colour and "mx" is left. A carriage return or line feed inside a sequence goes out at once and
// the sequence goes on, while 18 or 1A ends it, so the m after it is plain text. Forty digits are
// too many to hold back, and the run goes out whole. For a guessed terminal 9B becomes c, so the
// [31m behind it shows as text instead of acting as a colour; A0 and above stay raw.
INSTANTIATE_TEST_SUITE_P(
    Table, Filter,
    ::testing::Values(
        FilterCase{"Cp437GoesOutAsItIs",
                   cp437,
                   {"a\x1b[1;31m\xdb\xff\x1b[0m\r\n"},
                   "a\x1b[1;31m\xdb\xff\x1b[0m\r\n"},
        FilterCase{"Utf8GetsTheGlyphs",
                   utf8,
                   {"a\x1b[1;31m\xdb\xb0\x1b[0m"},
                   "a\x1b[1;31m\u2588\u2591\x1b[0m"},
        FilterCase{"NoAnsiLosesEverySgr",
                   plain,
                   {"\x1b[1;31mHi \x1b[44mthere\x1b[5m\x1b[m\x1b[0m\r\n"},
                   "Hi there\r\n"},
        FilterCase{
            "NoAnsiUtf8LosesSgrAndGetsGlyphs", plain_utf8, {"\x1b[0;32m\xdb\x1b[0m"}, "\u2588"},
        FilterCase{
            "AnSgrInPiecesIsStillStripped", plain, {"a\x1b", "[1", ";3", "1mb\x1b[", "0m"}, "ab"},
        FilterCase{"OtherSequencesAreKept",
                   plain,
                   {"\x1b[2J\x1b[H\x1b"
                    "7x"},
                   "\x1b[2J\x1b[H\x1b"
                   "7x"},
        FilterCase{"APrivateSequenceIsKept", plain, {"\x1b[?25l"}, "\x1b[?25l"},
        FilterCase{"AnEscapeInsideAnSgrStartsAnother", plain, {"\x1b[1\x1b[31mmx"}, "mx"},
        FilterCase{"AControlInsideAnSgrActsAndTheSgrGoesOn", plain, {"\x1b[1\r;31\nmx"}, "\r\nx"},
        FilterCase{"CancelEndsASequence", plain, {"\x1b[1\x18m\x1b\x1a[0m"}, "\x18m\x1a[0m"},
        FilterCase{"AnOverlongRunIsLetThrough",
                   plain,
                   {"\x1b[" + std::string(40, '1') + "m"},
                   "\x1b[" + std::string(40, '1') + "m"},
        FilterCase{"AnUnfinishedSgrWaitsForTheRest", plain, {"ab\x1b[1"}, "ab"},
        FilterCase{"AKnownCp437TerminalGetsC1BytesRaw", cp437, {"\x80\x9b\x9f"}, "\x80\x9b\x9f"},
        FilterCase{"AGuessed8BitTerminalGetsStandInsForC1",
                   guessed_8bit,
                   {"\x80\x81\x9b[31m\x9f\xa0\xdb"},
                   "Cuc[31mf\xa0\xdb"},
        FilterCase{"AGuessedTerminalWithoutAnsiToo",
                   TerminalType{Charset::cp437, false, false},
                   {"\x1b[1m\x9b"
                    "1m"},
                   "c1m"},
        FilterCase{"Utf8GetsTheGlyphOfCsi",
                   utf8,
                   {"\x9b"
                    "1m"},
                   "\u00a2"
                   "1m"}),
    [](const ::testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.name); });

struct DecodeCase {
  const char* name;
  std::string typed;
  std::string cp437;
};
void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// The decoder is fed one byte at a time and answers with nothing while a character is incomplete
// or when its bytes are dropped.
TEST_P(Decode, BringsUtf8BackToCp437) {
  board::InputDecoder decoder(Charset::utf8);
  std::string out;
  for (const char c : GetParam().typed) {
    // Tests whether there is a byte, not its value, so a decoded zero would be kept too.
    if (auto b = decoder.feed(static_cast<uint8_t>(c))) out.push_back(static_cast<char>(*b));
  }
  EXPECT_EQ(out, GetParam().cp437);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(DecodeCase{"AsciiStays", "a~\x1b", "a~\x1b"},
                      DecodeCase{"TwoByteGlyph", "\xc3\xa9\xc2\xa0", "\x82\xff"},
                      DecodeCase{"ThreeByteGlyph", "\xe2\x96\x88\xe2\x95\x94", "\xdb\xc9"},
                      DecodeCase{"NoCp437GlyphIsAQuestionMark", "\xe2\x82\xac\xf0\x9f\x98\x80",
                                 "??"},
                      DecodeCase{"ACutSequenceIsDropped",
                                 "\xe2\x96"
                                 "a",
                                 "a"},
                      DecodeCase{"AStrayContinuationIsDropped",
                                 "\x80\xbf"
                                 "a",
                                 "a"},
                      DecodeCase{"AnOverlongFormIsDropped",
                                 "\xc0\xaf\xe0\x80\xaf"
                                 "a",
                                 "a"},
                      DecodeCase{"ASurrogateIsDropped",
                                 "\xed\xa0\x80"
                                 "a",
                                 "a"}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

// The same two bytes that a UTF-8 decoder joins into one character come back here one by one, each
// at once.
TEST(Decode, ACp437TerminalTypesBytesAsTheyAre) {
  board::InputDecoder decoder(Charset::cp437);
  EXPECT_EQ(decoder.feed(0xc3), 0xc3);
  EXPECT_EQ(decoder.feed(0xa9), 0xa9);
}

// A terminal may take 80 to 9F as controls (9B starts a sequence), so each needs a visible
// replacement. The two examples keep the base letter of the accented glyph: 82 is an e with an
// acute, 9A a U with an umlaut.
TEST(Glyph, EveryC1ByteHasAPrintableStandIn) {
  for (int b = 0x80; b <= 0x9f; ++b) {
    const char c = board::cp437_c1_stand_in(static_cast<uint8_t>(b));
    EXPECT_TRUE(c >= 'A' && c <= 'z') << b;
  }
  EXPECT_EQ(board::cp437_c1_stand_in(0x82), 'e');
  EXPECT_EQ(board::cp437_c1_stand_in(0x9a), 'U');
}

// The spelling must come back exactly, and names are matched by case: "UTF8" is refused, as is
// "ask", which names no terminal.
TEST(TerminalName, NamesAndTypesGoBothWays) {
  for (const char* name : {"cp437", "utf8", "cp437-noansi", "utf8-noansi"}) {
    const auto type = board::terminal_from_name(name);
    ASSERT_TRUE(type) << name;
    EXPECT_EQ(board::terminal_name(*type), name);
  }
  EXPECT_FALSE(board::terminal_from_name("ask"));
  EXPECT_FALSE(board::terminal_from_name("UTF8"));
}

// Where a terminal's cursor stands after a run of characters: libvterm,
// which keeps the last column's pending wrap as VT100s do, is the judge.
struct RowCase {
  const char* name;
  int width;
  // How many characters, each one column wide, are written from the top left corner.
  int columns;
};
void PrintTo(const RowCase& row, std::ostream* out) { *out << row.name; }

class CursorRow : public ::testing::TestWithParam<RowCase> {};

// The expected row is libvterm's answer, counted from 0. Ten rows are enough for the longest run,
// 61 characters at width 20, which ends on row 3, so nothing scrolls and the row stays true.
TEST_P(CursorRow, IsWhereTheTerminalPutsIt) {
  const RowCase& c = GetParam();
  VTerm* vt = vterm_new(10, c.width);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  // A hard reset puts the cursor at home before the run is written.
  vterm_state_reset(state, 1);
  const std::string run(static_cast<size_t>(c.columns), 'x');
  vterm_input_write(vt, run.data(), run.size());
  VTermPos at{};
  vterm_state_get_cursorpos(state, &at);
  // The position was copied into at, so the terminal and the state it owns can go before the
  // comparison.
  vterm_free(vt);
  EXPECT_EQ(board::cursor_row_after(static_cast<size_t>(c.columns), static_cast<size_t>(c.width)),
            static_cast<size_t>(at.row));
}

// The rows stand on both sides of each wrap. At width 80, 80 characters leave the cursor on row 0
// with the wrap pending and the 81st moves it to row 1, so dividing 80 by 80 would be one row too
// many. Zero characters must give row 0 as well, where taking 1 from an unsigned count first would
// wrap around to a huge number.
INSTANTIATE_TEST_SUITE_P(
    Table, CursorRow,
    ::testing::Values(RowCase{"Nothing", 80, 0}, RowCase{"OneShortOfTheWidth", 80, 79},
                      RowCase{"ExactlyTheWidth", 80, 80}, RowCase{"OnePastTheWidth", 80, 81},
                      RowCase{"TwiceTheWidth", 80, 160}, RowCase{"OnePastTwiceTheWidth", 80, 161},
                      RowCase{"ExactlyANarrowWidth", 20, 20}, RowCase{"ThreeNarrowRows", 20, 60},
                      RowCase{"OnePastThreeNarrowRows", 20, 61}),
    [](const ::testing::TestParamInfo<RowCase>& p) { return std::string(p.param.name); });

}  // namespace
