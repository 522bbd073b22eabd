// Loading the module's real shared object.
#include "board/core/loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "board/core/services.h"
#include "support/fixture.h"

namespace {

const std::string so_path = std::string(QOVRAN_BINARY_DIR) + "/qovran.so";

TEST(Loader, OpensTheModuleFindsBothEntryPointsAndStartsIt) {
  board::reset_host();
  const std::string dir = qtest::write_config({});
  board::set_config_dir(dir);
  auto opened = board::open_module(so_path);
  ASSERT_TRUE(std::holds_alternative<board::LoadedModule>(opened)) << std::get<std::string>(opened);
  auto started = board::start_module(std::get<board::LoadedModule>(opened));
  ASSERT_TRUE(std::holds_alternative<board::LoadedModule>(started))
      << std::get<std::string>(started);
  const board::LoadedModule& m = std::get<board::LoadedModule>(started);
  EXPECT_STREQ(m.record->name, "QOVRAN Test");
  EXPECT_EQ(board::text_variable_count(), 257u);
  EXPECT_EQ(host::global_handler_count, 1);
  EXPECT_EQ(board::blocks_in_use(), 5u);
  m.reload();
  EXPECT_EQ(board::blocks_in_use(), 5u);
  m.record->finish_routine();
  std::filesystem::remove_all(dir);
}

TEST(Loader, AMissingFileIsNamedWithTheLoadersReason) {
  auto opened = board::open_module("/nonexistent/qovran.so");
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened).rfind("cannot load [/nonexistent/qovran.so]: ", 0), 0u);
}

TEST(Loader, ALibraryWithoutTheEntryPointIsRefused) {
  auto opened = board::open_module("libm.so.6");
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(
      std::get<std::string>(opened).rfind("no entry point [_INIT__MURVELTIX] in [libm.so.6]: ", 0),
      0u);
}

}  // namespace
