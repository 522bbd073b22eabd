// The board: one module on one host, the one path every typed line takes, and the teleconference's
// fan-out.
#include "board/core/board.h"

#include <cstdio>
#include <cstdlib>

#include "board/core/names.h"
#include "board/core/texts.h"

namespace board {

// Keeps one module running on one host and carries callers' lines between them. start opens the
// shared object and runs its init; after that, calls into the module go through call_module, which
// turns a fatal error into stop. A typed line is offered to the handlers first, and what they
// leave goes to the caller's room by way of show_to. Callers live in host_ and their rooms in
// rooms_, so logon and logoff change both, in a set order. stopped_ bars further calls through
// call_module, and finished_ keeps the finish routines to one run.
Result<std::unique_ptr<Board>> Board::start(const std::string& module_path,
                                            const std::string& config_dir,
                                            const Overrides& overrides) {
  Result<LoadedModule> opened = LoadedModule::open(module_path);
  if (!opened) return opened.error();
  std::unique_ptr<Board> b(new Board());
  // Folder and overrides are set before init, because the module's start-up already needs its
  // message files.
  b->host_.set_config_dir(config_dir);
  for (const auto& [file, options] : overrides) {
    for (const auto& [n, raw] : options) b->host_.set_option_override(file, n, raw);
  }
  b->module_ = std::move(opened).value();
  const LoadedModule& m = b->module_;
  // Guarded directly rather than through call_module: a failed start-up has to come back as an
  // error, while stop would end the process, there being no hook yet.
  Status started = b->host_.guarded([&m] { m.init(); });
  // None and two are refused alike; front() below relies on there being exactly one.
  if (started && b->host_.modules().size() != 1) {
    started = Error{"registered " + std::to_string(b->host_.modules().size()) +
                    " module records at start-up, not one"};
  }
  if (!started) {
    // What init registered is let go while the shared object is still open; b, and module_ with
    // it, goes only at the return.
    b->host_.reset();
    return Error{"the module did not start: " + started.error().message()};
  }
  b->module_.record = b->host_.modules().front();
  return b;
}

// Runs no finish routine: finish() has to be called before the board goes.
Board::~Board() = default;

// False when the board had already stopped and when this very call stopped it. Without a fatal
// hook the second case does not return, since stop exits the process.
template <class F>
bool Board::call_module(F&& call) {
  if (stopped_) return false;
  Status done = host_.guarded(std::forward<F>(call));
  if (!done) stop(done.error().what);
  return done.ok();
}

void Board::stop(const std::string& reason) {
  // Set first, so that a deliver or the hook that comes back into call_module is refused.
  stopped_ = true;
  std::fprintf(stderr, "board: fatal: %s\n", reason.c_str());
  std::fflush(stderr);
  for (const auto& [user, caller] : host_.callers()) {
    if (caller.deliver) caller.deliver(stop_notice);
  }
  // Skipped when the fatal error came from a finish routine run by finish(), which sets finished_
  // before its call.
  if (!finished_) {
    finished_ = true;
    // call_module would refuse by now, as stopped_ is set. A second fatal error here is only
    // logged and does not lead back into stop.
    Status finished = host_.guarded([this] {
      for (host::ModuleRecord* record : host_.modules()) {
        if (record->finish_routine != nullptr) record->finish_routine();
      }
    });
    if (!finished) std::fprintf(stderr, "board: fatal: %s\n", finished.error().what.c_str());
  }
  if (!on_fatal_) std::exit(EXIT_FAILURE);
  on_fatal_(Error{reason});
}

int16_t Board::logon(std::string name, std::vector<std::string> keys, Deliver deliver,
                     uint32_t terminal) {
  host_.make_current();
  // Connected first, since the logon routines need the user number.
  const int16_t user =
      host_.connect(std::move(name), std::move(keys), std::move(deliver), terminal);
  const bool ran = call_module([this, user] {
    for (host::ModuleRecord* record : host_.modules()) {
      if (record->logon_routine != nullptr) {
        // Set afresh for each record, so that a routine gets this caller whatever the one before
        // left there.
        host::current_user = user;
        record->logon_routine();
      }
    }
  });
  // Done even when a logon routine failed, so that the number handed back has a room as well as a
  // caller.
  rooms_.enter(user, text::main_room);
  if (ran) {
    show_recent(user);
    show_to_others(user, name_of(user) + " has joined the teleconference.\r\n");
  }
  return user;
}

LineOutcome Board::type_line(int16_t user, std::string_view line, LineForm form, int16_t to) {
  LineOutcome outcome;
  const bool ran = call_module([&] {
    host::current_user = user;
    set_input_line(line);
    outcome.result = offer_to_handlers();
    // Read back from the input line and not from the argument, so that what a handler changed
    // there is what gets shown. A non-zero result leaves line unset: the handler consumed it.
    if (outcome.result == 0) outcome.line = joined_input_line();
  });
  // An outcome half filled before a fatal error is dropped, so nothing of the line is shown.
  if (!ran) return {};
  if (outcome.line && !outcome.line->empty()) {
    std::string shown = shown_line(user, *outcome.line, form);
    if (form == LineForm::private_line) {
      // When to is no longer on line nobody is shown the line, though the outcome still carries
      // it. Private lines are not remembered for the room.
      if (host_.caller(to) != nullptr) show_to({to}, shown);
    } else {
      show_to_others(user, shown);
      // Last, because shown is moved away here.
      rooms_.remember(user, std::move(shown));
    }
  }
  return outcome;
}

std::string Board::shown_line(int16_t user, std::string_view line, LineForm form) const {
  const std::string_view prefix = form == LineForm::action         ? text::action_line
                                  : form == LineForm::private_line ? text::private_shown
                                                                   : text::whole_line;
  // Only the prefix is filled in; the line is added afterwards, so a {NAME} the caller typed stays
  // as typed.
  std::string shown = text::fill(prefix, {{"NAME", name_of(user)}});
  shown += line;
  // One reset: a line the module rendered ends with its own already.
  if (!line.ends_with(line_reset)) shown += line_reset;
  shown += "\r\n";
  return shown;
}

void Board::logoff(int16_t user, std::string_view reason) {
  const Caller* caller = host_.caller(user);
  if (caller == nullptr) return;
  // Built before disconnect, while the caller record is still there: Ann cut off for "idle" gives
  // "Ann has left the teleconference (idle)."
  std::string news = caller->name + " has left the teleconference";
  if (!reason.empty()) news += " (" + std::string(reason) + ")";
  news += ".\r\n";
  host_.disconnect(user);
  show_to_others(user, news);
  // After the news, because show_to_others finds the listeners by the leaver's room.
  rooms_.leave(user);
}

Status Board::join(int16_t user, std::string_view room) {
  const std::string min = std::to_string(min_chosen_name), max = std::to_string(max_chosen_name);
  if (!chosen_name_ok(room))
    return Error{text(BoardText::room_name_rule, {{"MIN", min}, {"MAX", max}}, user)};
  const std::string found = rooms_.find(room);
  // An existing room keeps its spelling: joining "LOBBY" when "Lobby" exists leads to "Lobby".
  const std::string name = found.empty() ? std::string(room) : found;
  if (same_name(rooms_.room_of(user), name)) {
    return Error{text(BoardText::in_room_already, {{"ROOM", name}}, user)};
  }
  const std::string& me = name_of(user);
  // Told before enter, while the caller's room is still the old one; the ROOM it names is the one
  // being gone to.
  show_to_others(user, text(BoardText::left_room, {{"NAME", me}, {"ROOM", name}}));
  rooms_.enter(user, name);
  const std::string others = names_in(name, user);
  const std::string with = others.empty() ? text(BoardText::alone_in_room, {}, user)
                                          : text(BoardText::joined_with, {{"NAMES", others}}, user);
  send(user, text(BoardText::you_joined, {{"ROOM", name}, {"WITH", with}}, user));
  show_recent(user);
  // The same call as before enter now reaches the new room.
  show_to_others(user, text(BoardText::joined_room, {{"NAME", me}, {"ROOM", name}}));
  return {};
}

std::optional<int16_t> Board::find_caller(std::string_view name) const {
  for (const auto& [user, caller] : host_.callers()) {
    if (same_name(caller.name, name)) return user;
  }
  return std::nullopt;
}

void Board::show_recent(int16_t user) {
  // With 0 lines set, recent_elsewhere_ is not asked either.
  if (rooms_.recent_lines() == 0) return;
  if (recent_elsewhere_ && recent_elsewhere_(user, rooms_.room_of(user), rooms_.recent_lines())) {
    return;
  }
  const std::vector<std::string> recent = rooms_.recent(user);
  if (recent.empty()) return;
  std::string shown = text(BoardText::recent_start, {{"ROOM", rooms_.room_of(user)}}, user);
  for (const std::string& line : recent) shown += line;
  shown += text(BoardText::recent_end, {}, user);
  send(user, shown);
}

// nullopt means only that the name is not registered. A routine that returns null, or a call that
// fails, gives an empty string, so a text shows nothing there instead of the bare name.
std::optional<std::string> Board::text_variable(const std::string& name, int16_t user) {
  const host::TextVariableRoutine routine = host_.text_variable(name);
  if (routine == nullptr) return std::nullopt;
  host_.make_current();
  std::string value;
  call_module([&] {
    if (user >= 0) host::current_user = user;
    if (const char* shown = routine()) value = shown;
  });
  return value;
}

Status Board::reload(const MessageSources* read) {
  if (stopped_) return Error{"the board has stopped"};
  host_.make_current();
  // The files come first: when one is refused the module is not told, and goes on with the old
  // ones.
  if (Status fresh = host_.recompile_message_files(read); !fresh) return fresh;
  const LoadedModule& m = module_;
  if (!call_module([&m] { m.reload(); })) return Error{"the module stopped during the reload"};
  return {};
}

void Board::finish() {
  if (finished_ || stopped_) return;
  // Set before the call, so that a fatal error in a finish routine does not make stop run them
  // again.
  finished_ = true;
  call_module([this] {
    for (host::ModuleRecord* record : host_.modules()) {
      if (record->finish_routine != nullptr) record->finish_routine();
    }
  });
}

std::string Board::names_in(const std::string& room, std::optional<int16_t> except) const {
  std::string names;
  const auto add = [&names](const std::string& name) {
    names += (names.empty() ? "" : ", ") + name;
  };
  for (const auto& [user, caller] : host_.callers()) {
    // An empty except equals no user number, so then nobody is left out.
    if (user != except && same_name(rooms_.room_of(user), room)) add(caller.name);
  }
  if (in_room_elsewhere_) {
    for (const std::string& there : in_room_elsewhere_(room)) add(there);
  }
  return names;
}

std::vector<int16_t> Board::callers() const {
  std::vector<int16_t> users;
  for (const auto& [user, caller] : host_.callers()) users.push_back(user);
  return users;
}

// user must be on line, as the record found is used directly.
const std::string& Board::name_of(int16_t user) const { return host_.caller(user)->name; }

void Board::show_to_others(int16_t from, std::string_view text) const {
  std::vector<int16_t> to;
  to.reserve(host_.callers().size());
  const int16_t end = host_.user_numbers();
  for (int16_t user = 0; user < end; ++user) {
    // from needs a room but need not be on line: logoff calls this after disconnecting it.
    if (user != from && rooms_.together(user, from) && host_.caller(user) != nullptr) {
      to.push_back(user);
    }
  }
  show_to(to, text);
}

size_t Board::announce(std::string_view text, std::string_view room) const {
  std::vector<int16_t> to;
  const int16_t end = host_.user_numbers();
  for (int16_t user = 0; user < end; ++user) {
    if (host_.caller(user) != nullptr && (room.empty() || same_name(rooms_.room_of(user), room))) {
      to.push_back(user);
    }
  }
  show_to(to, text);
  // Counts the callers chosen, whether or not each has a deliver.
  return to.size();
}

void Board::show_to(const std::vector<int16_t>& to, std::string_view text) const {
  if (fan_out_) {
    fan_out_(text, to);
    return;
  }
  for (const int16_t user : to) {
    // Looked up again for each number, since a caller in the list may have gone or may have no
    // deliver.
    const Caller* caller = host_.caller(user);
    if (caller != nullptr && caller->deliver) caller->deliver(text);
  }
}

}  // namespace board
