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

// --- data items ---
extern char input_line[];                // the current line, 256 bytes
extern int16_t input_length;             // its length
extern int16_t word_count;               // words after parse_input
extern char* words[];                    // pointers into input_line
extern char* output_text;                // start of the pending output
extern int16_t current_user;             // the user being served
extern int16_t global_handler_count;     // entries in use
extern GlobalHandler global_handlers[];  // 50 entries, called in order
void default_status_routine();

// --- module registration ---
int16_t register_module(ModuleRecord* record);
const char* module_name_from_definition(const char* file);
void register_text_variable(const char* name, TextVariableRoutine routine);
void register_global_handler(GlobalHandler routine);
[[noreturn]] void fatal_error(const char* text);

// --- memory ---
void* alloc_block(int16_t n);
void free_block(void* block);

// --- message files and options ---
MessageFile* open_message_file(const char* name);
void close_message_file(MessageFile* file);
void select_message_file(MessageFile* file);
void restore_message_file();
int16_t option_char(int16_t n);
int16_t option_yes_no(int16_t n);
const char* option_text(int16_t n);

// --- output ---
void format_message(int16_t n);
void append_output(const char* text);
void clear_output();
void send_output(int16_t user);

// --- keys and input ---
int16_t user_has_key(const char* key);
void parse_input();
void restore_input();
int16_t same_text(const char* a, const char* b);
int16_t begins_with(const char* prefix, const char* text);

// --- text routines, destination first ---
void copy_text(char* dst, const char* src);
void append_text(char* dst, const char* src);
int16_t text_length(const char* text);
char* find_char(const char* text, int16_t c);
void copy_bounded(char* dst, const char* src, int16_t n);
void fill_bytes(void* dst, int16_t n, int16_t value);
void format_into(char* dst, const char* format, ...);
char* format_temp(const char* format, ...);
int16_t all_digits(const char* text);
int16_t text_to_int(const char* text);

}  // namespace host
