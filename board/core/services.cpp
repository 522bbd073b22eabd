// The definitions of every host service the module uses.
#include "board/core/services.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace host {

struct MessageFile {
  std::string name;  // as the module named it
  board::CompiledMessages compiled;
  std::map<int16_t, board::OptionKind> read;  // options read so far, by kind
  bool open = true;
};

char input_line[board::input_line_size];
int16_t input_length;
int16_t word_count;
char* words[board::max_words];
char* output_text;
int16_t current_user;
int16_t global_handler_count;
GlobalHandler global_handlers[global_handler_capacity];

void default_status_routine() {}

}  // namespace host

namespace board {
namespace {

struct Host {
  std::string config_dir = ".";
  std::map<std::string, std::map<int16_t, std::string>> overrides;
  std::vector<std::unique_ptr<host::MessageFile>> files;
  std::vector<host::MessageFile*> selection;  // selected files, newest last
  std::map<int16_t, OnlineUser> users;
  int16_t next_user = 0;
  OutputSink sink;
  MessageObserver observer;
  std::string pending;
  std::vector<host::ModuleRecord*> modules;
  std::unordered_map<std::string, host::TextVariableRoutine> variables;
  std::vector<std::string> variable_order;
  std::unordered_map<void*, size_t> blocks;
  size_t block_bytes = 0;
  char temp[8][256] = {};
  int next_temp = 0;
  size_t key_lookups = 0;
};

Host& the_host() {
  static Host h;
  return h;
}

// Deep enough for any nesting of select and restore; a select beyond it
// forgets the oldest selection rather than growing without end (the module
// selects its file without restoring after its own messages).
constexpr size_t selection_depth = 32;

void refresh_output_text() { host::output_text = the_host().pending.data(); }

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

host::MessageFile& current_file(const char* what, int16_t n) {
  Host& h = the_host();
  if (h.selection.empty() || !h.selection.back()->open) {
    host::fatal_error(
        (std::string(what) + " " + std::to_string(n) + " read with no open message file selected")
            .c_str());
  }
  return *h.selection.back();
}

// Why option n cannot be read as kind from a compiled file, if it cannot.
std::optional<std::string> option_problem(const host::MessageFile& f,
                                          const CompiledMessages& compiled, int16_t n,
                                          OptionKind kind) {
  const std::string source = base_name(message_source_path(f.name));
  auto it = compiled.options.find(n);
  if (it == compiled.options.end()) {
    return source + ": option " + std::to_string(n) + " is missing (read as " + kind_name(kind) +
           ")";
  }
  if (it->second.kind != kind) {
    return source + ":" + std::to_string(it->second.line) + ": option " + std::to_string(n) +
           " is declared " + kind_name(it->second.kind) + " but read as " + kind_name(kind);
  }
  return std::nullopt;
}

const Option& read_option(int16_t n, OptionKind kind) {
  host::MessageFile& f = current_file("option", n);
  if (auto problem = option_problem(f, f.compiled, n, kind)) host::fatal_error(problem->c_str());
  f.read[n] = kind;
  return f.compiled.options.at(n);
}

bool same_ignoring_case(unsigned char a, unsigned char b) {
  return std::tolower(a) == std::tolower(b);
}

// The tiny printf the module's formats need: %c (a character in a 16-bit
// value) and %%. Writes at most room - 1 characters and terminates.
void format_text(char* dst, size_t room, const char* format, va_list args) {
  size_t n = 0;
  for (const char* f = format; *f != '\0' && n + 1 < room; ++f) {
    if (*f != '%') {
      dst[n++] = *f;
      continue;
    }
    ++f;
    if (*f == 'c') {
      dst[n++] = static_cast<char>(va_arg(args, int));
    } else if (*f == '%') {
      dst[n++] = '%';
    } else {
      host::fatal_error("format: only %c and %% are supported");
    }
  }
  dst[n] = '\0';
}

}  // namespace

void set_config_dir(std::string dir) { the_host().config_dir = std::move(dir); }

std::string message_source_path(const std::string& mcv_name) {
  std::string stem = mcv_name;
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  return the_host().config_dir + "/" + stem + ".MSG";
}

void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value) {
  the_host().overrides[mcv_name][n] = std::move(raw_value);
}

CompileResult compile_message_file(const std::string& mcv_name) {
  const std::string path = message_source_path(mcv_name);
  bool ok = false;
  const std::string source = read_file(path, ok);
  if (!ok) return {std::nullopt, path + ": cannot read the message file source"};
  CompileResult result = compile_message_source(source, base_name(path));
  if (!result.messages) return result;
  for (const auto& [n, raw] : the_host().overrides[mcv_name]) {
    auto it = result.messages->options.find(n);
    if (it == result.messages->options.end()) {
      return {std::nullopt, "--set " + std::to_string(n) + ": " + base_name(path) +
                                " declares no option " + std::to_string(n)};
    }
    Checked value = parse_option_value(it->second, raw);
    if (!value.error.empty()) {
      return {std::nullopt, "--set " + std::to_string(n) + "=" + raw + ": " + value.error};
    }
    it->second.value = std::move(value.value);
  }
  return result;
}

std::optional<std::string> recompile_message_files() {
  Host& h = the_host();
  std::vector<CompiledMessages> fresh;
  for (const auto& f : h.files) {
    if (!f->open) {
      fresh.emplace_back();
      continue;
    }
    CompileResult r = compile_message_file(f->name);
    if (!r.messages) return r.error;
    for (const auto& [n, kind] : f->read) {
      if (auto problem = option_problem(*f, *r.messages, n, kind)) return problem;
    }
    fresh.push_back(std::move(*r.messages));
  }
  for (size_t i = 0; i < h.files.size(); ++i) {
    if (h.files[i]->open) h.files[i]->compiled = std::move(fresh[i]);
  }
  return std::nullopt;
}

int16_t connect_user(std::string name, std::vector<std::string> keys) {
  Host& h = the_host();
  while (h.users.count(h.next_user) != 0)
    h.next_user = static_cast<int16_t>((h.next_user + 1) & 0x7fff);
  const int16_t n = h.next_user;
  h.next_user = static_cast<int16_t>((n + 1) & 0x7fff);
  h.users[n] = OnlineUser{std::move(name), std::move(keys)};
  return n;
}

void disconnect_user(int16_t user) { the_host().users.erase(user); }

const OnlineUser* online_user(int16_t user) {
  auto& users = the_host().users;
  auto it = users.find(user);
  return it == users.end() ? nullptr : &it->second;
}

void set_output_sink(OutputSink sink) { the_host().sink = std::move(sink); }
void set_message_observer(MessageObserver observer) { the_host().observer = std::move(observer); }

void set_input_line(std::string_view text) {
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
    if (const int16_t result = host::global_handlers[i](); result != 0) return result;
  }
  return 0;
}

const std::vector<host::ModuleRecord*>& registered_modules() { return the_host().modules; }

host::TextVariableRoutine text_variable(const std::string& name) {
  auto& v = the_host().variables;
  auto it = v.find(name);
  return it == v.end() ? nullptr : it->second;
}

size_t text_variable_count() { return the_host().variables.size(); }
const std::vector<std::string>& text_variable_names() { return the_host().variable_order; }

size_t key_lookups() { return the_host().key_lookups; }

size_t blocks_in_use() { return the_host().blocks.size(); }
size_t bytes_in_use() { return the_host().block_bytes; }

void reset_host() {
  Host& h = the_host();
  for (auto& [block, size] : h.blocks) std::free(block);
  std::string dir = std::move(h.config_dir);
  h = Host{};
  h.config_dir = std::move(dir);
  std::memset(host::input_line, 0, sizeof host::input_line);
  host::input_length = 0;
  host::word_count = 0;
  host::current_user = 0;
  host::global_handler_count = 0;
  std::fill(std::begin(host::global_handlers), std::end(host::global_handlers), nullptr);
  refresh_output_text();
}

}  // namespace board

namespace host {

using board::the_host;

int16_t register_module(ModuleRecord* record) {
  auto& modules = the_host().modules;
  modules.push_back(record);
  return static_cast<int16_t>(modules.size() - 1);
}

const char* module_name_from_definition(const char* file) {
  static std::string name;
  const std::string path = the_host().config_dir + "/" + file;
  bool ok = false;
  const std::string text = board::read_file(path, ok);
  if (!ok) fatal_error((path + ": cannot read the module definition file").c_str());
  // One "key: value" per line, # comments; the module wants "name".
  std::istringstream lines(text);
  std::string line;
  int line_no = 0;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      fatal_error((path + ":" + std::to_string(line_no) + ": expected 'key: value'").c_str());
    }
    std::string key = line.substr(first, colon - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (key == "name") {
      if (value.empty()) {
        fatal_error(
            (path + ":" + std::to_string(line_no) + ": expected a name after 'name:'").c_str());
      }
      found = value;
    }
  }
  if (!found) fatal_error((path + ": no 'name:' line").c_str());
  name = *found;
  return name.c_str();
}

void register_text_variable(const char* name, TextVariableRoutine routine) {
  auto& h = the_host();
  if (h.variables.emplace(name, routine).second)
    h.variable_order.emplace_back(name);
  else
    h.variables[name] = routine;
}

void register_global_handler(GlobalHandler routine) {
  if (global_handler_count >= global_handler_capacity || global_handler_count < 0) {
    fatal_error("global command handler table is full");
  }
  global_handlers[global_handler_count++] = routine;
}

void fatal_error(const char* text) {
  std::fprintf(stderr, "board: fatal: %s\n", text);
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

void* alloc_block(int16_t n) {
  if (n <= 0) fatal_error("alloc_block: a block needs at least one byte");
  void* block = std::calloc(1, static_cast<size_t>(n));
  if (block == nullptr) fatal_error("alloc_block: out of memory");
  auto& h = the_host();
  h.blocks[block] = static_cast<size_t>(n);
  h.block_bytes += static_cast<size_t>(n);
  return block;
}

void free_block(void* block) {
  auto& h = the_host();
  auto it = h.blocks.find(block);
  if (it == h.blocks.end()) fatal_error("free_block: not a block of alloc_block");
  h.block_bytes -= it->second;
  h.blocks.erase(it);
  std::free(block);
}

MessageFile* open_message_file(const char* name) {
  board::CompileResult r = board::compile_message_file(name);
  if (!r.messages) fatal_error(r.error.c_str());
  auto& h = the_host();
  h.files.push_back(std::make_unique<MessageFile>());
  MessageFile* f = h.files.back().get();
  f->name = name;
  f->compiled = std::move(*r.messages);
  return f;
}

void close_message_file(MessageFile* file) {
  file->open = false;
  auto& sel = the_host().selection;
  sel.erase(std::remove(sel.begin(), sel.end(), file), sel.end());
}

void select_message_file(MessageFile* file) {
  auto& sel = the_host().selection;
  if (sel.size() == board::selection_depth) sel.erase(sel.begin());
  sel.push_back(file);
}

void restore_message_file() {
  auto& sel = the_host().selection;
  if (!sel.empty()) sel.pop_back();
}

int16_t option_char(int16_t n) {
  return static_cast<unsigned char>(board::read_option(n, board::OptionKind::character).value[0]);
}

int16_t option_yes_no(int16_t n) {
  return board::read_option(n, board::OptionKind::yes_no).value == "Y" ? 1 : 0;
}

const char* option_text(int16_t n) {
  static std::string copy;
  copy = board::read_option(n, board::OptionKind::text).value;
  return copy.c_str();
}

void format_message(int16_t n) {
  MessageFile& f = board::current_file("message", n);
  auto it = f.compiled.messages.find(n);
  if (it == f.compiled.messages.end()) {
    fatal_error((board::base_name(board::message_source_path(f.name)) + ": message " +
                 std::to_string(n) + " is missing")
                    .c_str());
  }
  auto& h = the_host();
  if (h.observer) h.observer(n);
  for (const board::Segment& part : it->second.parts) {
    if (!part.variable) {
      append_output(part.text.c_str());
      continue;
    }
    auto v = h.variables.find(part.text);
    // An unknown name stays as written, so the operator sees the typo.
    append_output(v == h.variables.end() ? ("{" + part.text + "}").c_str() : v->second());
  }
}

void append_output(const char* text) {
  auto& p = the_host().pending;
  const size_t room =
      board::max_pending_output - std::min<size_t>(p.size(), board::max_pending_output);
  p.append(text, std::min(std::strlen(text), room));
  board::refresh_output_text();
}

void clear_output() {
  the_host().pending.clear();
  board::refresh_output_text();
}

void send_output(int16_t user) {
  auto& h = the_host();
  if (h.sink && !h.pending.empty()) h.sink(user, h.pending);
  clear_output();
}

int16_t user_has_key(const char* key) {
  ++the_host().key_lookups;
  // An empty key is no restriction; keys are compared ignoring case.
  if (*key == '\0') return 1;
  const board::OnlineUser* u = board::online_user(current_user);
  if (u == nullptr) return 0;
  for (const std::string& held : u->keys) {
    if (same_text(held.c_str(), key)) return 1;
  }
  return 0;
}

void parse_input() {
  input_line[board::input_line_size - 1] = '\0';
  input_length = static_cast<int16_t>(std::strlen(input_line));
  word_count = 0;
  for (int16_t i = 0; i < input_length; ++i) {
    if (input_line[i] == ' ') {
      input_line[i] = '\0';
    } else if (i == 0 || input_line[i - 1] == '\0') {
      words[word_count++] = input_line + i;
    }
  }
}

void restore_input() {
  for (int16_t i = 0; i < input_length; ++i) {
    if (input_line[i] == '\0') input_line[i] = ' ';
  }
}

int16_t same_text(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (!board::same_ignoring_case(static_cast<unsigned char>(*a),
                                   static_cast<unsigned char>(*b))) {
      return 0;
    }
  }
  return *a == *b;
}

int16_t begins_with(const char* prefix, const char* text) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*text == '\0' || !board::same_ignoring_case(static_cast<unsigned char>(*prefix),
                                                    static_cast<unsigned char>(*text))) {
      return 0;
    }
  }
  return 1;
}

void copy_text(char* dst, const char* src) { std::memmove(dst, src, std::strlen(src) + 1); }
void append_text(char* dst, const char* src) { copy_text(dst + std::strlen(dst), src); }
int16_t text_length(const char* text) {
  return static_cast<int16_t>(std::min<size_t>(std::strlen(text), 32767));
}

char* find_char(const char* text, int16_t c) {
  const char ch = static_cast<char>(c & 0xff);
  if (ch == '\0') return nullptr;
  return const_cast<char*>(std::strchr(text, ch));
}

void copy_bounded(char* dst, const char* src, int16_t n) {
  if (n <= 0) return;
  const size_t len = std::min<size_t>(std::strlen(src), static_cast<size_t>(n - 1));
  std::memmove(dst, src, len);
  dst[len] = '\0';
}

void fill_bytes(void* dst, int16_t n, int16_t value) {
  if (n > 0) std::memset(dst, value & 0xff, static_cast<size_t>(n));
}

void format_into(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The module formats only its patterns: a few characters each.
  board::format_text(dst, 256, format, args);
  va_end(args);
}

char* format_temp(const char* format, ...) {
  auto& h = the_host();
  char* dst = h.temp[h.next_temp];
  h.next_temp = (h.next_temp + 1) % 8;
  va_list args;
  va_start(args, format);
  board::format_text(dst, sizeof h.temp[0], format, args);
  va_end(args);
  return dst;
}

int16_t all_digits(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
  }
  return 1;
}

int16_t text_to_int(const char* text) {
  int value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = std::min(value * 10 + (*text - '0'), 32767);
  return static_cast<int16_t>(value);
}

}  // namespace host
