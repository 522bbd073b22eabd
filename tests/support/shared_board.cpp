// The module started once per test process, and the accounts its callers log on with.
#include "support/shared_board.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "board/accounts/accounts.h"
#include "board/core/services.h"
#include "board/terminal/terminal.h"
#include "support/fixture.h"

namespace qtest {

std::unique_ptr<SharedBoard::Instance> SharedBoard::instance_;

void SharedBoard::TearDown() {
  if (!instance_) return;
  // The book and the board go before the folders they were opened on. instance_ is emptied last,
  // so the TearDown of a second registration returns at once.
  instance_->book.reset();
  instance_->board.reset();
  std::filesystem::remove_all(instance_->config_dir);
  std::filesystem::remove_all(instance_->accounts_dir);
  instance_.reset();
}

SharedBoard::Instance& SharedBoard::started() {
  if (instance_) return *instance_;
  // instance_ is set before it is filled, so nothing below may call board() or accounts(): they
  // would dereference pointers still null. A failed step that is checked here aborts the process
  // rather than leave a half-filled instance behind.
  instance_ = std::make_unique<Instance>();
  board::reset_host();
  instance_->config_dir = qtest::write_config({});
  auto b =
      board::Board::start(std::string(QOVRAN_BINARY_DIR) + "/qovran.so", instance_->config_dir);
  if (!b) {
    ADD_FAILURE() << b.error().message();
    std::abort();
  }
  instance_->board = std::move(b).value();

  instance_->accounts_dir =
      (std::filesystem::temp_directory_path() / "qovran-callers-XXXXXX").string();
  // mkdtemp replaces the six X in the string itself, which afterwards names the new folder.
  if (mkdtemp(instance_->accounts_dir.data()) == nullptr) std::abort();
  const std::string path = instance_->accounts_dir + "/accounts";
  const char* accounts[][3] = {
      {"alice", "COLOR,CHARS", "ask"}, {"bob", "COLOR", "utf8"}, {"carol", "COLOR", "cp437-noansi"},
      {"dave", "", "cp437"},           {"erin", "COLOR", "ask"}, {"frank", "COLOR", "ask"},
  };
  const board::Status made = board::update_accounts(path, [&](board::Accounts& all) {
    for (const auto& [name, keys, terminal] : accounts) {
      board::Account a;
      a.name = name;
      a.keys = board::parse_keys(keys).value();
      a.terminal = board::terminal_from_name(terminal);
      // The comparison uses a.name because name is a plain char pointer, and == on it would
      // compare addresses.
      a.hash = a.name == "frank" ? std::string(board::locked_hash)
                                 : board::hash_password(std::string(name) + " password").value();
      // The first account refused ends the update with its status, which made then carries out to
      // the check below.
      if (board::Status added = all.add(a); !added) return added;
    }
    return board::Status();
  });
  if (!made) {
    ADD_FAILURE() << made.error().message();
    std::abort();
  }
  auto book = board::AccountBook::open(path);
  instance_->book = std::make_unique<board::AccountBook>(std::move(book).value());
  return *instance_;
}

}  // namespace qtest
