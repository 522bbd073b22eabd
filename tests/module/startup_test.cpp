// Start-up, option loading, reload and finish-up of the module.
#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "intercept/intercept.h"
#include "module/record.h"
#include "support/fixture.h"

namespace {

using qtest::Config;
using qtest::ModuleTest;
using ::testing::ElementsAre;

// Runs the module through start-up, reload and finish and checks the state, the host's tables and
// the memory in use after each. Start-up registers the module record and the text variables, then
// loads the options, builds the patterns, formats the two cached code tables and installs the
// handler unless that is deferred. A reload repeats the load part only, so buffers, variables and
// the record must come through unchanged. Finish closes the message file and leaves the rest in
// place.
qovran::ModuleState& state() { return qovran::module_state; }

TEST_F(ModuleTest, EveryOptionKindLandsInItsField) {
  Config c;
  c.options = {{2, "text 15 \"RAINBOW\""}, {3, "text 15 \"FLASH\""}, {4, "text 15 \"GLYPHS\""},
               {6, "yesno yes"},           {7, "yesno no"},          {9, "yesno no"},
               {10, "char '|'"},           {11, "char '#'"}};
  start(c);
  EXPECT_EQ(state().lead_char, '|');
  EXPECT_EQ(state().escape_char, '#');
  EXPECT_STREQ(state().color_key, "RAINBOW");
  EXPECT_STREQ(state().blink_key, "FLASH");
  EXPECT_STREQ(state().char_code_key, "GLYPHS");
  EXPECT_EQ(state().defer_install, 1);
  EXPECT_EQ(state().notify_blink_refused, 0);
  EXPECT_EQ(state().logon_notice, 0);

  // Loads again with the three yes/no options turned round, so a field stuck at one value fails in
  // one of the two halves.
  Config d;
  d.options = {{6, "yesno no"}, {7, "yesno yes"}, {9, "yesno yes"}};
  start(d);
  EXPECT_EQ(state().defer_install, 0);
  EXPECT_EQ(state().notify_blink_refused, 1);
  EXPECT_EQ(state().logon_notice, 1);
}

TEST_F(ModuleTest, PatternsAreTheLeadCharacterAndTheirSuffix) {
  Config c;
  // Neither character is the usual one, so a pattern with a fixed '~' or '!' in it would fail.
  // Only the escape prefix uses both; the help patterns end in question marks whatever the escape
  // character is.
  c.options = {{10, "char 'X'"}, {11, "char '-'"}};
  start(c);
  EXPECT_STREQ(state().help_pattern, "X?");
  EXPECT_STREQ(state().escape_prefix, "X-");
  EXPECT_STREQ(state().code_help_pattern, "Xc?");
  EXPECT_STREQ(state().code_table_pattern, "Xc??");
  EXPECT_STREQ(state().code_table_pattern2, "Xc???");
}

TEST_F(ModuleTest, CharPermittedFollowsOptions12To265OneToOne) {
  Config c;
  // Option n holds the permission of character n - 11: option 12 is character 1 and option 265 is
  // character 254. Saying yes to every third option makes a shift by one or two visible.
  for (int n = 12; n <= 265; ++n) c.options[n] = n % 3 == 0 ? "yesno yes" : "yesno no";
  start(c);
  // Character 0 has no option of its own, so its entry stays zero.
  EXPECT_EQ(state().char_permitted[0], 0);
  for (int code = 1; code <= 254; ++code) {
    EXPECT_EQ(state().char_permitted[code] != 0, (code + 11) % 3 == 0) << "code " << code;
  }
}

TEST_F(ModuleTest, KeyOfFifteenFillsTheFieldAndALongerOneIsCut) {
  Config c;
  c.options = {{2, "text 15 \"ABCDEFGHIJKLMNO\""}, {3, "text 40 \"0123456789abcdefghijXYZ\""}};
  start(c);
  EXPECT_STREQ(state().color_key, "ABCDEFGHIJKLMNO");
  // The sixteenth byte is the terminator; the fifteen letters take up all the others.
  EXPECT_EQ(state().color_key[15], '\0');
  // The message file may declare a longer key; the field keeps its first 15.
  EXPECT_STREQ(state().blink_key, "0123456789abcde");
  EXPECT_EQ(state().char_code_key[sizeof state().char_code_key - 1], '\0');
}

TEST_F(ModuleTest, CachedTablesAreFormattedWithThisLoadsValues) {
  start();
  EXPECT_STREQ(state().code_table_text, "table ~ A\r\n");
  EXPECT_STREQ(state().code_table_text2, "table2 ! B\r\n");
  EXPECT_THAT(take_messages(), ElementsAre(271, 272));  // formatted once each: one load
}

TEST_F(ModuleTest, EachLoadReplacesBothCachedTextsAndReleasesTheOldBlocks) {
  start();
  const size_t blocks = board::blocks_in_use();
  const size_t bytes = board::bytes_in_use();
  // Three buffers and the two cached texts, each exactly as long as its text.
  EXPECT_EQ(blocks, 5u);
  // With the default texts this is 6144 + 12 + 13 = 6169 bytes: each cached text takes its length
  // and one byte for the terminator.
  EXPECT_EQ(bytes, 3u * 2048 + std::strlen(state().code_table_text) + 1 +
                       std::strlen(state().code_table_text2) + 1);
  // Copied into a string because the reload releases the block that the pointer refers to.
  const std::string before = state().code_table_text;
  reload(Config{});  // nothing changed in the file
  // Had the old texts been kept, two more blocks would be in use, 7 in place of 5.
  EXPECT_EQ(board::blocks_in_use(), blocks);
  EXPECT_EQ(board::bytes_in_use(), bytes);
  EXPECT_EQ(state().code_table_text, before);
  EXPECT_THAT(take_messages(), ElementsAre(271, 272, 271, 272));
}

TEST_F(ModuleTest, ReloadAfterTheLeadCharacterChangedRebuildsPatternsAndTables) {
  start();
  const int16_t user = log_on({"COLOR"});
  EXPECT_EQ(offer("~?"), 1);
  // Drops the help text, so the output checked after the reload is that of the new command alone.
  take_output(user);
  Config c;
  c.options = {{10, "char '^'"}};
  reload(c);
  EXPECT_STREQ(state().help_pattern, "^?");
  EXPECT_STREQ(state().escape_prefix, "^!");
  EXPECT_STREQ(state().code_table_pattern2, "^c???");
  EXPECT_STREQ(state().code_table_text, "table ^ A\r\n");
  // '~' is an ordinary character by now, so the line is passed on like any other text.
  EXPECT_EQ(offer("~?"), 0);  // the old pattern no longer answers
  EXPECT_EQ(offer("^c??"), 1);
  EXPECT_EQ(take_output(user), "table ^ A\r\n");
}

// Follows handler_installed through a chain of loads. While option 6 says yes, a load leaves the
// table alone; the first load without deferral installs the handler. After that neither setting
// adds a second entry or takes the first away.
TEST_F(ModuleTest, DeferredInstallWaitsAndAReloadThatEndsTheDeferralInstalls) {
  Config deferred;
  deferred.options = {{6, "yesno yes"}};
  start(deferred);
  EXPECT_EQ(host::global_handler_count, 0);
  EXPECT_EQ(state().handler_installed, 0);
  reload(deferred);
  EXPECT_EQ(host::global_handler_count, 0);
  reload(Config{});  // defer_install now no, first logon not yet come
  EXPECT_EQ(host::global_handler_count, 1);
  EXPECT_EQ(state().handler_installed, 1);
  reload(deferred);  // installed stays installed, once
  reload(Config{});
  EXPECT_EQ(host::global_handler_count, 1);
}

TEST_F(ModuleTest, RecordHoldsItsThreeRoutinesAndSixNullEntries) {
  start();
  const host::ModuleRecord& r = qovran::module_record;
  EXPECT_EQ(r.logon_routine, &qovran::on_logon);
  EXPECT_EQ(r.status_routine, &host::default_status_routine);
  EXPECT_EQ(r.finish_routine, &qovran::on_finish);
  for (host::Routine entry :
       {r.routine_2, r.routine_4, r.routine_5, r.routine_6, r.routine_7, r.routine_8}) {
    EXPECT_EQ(entry, nullptr);
  }
  ASSERT_EQ(board::registered_modules().size(), 1u);
  // The host holds the address of the module's own record and not a copy, so the record has to
  // stay in place while it is registered.
  EXPECT_EQ(board::registered_modules()[0], &qovran::module_record);
}

TEST_F(ModuleTest, DisplayNameIsCutTo24Characters) {
  Config c;
  // The cut falls inside the last word: "A Name Of Exactly 30 Let" is 24 characters long.
  c.display_name = "A Name Of Exactly 30 Letters!!";
  start(c);
  EXPECT_STREQ(qovran::module_record.name, "A Name Of Exactly 30 Let");
  // A shorter name after a longer one must leave nothing of the old name behind it.
  c.display_name = "Short";
  start(c);
  EXPECT_STREQ(qovran::module_record.name, "Short");
}

TEST_F(ModuleTest, StartUpRegistersAll257VariablesInOrderThenLoadsLast) {
  start();
  const auto& names = board::text_variable_names();
  ASSERT_EQ(names.size(), 257u);
  EXPECT_EQ(names[0], "CLR_CHAR");
  EXPECT_EQ(names[1], "CLR_ABRT");
  EXPECT_EQ(names[2], "CLR_INPUT");
  for (int n = 1; n <= 254; ++n) {
    // Six characters of prefix, three digits and the terminator fill the ten bytes exactly.
    char want[10];
    std::snprintf(want, sizeof want, "CLR_DC%03d", n);
    // Three variables come before the numbered ones, so number 1 stands at index 3 and number 254
    // at 256, the last of the 257.
    EXPECT_EQ(names[static_cast<size_t>(n) + 2], want);
  }
  // The load formatted the tables with the variables already in place, and
  // installed the handler as its last step.
  EXPECT_STREQ(state().code_table_text, "table ~ A\r\n");
  ASSERT_EQ(host::global_handler_count, 1);
  EXPECT_EQ(host::global_handlers[0], &qovran::on_global_command);
}

TEST_F(ModuleTest, ReloadKeepsTheSameBuffersFileAndVariables) {
  start();
  // Copies the pointers themselves; the checks below compare addresses and not contents.
  const qovran::ModuleState before = state();
  reload(Config{});
  EXPECT_EQ(state().save_buffer, before.save_buffer);
  EXPECT_EQ(state().work_buffer, before.work_buffer);
  EXPECT_EQ(state().out_buffer, before.out_buffer);
  EXPECT_EQ(state().message_file, before.message_file);
  // A reload that registered the variables again would raise this count.
  EXPECT_EQ(board::text_variable_count(), 257u);
  EXPECT_EQ(board::registered_modules().size(), 1u);
}

// Blocks and handler entry stay after finish; on_finish gives back only the message file.
TEST_F(ModuleTest, FinishClosesTheFileAndReleasesNothing) {
  start();
  const size_t blocks = board::blocks_in_use();
  qovran::on_finish();
  EXPECT_EQ(board::blocks_in_use(), blocks);
  EXPECT_EQ(host::global_handler_count, 1);
  // The file is closed: a read now has nothing to read from.
  EXPECT_EXIT(host::option_char(10), ::testing::ExitedWithCode(1), "no open message file");
}

struct VariableCase {
  const char* variable;
  int entry;         // the permission it follows
  const char* when;  // its text when that entry is non-zero
};

// Sets the permissions directly in the state, with no reload, and calls the routine found under
// each name. The routine reads its entry at every call, so the same pointer yields the character
// and then "N/A".
TEST_F(ModuleTest, CharacterVariablesFollowTheirOwnPermission) {
  // For most rows the text is the character of the same number. Five differ: 10 gives a blank, 13
  // gives \x0b, 26 gives \x16, 141 gives \x8e and 142 gives \x8f. That last one is also the text
  // of 143.
  const VariableCase cases[] = {
      {"CLR_DC065", 65, "A"},     {"CLR_DC010", 10, " "},     {"CLR_DC013", 13, "\x0b"},
      {"CLR_DC026", 26, "\x16"},  {"CLR_DC141", 141, "\x8e"}, {"CLR_DC142", 142, "\x8f"},
      {"CLR_DC143", 143, "\x8f"}, {"CLR_DC001", 1, "\x01"},   {"CLR_DC254", 254, "\xfe"},
      {"CLR_DC011", 11, "\x0b"},  {"CLR_DC032", 32, " "},
  };
  start();
  for (const VariableCase& c : cases) {
    SCOPED_TRACE(c.variable);
    host::TextVariableRoutine routine = board::text_variable(c.variable);
    ASSERT_NE(routine, nullptr);
    state().char_permitted[c.entry] = 1;
    EXPECT_STREQ(routine(), c.when);
    state().char_permitted[c.entry] = 0;
    EXPECT_STREQ(routine(), "N/A");
  }
  // Each tests only its own entry: 10 yields a space whatever 32 holds.
  state().char_permitted[10] = 1;
  state().char_permitted[32] = 0;
  EXPECT_STREQ(board::text_variable("CLR_DC010")(), " ");
  state().char_permitted[13] = 1;
  state().char_permitted[11] = 0;
  EXPECT_STREQ(board::text_variable("CLR_DC013")(), "\x0b");
  EXPECT_STREQ(board::text_variable("CLR_DC011")(), "N/A");
  // The numbered variables run from 1 to 254, so a name just outside either end is not found.
  EXPECT_EQ(board::text_variable("CLR_DC000"), nullptr);
  EXPECT_EQ(board::text_variable("CLR_DC255"), nullptr);
}

TEST_F(ModuleTest, CharacterVariablesYieldReadPermissionsAfterAReload) {
  start();
  EXPECT_STREQ(board::text_variable("CLR_DC065")(), "A");
  Config c;
  // Option 76 is the permission of character 65, since 76 - 11 = 65.
  c.options = {{76, "yesno no"}, {10, "char '@'"}};
  reload(c);
  EXPECT_STREQ(board::text_variable("CLR_DC065")(), "N/A");
  EXPECT_STREQ(board::text_variable("CLR_CHAR")(), "@");
  EXPECT_EQ(board::text_variable_count(), 257u);
}

TEST_F(ModuleTest, InputVariableIsTheLineItself) {
  start();
  board::set_input_line("hello there");
  // Compares addresses: the variable hands out the host's line buffer itself, so it follows
  // whatever the line holds at the moment.
  EXPECT_EQ(board::text_variable("CLR_INPUT")(), host::input_line);
  // The line has been split into words, so it is joined again before its whole text can be read
  // through the variable.
  host::restore_input();
  EXPECT_STREQ(board::text_variable("CLR_INPUT")(), "hello there");
  EXPECT_STREQ(board::text_variable("CLR_ABRT")(), "!");
}

TEST_F(ModuleTest, AnOptionTheFileLacksIsReportedByNumber) {
  Config c;
  c.extra = "";
  std::string src = qtest::message_source(c);
  // Drop option 9.
  const std::string line = "option 9 yesno yes\n";
  // If the generated source no longer held this exact line, find would give npos and erase would
  // throw, so the test cannot go on with an unedited file.
  src.erase(src.find(line), line.size());
  const std::string dir = qtest::write_config(c);
  // Replaces the message file that write_config has just made. Start-up is then run by hand, on
  // this directory.
  std::ofstream(dir + "/QOVRAN.MSG") << src;
  board::reset_host();
  qovran::module_state = {};
  board::set_config_dir(dir);
  EXPECT_EXIT(_INIT__MURVELTIX(), ::testing::ExitedWithCode(1), "QOVRAN.MSG: option 9 is missing");
  std::filesystem::remove_all(dir);
}

TEST_F(ModuleTest, ABrokenMessageFileStopsStartUpWithItsFileAndLine) {
  Config c;
  // The bad value stands in an added option, so the rest of the generated file remains valid and
  // the error can only come from this line.
  c.extra = "option 300 yesno perhaps\n";
  const std::string dir = qtest::write_config(c);
  board::reset_host();
  qovran::module_state = {};
  board::set_config_dir(dir);
  // The line number is left open, because it depends on how long the generated part of the file
  // is.
  EXPECT_EXIT(_INIT__MURVELTIX(), ::testing::ExitedWithCode(1),
              "QOVRAN.MSG:[0-9]+: expected yes or no, found 'perhaps'");
  std::filesystem::remove_all(dir);
}

}  // namespace
