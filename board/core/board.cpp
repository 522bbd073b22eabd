#include "board/core/board.h"

#include <cstdio>
#include <cstdlib>

namespace board {

Result<std::unique_ptr<Board>> Board::start(const std::string& module_path,
                                            const std::string& config_dir,
                                            const Overrides& overrides) {
  Result<LoadedModule> opened = LoadedModule::open(module_path);
  if (!opened) return opened.error();
  std::unique_ptr<Board> b(new Board());
  b->host_.set_config_dir(config_dir);
  for (const auto& [file, options] : overrides) {
    for (const auto& [n, raw] : options) b->host_.set_option_override(file, n, raw);
  }
  b->module_ = std::move(opened).value();
  const LoadedModule& m = b->module_;
  Status started = b->host_.guarded([&m] { m.init(); });
  if (started && b->host_.modules().size() != 1) {
    started = Error{"registered " + std::to_string(b->host_.modules().size()) +
                    " module records at start-up, not one"};
  }
  if (!started) {
    const std::string undone = b->host_.reset();
    return Error{"module [" + module_path + "] failed to start: " + started.error().message() +
                 (undone.empty() ? "" : " (undone: " + undone + ")")};
  }
  b->module_.record = b->host_.modules().front();
  return b;
}

Board::~Board() = default;

template <class F>
bool Board::call_module(F&& call) {
  if (stopped_) return false;
  Status done = host_.guarded(std::forward<F>(call));
  if (!done) stop(done.error().what);
  return done.ok();
}

void Board::stop(const std::string& reason) {
  stopped_ = true;
  std::fprintf(stderr, "board: fatal: %s\n", reason.c_str());
  std::fflush(stderr);
  for (const auto& [user, caller] : host_.callers()) {
    if (caller.deliver) caller.deliver(stop_notice);
  }
  if (!finished_) {
    finished_ = true;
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
  const int16_t user =
      host_.connect(std::move(name), std::move(keys), std::move(deliver), terminal);
  const bool ran = call_module([this, user] {
    for (host::ModuleRecord* record : host_.modules()) {
      if (record->logon_routine != nullptr) {
        host::current_user = user;
        record->logon_routine();
      }
    }
  });
  if (ran) show_to_others(user, name_of(user) + " has joined the teleconference.\r\n");
  return user;
}

LineOutcome Board::type_line(int16_t user, std::string_view line) {
  LineOutcome outcome;
  const bool ran = call_module([&] {
    host::current_user = user;
    set_input_line(line);
    outcome.result = offer_to_handlers();
    if (outcome.result == 0) outcome.line = joined_input_line();
  });
  if (!ran) return {};
  if (outcome.line && !outcome.line->empty()) {
    std::string shown = name_of(user) + ": ";
    shown += *outcome.line;
    shown += line_reset;
    shown += "\r\n";
    show_to_others(user, shown);
  }
  return outcome;
}

void Board::logoff(int16_t user, std::string_view reason) {
  const Caller* caller = host_.caller(user);
  if (caller == nullptr) return;
  std::string news = caller->name + " has left the teleconference";
  if (!reason.empty()) news += " (" + std::string(reason) + ")";
  news += ".\r\n";
  host_.disconnect(user);
  show_to_others(user, news);
}

Status Board::reload(const MessageSources* read) {
  if (stopped_) return Error{"the board has stopped"};
  host_.make_current();
  if (Status fresh = host_.recompile_message_files(read); !fresh) return fresh;
  const LoadedModule& m = module_;
  if (!call_module([&m] { m.reload(); })) return Error{"the module stopped during the reload"};
  return {};
}

void Board::finish() {
  if (finished_ || stopped_) return;
  finished_ = true;
  call_module([this] {
    for (host::ModuleRecord* record : host_.modules()) {
      if (record->finish_routine != nullptr) record->finish_routine();
    }
  });
}

std::vector<int16_t> Board::callers() const {
  std::vector<int16_t> users;
  for (const auto& [user, caller] : host_.callers()) users.push_back(user);
  return users;
}

const std::string& Board::name_of(int16_t user) const { return host_.caller(user)->name; }

void Board::show_to_others(int16_t from, std::string_view text) const {
  if (fan_out_) {
    std::vector<int16_t> to;
    to.reserve(host_.callers().size());
    const int16_t end = host_.user_numbers();
    for (int16_t user = 0; user < end; ++user) {
      if (user != from && host_.caller(user) != nullptr) to.push_back(user);
    }
    fan_out_(text, to);
    return;
  }
  for (const auto& [user, caller] : host_.callers()) {
    if (user != from && caller.deliver) caller.deliver(text);
  }
}

}  // namespace board
