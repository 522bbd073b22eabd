// The module started once per test process on a test configuration, with an
// accounts store of a few callers, for tests of the service and the ways in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/accounts/book.h"
#include "board/core/board.h"

namespace qtest {

// The module's shared object, started once per process on a test
// configuration, and the accounts its callers log on with. Each account's
// password is its name followed by " password", except locked frank's.
// Register it in each test file that uses it
// (::testing::AddGlobalTestEnvironment(new SharedBoard)), so that it is torn
// down at the end however many register it.
class SharedBoard : public ::testing::Environment {
 public:
  static board::Board& board() { return *started().board; }
  static board::AccountBook& accounts() { return *started().book; }
  static std::string accounts_path() { return started().accounts_dir + "/accounts"; }

  void TearDown() override;

 private:
  struct Instance {
    std::string config_dir, accounts_dir;
    std::unique_ptr<board::Board> board;
    std::unique_ptr<board::AccountBook> book;
  };

  static Instance& started();

  static std::unique_ptr<Instance> instance_;
};

}  // namespace qtest
