// board init and board check as an operator runs them, on folders of their
// own.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::exit_code;
using ttest::read_file;

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

TEST(Init, MakesAFolderThatChecksCleanWithThePrivateAccountsFileAndTheOperator) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/myboard";
  const ttest::Run run = ttest::run_board({"init", dir, "--sysop", "alice"}, "a good secret\n");
  ASSERT_EQ(exit_code(run.status), 0) << run.output;
  EXPECT_NE(run.output.find(" serve --config " + dir + "\n"), std::string::npos) << run.output;
  EXPECT_EQ(read_file(dir + "/QOVRAN.MSG"), read_file(example + "/QOVRAN.MSG"));
  EXPECT_EQ(read_file(dir + "/QOVRAN.MDF"), read_file(example + "/QOVRAN.MDF"));
  EXPECT_EQ(mode_of(dir + "/accounts.db"), 0600u);
  EXPECT_EQ(mode_of(dir + "/accounts"), 0600u);
  EXPECT_EQ(read_file(dir + "/accounts.db").find("secret"), std::string::npos);
  const ttest::Run exported = ttest::run_board({"user", "export", "--config", dir}, "");
  ASSERT_EQ(exit_code(exported.status), 0) << exported.output;
  // The operator holds the example operator's keys; the locked sysop stays
  // for the console.
  EXPECT_TRUE(std::regex_search(
      exported.output, std::regex("\nalice:\\$y\\$[^:]+:COLOR,BLINK,CHARCODES,MASTER:ask\n")))
      << exported.output;
  EXPECT_NE(exported.output.find("\nsysop:!:"), std::string::npos) << exported.output;

  const ttest::Run check = ttest::run_board({"check", "--config", dir}, "");
  EXPECT_EQ(exit_code(check.status), 0) << check.output;
  std::string me = ttest::shell_output("id -un");
  me.pop_back();  // its newline
  EXPECT_EQ(check.output,
            "board: check: " + dir + ": no problems; the board starts on it as " + me + "\n");
}

TEST(Init, NeverOverwritesAFileThatIsThere) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path;
  ASSERT_EQ(
      exit_code(ttest::run_board({"init", dir, "--sysop", "alice"}, "a good secret\n").status), 0);
  write_file(dir + "/QOVRAN.MSG", "# the operator's own\n");
  const std::string database = read_file(dir + "/accounts.db");
  std::filesystem::remove(dir + "/QOVRAN.MDF");
  // No account is asked for: the database is there.
  const ttest::Run run = ttest::run_board({"init", dir}, "");
  ASSERT_EQ(exit_code(run.status), 0) << run.output;
  EXPECT_EQ(read_file(dir + "/QOVRAN.MSG"), "# the operator's own\n");
  EXPECT_EQ(read_file(dir + "/accounts.db"), database);
  EXPECT_EQ(read_file(dir + "/QOVRAN.MDF"), read_file(example + "/QOVRAN.MDF"));
  for (const char* kept : {"/QOVRAN.MSG", "/accounts", "/accounts.db"}) {
    EXPECT_NE(run.output.find("board: init: kept " + dir + kept + " (there already)\n"),
              std::string::npos)
        << kept << "\n"
        << run.output;
  }
  EXPECT_NE(run.output.find("board: init: wrote " + dir + "/QOVRAN.MDF\n"), std::string::npos);
}

// board init on a pseudo-terminal, as an operator at a terminal runs it.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      std::string path = std::string(QOVRAN_BINARY_DIR) + "/board";
      std::vector<std::string> copy = args;
      std::vector<char*> argv = {path.data()};
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }
  // Waits until the screen (after what earlier waits found) holds text.
  bool wait_for(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + ttest::deadline;
    while (std::chrono::steady_clock::now() < end) {
      const size_t at = seen_.find(text, looked_);
      if (at != std::string::npos) {
        looked_ = at + text.size();
        return true;
      }
      if (!read_some()) return false;
    }
    return false;
  }
  void type(const std::string& keys) const {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("cannot type");
    }
  }
  bool echo_on() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Whether the board exits within a second; its status is kept for wait_exit.
  bool exits_soon() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      read_some();
    }
    return false;
  }
  // The exit status, once all it wrote has been read.
  int wait_exit() {
    while (read_some()) {
    }
    if (!exited_) waitpid(pid_, &status_, 0);
    exited_ = true;
    pid_ = -1;
    return status_;
  }
  const std::string& screen() const { return seen_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char buffer[1024];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // the board closed the terminal
    seen_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  bool exited_ = false;  // and reaped: status_ holds how
  int status_ = 0;
  int master_ = -1;
  std::string seen_;
  size_t looked_ = 0;
};

TEST(Init, AtATerminalAsksForTheOperatorAndThePasswordTwiceWithoutShowingIt) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/board";
  TerminalRun run({"init", dir});
  ASSERT_TRUE(run.wait_for("The operator's account name: ")) << run.screen();
  run.type("carol\n");
  ASSERT_TRUE(run.wait_for("Password for carol: ")) << run.screen();
  EXPECT_FALSE(run.echo_on());
  run.type("a terminal secret\n");
  ASSERT_TRUE(run.wait_for("Again: ")) << run.screen();
  run.type("a terminal secret\n");
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.screen();
  EXPECT_EQ(run.screen().find("a terminal secret"), std::string::npos) << run.screen();
  EXPECT_NE(run.screen().find("serve --config " + dir), std::string::npos) << run.screen();
  const ttest::Run exported = ttest::run_board({"user", "export", "--config", dir}, "");
  EXPECT_TRUE(std::regex_search(exported.output, std::regex("\ncarol:\\$y\\$"))) << exported.output;
}

TEST(Init, InterruptedAtThePasswordGivesTheTerminalItsEchoBackAndWritesNothing) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/board";
  TerminalRun run({"init", dir, "--sysop", "carol"});
  ASSERT_TRUE(run.wait_for("Password for carol: ")) << run.screen();
  EXPECT_FALSE(run.echo_on());
  run.type("\x03");  // Ctrl-C
  // ThreadSanitizer's runtime holds a signal back until the next call it
  // intercepts, so one that lands just as the read of the password begins
  // waits there for another key: Ctrl-C again then, as an operator would.
  for (int again = 0; again < 30 && !run.exits_soon(); ++again) run.type("\x03");
  const int status = run.wait_exit();
  EXPECT_EQ(exit_code(status), 130) << status;
  EXPECT_TRUE(run.echo_on());
  EXPECT_FALSE(fs::exists(dir));
}

struct InitRefusal {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  const char* says;
};

void PrintTo(const InitRefusal& row, std::ostream* os) { *os << row.name; }

class InitRefuses : public ::testing::TestWithParam<InitRefusal> {};

TEST_P(InitRefuses, WithAUsageErrorAndWritesNothing) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/new";
  std::vector<std::string> args = {"init", dir};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ttest::Run run = ttest::run_board(args, GetParam().input);
  EXPECT_EQ(exit_code(run.status), 2);
  EXPECT_EQ(run.output, std::string("board: init: ") + GetParam().says + "\n");
  EXPECT_FALSE(fs::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InitRefuses,
    ::testing::Values(
        InitRefusal{"NoOperatorWithoutATerminal",
                    {},
                    "",
                    "give --sysop NAME, with the password on standard input, when standard input "
                    "is no terminal"},
        InitRefusal{
            "ShortPassword", {"--sysop", "alice"}, "short\n", "a password has 8 to 254 characters"},
        InitRefusal{"NoPassword", {"--sysop", "alice"}, "", "no password on standard input"},
        InitRefusal{"BadName",
                    {"--sysop", "-x"},
                    "a good secret\n",
                    "--sysop: a name has 1 to 20 characters and begins with a letter: '-x'"}),
    [](const auto& row) { return std::string(row.param.name); });

// A copy of the example with one thing broken, and what check must say.
struct Broken {
  const char* name;
  const char* file;  // in the folder; empty: nothing written
  std::string (*edit)(std::string text);
  mode_t mode;                    // of the file as written
  std::vector<std::string> says;  // each on a line of its own, DIR/ before each file name
};

void PrintTo(const Broken& row, std::ostream* os) { *os << row.name; }

class CheckFinds : public ::testing::TestWithParam<Broken> {};

std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no '" + from + "' to replace");
  return text.replace(at, from.size(), to);
}

TEST_P(CheckFinds, EveryProblemWithItsFileAndLineAndExitsOne) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path;
  for (const char* f : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG", "accounts"}) {
    fs::copy_file(example + "/" + f, dir + "/" + f);
  }
  const Broken& row = GetParam();
  if (*row.file != '\0') {
    const std::string path = dir + "/" + row.file;
    write_file(path, row.edit(fs::exists(path) ? read_file(path) : ""));
    ::chmod(path.c_str(), row.mode);
  }
  const ttest::Run run = ttest::run_board({"check", "--config", dir}, "");
  EXPECT_EQ(exit_code(run.status), 1) << run.output;
  // Each problem ends a line of its own that begins "board: check: ".
  for (const std::string& says : row.says) {
    EXPECT_NE(run.output.find(std::regex_replace(says, std::regex("DIR"), dir) + "\n"),
              std::string::npos)
        << says << "\n"
        << run.output;
  }
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("board: check: ", 0), 0u) << line;
  }
  const size_t n = row.says.size();
  EXPECT_NE(run.output.find("board: check: " + std::to_string(n) +
                            (n == 1 ? " problem in " : " problems in ") + dir + "\n"),
            std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckFinds,
    ::testing::Values(
        Broken{"MessageFileBadValue",
               "QOVRAN.MSG",
               [](std::string text) {
                 return replace(text, "option 7 yesno yes", "option 7 yesno maybe");
               },
               0644,
               {"DIR/QOVRAN.MSG:17: expected yes or no, found 'maybe'"}},
        Broken{"MessageFileTwoBadLines",
               "QOVRAN.MSG",
               [](std::string text) {
                 text = replace(text, "option 7 yesno yes", "option 7 yesno maybe");
                 return replace(text, "option 9 yesno yes", "option 9 yesno perhaps");
               },
               0644,
               {"DIR/QOVRAN.MSG:17: expected yes or no, found 'maybe'",
                "DIR/QOVRAN.MSG:18: expected yes or no, found 'perhaps'"}},
        Broken{"SettingsTwoBadLines",
               "board.toml",
               [](std::string) {
                 return std::string(
                     "# the board's settings\nlisten = \"127.0.0.1:2323\"\nmax-callers = 0\n"
                     "colour = \"yes\"\n");
               },
               0644,
               {"DIR/board.toml:3: max-callers takes a whole number from 1 to 10000: '0'",
                "DIR/board.toml:4: no setting 'colour' (board serve --help lists them, without "
                "their --)"}},
        Broken{"TlsFilesMissing",
               "board.toml",
               [](std::string) {
                 return std::string(
                     "web = \"127.0.0.1:0\"\nweb-tls-cert = \"/nonexistent/cert.pem\"\n"
                     "web-tls-key = \"/nonexistent/key.pem\"\n");
               },
               0644,
               {"/nonexistent/cert.pem: cannot read the TLS certificate: No such file or "
                "directory",
                "/nonexistent/key.pem: cannot read the TLS key: No such file or directory"}},
        Broken{"SettingsThatNeedAnother",
               "board.toml",
               [](std::string) { return std::string("web-proxy = \"127.0.0.1\"\n"); },
               0644,
               {"DIR/board.toml: --web-tls-cert, --web-tls-key and --web-proxy serve --web: give "
                "--web ADDR:PORT"}},
        Broken{"OptionTheModuleReadsIsMissing",
               "QOVRAN.MSG",
               [](std::string text) { return replace(text, "option 9 yesno yes", "# gone"); },
               0644,
               {"QOVRAN.MSG: option 9 is missing (read as yesno)"}},
        Broken{"MessageTheModuleFormatsIsMissing",
               "QOVRAN.MSG",
               [](std::string text) {
                 const size_t from = text.find("message 272 <<END");
                 return text.erase(from, text.find("\nEND\n", from) + 5 - from);
               },
               0644,
               {"DIR/QOVRAN.MSG: message 272 is missing"}},
        Broken{"DefinitionWithoutName",
               "QOVRAN.MDF",
               [](std::string) { return std::string("# nothing\n"); },
               0644,
               {"DIR/QOVRAN.MDF: no 'name:' line"}},
        Broken{"AccountsLineBroken",
               "accounts",
               [](std::string text) { return text + "bob:plaintext::ask\n"; },
               0600,
               {"DIR/accounts:6: not a yescrypt hash (\"$y$...\") nor \"!\" for none"}},
        Broken{"AccountsLineWithoutFields",
               "accounts",
               [](std::string text) { return text + "not an account line\n"; },
               0600,
               {"DIR/accounts:6: expected NAME:HASH:KEYS:TERMINAL"}},
        Broken{"HostKeyReadableByOthers",
               "ssh_host_ed25519_key",
               [](std::string) {
                 return std::string(
                     "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
                     "-----END OPENSSH PRIVATE KEY-----\n");
               },
               0644,
               {"DIR/ssh_host_ed25519_key: a private key, and its permissions 0644 give others "
                "than its owner access to it; refused (chmod 600 DIR/ssh_host_ed25519_key)"}},
        Broken{"HostKeyNotAKey",
               "ssh_host_ed25519_key",
               [](std::string) { return std::string("hello\n"); },
               0600,
               {"DIR/ssh_host_ed25519_key:1: not an OpenSSH private key (ssh-keygen -t ed25519 "
                "-N '' -f DIR/ssh_host_ed25519_key makes one)"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The user the service runs as must be able to write the folder: check
// tells so for the user --as names, before serve would fail.
TEST(Check, AFolderTheServicesUserCannotWriteFailsNamingTheUser) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/board";
  fs::create_directory(dir);
  for (const char* f : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG", "accounts"}) {
    fs::copy_file(example + "/" + f, dir + "/" + f);
  }
  ::chmod(dir.c_str(), 0755);
  const ttest::Run refused = ttest::run_board({"check", "--config", dir, "--as", "nobody"}, "");
  EXPECT_EQ(exit_code(refused.status), 1) << refused.output;
  EXPECT_NE(
      refused.output.find("board: check: " + dir + ": the user nobody cannot write in this folder"),
      std::string::npos)
      << refused.output;
  ::chmod(dir.c_str(), 0777);
  const ttest::Run passed = ttest::run_board({"check", "--config", dir, "--as", "nobody"}, "");
  EXPECT_EQ(exit_code(passed.status), 0) << passed.output;
  EXPECT_NE(passed.output.find("no problems; the board starts on it as nobody\n"),
            std::string::npos)
      << passed.output;
  // The example's only account has no password: nobody could log on.
  EXPECT_NE(
      passed.output.find("board: check: warning: " + dir + "/accounts: no account has a password"),
      std::string::npos)
      << passed.output;
  const ttest::Run unknown =
      ttest::run_board({"check", "--config", dir, "--as", "no-such-user-here"}, "");
  EXPECT_EQ(exit_code(unknown.status), 2) << unknown.output;
  EXPECT_EQ(unknown.output, "board: check: --as no-such-user-here: no such user\n");
}

// A board serving SSH whose texts never show the host key's fingerprint
// leaves callers nothing to check it against: check warns until one does.
TEST(Check, WarnsWhileSshIsServedAndNoTextShowsTheFingerprint) {
  ttest::TempDir tmp;
  for (const char* f : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG", "accounts"}) {
    fs::copy_file(example + "/" + f, tmp.path + "/" + f);
  }
  write_file(tmp.path + "/board.toml", "ssh = \"127.0.0.1:2222\"\n");
  const std::string warning = "board: check: warning: " + tmp.path +
                              "/BOARD.MSG: SSH is served, but no text shows {SSH_FINGERPRINT}";
  const ttest::Run unpublished = ttest::run_board({"check", "--config", tmp.path}, "");
  EXPECT_EQ(exit_code(unpublished.status), 0) << unpublished.output;
  EXPECT_NE(unpublished.output.find(warning), std::string::npos) << unpublished.output;
  write_file(tmp.path + "/BOARD.MSG", replace(read_file(tmp.path + "/BOARD.MSG"), "{BOARD}\n",
                                              "{BOARD}\nSSH: {SSH_FINGERPRINT}\n"));
  const ttest::Run published = ttest::run_board({"check", "--config", tmp.path}, "");
  EXPECT_EQ(exit_code(published.status), 0) << published.output;
  EXPECT_EQ(published.output.find("SSH is served"), std::string::npos) << published.output;
  EXPECT_EQ(published.output.find("no message"), std::string::npos) << published.output;

  // A text left out is said as shipped; check tells which.
  std::string texts = read_file(tmp.path + "/BOARD.MSG");
  const size_t from = texts.find("message 18 <<END");
  write_file(tmp.path + "/BOARD.MSG", texts.erase(from, texts.find("\nEND\n", from) + 5 - from));
  const ttest::Run lacking = ttest::run_board({"check", "--config", tmp.path}, "");
  EXPECT_EQ(exit_code(lacking.status), 0) << lacking.output;
  EXPECT_NE(lacking.output.find("board: check: warning: " + tmp.path +
                                "/BOARD.MSG: no message 18; the board says the shipped text"),
            std::string::npos)
      << lacking.output;
}

// serve on a folder that is not there says how to make one, and points to
// board check; no internals.
TEST(Serve, AMissingFolderSaysHowToMakeIt) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path + "/nowhere";
  const ttest::Run run = ttest::run_board({"serve", "--config", dir}, "");
  EXPECT_EQ(exit_code(run.status), 1) << run.output;
  EXPECT_EQ(run.output, "board: serve: " + dir + ": no such folder (board init " + dir +
                            " makes one)\nboard: serve: board check --config " + dir +
                            " names every problem\n");
}

// Keys no option of the module's file names open nothing: board user says
// so, and says what it did.
TEST(User, KeysTheMessageFileDoesNotNameAreWarnedOf) {
  ttest::TempDir tmp;
  fs::copy_file(example + "/QOVRAN.MSG", tmp.path + "/QOVRAN.MSG");
  const ttest::Run added =
      ttest::run_board({"user", "add", "alice", "--keys", "COLOR,NOTAKEY", "--config", tmp.path},
                       "alice password\n");
  EXPECT_EQ(exit_code(added.status), 0) << added.output;
  EXPECT_NE(added.output.find("board: user add: added alice holding COLOR,NOTAKEY\n"),
            std::string::npos)
      << added.output;
  EXPECT_NE(added.output.find("board: user add: warning: no option of " + tmp.path +
                              "/QOVRAN.MSG names the key NOTAKEY, so it opens nothing\n"),
            std::string::npos)
      << added.output;
  EXPECT_EQ(added.output.find("key COLOR"), std::string::npos) << added.output;
  const ttest::Run keys =
      ttest::run_board({"user", "keys", "alice", "blink", "--config", tmp.path}, "");
  EXPECT_EQ(keys.output, "board: user keys: alice holding blink now\n");
}

TEST(Check, ReportsEveryProblemInOneRun) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path;
  write_file(dir + "/QOVRAN.MDF", "name QOVRAN\n");
  write_file(dir + "/QOVRAN.MSG", "option 2 text 3 \"COLOR\"\n");
  write_file(dir + "/accounts", "alice:$y$j9T$abc$def:COLOR:ask\n");
  ::chmod((dir + "/accounts").c_str(), 0644);
  const ttest::Run run = ttest::run_board({"check", "--config", dir}, "");
  EXPECT_EQ(exit_code(run.status), 1);
  for (const std::string& says :
       {dir + "/QOVRAN.MSG:1: ", dir + "/accounts: holds password hashes but has mode 0644",
        dir + "/QOVRAN.MDF:1: expected 'key: value'",
        dir + "/QOVRAN.MSG: messages 267-272 are missing; option 3 is missing",
        std::string("4 problems in ") + dir}) {
    EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
  }
}

TEST(Check, AMissingFolderModuleOrEntryPointIsAProblem) {
  ttest::TempDir tmp;
  const ttest::Run none = ttest::run_board({"check", "--config", tmp.path + "/absent"}, "");
  EXPECT_EQ(exit_code(none.status), 1);
  EXPECT_NE(none.output.find("board: check: " + tmp.path + "/absent: No such file or directory"),
            std::string::npos)
      << none.output;
  const ttest::Run module =
      ttest::run_board({"check", "--config", example, "--module", tmp.path + "/none.so"}, "");
  EXPECT_EQ(exit_code(module.status), 1);
  EXPECT_NE(module.output.find(tmp.path + "/none.so"), std::string::npos) << module.output;
  EXPECT_NE(module.output.find("board: check: 1 problem in " + example), std::string::npos);
  // The module under another name lacks the reload entry point of that name.
  const std::string other = tmp.path + "/other.so";
  fs::copy_file(std::string(QOVRAN_BINARY_DIR) + "/qovran.so", other);
  const ttest::Run renamed =
      ttest::run_board({"check", "--config", example, "--module", other}, "");
  EXPECT_EQ(exit_code(renamed.status), 1);
  EXPECT_NE(renamed.output.find("board: check: no entry point [_RELOAD__OTHER] in [" + other + "]"),
            std::string::npos)
      << renamed.output;
}

}  // namespace

namespace {

TEST(Check, AMessageFileSourceThatIsAFolderIsReportedAsSuch) {
  ttest::TempDir tmp;
  const std::string dir = tmp.path;
  fs::copy_file(example + "/QOVRAN.MDF", dir + "/QOVRAN.MDF");
  fs::copy_file(example + "/accounts", dir + "/accounts");
  fs::create_directory(dir + "/QOVRAN.MSG");
  const ttest::Run run = ttest::run_board({"check", "--config", dir}, "");
  EXPECT_EQ(exit_code(run.status), 1);
  EXPECT_NE(run.output.find("board: check: " + dir +
                            "/QOVRAN.MSG: is a directory, not the message file source\n"),
            std::string::npos)
      << run.output;
}

}  // namespace
