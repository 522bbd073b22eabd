// The module's data items (the input line and its words, current_user, the
// handler table, output_text): defined once in the process, swapped for the
// host made current, and the routines that fill, split and offer the line.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/core/host_state.h"

namespace host {

// Keeps one live copy of the module's data in globals and swaps it between hosts: make_current
// writes the globals back to the host that was current, then fills them from the new one. Input
// goes through set_input_line into parse_input, which cuts the line into words in place;
// restore_input joins it again. Both work on the same buffer, and the words are pointers into it,
// so a new line invalidates the old words.
char input_line[board::input_line_size];
int16_t input_length;
int16_t word_count;
char* words[board::max_words];
char* output_text;
int16_t current_user;
int16_t global_handler_count;
GlobalHandler global_handlers[global_handler_capacity];

}  // namespace host

namespace board {

void Host::make_current() {
  if (current_ == this) return;
  if (current_ != nullptr) current_->save_items();
  current_ = this;
  load_items();
}

void Host::save_items() {
  DataItems& d = state_->items;
  std::memcpy(d.input_line, host::input_line, input_line_size);
  d.input_length = host::input_length;
  // The count is a plain global, so it is clamped before it bounds the loop over words.
  d.word_count = std::clamp<int16_t>(host::word_count, 0, max_words);
  for (int16_t i = 0; i < d.word_count; ++i) {
    // Kept as an offset, which load_items turns back into a pointer into input_line.
    d.words[i] = static_cast<size_t>(host::words[i] - host::input_line);
  }
  d.current_user = host::current_user;
  d.handler_count = host::global_handler_count;
  std::copy(std::begin(host::global_handlers), std::end(host::global_handlers), d.handlers);
}

void Host::load_items() {
  const DataItems& d = state_->items;
  std::memcpy(host::input_line, d.input_line, input_line_size);
  host::input_length = d.input_length;
  host::word_count = d.word_count;
  for (int16_t i = 0; i < d.word_count; ++i) host::words[i] = host::input_line + d.words[i];
  host::current_user = d.current_user;
  host::global_handler_count = d.handler_count;
  std::copy(std::begin(d.handlers), std::end(d.handlers), host::global_handlers);
  // Not part of the saved items: it is pointed afresh at this host's own pending text.
  host::output_text = state_->pending.data();
}

int16_t Host::handler_count() const {
  // The saved copy is stale while this host is current, so the live global is read then.
  return current_ == this ? host::global_handler_count : state_->items.handler_count;
}

void set_input_line(std::string_view text) {
  // Longer text is cut to leave room for the final NUL. The text must not lie in input_line, which
  // is cleared before the copy.
  const size_t n = std::min<size_t>(text.size(), input_line_size - 1);
  std::memset(host::input_line, 0, input_line_size);
  std::memcpy(host::input_line, text.data(), n);
  host::parse_input();
}

std::string joined_input_line() {
  host::restore_input();
  return std::string(host::input_line);
}

int16_t offer_to_handlers() {
  for (int16_t i = 0; i < host::global_handler_count; ++i) {
    // The first handler with a nonzero result ends the round; later ones are not asked.
    if (const int16_t result = host::global_handlers[i](); result != 0) return result;
  }
  return 0;
}

}  // namespace board

namespace host {

void register_global_handler(GlobalHandler routine) {
  if (global_handler_count >= global_handler_capacity || global_handler_count < 0) {
    fatal_error("global command handler table is full");
  }
  global_handlers[global_handler_count++] = routine;
}

void parse_input() {
  input_line[board::input_line_size - 1] = '\0';
  const size_t length = std::strlen(input_line);
  // Kept because the NULs written below hide the full length from strlen; restore_input needs it.
  // For "a  bc" the length is 5 and the words start at offsets 0 and 3.
  input_length = static_cast<int16_t>(length);
  word_count = 0;
  char* at = input_line;
  char* const end = input_line + length;
  while (at < end) {
    while (at < end && *at == ' ') *at++ = '\0';
    if (at == end) break;
    words[word_count++] = at;
    at = static_cast<char*>(std::memchr(at, ' ', static_cast<size_t>(end - at)));
    if (at == nullptr) break;
  }
}

void restore_input() {
  char* const end = input_line + std::max<int16_t>(input_length, 0);
  for (char* at = input_line; at < end; ++at) {
    at = static_cast<char*>(std::memchr(at, '\0', static_cast<size_t>(end - at)));
    if (at == nullptr) break;
    *at = ' ';
  }
}

}  // namespace host
