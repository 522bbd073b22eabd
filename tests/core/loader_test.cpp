// Loading the module's real shared object, and a start-up that fails.
#include "board/core/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/core/board.h"
#include "support/fixture.h"

namespace {

const std::string so_path = qtest::module_so();

TEST(Loader, OpensTheModuleFindsBothEntryPointsAndStartsIt) {
  const std::string dir = qtest::write_config({});
  auto started = board::Board::start(so_path, dir);
  ASSERT_TRUE(started) << started.error().message();
  board::Board& b = **started;
  EXPECT_STREQ(b.module().record->name, "QOVRAN Test");
  EXPECT_EQ(b.module().path, so_path);
  EXPECT_EQ(b.host().text_variable_count(), 257u);
  EXPECT_EQ(b.host().handler_count(), 1);
  EXPECT_EQ(b.host().blocks_in_use(), 5u);
  EXPECT_EQ(b.host().open_message_files(), 1u);
  ASSERT_TRUE(b.reload());
  EXPECT_EQ(b.host().blocks_in_use(), 5u);
  b.finish();
  EXPECT_EQ(b.host().open_message_files(), 0u);
  std::filesystem::remove_all(dir);
}

// The shared object is closed with the board: nothing of the module stays
// mapped, and the next board starts it afresh.
TEST(Loader, TheSharedObjectGoesWithTheBoard) {
  const std::string dir = qtest::write_config({});
  {
    auto started = board::Board::start(so_path, dir);
    ASSERT_TRUE(started) << started.error().message();
    void* again = dlopen(so_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(again, nullptr);
    dlclose(again);
  }
  EXPECT_EQ(dlopen(so_path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(Loader, AMissingFileIsNamedWithTheLoadersReason) {
  auto opened = board::LoadedModule::open("/nonexistent/qovran.so");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("cannot load [/nonexistent/qovran.so]: ", 0), 0u);
}

TEST(Loader, ALibraryWithoutTheEntryPointIsRefused) {
  auto opened = board::LoadedModule::open("libm.so.6");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("no entry point [_INIT__MURVELTIX] in [libm.so.6]: ", 0),
            0u);
}

// The message file lacks a message the module formats: refused at start-up,
// naming the file and the number, before the module could stop on it later;
// the record registered before it is undone.
TEST(Loader, AStartUpOnAFileWithoutAMessageItFormatsIsRefusedAndUndone) {
  const std::string dir = qtest::write_config({});
  std::string source = qtest::message_source({});
  source.erase(source.find("message 267 <<END\nhelp 267\nEND\n"), 31);
  std::ofstream(dir + "/QOVRAN.MSG") << source;
  auto refused = board::Board::start(so_path, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the module did not start: " + dir + "/QOVRAN.MSG: message 267 is missing");
  EXPECT_EQ(host::global_handler_count, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
