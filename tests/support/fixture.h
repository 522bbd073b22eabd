// A fresh host and the module started on a configuration written for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board/core/services.h"
#include "module/state.h"

namespace qtest {

inline constexpr char ESC = '\x1b';

// The message file a test starts the module on: test defaults (keys COLOR,
// BLINK and CHARS, lead '~', escape '!', every character permitted, every
// switch on but defer_install) with any option or message replaced.
struct Config {
  std::string display_name = "QOVRAN Test";
  std::map<int, std::string> options;   // number -> "KIND VALUE", e.g. "char 'X'"
  std::map<int, std::string> messages;  // number -> body lines
  std::string extra;                    // appended to the source as it stands
};

std::string message_source(const Config& config);

// Writes QOVRAN.MDF and QOVRAN.MSG into a fresh directory; its path.
std::string write_config(const Config& config);

// The module's shared object as this build made it.
std::string module_so();

// What each caller of a board was sent, by name: to(NAME) is the way in a
// test gives a caller it logs on, take(NAME) what reached it since the last
// take.
class Screens {
 public:
  board::Deliver to(const std::string& name);
  std::string take(const std::string& name);
  // Every screen's bytes not yet taken, by name; empty ones left out.
  std::map<std::string, std::string> untaken() const;

 private:
  std::map<std::string, std::string> seen_;
};

class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Resets the host and the module's state, writes the configuration and runs
  // the module's start-up on it.
  void start(const Config& config = {});
  // Rewrites the configuration and runs the module's reload, as the board does.
  void reload(const Config& config);

  // A user on line holding exactly these keys, made the current user.
  int16_t log_on(std::vector<std::string> keys);

  // Offers a typed line to the handler table as the board does; the first
  // non-zero result, or 0.
  int16_t offer(const std::string& line);

  // What send_output delivered to a user so far, and the message numbers
  // formatted, in order; both cleared by take_*.
  std::string take_output(int16_t user);
  std::vector<int16_t> take_messages();

  std::string config_dir;
  std::map<int16_t, std::string> output;
  std::vector<int16_t> messages;
};

// A loopback port free now, for a server that must be told its port before
// it starts (or come back on the same one); throws when there is none.
int free_port();

// How many times what stands in text (overlapping ones counted).
size_t occurrences(const std::string& text, const std::string& what);

}  // namespace qtest
