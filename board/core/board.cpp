#include "board/core/board.h"

#include "board/core/services.h"

namespace board {

std::variant<std::unique_ptr<Board>, std::string> Board::start(const std::string& module_path,
                                                               const std::string& config_dir) {
  set_config_dir(config_dir);
  auto opened = open_module(module_path);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  std::unique_ptr<Board> b(new Board());
  Board* self = b.get();
  set_output_sink([self](int16_t user, std::string_view bytes) { self->deliver(user, bytes); });
  auto started = start_module(std::move(std::get<LoadedModule>(opened)));
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  b->module_ = std::move(std::get<LoadedModule>(started));
  return b;
}

Board::~Board() { set_output_sink(nullptr); }

int16_t Board::logon(std::string name, std::vector<std::string> keys, Deliver deliver) {
  const int16_t user = connect_user(name, std::move(keys));
  callers_[user] = Caller{std::move(name), std::move(deliver)};
  for (host::ModuleRecord* record : registered_modules()) {
    if (record->logon_routine != nullptr) {
      host::current_user = user;
      record->logon_routine();
    }
  }
  for (const auto& [other, caller] : callers_) {
    if (other != user && caller.deliver) {
      caller.deliver(callers_.at(user).name + " has joined the teleconference.\r\n");
    }
  }
  return user;
}

LineOutcome Board::type_line(int16_t user, std::string_view line) {
  host::current_user = user;
  set_input_line(line);
  if (const int16_t result = offer_to_handlers(); result != 0) return {result, {}};
  LineOutcome outcome{0, joined_input_line()};
  if (!outcome.line->empty()) show_to_others(user, *outcome.line);
  return outcome;
}

void Board::logoff(int16_t user) {
  auto it = callers_.find(user);
  if (it == callers_.end()) return;
  const std::string name = it->second.name;
  callers_.erase(it);
  disconnect_user(user);
  for (const auto& [other, caller] : callers_) {
    caller.deliver(name + " has left the teleconference.\r\n");
  }
}

std::optional<std::string> Board::reload() {
  if (auto error = recompile_message_files()) return error;
  module_.reload();
  return std::nullopt;
}

void Board::finish() {
  if (finished_) return;
  finished_ = true;
  for (host::ModuleRecord* record : registered_modules()) {
    if (record->finish_routine != nullptr) record->finish_routine();
  }
}

std::vector<int16_t> Board::callers() const {
  std::vector<int16_t> users;
  for (const auto& [user, caller] : callers_) users.push_back(user);
  return users;
}

const std::string& Board::name_of(int16_t user) const { return callers_.at(user).name; }

void Board::deliver(int16_t user, std::string_view bytes) const {
  auto it = callers_.find(user);
  if (it != callers_.end() && it->second.deliver) it->second.deliver(bytes);
}

void Board::show_to_others(int16_t from, std::string_view text) const {
  std::string shown = callers_.at(from).name + ": ";
  shown += text;
  shown += line_reset;
  shown += "\r\n";
  for (const auto& [user, caller] : callers_) {
    if (user != from && caller.deliver) caller.deliver(shown);
  }
}

}  // namespace board
