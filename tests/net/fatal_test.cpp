// A board that stops on the module's fatal error while callers are on line:
// each caller gets the board's notice and then the line closes, with no
// goodbye of the service's own. A process of its own: the module's handler
// table is filled to make the fatal error happen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/accounts/accounts.h"
#include "board/core/board.h"
#include "board/net/service.h"
#include "support/fixture.h"

namespace {

TEST(FatalError, EachCallerHasTheBoardsNoticeAndTheLineCloses) {
  qtest::Config config;
  config.options = {{6, "yesno yes"}};  // the handler is installed at the first logon
  const std::string config_dir = qtest::write_config(config);
  auto started = board::Board::start(qtest::module_so(), config_dir);
  ASSERT_TRUE(started) << started.error().message();
  board::Board& b = *started.value();
  std::string accounts_dir =
      (std::filesystem::temp_directory_path() / "qovran-fatal-XXXXXX").string();
  ASSERT_NE(mkdtemp(accounts_dir.data()), nullptr);
  auto book = board::AccountBook::open(accounts_dir + "/accounts");
  ASSERT_TRUE(book) << book.error().message();

  std::vector<std::string> events;
  std::vector<std::string> reasons;
  {
    board::Service service(
        b, *book, {},
        [&](std::string_view what, std::initializer_list<board::LogField> fields) {
          events.push_back(board::Log::text(what, fields));
        },
        [](board::PasswordCheck) {});
    b.on_fatal([&](const board::Error& why) { reasons.push_back(why.message()); });
    b.host().make_current();
    while (host::global_handler_count < host::global_handler_capacity) {
      host::register_global_handler([]() -> int16_t { return 0; });
    }
    const auto now = board::Service::Clock::now();
    std::string refusal;
    const auto id = service.open({"127.0.0.1:4000", nullptr, nullptr, true}, now, refusal);
    ASSERT_TRUE(id);
    board::Account ann;
    ann.name = "ann";
    service.log_on(*id, ann, board::TerminalType{board::Charset::utf8, true});
    ASSERT_EQ(reasons, std::vector<std::string>{"TOO MANY GLOBAL COMMAND HANDLERS"});

    service.shutdown(now, "");
    const std::string seen = service.pending(*id);
    EXPECT_TRUE(seen.ends_with(board::stop_notice)) << seen;
    EXPECT_EQ(seen.find("shutting down"), std::string::npos);
    EXPECT_FALSE(service.finished(*id));  // the notice is still to go out
    service.sent(*id, seen.size());
    EXPECT_TRUE(service.finished(*id));
  }
  b.on_fatal(nullptr);
  started.value().reset();
  std::filesystem::remove_all(config_dir);
  std::filesystem::remove_all(accounts_dir);
}

}  // namespace
