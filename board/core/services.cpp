// The Host itself: made and found current, its callers on line and their keys,
// the registries the module fills (records, text variables, blocks), its fatal
// errors and its reset, and the free functions that reach the current one.
#include "board/core/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/core/ascii.h"
#include "board/core/host_state.h"

namespace board {

Host* Host::current_ = nullptr;

namespace {

// "2 handlers, 1 message file, 5 blocks": what a reset undid.
std::string counted(size_t n, const char* one) {
  // Adds a plain "s" for any count but 1, so it suits only nouns that take one.
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// Each key in ASCII capitals, each ended by a NUL.
std::string folded(const std::vector<std::string>& keys) {
  // One flat string lets holds_key search without building a string for each lookup. The keys
  // "user" and "Ops" become USER, NUL, OPS, NUL.
  std::string out;
  for (const std::string& key : keys) {
    for (const char k : key) out += upper_ascii(k);
    out += '\0';
  }
  return out;
}

}  // namespace

Host::Host() : state_(std::make_unique<State>()) {}

Host::~Host() {
  if (current_ == this) {
    // The module's handlers may point into a shared object about to close.
    state_->items = DataItems{};
    load_items();
    current_ = nullptr;
  }
  // The blocks come from calloc and the table holds bare pointers, so the state's own destructor
  // would not free them.
  for (auto& [block, size] : state_->blocks) std::free(block);
}

// Never leaves the current host null: with none, the process's own is made on first need and put
// in place. This happens again if a current host is destroyed later.
Host& Host::current() {
  if (current_ == nullptr) {
    static Host process_host;
    process_host.make_current();
  }
  return *current_;
}

// Under a guard the throw unwinds to guarded, which turns it into an error; otherwise the process
// ends. The count is this host's own, so a guard on another host does not help here.
void Host::fatal(const char* reason) const {
  if (guards_ > 0) throw ModuleFatal{reason};
  std::fprintf(stderr, "board: fatal: %s\n", reason);
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

void Host::set_config_dir(std::string dir) { state_->config_dir = std::move(dir); }
const std::string& Host::config_dir() const { return state_->config_dir; }

// Numbers are handed out in turn, not lowest first, so one just freed is not taken again at once.
// The caller is stored in the map, and by_number points at that entry for quick lookup.
int16_t Host::connect(std::string name, std::vector<std::string> keys, Deliver deliver,
                      uint32_t terminal) {
  State& s = *state_;
  while (s.callers.count(s.next_user) != 0) {
    // The mask keeps numbers within 0 to 32767: after 32767 comes 32768 & 0x7fff, which is 0.
    // Numbers still in use are passed over.
    s.next_user = static_cast<int16_t>((s.next_user + 1) & 0x7fff);
  }
  const int16_t n = s.next_user;
  s.next_user = static_cast<int16_t>((n + 1) & 0x7fff);
  Caller c{n, std::move(name), std::move(keys), {}, terminal, std::move(deliver)};
  c.folded_keys = folded(c.keys);
  const Caller& held = s.callers[n] = std::move(c);
  if (s.by_number.size() <= static_cast<size_t>(n))
    s.by_number.resize(static_cast<size_t>(n) + 1, nullptr);
  // The pointer is to the map's own element, which does not move when others are added or erased;
  // disconnect clears it.
  s.by_number[static_cast<size_t>(n)] = &held;
  return n;
}

void Host::set_keys(int16_t user, std::vector<std::string> keys) {
  auto found = state_->callers.find(user);
  if (found == state_->callers.end()) return;
  // Folded before the move on the next line empties keys. The caller is changed in place, so
  // by_number still points at it.
  found->second.folded_keys = folded(keys);
  found->second.keys = std::move(keys);
}

void Host::disconnect(int16_t user) {
  State& s = *state_;
  // The slot is touched only if a caller was erased, which also proves the number is within the
  // table. The table does not shrink.
  if (s.callers.erase(user) != 0) s.by_number[static_cast<size_t>(user)] = nullptr;
}

// Tests for a negative number before the cast, which would turn it into a huge index. Null means
// nobody is on line under that number; the pointer holds until that caller disconnects or the host
// is reset.
const Caller* Host::caller(int16_t user) const {
  const auto& by = state_->by_number;
  return user >= 0 && static_cast<size_t>(user) < by.size() ? by[static_cast<size_t>(user)]
                                                            : nullptr;
}

const std::map<int16_t, Caller>& Host::callers() const { return state_->callers; }

int16_t Host::user_numbers() const { return static_cast<int16_t>(state_->by_number.size()); }

void Host::deliver(int16_t user, std::string_view bytes) const {
  const Caller* c = caller(user);
  // Calling an empty std::function throws, so a caller connected without a Deliver is passed over.
  if (c != nullptr && c->deliver) c->deliver(bytes);
}

// Walks the folded keys, comparing only those of the same length. An empty key passes even for a
// user not on line.
bool Host::holds_key(int16_t user, const char* key) const {
  // An empty key is no restriction; keys are compared ignoring ASCII case.
  if (*key == '\0') return true;
  const Caller* c = caller(user);
  if (c == nullptr) return false;
  const size_t length = std::strlen(key);
  const std::string& held = c->folded_keys;
  for (size_t at = 0; at < held.size();) {
    // With SYSOP, NUL, USER, NUL held and "user" asked for, the first end is 5 and the length
    // differs. The walk goes on at 6, finds the end at 10, and 10 - 6 is 4, so the letters are
    // compared.
    const size_t end = held.find('\0', at);
    if (end - at == length) {
      size_t i = 0;
      while (i < length && held[at + i] == upper_ascii(key[i])) ++i;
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

// Unlike keys, names here must match exactly, case included; null when none is registered.
host::TextVariableRoutine Host::text_variable(const std::string& name) const {
  auto it = state_->variables.find(name);
  return it == state_->variables.end() ? nullptr : it->second;
}

size_t Host::text_variable_count() const { return state_->variables.size(); }
const std::vector<std::string>& Host::text_variable_names() const { return state_->variable_order; }
size_t Host::key_lookups() const { return state_->key_lookups; }
size_t Host::blocks_in_use() const { return state_->blocks.size(); }
size_t Host::bytes_in_use() const { return state_->block_bytes; }

// Counts first, since the tables are about to go, then frees the blocks, and only then replaces
// the state. Callers, sink and observer go too, so a user number from before no longer finds
// anyone.
std::string Host::reset() {
  State& s = *state_;
  std::vector<std::string> undone;
  if (!s.modules.empty()) undone.push_back(counted(s.modules.size(), "module record"));
  if (!s.variables.empty()) undone.push_back(counted(s.variables.size(), "text variable"));
  if (const int16_t h = handler_count(); h > 0)
    undone.push_back(counted(static_cast<size_t>(h), "handler"));
  if (const size_t f = open_message_files(); f > 0) undone.push_back(counted(f, "message file"));
  if (!s.blocks.empty()) undone.push_back(counted(s.blocks.size(), "block"));
  for (auto& [block, size] : s.blocks) std::free(block);
  // Moved aside because the fresh state would wipe it.
  std::string dir = std::move(s.config_dir);
  s = State{};
  s.config_dir = std::move(dir);
  // When another host is current, the live data items are that host's and must be left alone.
  if (current_ == this) load_items();
  std::string out;
  for (const std::string& part : undone) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// These forwards look up the current host at each call, so they act on whichever host was made
// current last.
void set_config_dir(std::string dir) { Host::current().set_config_dir(std::move(dir)); }
void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value) {
  Host::current().set_option_override(mcv_name, n, std::move(raw_value));
}
Result<CompiledMessages> compile_message_file(const std::string& mcv_name) {
  return Host::current().compile_message_file(mcv_name);
}
Status recompile_message_files() { return Host::current().recompile_message_files(); }
int16_t connect_user(std::string name, std::vector<std::string> keys) {
  // Passes no Deliver, so bytes delivered to this caller go nowhere.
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

void default_status_routine() {}

// Returns the record's index in the table, 0 for the first. Only the pointer is kept, so the
// record must outlive its place there.
int16_t register_module(ModuleRecord* record) {
  auto& modules = served().modules;
  modules.push_back(record);
  return static_cast<int16_t>(modules.size() - 1);
}

void register_text_variable(const char* name, TextVariableRoutine routine) {
  board::Host::State& s = served();
  auto [it, fresh] = s.variables.emplace(name, routine);
  if (fresh) {
    s.variable_order.emplace_back(name);
  } else {
    // A name registered again takes the new routine but keeps its first place in the order, so no
    // name is listed twice.
    it->second = routine;
  }
}

void fatal_error(const char* text) { board::Host::current().fatal(text); }

// Gives zeroed memory and records its size, so that free_block can keep the byte count right and
// reset can free what is left. A size of 0 or less is fatal.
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
  // Null, a pointer into the middle of a block and a block already freed all miss the table and
  // end here, before anything is changed.
  if (it == s.blocks.end()) fatal_error("free_block: not a block of alloc_block");
  // The size is read from the entry before it is erased.
  s.block_bytes -= it->second;
  s.blocks.erase(it);
  std::free(block);
}

int16_t user_has_key(const char* key) {
  board::Host& h = board::Host::current();
  // Every call counts, even for an empty key, which needs no search.
  ++h.state().key_lookups;
  return h.holds_key(current_user, key) ? 1 : 0;
}

}  // namespace host
