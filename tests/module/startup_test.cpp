#include "support/fixture.h"
#include "module/record.h"

namespace {
using qtest::ModuleTest;

TEST_F(ModuleTest, StartsOnTheDefaults) {
  start();
  EXPECT_STREQ(qovran::module_record.name, "QOVRAN Test");
  EXPECT_EQ(qovran::module_state.lead_char, '~');
}
}  // namespace
