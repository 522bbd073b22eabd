// The module's message files and output: each file compiled from the
// operator's source with its overrides and checked against the module's
// contract, selected and read option by option, its messages formatted into
// the pending output, and that output sent to a caller.
#include <algorithm>
#include <cstring>

#include "board/core/contract.h"
#include "board/core/file.h"
#include "board/core/host_state.h"

namespace board {

namespace {

// Deep enough for any nesting of select and restore; a select beyond it
// forgets the oldest selection rather than growing without end (the module
// selects its file without restoring after its own messages).
constexpr size_t selection_depth = 32;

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

}  // namespace

std::string Host::message_source_path(const std::string& mcv_name) const {
  std::string stem = mcv_name;
  // Only the last extension is replaced: with the folder "conf", "A.B.MCV" becomes "conf/A.B.MSG".
  // A name without a dot just gains ".MSG".
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  return state_->config_dir + "/" + stem + ".MSG";
}

void Host::set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value) {
  // The value is kept as written and is parsed only when the file is next compiled, because its
  // option's kind is not known here. A second value for the same number replaces the first.
  state_->overrides[mcv_name][n] = std::move(raw_value);
}

MessageSources read_message_sources(const std::vector<std::string>& paths) {
  MessageSources read;
  for (const std::string& path : paths) {
    // Failed reads are stored as well, so the error surfaces when that file is compiled. A path
    // listed twice keeps its first result.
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
  // Without a set of sources this is only a placeholder, and the null test below keeps it from
  // being compared. A path absent from the set is read from disk.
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
  // Overrides go in before the contract check, so the contract is tested against the values the
  // module will really get.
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

// Works in two passes: every open file is compiled and checked into fresh, and only then are the
// results moved into place. An error in any file returns before the second pass, so all files keep
// their former contents.
Status Host::recompile_message_files(const MessageSources* read) {
  std::vector<CompiledMessages> fresh;
  for (const auto& f : state_->files) {
    if (!f->open) {
      // A closed file gets an empty entry, so that fresh[i] still belongs to files[i] in the
      // second pass.
      fresh.emplace_back();
      continue;
    }
    Result<CompiledMessages> r = compile_message_file(f->name, read);
    if (!r) return r.error();
    // Options the module has already read must still exist with the same kind, since reading one
    // that does not is a fatal error in read_option.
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

}  // namespace board

namespace host {

MessageFile* open_message_file(const char* name) {
  board::Host& h = board::Host::current();
  board::Result<board::CompiledMessages> r = h.compile_message_file(name);
  if (!r) fatal_error(r.error().message().c_str());
  board::Host::State& s = h.state();
  // Each file is allocated on its own, so the pointer handed out stays valid when the vector
  // grows.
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
  // Compares addresses before anything is dereferenced, so a foreign or null pointer is refused
  // without being followed.
  for (const auto& f : served().files) {
    if (f.get() == file) return *file;
  }
  // No return follows, so this relies on fatal_error not coming back.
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
  // Remembers the kind for recompile_message_files, which holds a new source to it.
  f.read[n] = kind;
  // The reference points into the compiled file and does not outlast a recompile that replaces it.
  return f.compiled.options.at(n);
}

// Must follow each change to pending, because growing the string can move its buffer and leave
// output_text pointing at the old one.
void refresh_output_text() { host::output_text = served().pending.data(); }

}  // namespace
}  // namespace board

namespace host {

using board::served;

void close_message_file(MessageFile* file) {
  // The entry stays in files and is only marked closed, so the handle remains a valid pointer that
  // own_file still recognizes.
  board::own_file(file, "close_message_file").open = false;
  auto& sel = served().selection;
  // One file may have been selected several times; all of its entries go, so a later restore
  // cannot bring it back.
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
  // A restore with nothing selected does nothing.
  if (!sel.empty()) sel.pop_back();
}

int16_t option_char(int16_t n) {
  // The cast keeps bytes above 127 positive: 0xE9 is returned as 233, not -23. Parsing has made
  // sure that the value holds exactly one byte.
  return static_cast<unsigned char>(board::read_option(n, board::OptionKind::character).value[0]);
}

int16_t option_yes_no(int16_t n) {
  return board::read_option(n, board::OptionKind::yes_no).value == "Y" ? 1 : 0;
}

const char* option_text(int16_t n) {
  // The text is copied into the host's state, so the pointer survives a recompile, but the next
  // call overwrites that same copy.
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
  // The observer hears of the message once it is known to exist and before any of its text is
  // added.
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
  // The size is capped before the subtraction so that it cannot wrap below zero. With 10 bytes of
  // room, a text of 25 adds its first 10 and the rest is dropped.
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
    // The sink is optional and sees the output before it is delivered; with nothing pending,
    // neither is called.
    if (s.sink) s.sink(user, s.pending);
    h.deliver(user, s.pending);
  }
  clear_output();
}

}  // namespace host
