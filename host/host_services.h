// The host's routines and data items, each under the one name the module
// uses. Declarations only: the board (or any other host) defines them, and the
// module's shared object leaves them undefined for the loader to resolve.
#pragma once

#include <cstdint>

namespace host {

// A global command handler: no arguments; a non-zero result consumes the line.
using GlobalHandler = int16_t (*)();
// A text variable's routine: no arguments; the text to put in its place.
using TextVariableRoutine = const char* (*)();
// A routine entry of the module record that this host has no use for.
using Routine = void (*)();

// The record by which a module registers. The host's own format is 61 bytes of
// 16:16 far code references; routine references are native on this host, so
// the record keeps that field order and the 25-byte name, not the offsets.
struct ModuleRecord {
  char name[25];               // display name, at most 24 characters
  int16_t (*logon_routine)();  // called at each logon
  Routine routine_2;           // unused by the host
  Routine status_routine;      // the host's default_status_routine
  Routine routine_4;           // unused by the host
  Routine routine_5;           // unused by the host
  Routine routine_6;           // unused by the host
  Routine routine_7;           // unused by the host
  Routine routine_8;           // unused by the host
  void (*finish_routine)();    // called once at shutdown
};

// An open, compiled message file; only the host looks inside.
struct MessageFile;

inline constexpr int16_t global_handler_capacity = 50;

// Ownership. Unless a routine says otherwise, a text or record the module
// passes in is read during the call and not kept, and a text the host hands
// back belongs to the host and is good until the call named beside it. Texts
// end in NUL; counts and numbers are signed 16-bit.
//
// Case. same_text, begins_with and user_has_key compare ignoring the case of
// the ASCII letters A to Z (no locale); every other routine compares and
// copies bytes exactly.

// --- data items (the host's, written by the host unless said) ---
extern char input_line[];                // the current line, 256 bytes; the module may write it
extern int16_t input_length;             // its length, set by parse_input
extern int16_t word_count;               // words, set by parse_input
extern char* words[];                    // into input_line; good until input_line changes
extern char* output_text;                // the pending output; good until the next output call
extern int16_t current_user;             // the user being served; fixed for one line
extern int16_t global_handler_count;     // entries in use; the module may write it
extern GlobalHandler global_handlers[];  // 50 entries, called in order; the module may write it
void default_status_routine();

// --- module registration ---
// Keeps record for the life of the process; the module's own static record.
int16_t register_module(ModuleRecord* record);
// The display name in the definition file; good until the next call.
const char* module_name_from_definition(const char* file);
// Keeps name and routine for the life of the process: name is one of the
// module's constant texts.
void register_text_variable(const char* name, TextVariableRoutine routine);
// Appends routine to global_handlers.
void register_global_handler(GlobalHandler routine);
// Stops the system with text; never returns.
[[noreturn]] void fatal_error(const char* text);

// --- memory ---
// n bytes the module owns until it frees them; never null.
void* alloc_block(int16_t n);
void free_block(void* block);

// --- message files and options ---
// A handle the host owns; good until close_message_file.
MessageFile* open_message_file(const char* name);
void close_message_file(MessageFile* file);
// The file that options and messages come from, until the matching restore.
void select_message_file(MessageFile* file);
void restore_message_file();
int16_t option_char(int16_t n);
int16_t option_yes_no(int16_t n);  // non-zero for yes
// Good until the next option_text: the module copies it at once.
const char* option_text(int16_t n);

// --- output ---
// Appends message n, text variables filled in, to the pending output; the
// text variables' routines may run during the call.
void format_message(int16_t n);
void append_output(const char* text);
void clear_output();
// Sends the pending output to user and empties it.
void send_output(int16_t user);

// --- keys and input ---
// Whether current_user holds key, ignoring case; an empty key is held by all.
int16_t user_has_key(const char* key);
// Splits input_line into words in place (blanks become NULs).
void parse_input();
// Makes input_line one text again (the NULs between words become blanks).
void restore_input();
// Non-zero when a and b are equal, ignoring case.
int16_t same_text(const char* a, const char* b);
// Non-zero when text begins with prefix, ignoring case.
int16_t begins_with(const char* prefix, const char* text);

// --- text routines, destination first; dst is the module's and has room ---
void copy_text(char* dst, const char* src);
void append_text(char* dst, const char* src);
int16_t text_length(const char* text);
// The first c in text, a pointer into text; null if absent or c is NUL.
char* find_char(const char* text, int16_t c);
// At most n - 1 characters and a NUL.
void copy_bounded(char* dst, const char* src, int16_t n);
void fill_bytes(void* dst, int16_t n, int16_t value);
// Only "%c" (a character in a 16-bit value) and "%%".
void format_into(char* dst, const char* format, ...);
// A text of the host's, good until eight more format_temp calls.
char* format_temp(const char* format, ...);
// Non-zero when every character is a decimal digit 0 to 9 (an empty text too).
int16_t all_digits(const char* text);
// The decimal value of the leading digits.
int16_t text_to_int(const char* text);

}  // namespace host
