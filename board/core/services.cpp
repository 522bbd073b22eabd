// The definitions of every host service the module uses, each on the state of
// the current Host.
#include "board/core/services.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "board/core/contract.h"
#include "board/core/file.h"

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

// The data items are the process's (the module links to them by name); the
// host that is not current keeps its own copy here.
struct DataItems {
  char input_line[input_line_size] = {};
  int16_t input_length = 0;
  int16_t word_count = 0;
  size_t words[max_words] = {};  // offsets into input_line
  int16_t current_user = 0;
  int16_t handler_count = 0;
  host::GlobalHandler handlers[host::global_handler_capacity] = {};
};

struct Host::State {
  std::string config_dir = ".";
  std::map<std::string, std::map<int16_t, std::string>> overrides;
  std::vector<std::unique_ptr<host::MessageFile>> files;
  std::vector<host::MessageFile*> selection;  // selected files, newest last
  std::map<int16_t, Caller> callers;
  std::vector<const Caller*> by_number;  // callers indexed by user number
  int16_t next_user = 0;
  OutputSink sink;
  MessageObserver observer;
  std::string pending;
  std::vector<host::ModuleRecord*> modules;
  std::map<std::string, host::TextVariableRoutine, std::less<>> variables;
  std::vector<std::string> variable_order;
  std::map<void*, size_t> blocks;
  size_t block_bytes = 0;
  std::string option_copy;  // what option_text returned last
  std::string module_name;  // what module_name_from_definition returned last
  char temp[8][256] = {};
  int next_temp = 0;
  size_t key_lookups = 0;
  DataItems items;  // while another host is current
};

Host* Host::current_ = nullptr;

namespace {

// Deep enough for any nesting of select and restore; a select beyond it
// forgets the oldest selection rather than growing without end (the module
// selects its file without restoring after its own messages).
constexpr size_t selection_depth = 32;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(char a, char b) { return ascii_upper(a) == ascii_upper(b); }

// Why option n cannot be read as kind from a compiled file, if it cannot.
Status option_problem(const std::string& source, const CompiledMessages& compiled, int16_t n,
                      OptionKind kind) {
  auto it = compiled.options.find(n);
  if (it == compiled.options.end()) {
    return Error{"option " + std::to_string(n) + " is missing (read as " + kind_name(kind) + ")",
                 source};
  }
  if (it->second.kind != kind) {
    return Error{"option " + std::to_string(n) + " is declared " + kind_name(it->second.kind) +
                     " but read as " + kind_name(kind),
                 source, it->second.line};
  }
  return {};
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

// "2 handlers, 1 message file, 5 blocks": what a reset undid.
std::string counted(size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

Host::State& served() { return Host::current().state(); }

}  // namespace

Host::Host() : state_(std::make_unique<State>()) {}

Host::~Host() {
  if (current_ == this) {
    // The module's handlers may point into a shared object about to close.
    state_->items = DataItems{};
    load_items();
    current_ = nullptr;
  }
  for (auto& [block, size] : state_->blocks) std::free(block);
}

Host& Host::current() {
  if (current_ == nullptr) {
    static Host process_host;
    process_host.make_current();
  }
  return *current_;
}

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
  d.word_count = std::clamp<int16_t>(host::word_count, 0, max_words);
  for (int16_t i = 0; i < d.word_count; ++i) {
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
  host::output_text = state_->pending.data();
}

void Host::fatal(const char* reason) const {
  if (guards_ > 0) throw ModuleFatal{reason};
  std::fprintf(stderr, "board: fatal: %s\n", reason);
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

std::string Host::message_source_path(const std::string& mcv_name) const {
  std::string stem = mcv_name;
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  return state_->config_dir + "/" + stem + ".MSG";
}

void Host::set_config_dir(std::string dir) { state_->config_dir = std::move(dir); }
const std::string& Host::config_dir() const { return state_->config_dir; }

void Host::set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value) {
  state_->overrides[mcv_name][n] = std::move(raw_value);
}

MessageSources read_message_sources(const std::vector<std::string>& paths) {
  MessageSources read;
  for (const std::string& path : paths) {
    read.emplace(path, read_regular_file(path, "the message file source", max_source_file));
  }
  return read;
}

std::vector<std::string> Host::open_message_sources() const {
  std::vector<std::string> paths;
  for (const auto& f : state_->files) {
    if (f->open) paths.push_back(message_source_path(f->name));
  }
  return paths;
}

Result<CompiledMessages> Host::compile_message_file(const std::string& mcv_name,
                                                    const MessageSources* read) const {
  const std::string path = message_source_path(mcv_name);
  const auto given = read != nullptr ? read->find(path) : MessageSources::const_iterator{};
  Result<std::string> source =
      read != nullptr && given != read->end()
          ? given->second
          : read_regular_file(path, "the message file source", max_source_file);
  if (!source) return source.error();
  // Named as the operator gave the folder, so that the message finds it.
  const std::string& name = path;
  Result<CompiledMessages> compiled = compile_message_source(*source, name);
  if (!compiled) return compiled;
  auto overrides = state_->overrides.find(mcv_name);
  if (overrides != state_->overrides.end()) {
    if (Status applied = apply_overrides(*compiled, overrides->second, name); !applied) {
      return applied.error();
    }
  }
  if (const MessageFileContract* contract = contract_for(mcv_name)) {
    if (Status meets = check_contract(*contract, *compiled, name); !meets) return meets.error();
  }
  return compiled;
}

Status Host::recompile_message_files(const MessageSources* read) {
  std::vector<CompiledMessages> fresh;
  for (const auto& f : state_->files) {
    if (!f->open) {
      fresh.emplace_back();
      continue;
    }
    Result<CompiledMessages> r = compile_message_file(f->name, read);
    if (!r) return r.error();
    for (const auto& [n, kind] : f->read) {
      const std::string source = message_source_path(f->name);
      if (Status readable = option_problem(source, *r, n, kind); !readable) return readable;
    }
    fresh.push_back(std::move(r).value());
  }
  for (size_t i = 0; i < state_->files.size(); ++i) {
    if (state_->files[i]->open) state_->files[i]->compiled = std::move(fresh[i]);
  }
  return {};
}

size_t Host::open_message_files() const {
  return static_cast<size_t>(std::count_if(state_->files.begin(), state_->files.end(),
                                           [](const auto& f) { return f->open; }));
}

namespace {

// Each key in ASCII capitals, each ended by a NUL.
std::string folded(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    for (const char k : key) out += ascii_upper(k);
    out += '\0';
  }
  return out;
}

}  // namespace

int16_t Host::connect(std::string name, std::vector<std::string> keys, Deliver deliver,
                      uint32_t terminal) {
  State& s = *state_;
  while (s.callers.count(s.next_user) != 0) {
    s.next_user = static_cast<int16_t>((s.next_user + 1) & 0x7fff);
  }
  const int16_t n = s.next_user;
  s.next_user = static_cast<int16_t>((n + 1) & 0x7fff);
  Caller c{n, std::move(name), std::move(keys), {}, terminal, std::move(deliver)};
  c.folded_keys = folded(c.keys);
  const Caller& held = s.callers[n] = std::move(c);
  if (s.by_number.size() <= static_cast<size_t>(n)) s.by_number.resize(n + 1, nullptr);
  s.by_number[n] = &held;
  return n;
}

void Host::set_keys(int16_t user, std::vector<std::string> keys) {
  auto found = state_->callers.find(user);
  if (found == state_->callers.end()) return;
  found->second.folded_keys = folded(keys);
  found->second.keys = std::move(keys);
}

void Host::disconnect(int16_t user) {
  State& s = *state_;
  if (s.callers.erase(user) != 0) s.by_number[user] = nullptr;
}

const Caller* Host::caller(int16_t user) const {
  const auto& by = state_->by_number;
  return user >= 0 && static_cast<size_t>(user) < by.size() ? by[user] : nullptr;
}

const std::map<int16_t, Caller>& Host::callers() const { return state_->callers; }

int16_t Host::user_numbers() const { return static_cast<int16_t>(state_->by_number.size()); }

void Host::deliver(int16_t user, std::string_view bytes) const {
  const Caller* c = caller(user);
  if (c != nullptr && c->deliver) c->deliver(bytes);
}

bool Host::holds_key(int16_t user, const char* key) const {
  // An empty key is no restriction; keys are compared ignoring ASCII case.
  if (*key == '\0') return true;
  const Caller* c = caller(user);
  if (c == nullptr) return false;
  const size_t length = std::strlen(key);
  const std::string& held = c->folded_keys;
  for (size_t at = 0; at < held.size();) {
    const size_t end = held.find('\0', at);
    if (end - at == length) {
      size_t i = 0;
      while (i < length && held[at + i] == ascii_upper(key[i])) ++i;
      if (i == length) return true;
    }
    at = end + 1;
  }
  return false;
}

void Host::set_output_sink(OutputSink sink) { state_->sink = std::move(sink); }
void Host::set_message_observer(MessageObserver observer) {
  state_->observer = std::move(observer);
}

const std::vector<host::ModuleRecord*>& Host::modules() const { return state_->modules; }

host::TextVariableRoutine Host::text_variable(const std::string& name) const {
  auto it = state_->variables.find(name);
  return it == state_->variables.end() ? nullptr : it->second;
}

size_t Host::text_variable_count() const { return state_->variables.size(); }
const std::vector<std::string>& Host::text_variable_names() const { return state_->variable_order; }
int16_t Host::handler_count() const {
  return current_ == this ? host::global_handler_count : state_->items.handler_count;
}
size_t Host::key_lookups() const { return state_->key_lookups; }
size_t Host::blocks_in_use() const { return state_->blocks.size(); }
size_t Host::bytes_in_use() const { return state_->block_bytes; }

std::string Host::reset() {
  State& s = *state_;
  std::vector<std::string> undone;
  if (!s.modules.empty()) undone.push_back(counted(s.modules.size(), "module record"));
  if (!s.variables.empty()) undone.push_back(counted(s.variables.size(), "text variable"));
  if (const int16_t h = handler_count(); h > 0) undone.push_back(counted(h, "handler"));
  if (const size_t f = open_message_files(); f > 0) undone.push_back(counted(f, "message file"));
  if (!s.blocks.empty()) undone.push_back(counted(s.blocks.size(), "block"));
  for (auto& [block, size] : s.blocks) std::free(block);
  std::string dir = std::move(s.config_dir);
  s = State{};
  s.config_dir = std::move(dir);
  if (current_ == this) load_items();
  std::string out;
  for (const std::string& part : undone) out += (out.empty() ? "" : ", ") + part;
  return out;
}

Result<std::string> read_module_name(const std::string& path) {
  Result<std::string> text = read_regular_file(path, "the module definition file", max_source_file);
  if (!text) return text.error();
  // One "key: value" per line, # comments; the module wants "name".
  std::istringstream lines(*text);
  std::string line;
  int line_no = 0;
  std::string found;
  while (std::getline(lines, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Error{"expected 'key: value'", path, line_no};
    std::string key = line.substr(first, colon - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (key == "name") {
      if (value.empty()) return Error{"expected a name after 'name:'", path, line_no};
      found = std::move(value);
    }
  }
  if (found.empty()) return Error{"no 'name:' line", path};
  return found;
}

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

void set_config_dir(std::string dir) { Host::current().set_config_dir(std::move(dir)); }
void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value) {
  Host::current().set_option_override(mcv_name, n, std::move(raw_value));
}
Result<CompiledMessages> compile_message_file(const std::string& mcv_name) {
  return Host::current().compile_message_file(mcv_name);
}
Status recompile_message_files() { return Host::current().recompile_message_files(); }
int16_t connect_user(std::string name, std::vector<std::string> keys) {
  return Host::current().connect(std::move(name), std::move(keys));
}
void disconnect_user(int16_t user) { Host::current().disconnect(user); }
void set_output_sink(OutputSink sink) { Host::current().set_output_sink(std::move(sink)); }
void set_message_observer(MessageObserver observer) {
  Host::current().set_message_observer(std::move(observer));
}
const std::vector<host::ModuleRecord*>& registered_modules() { return Host::current().modules(); }
host::TextVariableRoutine text_variable(const std::string& name) {
  return Host::current().text_variable(name);
}
size_t text_variable_count() { return Host::current().text_variable_count(); }
const std::vector<std::string>& text_variable_names() {
  return Host::current().text_variable_names();
}
size_t key_lookups() { return Host::current().key_lookups(); }
size_t blocks_in_use() { return Host::current().blocks_in_use(); }
size_t bytes_in_use() { return Host::current().bytes_in_use(); }
void reset_host() { Host::current().reset(); }

}  // namespace board

namespace host {

using board::served;

int16_t register_module(ModuleRecord* record) {
  auto& modules = served().modules;
  modules.push_back(record);
  return static_cast<int16_t>(modules.size() - 1);
}

const char* module_name_from_definition(const char* file) {
  board::Host::State& s = served();
  board::Result<std::string> name = board::read_module_name(s.config_dir + "/" + file);
  if (!name) fatal_error(name.error().message().c_str());
  s.module_name = std::move(name).value();
  return s.module_name.c_str();
}

void register_text_variable(const char* name, TextVariableRoutine routine) {
  board::Host::State& s = served();
  auto [it, fresh] = s.variables.emplace(name, routine);
  if (fresh) {
    s.variable_order.emplace_back(name);
  } else {
    it->second = routine;
  }
}

void register_global_handler(GlobalHandler routine) {
  if (global_handler_count >= global_handler_capacity || global_handler_count < 0) {
    fatal_error("global command handler table is full");
  }
  global_handlers[global_handler_count++] = routine;
}

void fatal_error(const char* text) { board::Host::current().fatal(text); }

void* alloc_block(int16_t n) {
  if (n <= 0) fatal_error("alloc_block: a block needs at least one byte");
  void* block = std::calloc(1, static_cast<size_t>(n));
  if (block == nullptr) fatal_error("alloc_block: out of memory");
  board::Host::State& s = served();
  s.blocks[block] = static_cast<size_t>(n);
  s.block_bytes += static_cast<size_t>(n);
  return block;
}

void free_block(void* block) {
  board::Host::State& s = served();
  auto it = s.blocks.find(block);
  if (it == s.blocks.end()) fatal_error("free_block: not a block of alloc_block");
  s.block_bytes -= it->second;
  s.blocks.erase(it);
  std::free(block);
}

MessageFile* open_message_file(const char* name) {
  board::Host& h = board::Host::current();
  board::Result<board::CompiledMessages> r = h.compile_message_file(name);
  if (!r) fatal_error(r.error().message().c_str());
  board::Host::State& s = h.state();
  s.files.push_back(std::make_unique<MessageFile>());
  MessageFile* f = s.files.back().get();
  f->name = name;
  f->compiled = std::move(r).value();
  return f;
}

}  // namespace host

namespace board {
namespace {

// A handle of this host's; another host's (a second board's) is refused.
host::MessageFile& own_file(host::MessageFile* file, const char* what) {
  for (const auto& f : served().files) {
    if (f.get() == file) return *file;
  }
  host::fatal_error((std::string(what) + ": not a message file of this board").c_str());
}

host::MessageFile& selected_file(const char* what, int16_t n) {
  Host::State& s = served();
  if (s.selection.empty() || !s.selection.back()->open) {
    host::fatal_error(
        (std::string(what) + " " + std::to_string(n) + " read with no open message file selected")
            .c_str());
  }
  return *s.selection.back();
}

const Option& read_option(int16_t n, OptionKind kind) {
  host::MessageFile& f = selected_file("option", n);
  const std::string source = Host::current().message_source_path(f.name);
  if (Status readable = option_problem(source, f.compiled, n, kind); !readable) {
    host::fatal_error(readable.error().message().c_str());
  }
  f.read[n] = kind;
  return f.compiled.options.at(n);
}

void refresh_output_text() { host::output_text = served().pending.data(); }

}  // namespace
}  // namespace board

namespace host {

using board::served;

void close_message_file(MessageFile* file) {
  board::own_file(file, "close_message_file").open = false;
  auto& sel = served().selection;
  sel.erase(std::remove(sel.begin(), sel.end(), file), sel.end());
}

void select_message_file(MessageFile* file) {
  board::own_file(file, "select_message_file");
  auto& sel = served().selection;
  if (sel.size() == board::selection_depth) sel.erase(sel.begin());
  sel.push_back(file);
}

void restore_message_file() {
  auto& sel = served().selection;
  if (!sel.empty()) sel.pop_back();
}

int16_t option_char(int16_t n) {
  return static_cast<unsigned char>(board::read_option(n, board::OptionKind::character).value[0]);
}

int16_t option_yes_no(int16_t n) {
  return board::read_option(n, board::OptionKind::yes_no).value == "Y" ? 1 : 0;
}

const char* option_text(int16_t n) {
  std::string& copy = served().option_copy;
  copy = board::read_option(n, board::OptionKind::text).value;
  return copy.c_str();
}

void format_message(int16_t n) {
  MessageFile& f = board::selected_file("message", n);
  auto it = f.compiled.messages.find(n);
  if (it == f.compiled.messages.end()) {
    fatal_error((board::Host::current().message_source_path(f.name) + ": message " +
                 std::to_string(n) + " is missing")
                    .c_str());
  }
  board::Host::State& s = served();
  if (s.observer) s.observer(n);
  for (const board::Segment& part : it->second.parts) {
    if (!part.variable) {
      append_output(part.text.c_str());
      continue;
    }
    auto v = s.variables.find(part.text);
    // An unknown name stays as written, so the operator sees the typo.
    append_output(v == s.variables.end() ? ("{" + part.text + "}").c_str() : v->second());
  }
}

void append_output(const char* text) {
  auto& p = served().pending;
  const size_t room =
      board::max_pending_output - std::min<size_t>(p.size(), board::max_pending_output);
  p.append(text, std::min(std::strlen(text), room));
  board::refresh_output_text();
}

void clear_output() {
  served().pending.clear();
  board::refresh_output_text();
}

void send_output(int16_t user) {
  board::Host& h = board::Host::current();
  board::Host::State& s = h.state();
  if (!s.pending.empty()) {
    if (s.sink) s.sink(user, s.pending);
    h.deliver(user, s.pending);
  }
  clear_output();
}

int16_t user_has_key(const char* key) {
  board::Host& h = board::Host::current();
  ++h.state().key_lookups;
  return h.holds_key(current_user, key) ? 1 : 0;
}

void parse_input() {
  input_line[board::input_line_size - 1] = '\0';
  const size_t length = std::strlen(input_line);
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

int16_t same_text(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (!board::same_ignoring_case(*a, *b)) return 0;
  }
  return *a == *b;
}

int16_t begins_with(const char* prefix, const char* text) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*text == '\0' || !board::same_ignoring_case(*prefix, *text)) return 0;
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
  board::Host::State& s = served();
  char* dst = s.temp[s.next_temp];
  s.next_temp = (s.next_temp + 1) % 8;
  va_list args;
  va_start(args, format);
  board::format_text(dst, sizeof s.temp[0], format, args);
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
