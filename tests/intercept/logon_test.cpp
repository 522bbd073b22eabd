// Front-of-table insertion and the logon routine.
#include <gmock/gmock.h>

#include "intercept/intercept.h"
#include "support/fixture.h"

namespace {

using qtest::Config;
using qtest::ModuleTest;
using ::testing::ElementsAre;

// Checks how the module puts its command handler at the front of the host's table and what its
// logon routine does. The three stand-by handlers pass every line on and serve only as distinct
// addresses whose order can be compared. With deferral on, the handler goes in at the first logon;
// logon also sends the color notice, unless that is switched off. The tests call on_logon
// themselves after log_on has made the user current.
int16_t handler_a() { return 0; }
int16_t handler_b() { return 0; }
int16_t handler_c() { return 0; }

// Returns a copy, so a table taken before a call can be compared with the one after it.
std::vector<host::GlobalHandler> table() {
  return {host::global_handlers, host::global_handlers + host::global_handler_count};
}

TEST(InsertHandlerFirst, GoesAheadOfEveryHandlerInOrder) {
  board::reset_host();
  qovran::insert_handler_first(handler_a);
  EXPECT_THAT(table(), ElementsAre(handler_a));
  board::reset_host();
  // register_global_handler appends, so the table reads a, b, c, and the insertion has to shift
  // all three.
  for (auto h : {handler_a, handler_b, handler_c}) host::register_global_handler(h);
  qovran::insert_handler_first(qovran::on_global_command);
  EXPECT_THAT(table(), ElementsAre(qovran::on_global_command, handler_a, handler_b, handler_c));
}

TEST(InsertHandlerFirst, The50thFitsAndThe51stStopsTheSystem) {
  board::reset_host();
  // 48 entries and handler_c make 49, leaving one slot. The insertion moves handler_c from index
  // 48 to 49, the last place, which shows that the final entry is not lost in the shift.
  for (int i = 0; i < 48; ++i) host::register_global_handler(handler_a);
  host::register_global_handler(handler_c);
  ASSERT_EQ(host::global_handler_count, 49);
  qovran::insert_handler_first(handler_b);
  EXPECT_EQ(host::global_handler_count, 50);
  EXPECT_EQ(host::global_handlers[0], handler_b);
  EXPECT_EQ(host::global_handlers[49], handler_c);
  EXPECT_EXIT(qovran::insert_handler_first(handler_b), ::testing::ExitedWithCode(1),
              "TOO MANY GLOBAL COMMAND HANDLERS");
}

TEST_F(ModuleTest, DeferredInstallHappensAtTheFirstLogonWhateverTheUserHolds) {
  Config c;
  c.options = {{6, "yesno yes"}};
  start(c);
  host::register_global_handler(handler_a);  // another module's, already there
  // A user without keys: the installation must not depend on the color key.
  log_on({});
  EXPECT_EQ(qovran::on_logon(), 0);
  EXPECT_THAT(table(), ElementsAre(qovran::on_global_command, handler_a));
  // The second logon must not insert the handler again, although this user does hold the key.
  log_on({"COLOR"});
  EXPECT_EQ(qovran::on_logon(), 0);
  EXPECT_THAT(table(), ElementsAre(qovran::on_global_command, handler_a));
}

TEST_F(ModuleTest, WithoutDeferralLogonLeavesTheTableAlone) {
  start();
  const auto before = table();
  log_on({"COLOR"});
  EXPECT_EQ(qovran::on_logon(), 0);
  EXPECT_EQ(table(), before);
}

TEST_F(ModuleTest, TheNoticeGoesToColorKeyHoldersAtEveryLogon) {
  start();
  take_messages();
  const int16_t holder = log_on({"COLOR"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(qovran::on_logon(), 0);
    EXPECT_EQ(take_output(holder), "notice 268\r\n");
  }
  // MASTER opens the commands just as COLOR does, but the notice asks for the color key itself, so
  // this user gets nothing.
  const int16_t master = log_on({"MASTER"});
  EXPECT_EQ(qovran::on_logon(), 0);
  EXPECT_EQ(take_output(master), "");
  // Two entries for the holder's two logons: the notice is formatted anew at each, and not at all
  // for the second user.
  EXPECT_THAT(take_messages(), ElementsAre(268, 268));
}

TEST_F(ModuleTest, NoNoticeWhenItIsSwitchedOff) {
  Config c;
  c.options = {{9, "yesno no"}};
  start(c);
  const int16_t holder = log_on({"COLOR"});
  EXPECT_EQ(qovran::on_logon(), 0);
  EXPECT_EQ(take_output(holder), "");
}

}  // namespace
