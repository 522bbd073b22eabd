// The telnet protocol and line editing of one connection, fed bytes.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/net/session.h"
#include "board/net/telnet.h"

namespace {

using namespace std::string_literals;

// One telnet connection as the board serves it, without a socket: the
// protocol in front of the caller's session.
class TelnetConnection {
 public:
  using Input = board::Session::Input;
  // The session is built first, with the handler that will receive the caller's lines, and then
  // the protocol starts and writes its opening offer into the session's output. A fresh connection
  // therefore already holds bytes to take, which is why many tests drain once before they compare
  // anything.
  explicit TelnetConnection(board::Session::InputHandler on_input)
      : session_(board::Framing::telnet, std::move(on_input)) {
    protocol_.start(session_);
  }
  // The protocol goes first: it keeps the telnet commands for itself and passes what was typed to
  // the session. Its answers land in the same output as the echo, so tests can check how the two
  // are interleaved.
  void receive(std::string_view bytes) { protocol_.receive(bytes, session_); }
  bool broken() const { return !protocol_.intact(); }
  // Goes out as it is, apart from the doubling of byte 255. Unlike show, it makes no provision for
  // a line that is half typed.
  void send(std::string_view bytes) { session_.send(bytes); }
  void show(std::string_view bytes) { session_.show(bytes); }
  std::string take() { return session_.output().take(); }
  void set_terminal(board::TerminalType type) { session_.set_terminal(type); }
  void set_secret(bool secret) { session_.set_secret(secret); }
  void set_line_limit(size_t limit) { session_.set_line_limit(limit); }
  // Empty until the questions about terminal type and environment are both settled, by an answer
  // or a refusal. told_so_far gives whatever has arrived at any moment.
  std::optional<board::ClientTells> told() const { return protocol_.told(); }
  board::ClientTells told_so_far() const { return protocol_.told_so_far(); }
  int width() const { return session_.width(); }
  int height() const { return session_.height(); }

 private:
  board::Session session_;
  board::TelnetProtocol protocol_;
};

// Commands are joined to this with +, and literals are broken after a hex escape wherever the next
// letter is a hex digit: "\xf7c" would be read as one oversized escape, not as byte F7 and the
// letter c.
const std::string IAC = "\xff";
// WILL ECHO, WILL SGA; DO TERMINAL-TYPE, DO NEW-ENVIRON, DO NAWS
const std::string offer = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfd\x27\xff\xfd\x1f";

// The bytes sent since the last call.
std::string drain(TelnetConnection& c) { return c.take(); }

// A connection and the lines it handed on, "<leave>" for a Ctrl-D.
struct Caller {
  // Declared before the connection because the handler below appends to it: it must be built first
  // and destroyed last.
  std::vector<std::string> lines;
  // The handler holds this Caller's address, so a Caller must stay where it was made; a copy would
  // still append to the lines of the original.
  TelnetConnection c{[this](TelnetConnection::Input input) {
    lines.push_back(input.kind == TelnetConnection::Input::Kind::leave ? "<leave>" : input.text);
  }};
};

TEST(TelnetConnection, OffersToEchoAndToSuppressGoAheadAtOnce) {
  Caller caller;
  EXPECT_EQ(drain(caller.c), offer);
}

// One row of the table: the bytes that arrive, the lines that must come out and the exact bytes
// that must go back.
struct InputCase {
  const char* name;
  std::vector<std::string> reads;  // each handed over in one receive
  std::vector<std::string> lines;
  std::string sent;  // what went back: echo and negotiation answers
};
// GoogleTest finds this by argument lookup and prints the row's name in failures, not a dump of
// the struct's bytes.
void PrintTo(const InputCase& row, std::ostream* out) { *out << row.name; }

class Input : public ::testing::TestWithParam<InputCase> {};

TEST_P(Input, GivesTheLinesAndSendsTheEcho) {
  const InputCase& row = GetParam();
  Caller caller;
  TelnetConnection& c = caller.c;
  // Discards the opening offer, so that a row's sent holds just the reaction to its own input.
  drain(c);
  // One receive for each element, so a CR, a command or a key sequence cut between two elements
  // has to be remembered across calls.
  for (const std::string& bytes : row.reads) c.receive(bytes);
  EXPECT_EQ(caller.lines, row.lines);
  EXPECT_EQ(drain(c), row.sent);
  EXPECT_FALSE(c.broken());
}

// CR with a following LF or NUL is one line end, even when split over two reads, while LF then CR
// is two. Erasing one character sends backspace, blank, backspace; erasing a line of two sends
// cursor left 2 and clear to the end of the screen. An unwanted WILL is answered with DONT (FE),
// an unwanted DO with WONT (FC). Rows with a NUL inside need the s suffix, or the string would end
// at it.
INSTANTIATE_TEST_SUITE_P(
    Table, Input,
    ::testing::Values(
        InputCase{"CrLfEndsALine", {"abc\r\n"}, {"abc"}, "abc\r\n"},
        InputCase{"CrNulEndsALine", {"abc\r\0"s}, {"abc"}, "abc\r\n"},
        InputCase{"LfAloneEndsALine", {"abc\n"}, {"abc"}, "abc\r\n"},
        InputCase{"CrAloneEndsALine", {"ab\rcd\r\n"}, {"ab", "cd"}, "ab\r\ncd\r\n"},
        InputCase{"CrAndItsNulInTwoReads", {"ab\r", "\0cd\r\n"s}, {"ab", "cd"}, "ab\r\ncd\r\n"},
        InputCase{"CrAndItsLfInTwoReads", {"ab\r", "\ncd\n"}, {"ab", "cd"}, "ab\r\ncd\r\n"},
        InputCase{"TwoLineEndsAreAnEmptyLine", {"a\r\n\r\n"}, {"a", ""}, "a\r\n\r\n"},
        InputCase{"LfCrIsTwoLineEnds", {"a\n\r"}, {"a", ""}, "a\r\n\r\n"},
        InputCase{"BackspaceErases", {"abx\bc\r\n"}, {"abc"}, "abx\b \bc\r\n"},
        InputCase{"DeleteErases",
                  {"abx\x7f"
                   "c\r\n"},
                  {"abc"},
                  "abx\b \bc\r\n"},
        InputCase{"BackspaceOnNothingShowsNothing",
                  {"\b\x7f"
                   "a\r\n"},
                  {"a"},
                  "a\r\n"},
        InputCase{"EraseCharacterCommandErases",
                  {"ab" + IAC +
                   "\xf7"
                   "c\n"},
                  {"ac"},
                  "ab\b \bc\r\n"},
        InputCase{"EraseLineCommandErases",
                  {"ab" + IAC +
                   "\xf8"
                   "c\n"},
                  {"c"},
                  "ab\x1b[2D\x1b[Jc\r\n"},
        InputCase{"CtrlUErasesTheLine",
                  {"ab\x15"
                   "c\n"},
                  {"c"},
                  "ab\x1b[2D\x1b[Jc\r\n"},
        InputCase{"NegotiationInALineIsAnsweredAndStripped",
                  {"ab" + IAC +
                   "\xfb\x22"
                   "cd" +
                   IAC +
                   "\xfd\x18"
                   "e\r\n"},
                  {"abcde"},
                  "ab" + IAC +
                      "\xfe\x22"
                      "cd" +
                      IAC +
                      "\xfc\x18"
                      "e\r\n"},
        InputCase{"NegotiationSplitAcrossReads",
                  {"ab" + IAC, "\xfd",
                   "\x18"
                   "cd\r",
                   "\0"s},
                  {"abcd"},
                  "ab" + IAC +
                      "\xfc\x18"
                      "cd\r\n"},
        InputCase{"AgreementToWhatTheBoardOfferedDrawsNoAnswer",
                  {IAC + "\xfd\x01" + IAC +
                   "\xfd\x03"
                   "a\n"},
                  {"a"},
                  "a\r\n"},
        InputCase{"TheClientsOfferToSuppressGoAheadIsTaken",
                  {IAC + "\xfb\x03"
                         "a\n"},
                  {"a"},
                  IAC + "\xfd\x03"
                        "a\r\n"},
        InputCase{"SubnegotiationIsStripped",
                  {"a" + IAC + "\xfa\x18\x00xterm"s + IAC +
                   "\xf0"
                   "b\r\n"},
                  {"ab"},
                  // The name is taken, and the next one asked for.
                  "a" + IAC + "\xfa\x18\x01" + IAC + "\xf0" + "b\r\n"},
        InputCase{"DoubledIacIsTheByte255AndIsEchoedDoubled",
                  {"a" + IAC + IAC + "b\r\n"},
                  {"a\xff"
                   "b"},
                  "a" + IAC + IAC + "b\r\n"},
        InputCase{"OtherCommandsAreDropped",
                  {"a" + IAC + "\xf1" + IAC + "\xf9" + IAC +
                   "\xf3"
                   "b\n"},
                  {"ab"},
                  "ab\r\n"},
        InputCase{"AreYouThereIsAnswered", {IAC + "\xf6"}, {}, "\r\n[Yes]\r\n"},
        InputCase{"CursorAndFunctionKeysAreDropped",
                  {"a\x1b[A"
                   "b\x1bOP"
                   "c\x1b[15~"
                   "d\n"},
                  {"abcd"},
                  "abcd\r\n"},
        InputCase{"AKeySequenceSplitAcrossReads", {"a\x1b", "[", "1;5", "Cb\n"}, {"ab"}, "ab\r\n"},
        InputCase{"EscapeBeforeAKeyIsMetaAndDropped", {"a\x1bxb\n"}, {"ab"}, "ab\r\n"},
        InputCase{"OtherControlCharactersAreDropped",
                  {"a\x02\x07\x09\x00"
                   "b\n"s},
                  {"ab"},
                  "ab\r\n"},
        InputCase{"BlanksAroundTheLineAreTrimmed", {"  a b  \r\n"}, {"a b"}, "  a b  \r\n"},
        InputCase{"EightBitCharactersAreTyped", {"\x82\xdb\r\n"}, {"\x82\xdb"}, "\x82\xdb\r\n"},
        InputCase{"CtrlDOnAnEmptyLineLeaves", {"\x04"}, {"<leave>"}, ""},
        InputCase{"CtrlDInALineIsDropped",
                  {"a\x04"
                   "b\n"},
                  {"ab"},
                  "ab\r\n"}),
    [](const ::testing::TestParamInfo<InputCase>& p) { return std::string(p.param.name); });

TEST(TelnetConnection, ByteTwoFiftyFiveIsDoubledInWhatItSends) {
  Caller caller;
  TelnetConnection& c = caller.c;
  drain(c);
  c.send(
      "a\xff"
      "b\xff\xff");
  EXPECT_EQ(drain(c),
            "a\xff\xff"
            "b\xff\xff\xff\xff");
}

// Of 256 keys the first 254 are kept and echoed. The 255th and 256th are dropped and ring once
// each, hence two bells before the line end.
TEST(TelnetConnection, ALineHoldsAtMost254CharactersAndTheNextKeyRings) {
  Caller caller;
  TelnetConnection& c = caller.c;
  drain(c);
  c.receive(std::string(256, 'x') + "\r\n");
  // An assertion, not an expectation, because the next line indexes the first element.
  ASSERT_EQ(caller.lines.size(), 1u);
  EXPECT_EQ(caller.lines[0], std::string(254, 'x'));
  EXPECT_EQ(drain(c), std::string(254, 'x') + "\a\a\r\n");
}

TEST(TelnetConnection, ALineLimitBelowTheEditorsIsKept) {
  Caller caller;
  TelnetConnection& c = caller.c;
  c.set_line_limit(3);
  drain(c);
  // With a limit of 3, d is refused with a bell, the backspace then erases c, and x fits in the
  // freed place: abx.
  c.receive("abcd\bx\r\n");
  EXPECT_EQ(caller.lines, std::vector<std::string>{"abx"});
  EXPECT_EQ(drain(c), "abc\a\b \bx\r\n");
}

TEST(TelnetConnection, ASecretLineIsNotEchoedAndKeepsItsBlanks) {
  Caller caller;
  TelnetConnection& c = caller.c;
  c.set_secret(true);
  drain(c);
  // The backspace removes the first blank after the word and another is typed, so one trailing
  // blank remains. Erasing works here without any echo; the line end is the one thing sent back.
  c.receive(" pass wörd \b \r\0"s);
  EXPECT_EQ(caller.lines, std::vector<std::string>{" pass w\xc3\xb6rd "});
  EXPECT_EQ(drain(c), "\r\n");
}

TEST(TelnetConnection, ASecretLineMovesOnWithoutLeavingACopyBehind) {
  const char* stood = nullptr;
  std::string kept;
  TelnetConnection c([&](TelnetConnection::Input input) {
    // Noted before the move, and later compared as an address without being read through.
    stood = input.text.data();
    kept = std::move(input.text);  // as the service hands it on to the check
  });
  c.set_secret(true);
  c.receive("short pw\r\n");  // short enough for a string's inline buffer
  EXPECT_EQ(kept, "short pw");
  // Moving a string that sits in its inline buffer copies the characters to a new address. The
  // pointers can match only if the session hands over text held in allocated memory, even for a
  // line this short.
  EXPECT_EQ(kept.data(), stood) << "the same memory, to be wiped where it is used";
}

TEST(TelnetConnection, OutputArrivingWhileALineIsTypedIsShownAboveIt) {
  Caller caller;
  TelnetConnection& c = caller.c;
  drain(c);
  // Nothing is typed yet, so there is no line to clear or redraw.
  c.show("first\r\n");
  EXPECT_EQ(drain(c), "first\r\n");
  c.receive("hel");
  drain(c);
  c.show("bob: hi\r\n");
  // Return to the left edge, three blanks over "hel", return again, then the message and the typed
  // text once more. A bare CR goes out as CR NUL, as telnet requires.
  EXPECT_EQ(drain(c), "\r\0   \r\0bob: hi\r\nhel"s);
  c.receive("lo\r\n");
  EXPECT_EQ(caller.lines, std::vector<std::string>{"hello"});
}

TEST(TelnetConnection, AUtf8TerminalTypesCp437AndSeesItsEchoInUtf8) {
  Caller caller;
  TelnetConnection& c = caller.c;
  c.set_terminal({board::Charset::utf8, true});
  drain(c);
  // é is CP437 130, █ is 219; the euro sign has no CP437 glyph.
  c.receive("\xc3\xa9\xe2\x96\x88\xe2\x82\xac\r\n");
  EXPECT_EQ(caller.lines, std::vector<std::string>{"\x82\xdb?"});
  // The echo is made from the converted characters, not from the raw input, so the euro sign comes
  // back as a question mark.
  EXPECT_EQ(drain(c), "\xc3\xa9\xe2\x96\x88?\r\n");
}

TEST(TelnetConnection, WhatALineEndSetsHoldsForTheBytesAfterIt) {
  // A name and its password in one read, as a quick typist or a paste sends them.
  std::vector<std::string> lines;
  // The handler needs the connection it is being passed to, so it goes through this pointer, which
  // is set before the first receive. A handler call during construction would find it null.
  TelnetConnection* self = nullptr;
  TelnetConnection c([&](TelnetConnection::Input input) {
    lines.push_back(input.text);
    // True after the first line and false after the second, so the password alone goes unechoed.
    // All three lines come in one receive: the session has to heed the setting between lines, not
    // once per read.
    self->set_secret(lines.size() == 1);
  });
  self = &c;
  drain(c);
  c.receive("alice\r\nsecret pw\r\nhi\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"alice", "secret pw", "hi"}));
  EXPECT_EQ(drain(c), "alice\r\n\r\nhi\r\n");
}

TEST(TelnetConnection, CompressionTheBoardNeverOfferedBreaksTheConnection) {
  Caller caller;
  TelnetConnection& c = caller.c;
  // What follows the subnegotiation would be compressed data, so the rest of the read must not be
  // taken as typing: no line comes out, although it ends in CR LF.
  c.receive("ab" + IAC + "\xfa\x56" + IAC +
            "\xf0"
            "garbage\r\n");
  EXPECT_TRUE(c.broken());
  EXPECT_TRUE(caller.lines.empty());
}

// --- what the client tells of its terminal ---

const std::string SB = IAC + "\xfa";
const std::string SE = IAC + "\xf0";
const std::string will_ttype = IAC + "\xfb\x18";
const std::string will_environ = IAC + "\xfb\x27";
const std::string ttype_send = SB + "\x18\x01" + SE;
// The client's answer, marked by 0 (IS) where the board's request has 1 (SEND). The s suffix keeps
// that zero from ending the literal.
std::string ttype_is(const std::string& name) { return SB + "\x18\x00"s + name + SE; }
// NEW-ENVIRON SEND, asking for each locale variable as either kind.
const std::string environ_send =
    SB + "\x27\x01"s + "\x00LANG\x03LANG\x00LC_ALL\x03LC_ALL\x00LC_CTYPE\x03LC_CTYPE"s + SE;

// The offer and each new name draw another request; a repeated name draws none.
TEST(Tells, TerminalTypesAreCycledUntilTheClientRepeats) {
  Caller caller;
  TelnetConnection& c = caller.c;
  drain(c);
  c.receive(will_ttype);
  EXPECT_EQ(drain(c), ttype_send);
  c.receive(ttype_is("MUDLET"));
  EXPECT_EQ(drain(c), ttype_send);
  c.receive(ttype_is("XTERM-256COLOR"));
  EXPECT_EQ(drain(c), ttype_send);
  c.receive(ttype_is("XTERM-256COLOR"));  // the last again: the list is done
  EXPECT_EQ(drain(c), "");
  EXPECT_FALSE(c.told());       // NEW-ENVIRON still awaited
  c.receive(IAC + "\xfc\x27");  // WONT NEW-ENVIRON
  ASSERT_TRUE(c.told());
  EXPECT_EQ(c.told()->names, (std::vector<std::string>{"MUDLET", "XTERM-256COLOR"}));
  EXPECT_TRUE(c.told()->negotiated);
  EXPECT_TRUE(caller.lines.empty());
}

TEST(Tells, AClientThatStartsOverEndsTheCycle) {
  Caller caller;
  TelnetConnection& c = caller.c;
  // The third name equals the first, not the one just before it, and that ends the cycle as well.
  // The repeat is not stored.
  c.receive(will_ttype + ttype_is("ANSI") + ttype_is("VT100") + ttype_is("ANSI") + IAC +
            "\xfc\x27");
  ASSERT_TRUE(c.told());
  EXPECT_EQ(c.told()->names, (std::vector<std::string>{"ANSI", "VT100"}));
}

TEST(Tells, ANameIsBoundedAndCleanedAndTheCycleIsBounded) {
  Caller caller;
  TelnetConnection& c = caller.c;
  // The escape byte is dropped and the rest cut at 40 characters: the 8 of "x[2Jterm" and 32 of
  // the 100 y's.
  c.receive(will_ttype + ttype_is("x\x1b[2Jterm" + std::string(100, 'y')));
  // With the long name already stored, t0 to t6 fill the list to 8, and t7 to t19 are not kept.
  for (int i = 0; i < 20; ++i) c.receive(ttype_is("t" + std::to_string(i)));
  c.receive(IAC + "\xfc\x27");
  // Held in a local because told returns by value: a reference to the names inside the temporary
  // would dangle.
  const std::optional<board::ClientTells> told = c.told();
  ASSERT_TRUE(told);
  const std::vector<std::string>& names = told->names;
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "x[2Jterm" + std::string(32, 'y'));
  EXPECT_EQ(names[7], "t6");
}

TEST(Tells, TheLocaleComesFromNewEnviron) {
  Caller caller;
  TelnetConnection& c = caller.c;
  drain(c);
  c.receive(will_environ);
  EXPECT_EQ(drain(c), environ_send);
  c.receive(IAC + "\xfc\x18");  // WONT TERMINAL-TYPE
  EXPECT_FALSE(c.told());
  // Byte 0 or 3 starts a variable and 1 starts its value. USER was not asked for and does not
  // disturb its neighbours, and LC_ALL, which is not sent, stays empty.
  c.receive(SB + "\x27\x00"s + "\x03LANG\x01" + "de_DE.UTF-8" + "\x00USER\x01"s + "eve" +
            "\x03LC_CTYPE\x01" + "C" + SE);
  ASSERT_TRUE(c.told());
  EXPECT_EQ(c.told()->lang, "de_DE.UTF-8");
  EXPECT_EQ(c.told()->lc_ctype, "C");
  EXPECT_EQ(c.told()->lc_all, "");
  EXPECT_TRUE(c.told()->names.empty());
}

TEST(Tells, NothingNegotiatedIsNothingTold) {
  Caller caller;
  TelnetConnection& c = caller.c;
  c.receive("alice\r\n");
  // Typing a line does not count as an answer, so a client that ignores the offers leaves this
  // empty.
  EXPECT_FALSE(c.told());
  EXPECT_FALSE(c.told_so_far().negotiated);
  EXPECT_EQ(caller.lines, std::vector<std::string>{"alice"});
}

TEST(Tells, WhatWasToldSoFarIsKeptForTheTimeout) {
  Caller caller;
  TelnetConnection& c = caller.c;
  // The environment question is never answered, so told stays empty while the one name is already
  // available.
  c.receive(will_ttype + ttype_is("VT220"));
  EXPECT_FALSE(c.told());
  EXPECT_EQ(c.told_so_far().names, std::vector<std::string>{"VT220"});
  EXPECT_TRUE(c.told_so_far().negotiated);
}

TEST(Tells, TheWindowSizeIsKeptAndFollowsChanges) {
  Caller caller;
  TelnetConnection& c = caller.c;
  // Width and then height, two bytes each with the high byte first: 00 50 is 80 and 00 18 is 24.
  c.receive(IAC + "\xfb\x1f" + SB + "\x1f\x00\x50\x00\x18"s + SE);
  EXPECT_EQ(c.width(), 80);
  EXPECT_EQ(c.height(), 24);
  // 300 columns: 0x01 0x2C; a byte 255 inside is sent doubled.
  c.receive(SB + "\x1f\x01\x2c\x00\xff\xff"s + SE);
  EXPECT_EQ(c.width(), 300);
  // The doubled FF is reduced to one before the size is read, so the height bytes are 00 FF, which
  // is 255.
  EXPECT_EQ(c.height(), 255);
}

}  // namespace
