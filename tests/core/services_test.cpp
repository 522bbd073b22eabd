// The board's host services as the module relies on them.
#include "board/core/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(Services, ParseSplitsOnBlanksAndRestoreJoinsAgain) {
  board::reset_host();
  board::set_input_line("one  two three");
  ASSERT_EQ(host::word_count, 3);
  EXPECT_STREQ(host::words[0], "one");
  EXPECT_STREQ(host::words[1], "two");
  EXPECT_STREQ(host::words[2], "three");
  EXPECT_EQ(host::input_length, 14);
  host::restore_input();
  EXPECT_STREQ(host::input_line, "one  two three");
  board::set_input_line("");
  EXPECT_EQ(host::word_count, 0);
  // A line of the full 255 bytes of single letters yields 128 words.
  std::string many;
  for (int i = 0; i < 128; ++i) many += i ? " x" : "x";
  board::set_input_line(many + "yyyy");
  EXPECT_EQ(host::word_count, 128);
  EXPECT_EQ(host::input_length, 255);
}

TEST(Services, TextComparisonsIgnoreCase) {
  EXPECT_TRUE(host::same_text("~c?", "~C?"));
  EXPECT_FALSE(host::same_text("~c?", "~c??"));
  EXPECT_TRUE(host::begins_with("~!", "~!hello"));
  EXPECT_TRUE(host::begins_with("~a", "~Ahello"));
  EXPECT_FALSE(host::begins_with("~!", "~"));
}

TEST(Services, TextRoutinesKeepTheirBounds) {
  char dst[8];
  host::copy_bounded(dst, "abcdefghij", 5);
  EXPECT_STREQ(dst, "abcd");
  char pattern[6];
  host::format_into(pattern, "%cc???", '~');
  EXPECT_STREQ(pattern, "~c???");
  EXPECT_STREQ(host::format_temp("%c", 'Q'), "Q");
  const char* abc = "abc";
  EXPECT_EQ(host::find_char(abc, 'c'), abc + 2);
  EXPECT_EQ(host::find_char("abc", 0), nullptr);
  EXPECT_EQ(host::find_char("abc", 'z'), nullptr);
  EXPECT_TRUE(host::all_digits("065"));
  EXPECT_FALSE(host::all_digits("6 7"));
  EXPECT_EQ(host::text_to_int("065"), 65);
  EXPECT_EQ(host::text_to_int(""), 0);
}

TEST(Services, BlocksAreCountedAndAnUnknownBlockStops) {
  board::reset_host();
  void* a = host::alloc_block(10);
  void* b = host::alloc_block(2048);
  EXPECT_EQ(board::blocks_in_use(), 2u);
  EXPECT_EQ(board::bytes_in_use(), 2058u);
  host::free_block(a);
  EXPECT_EQ(board::bytes_in_use(), 2048u);
  EXPECT_EXIT(host::free_block(a), ::testing::ExitedWithCode(1), "not a block of alloc_block");
  host::free_block(b);
  EXPECT_EXIT(host::alloc_block(0), ::testing::ExitedWithCode(1), "at least one byte");
}

TEST(Services, KeysAreHeldByTheCurrentUserAndAnEmptyKeyByEveryone) {
  board::reset_host();
  host::current_user = board::connect_user("ann", {"Color", "MASTER"});
  EXPECT_TRUE(host::user_has_key("COLOR"));
  EXPECT_TRUE(host::user_has_key("master"));
  EXPECT_FALSE(host::user_has_key("BLINK"));
  EXPECT_TRUE(host::user_has_key(""));
  host::current_user = board::connect_user("bob", {});
  EXPECT_FALSE(host::user_has_key("COLOR"));
}

TEST(Services, TheGlobalHandlerTableHoldsFifty) {
  board::reset_host();
  for (int i = 0; i < host::global_handler_capacity; ++i) {
    host::register_global_handler([]() -> int16_t { return 0; });
  }
  EXPECT_EQ(host::global_handler_count, 50);
  EXPECT_EXIT(host::register_global_handler([]() -> int16_t { return 0; }),
              ::testing::ExitedWithCode(1), "table is full");
}

}  // namespace

namespace {

struct DefinitionCase {
  const char* name;
  const char* text;  // nullptr: no file at all
  const char* says;
};

void PrintTo(const DefinitionCase& row, std::ostream* os) { *os << row.name; }

class DefinitionFile : public ::testing::TestWithParam<DefinitionCase> {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qovran-mdf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    board::reset_host();
    board::set_config_dir(dir.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_P(DefinitionFile, RefusalsNameTheFileAndLine) {
  if (GetParam().text != nullptr) std::ofstream(dir / "QOVRAN.MDF") << GetParam().text;
  EXPECT_EXIT(host::module_name_from_definition("QOVRAN.MDF"), ::testing::ExitedWithCode(1),
              GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DefinitionFile,
    ::testing::Values(
        DefinitionCase{"Missing", nullptr, "QOVRAN.MDF: cannot read the module definition file"},
        DefinitionCase{"NoColon", "# ok\nname Colors\n", "QOVRAN.MDF:2: expected 'key: value'"},
        DefinitionCase{"EmptyName", "name:   \n", "QOVRAN.MDF:1: expected a name after 'name:'"},
        DefinitionCase{"NoName", "library: qovran.so\n", "QOVRAN.MDF: no 'name:' line"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DefinitionFile, TheNameIsReadWithCommentsAndBlanksAround) {
  std::ofstream(dir / "QOVRAN.MDF") << "# the module\r\n  name :  Color Codes  \r\nother: x\n";
  EXPECT_STREQ(host::module_name_from_definition("QOVRAN.MDF"), "Color Codes");
}

}  // namespace
