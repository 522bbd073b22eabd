// The board's one line path, end to end with the module's real shared object,
// as scripts: each tests/core/scripts/NAME.script is one test. A script is
// lines of
//   option N KIND VALUE   before the first caller: replaces option N
//   logon NAME [K1,K2]    a caller logs on holding those keys
//   type NAME TEXT        NAME types TEXT (the rest of the line)
//   outcome R [LINE]      the last line's result, and what reached the
//                         teleconference (a result other than 0: nothing)
//   sees NAME [TEXT]      all NAME was sent since the last "sees NAME"
//   logoff NAME
//   callers N             how many are on line
// with # comments; TEXT and LINE take \e \r \n \\ and \xHH. At the end no
// caller may have been sent anything a script did not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "board/core/board.h"
#include "support/fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path scripts_dir = fs::path(QOVRAN_SOURCE_DIR) / "tests/core/scripts";

std::vector<std::string> scripts() {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(scripts_dir)) {
    if (e.path().extension() == ".script") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'e') {
      out += '\x1b';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

// The first word of rest, taken off it with the one blank after it.
std::string word(std::string_view& rest) {
  const size_t blank = rest.find(' ');
  std::string w(rest.substr(0, blank));
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return w;
}

std::vector<std::string> key_list(const std::string& keys) {
  std::vector<std::string> out;
  std::stringstream s(keys);
  for (std::string k; std::getline(s, k, ',');) {
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

class BoardScript : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    b.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  void start() {
    if (b) return;
    dir = qtest::write_config(config);
    auto started = board::Board::start(qtest::module_so(), dir);
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(started).value();
  }

  qtest::Config config;
  std::string dir;
  std::unique_ptr<board::Board> b;
  std::map<std::string, int16_t> users;
  qtest::Screens screens;
  board::LineOutcome last;
};

TEST_P(BoardScript, Runs) {
  const fs::path path = scripts_dir / (GetParam() + ".script");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string raw;
  for (int line_no = 1; std::getline(in, raw); ++line_no) {
    if (raw.empty() || raw[0] == '#') continue;
    SCOPED_TRACE(path.filename().string() + ":" + std::to_string(line_no) + ": " + raw);
    std::string_view rest = raw;
    const std::string command = word(rest);
    if (command == "option") {
      ASSERT_FALSE(b) << "options come before the first caller";
      const int n = std::stoi(word(rest));
      config.options[n] = std::string(rest);
      continue;
    }
    start();
    ASSERT_TRUE(b);
    if (command == "logon") {
      const std::string name = word(rest);
      users[name] = b->logon(name, key_list(std::string(rest)), screens.to(name));
    } else if (command == "type") {
      const std::string name = word(rest);
      ASSERT_EQ(users.count(name), 1u) << name << " is not on line";
      last = b->type_line(users[name], unescape(rest));
    } else if (command == "outcome") {
      EXPECT_EQ(last.result, std::stoi(word(rest)));
      if (last.result == 0) {
        EXPECT_EQ(last.line, unescape(rest));
      } else {
        EXPECT_FALSE(last.line) << "reached the teleconference: " << *last.line;
      }
    } else if (command == "sees") {
      const std::string name = word(rest);
      EXPECT_EQ(screens.take(name), unescape(rest));
    } else if (command == "logoff") {
      const std::string name = word(rest);
      b->logoff(users.at(name));
      users.erase(name);
    } else if (command == "callers") {
      EXPECT_EQ(b->callers().size(), std::stoul(word(rest)));
    } else {
      FAIL() << "unknown command '" << command << "'";
    }
  }
  for (const auto& [name, bytes] : screens.untaken()) {
    ADD_FAILURE() << name << " was sent what the script did not see: " << bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, BoardScript, ::testing::ValuesIn(scripts()),
                         [](const auto& row) { return row.param; });

}  // namespace
