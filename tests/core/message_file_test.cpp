// The compiler of the operator's message file source.
#include "board/core/message_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "board/core/services.h"
#include "support/fixture.h"

namespace {

using board::compile_message_source;

// Compiles message file sources, from strings and from a file on disk, and checks the result or
// the exact error. compile_message_source returns the first error alone;
// compile_message_source_fully returns a report of what compiled, the errors up to a bound and the
// numbers refused. The on-disk tests start the module, then change the source or set overrides and
// compile again; a recompile that fails must leave the values in use as they were. literal_text
// joins a message's parts into one string, with variables in braces, so that a whole body is
// compared at once.
std::string literal_text(const board::Message& m) {
  std::string out;
  for (const auto& part : m.parts) out += part.variable ? "{" + part.text + "}" : part.text;
  return out;
}

TEST(MessageFile, CompilesEveryKindOfOptionAndMessage) {
  const auto r = compile_message_source(
      "# a comment\r\n"
      "  # an indented comment\n"
      "option 2 text 15 \"A \\\"key\\\"\"   # trailing comment\n"
      "option 6 yesno yes\n"
      "option 7 yesno no\n"
      "option 10 char ~\n"
      "option 11 char '#'\n"
      "option 12 char '\\x9b'\n"
      "option 20-22 yesno yes\n"
      "message 267 <<EOT\n"
      "\\e[1mHi\\e[0m {CLR_CHAR} \\{not a variable}\n"
      "joined \\\n"
      "here\n"
      "EOT\n",
      "T.MSG");
  ASSERT_TRUE(r) << r.error().message();
  const auto& o = r->options;
  EXPECT_EQ(o.at(2).kind, board::OptionKind::text);
  EXPECT_EQ(o.at(2).value, "A \"key\"");
  EXPECT_EQ(o.at(6).value, "Y");
  EXPECT_EQ(o.at(7).value, "N");
  EXPECT_EQ(o.at(10).value, "~");
  EXPECT_EQ(o.at(11).value, "#");
  EXPECT_EQ(o.at(12).value, "\x9b");
  // The range 20-22 defines 20, 21 and 22 and nothing beside them, and each number carries the
  // line of the shared declaration, here the ninth.
  EXPECT_EQ(o.count(19), 0u);
  EXPECT_EQ(o.at(21).value, "Y");
  EXPECT_EQ(o.at(22).line, 9);
  const auto& m = r->messages.at(267);
  // Body lines end in CR LF in the compiled text although the source ends them in a bare newline.
  // The backslash after "joined " removes that line end, so the two lines become "joined here".
  EXPECT_EQ(literal_text(m), "\x1b[1mHi\x1b[0m {CLR_CHAR} {not a variable}\r\njoined here\r\n");
  // literal_text shows a variable and an escaped brace alike, so only the parts tell them apart:
  // the text before the variable, the variable, and all the text after it.
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_TRUE(m.parts[1].variable);
  EXPECT_FALSE(m.parts[2].variable);  // the escaped brace is literal
}

struct BadSource {
  const char* name;
  const char* source;
  const char* error;  // the whole message expected
};

class MessageFileErrors : public ::testing::TestWithParam<BadSource> {};

TEST_P(MessageFileErrors, NameTheFileTheLineAndWhatWasExpected) {
  const auto r = compile_message_source(GetParam().source, "QOVRAN.MSG");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// Options and messages share one set of numbers, so an option 267 bars a message 267, and a range
// clashes if a single number in it is taken, as 5 is in 3-6. An unclosed message is reported at
// its opening line, since no later line is at fault, while a bad escape or variable is reported at
// the body line that holds it.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageFileErrors,
    ::testing::Values(
        BadSource{"UnknownKeyword", "# ok\noptoin 2 yesno yes\n",
                  "QOVRAN.MSG:2: expected 'option', 'message' or a # comment, found 'optoin'"},
        BadSource{"NoNumber", "option x yesno yes\n",
                  "QOVRAN.MSG:1: expected an option number N or a range N-M after 'option'"},
        BadSource{"BackwardRange", "option 9-3 yesno yes\n",
                  "QOVRAN.MSG:1: expected an option number N or a range N-M after 'option'"},
        BadSource{"UnknownKind", "option 2 number 5\n",
                  "QOVRAN.MSG:1: expected an option kind: yesno, char or text MAX"},
        BadSource{"TextWithoutMax", "option 2 text \"A\"\n",
                  "QOVRAN.MSG:1: expected the maximum length (1 to 255) after 'text'"},
        BadSource{"MissingValue", "option 2 yesno\n",
                  "QOVRAN.MSG:1: expected a value after the kind"},
        BadSource{"BadYesNo", "option 6 yesno maybe\n",
                  "QOVRAN.MSG:1: expected yes or no, found 'maybe'"},
        BadSource{"TwoCharacters", "option 10 char ab\n",
                  "QOVRAN.MSG:1: expected a single character, bare or in 'quotes'"},
        BadSource{"TextTooLong", "\noption 2 text 15 \"ABCDEFGHIJKLMNOP\"\n",
                  "QOVRAN.MSG:2: text of 16 characters is longer than its maximum of 15"},
        BadSource{"UnquotedText", "option 2 text 15 COLOR\n",
                  "QOVRAN.MSG:1: expected a value in \"quotes\""},
        BadSource{"JunkAfterValue", "option 6 yesno yes no\n",
                  "QOVRAN.MSG:1: expected the end of the line or a # comment after the value"},
        BadSource{"ByteZero", "option 2 text 5 \"a\\x00\"\n",
                  "QOVRAN.MSG:1: byte 0 cannot stand in a text"},
        BadSource{"BadEscape", "message 5 <<E\nx\\q\nE\n",
                  "QOVRAN.MSG:2: unknown escape \\q (known: \\e \\xHH \\\\ \\\" \\' \\{)"},
        BadSource{"BadHex", "option 10 char '\\xg1'\n",
                  "QOVRAN.MSG:1: expected two hex digits after \\x"},
        BadSource{"Duplicate", "option 5 yesno yes\noption 3-6 yesno no\n",
                  "QOVRAN.MSG:2: number 5 is already defined at line 1"},
        BadSource{"OptionAndMessageShareANumber", "option 267 yesno yes\nmessage 267 <<E\nE\n",
                  "QOVRAN.MSG:2: number 267 is already defined at line 1"},
        BadSource{"UnclosedMessage", "\nmessage 267 <<END\nsome text\n",
                  "QOVRAN.MSG:2: message 267 has no closing line 'END'"},
        BadSource{"NoMarker", "message 267\n",
                  "QOVRAN.MSG:1: expected '<<WORD' after the message number, WORD ending the text"},
        BadSource{"BadVariable", "message 1 <<E\n{clr_char}\nE\n",
                  "QOVRAN.MSG:2: expected {NAME} of a text variable (write \\{ for a brace)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MessageFile, AMessageLongerThanTheLimitIsRefused) {
  // The body line alone is as long as the limit allows; the line end that follows it takes the
  // message over.
  const std::string body(board::max_message_bytes, 'x');
  const auto r = compile_message_source("message 9 <<E\n" + body + "\nE\n", "Q.MSG");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Q.MSG:1: message 9 is longer than 4096 bytes");
}

// A check reads on after an error: every refused line is named, in order,
// a message's refused line ends at its closing line, and the numbers those
// lines were to define are known.
TEST(MessageFile, ReadOnAfterEachErrorUpToTheBound) {
  const std::string source =
      "option 2 yesno maybe\n"
      "option 3 yesno yes\n"
      "message 267 <<END\n"
      "a bad \\q escape\n"
      "option 9 yesno never  # inside the message: text\n"
      "END\n"
      "bogus line\n"
      "option 4 char ab\n";
  const board::CompileReport all = board::compile_message_source_fully(source, "F.MSG", 100);
  ASSERT_EQ(all.errors.size(), 4u);
  EXPECT_EQ(all.errors[0].message(), "F.MSG:1: expected yes or no, found 'maybe'");
  EXPECT_EQ(all.errors[1].line, 4);
  EXPECT_EQ(all.errors[2].message(),
            "F.MSG:7: expected 'option', 'message' or a # comment, found 'bogus'");
  EXPECT_EQ(all.errors[3].line, 8);
  EXPECT_EQ(all.compiled.options.count(3), 1u);
  // Four errors leave three numbers, because the bogus line was not defining one. A check can use
  // this set to tell a number whose definition was refused from one that was never declared.
  EXPECT_EQ(all.refused, (std::set<int16_t>{2, 4, 267}));
  const board::CompileReport two = board::compile_message_source_fully(source, "F.MSG", 2);
  EXPECT_EQ(two.errors.size(), 2u);
  EXPECT_EQ(compile_message_source(source, "F.MSG").error().message(), all.errors[0].message());
}

class MessageFileOnDisk : public qtest::ModuleTest {};

TEST_F(MessageFileOnDisk, OverridesAreCheckedLikeValuesInTheFile) {
  start();
  // An override is written as the value would be in the source, so the quotes are syntax and the
  // value is the single character ^.
  board::set_option_override("QOVRAN.MCV", 10, "'^'");
  // The file is asked for as QOVRAN.MCV, but what is compiled is QOVRAN.MSG in config_dir, as the
  // last error of this test shows.
  auto r = board::compile_message_file("QOVRAN.MCV");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->options.at(10).value, "^");
  board::set_option_override("QOVRAN.MCV", 6, "sometimes");
  EXPECT_EQ(board::compile_message_file("QOVRAN.MCV").error().message(),
            "--set 6=sometimes: expected yes or no, found 'sometimes'");
  board::reset_host();
  board::set_option_override("QOVRAN.MCV", 400, "yes");
  EXPECT_EQ(board::compile_message_file("QOVRAN.MCV").error().message(),
            "--set 400: " + config_dir + "/QOVRAN.MSG declares no option 400");
}

TEST_F(MessageFileOnDisk, ARecompileThatLosesAReadOptionChangesNothing) {
  start();
  std::string src = qtest::message_source({});
  // The new source compiles on its own. It is refused because the module has already read option
  // 10 as a char, and a yesno option could not answer that read. The 18 is the length of the
  // declaration replaced.
  src.replace(src.find("option 10 char '~'"), 18, "option 10 yesno yes");
  std::ofstream(config_dir + "/QOVRAN.MSG") << src;
  EXPECT_EQ(board::recompile_message_files().error().message(),
            config_dir + "/QOVRAN.MSG:8: option 10 is declared yesno but read as char");
  // option_char is given only a number, so the module's file has to be selected before the read.
  host::select_message_file(qovran::module_state.message_file);
  EXPECT_EQ(host::option_char(10), '~');  // the old file still stands

  std::filesystem::remove(config_dir + "/QOVRAN.MSG");
  EXPECT_EQ(
      board::recompile_message_files().error().message(),
      config_dir + "/QOVRAN.MSG: cannot read the message file source: No such file or directory");
  // A directory exists and may even be opened for reading, so it gets a message of its own instead
  // of the system's reason.
  std::filesystem::create_directory(config_dir + "/QOVRAN.MSG");
  EXPECT_EQ(board::recompile_message_files().error().message(),
            config_dir + "/QOVRAN.MSG: is a directory, not the message file source");
  // Three recompiles have failed by now, each for another reason, and the value from the first
  // compile must still be there.
  EXPECT_EQ(host::option_char(10), '~');
}

// The recompile's error, as a caller without root's right to read anything
// meets it: when the test runs as root (as CI does), the recompile runs in a
// child that has become nobody first.
std::string recompile_error_unprivileged(const std::string& dir) {
  if (::geteuid() != 0) return board::recompile_message_files().error().message();
  // Once it is nobody, the child must still pass through the directory to reach the source.
  // Without the execute bits the directory itself would answer Permission denied, and the test
  // would pass without ever meeting the file's own mode.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  // The child works on a copy of the parent's memory, so its error text can come back only through
  // something both share: the child writes to out[1] and the parent reads from out[0].
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const uid_t nobody = 65534;
    // Sent back unless all the changes of identity succeed, so the comparison in the test shows
    // that cause and not a misleading result obtained as root.
    std::string said = "could not become nobody";
    // The order matters: the supplementary groups and the group id go first, because after
    // setresuid the process has lost the right to change them.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
        ::setresuid(nobody, nobody, nobody) == 0) {
      const auto r = board::recompile_message_files();
      said = r ? "no error" : r.error().message();
    }
    // The text goes out before _exit, which ends the child at once, without running exit handlers
    // or flushing output buffers copied from the parent; returning instead would run the rest of
    // the tests a second time.
    const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // read gives 0 only when no write end is open any more. The parent has closed its own copy
  // above; otherwise this loop would wait forever after the child is gone.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot keep both
  // processes waiting; the wait also keeps it from staying behind as a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST_F(MessageFileOnDisk, AnUnreadableSourceIsReportedAsSuch) {
  start();
  // Done after start, because the module's start-up has to read the source. The file still exists,
  // so the reason expected is the permission and not a missing file.
  std::filesystem::permissions(config_dir + "/QOVRAN.MSG", std::filesystem::perms::none);
  EXPECT_EQ(recompile_error_unprivileged(config_dir),
            config_dir + "/QOVRAN.MSG: cannot read the message file source: Permission denied");
}

// Body lines against what they become: a trailing backslash joins the next
// line only when it is not itself escaped (an odd run of backslashes).
struct JoinRow {
  const char* name;
  const char* body;  // the lines between "message 1 <<E" and "E"
  const char* text;  // the message's bytes
};

void PrintTo(const JoinRow& row, std::ostream* os) { *os << row.name; }

class MessageLineJoins : public ::testing::TestWithParam<JoinRow> {};

TEST_P(MessageLineJoins, CountsTheTrailingBackslashes) {
  // Each body brings its own last newline, because the closing E counts only on a line of its own.
  const auto r =
      compile_message_source(std::string("message 1 <<E\n") + GetParam().body + "E\n", "Q.MSG");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(literal_text(r->messages.at(1)), GetParam().text);
}

// Each pair of backslashes is one in the source. Three at a line's end are an escaped one and a
// joining one, so ab and cd meet as ab\cd on one line; two or four are all escaped, and the line
// ends after one or two literal backslashes.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageLineJoins,
    ::testing::Values(JoinRow{"NoBackslash", "ab\ncd\n", "ab\r\ncd\r\n"},
                      JoinRow{"OneJoins", "ab\\\ncd\n", "abcd\r\n"},
                      JoinRow{"EscapedBackslashEndsTheLine", "ab\\\\\ncd\n", "ab\\\r\ncd\r\n"},
                      JoinRow{"EscapedBackslashThenTheJoiningOne", "ab\\\\\\\ncd\n", "ab\\cd\r\n"},
                      JoinRow{"TwoEscapedBackslashes", "ab\\\\\\\\\ncd\n", "ab\\\\\r\ncd\r\n"},
                      JoinRow{"ALoneBackslashJoins", "\\\ncd\n", "cd\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
