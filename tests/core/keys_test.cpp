// The key decoder: what a terminal's bytes are as keys, and that no part of
// a sequence it does not take, nor one too long, is ever a character.
#include "board/core/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board::Key;
using Kind = Key::Kind;

// The keys as text: a character as itself, any other key by its name.
std::string decode(const std::string& bytes) {
  board::KeyDecoder d;
  std::string out;
  for (const char c : bytes) {
    const auto k = d.feed(static_cast<uint8_t>(c));
    if (!k) continue;
    switch (k->kind) {
      case Kind::character: out += static_cast<char>(k->byte); break;
      case Kind::control:
        out += "<^" + std::string(1, static_cast<char>(k->byte + '@')) + ">";
        break;
      case Kind::backspace: out += "<bs>"; break;
      case Kind::delete_next: out += "<del>"; break;
      case Kind::left: out += "<left>"; break;
      case Kind::right: out += "<right>"; break;
      case Kind::home: out += "<home>"; break;
      case Kind::end: out += "<end>"; break;
      case Kind::up: out += "<up>"; break;
      case Kind::down: out += "<down>"; break;
      case Kind::kill_before: out += "<kill>"; break;
      case Kind::kill_word: out += "<word>"; break;
    }
  }
  return out;
}

struct Row {
  const char* name;
  std::string bytes;
  std::string keys;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Decoder : public ::testing::TestWithParam<Row> {};

TEST_P(Decoder, DecodesTheKeys) { EXPECT_EQ(decode(GetParam().bytes), GetParam().keys); }

const std::string long_parameters(40, '1');

INSTANTIATE_TEST_SUITE_P(
    Rows, Decoder,
    ::testing::Values(
        Row{"Characters", "ab c\xe9", "ab c\xe9"},
        Row{"ArrowsOfBothModes", "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOB\x1bOC\x1bOD",
            "<up><down><right><left><up><down><right><left>"},
        Row{"HomeAndEndAsTerminalsSendThem", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
            "<home><end><home><end><home><end><home><end>"},
        Row{"ControlKeys", "\x01\x05\x08\x7f\x15\x17", "<home><end><bs><bs><kill><word>"},
        Row{"DeleteKey", "a\x1b[3~b", "a<del>b"},
        Row{"AnArrowWithModifiersIsTheArrow", "\x1b[1;5C\x1b[1;2D", "<right><left>"},
        Row{"OtherKeysAreDroppedWhole", "a\x1b[2~\x1b[5~\x1b[6~\x1b[15~\x1bOPb", "ab"},
        Row{"APrivateSequenceIsDropped", "a\x1b[?1;2cb", "ab"},
        Row{"OtherSequencesAreDroppedWhole", "a\x1b[31mb\x1b[2Jc", "abc"},
        Row{"EscapeBeforeAKeyIsMeta", "a\x1bxb", "ab"},
        Row{"EscapeTwiceThenASequence", "\x1b\x1b[D", "<left>"},
        Row{"ASequenceCutByAControlIsDropped",
            "a\x1b[1\x04"
            "b",
            "a<^D>b"},
        Row{"ASequenceCutByAnEightBitByteIsDropped",
            "a\x1b[1\xe9"
            "b",
            "a\xe9"
            "b"},
        Row{"ASequenceTooLongIsDroppedToItsEnd", "a\x1b[" + long_parameters + "Cb", "ab"},
        Row{"ASequenceTooLongEndsAtAByteNotItsOwn",
            "a\x1b[" + long_parameters +
                "\x01"
                "b",
            "a<home>b"},
        // ESC, '[' and 14 more bytes is the most; one more and it is none.
        Row{"TheLongestSequenceIsAKey", "\x1b[1;" + std::string(12, '0') + "Cx", "<right>x"},
        Row{"OneByteLongerIsNone", "\x1b[1;" + std::string(13, '0') + "Cx", "x"},
        Row{"OtherControlCharacters", "\x02\x04\x09", "<^B><^D><^I>"}),
    [](const auto& row) { return std::string(row.param.name); });

// Split anywhere, a sequence decodes as whole.
TEST(Decoder, ASequenceSplitAcrossFeedsIsOneKey) {
  board::KeyDecoder d;
  std::vector<Key> keys;
  for (const char c : std::string("\x1b[1;5D")) {
    EXPECT_FALSE(keys.size() > 0);
    if (auto k = d.feed(static_cast<uint8_t>(c))) keys.push_back(*k);
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kind, Kind::left);
  EXPECT_TRUE(d.idle());
}

// A line's end in the middle of a sequence forgets it.
TEST(Decoder, ResetForgetsASequenceBegun) {
  board::KeyDecoder d;
  d.feed(0x1b);
  d.feed('[');
  EXPECT_FALSE(d.idle());
  d.reset();
  const auto k = d.feed('C');
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (Key{Kind::character, 'C'}));
}

}  // namespace
