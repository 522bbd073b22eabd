#include "board/net/telnet.h"

#include <string.h>  // explicit_bzero

// libtelnet.h uses size_t without declaring it.
// clang-format off
#include <cstddef>
#include <libtelnet.h>
// clang-format on

namespace board {

namespace {

// The options the board agrees to: it echoes and suppresses go-ahead itself,
// and lets the client suppress go-ahead; everything else is refused.
const telnet_telopt_t board_options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

constexpr uint8_t bs = 8;
constexpr uint8_t eot = 4;   // Ctrl-D
constexpr uint8_t nak = 21;  // Ctrl-U: erase the line
constexpr uint8_t esc = 0x1b;
constexpr uint8_t del = 127;
// A cursor or function key's sequence is short; a longer run is typing.
constexpr size_t max_key_sequence = 16;

}  // namespace

TelnetConnection::TelnetConnection(InputHandler on_input) : on_input_(std::move(on_input)) {
  telnet_ = telnet_init(board_options, &TelnetConnection::on_event, 0, this);
  if (telnet_ == nullptr) {
    broken_ = true;
    return;
  }
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
}

TelnetConnection::~TelnetConnection() {
  if (telnet_ != nullptr) telnet_free(telnet_);
  explicit_bzero(held_.data(), held_.size());
}

void TelnetConnection::receive(std::string_view bytes) {
  if (broken_ || input_closed_ || bytes.empty()) return;
  telnet_recv(telnet_, bytes.data(), bytes.size());
}

void TelnetConnection::send(std::string_view bytes) {
  if (broken_) return;
  const std::string fitted = filter_.apply(bytes);
  if (!fitted.empty()) telnet_send(telnet_, fitted.data(), fitted.size());
}

void TelnetConnection::show(std::string_view bytes) {
  const std::string& typed = editor_.text();
  if (typed.empty() || secret_) {
    send(bytes);
    return;
  }
  // Blank the line being typed where it stands on one screen row; a longer
  // one is left and drawn again on a row of its own. A carriage return
  // alone is CR NUL on the wire.
  if (typed.size() < 79) {
    const std::string cr("\r\0", 2);
    send(cr + std::string(typed.size(), ' ') + cr);
  } else {
    send("\r\n");
  }
  send(bytes);
  send(typed);
}

void TelnetConnection::set_terminal(TerminalType type) {
  filter_ = OutputFilter(type);
  decoder_ = InputDecoder(type.charset);
}

void TelnetConnection::set_line_limit(size_t limit) {
  line_limit_ = std::min(limit, max_typed_line);
}

void TelnetConnection::release_input() {
  holding_ = false;
  size_t used = 0;
  while (!holding_ && used < held_.size()) on_data(static_cast<uint8_t>(held_[used++]));
  std::string rest = held_.substr(used);
  explicit_bzero(held_.data(), held_.size());
  held_.swap(rest);
}

void TelnetConnection::on_event(telnet_t*, telnet_event_t* event, void* self) {
  auto& c = *static_cast<TelnetConnection*>(self);
  switch (event->type) {
    case TELNET_EV_DATA:
      for (size_t i = 0; i < event->data.size; ++i) {
        c.on_data(static_cast<uint8_t>(event->data.buffer[i]));
      }
      break;
    case TELNET_EV_SEND: c.output_.append(event->data.buffer, event->data.size); break;
    case TELNET_EV_IAC:
      // Erasing is typing too: kept in order with the keys while held.
      if (event->iac.cmd == TELNET_EC) c.holding_ ? c.held_.push_back(bs) : c.key(bs);
      if (event->iac.cmd == TELNET_EL) c.holding_ ? c.held_.push_back(nak) : c.erase_line();
      if (event->iac.cmd == TELNET_AYT) c.send("\r\n[Yes]\r\n");
      break;
    case TELNET_EV_COMPRESS:
    case TELNET_EV_ERROR: c.broken_ = true; break;
    default:  // negotiation (answered by libtelnet), subnegotiation, warnings
      break;
  }
}

void TelnetConnection::on_data(uint8_t byte) {
  if (broken_ || input_closed_) return;
  if (holding_) {
    held_.push_back(static_cast<char>(byte));
    return;
  }
  if (after_cr_) {
    after_cr_ = false;
    if (byte == '\n' || byte == '\0') return;
  }
  if (byte == '\r' || byte == '\n') {
    escape_ = Escape::none;
    after_cr_ = byte == '\r';
    end_line();
    return;
  }
  // The sequences cursor and function keys send are dropped whole, not typed
  // as "[A" into the line.
  switch (escape_) {
    case Escape::none: break;
    case Escape::started:
      escape_ = byte == '[' ? Escape::csi : byte == 'O' ? Escape::ss3 : Escape::none;
      escape_length_ = 0;
      if (escape_ != Escape::none) return;
      break;
    case Escape::csi:
      if (byte >= 0x20 && byte <= 0x3f && ++escape_length_ < max_key_sequence) return;
      escape_ = Escape::none;
      if (byte >= 0x40 && byte <= 0x7e) return;
      break;
    case Escape::ss3: escape_ = Escape::none; return;
  }
  if (byte == esc) {
    escape_ = Escape::started;
    return;
  }
  if (byte == eot && editor_.text().empty()) {
    on_input_({Input::Kind::leave, {}});
    return;
  }
  if (byte == nak) {
    erase_line();
    return;
  }
  if (const auto character = decoder_.feed(byte)) key(*character);
}

void TelnetConnection::key(uint8_t byte) {
  const bool printable = byte >= ' ' && byte != del;
  if (printable && editor_.text().size() >= (secret_ ? max_typed_line : line_limit_)) {
    echo("\a");
    return;
  }
  const LineEditor::Effect effect = editor_.key(byte);
  echo(effect.full ? std::string_view("\a") : std::string_view(effect.echo));
}

void TelnetConnection::erase_line() {
  while (!editor_.text().empty()) key(bs);
}

void TelnetConnection::end_line() {
  Input line;
  line.text = secret_ ? editor_.take_secret() : editor_.take();
  send("\r\n");
  on_input_(std::move(line));
}

void TelnetConnection::echo(std::string_view bytes) {
  if (bytes.empty()) return;
  // The bell of a full line rings for a password too; its characters do not show.
  if (secret_ && bytes != "\a") return;
  send(bytes);
}

// --- the service ---

TelnetService::TelnetService(Board& board, AccountBook& accounts, ServeLimits limits, Report report,
                             SubmitCheck submit)
    : board_(board),
      accounts_(accounts),
      limits_(limits),
      report_(std::move(report)),
      submit_(std::move(submit)) {}

// The board outlives the service: no caller may stay on it with a way out
// that is gone.
TelnetService::~TelnetService() {
  for (auto& [id, c] : callers_) {
    if (c.user) board_.logoff(*c.user);
    c.user.reset();
  }
}

std::optional<int> TelnetService::open(const std::string& peer, Clock::time_point now,
                                       std::string& refusal) {
  if (callers_.size() >= limits_.max_callers) {
    refusal = "The board is full: " + std::to_string(limits_.max_callers) +
              " callers are on line. Please call again later.\r\n";
    report_("refused " + peer + ": the board is full");
    return std::nullopt;
  }
  const int id = next_id_++;
  Caller& c = callers_[id];
  c.link = std::make_unique<TelnetConnection>(
      [this, id](TelnetConnection::Input input) { handle(id, std::move(input)); });
  c.peer = peer;
  c.opened = c.last_input = now_ = now;
  c.link->send("\r\n" + std::string(board_.module().record->name) + "\r\n\r\nName: ");
  report_("connection from " + peer);
  return id;
}

void TelnetService::receive(int id, std::string_view bytes, Clock::time_point now) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage == Stage::closing) return;
  c.last_input = now_ = now;
  c.link->receive(bytes);  // each line handled as it ends
  if (c.link->broken() && !c.drop) {
    report_("dropped " + c.peer + ": broken telnet protocol");
    c.drop = true;
  }
  check_buffer(c);
  settle();
}

void TelnetService::handle(int id, TelnetConnection::Input input) {
  Caller& c = callers_.at(id);
  if (c.drop || c.stage == Stage::closing) return;  // what came after is not read
  if (input.kind == TelnetConnection::Input::Kind::leave) {
    close(c, "Goodbye.\r\n");
    return;
  }
  switch (c.stage) {
    case Stage::name:
      if (input.text.empty()) {
        c.link->send("Name: ");
        return;
      }
      c.name = std::move(input.text);
      c.stage = Stage::password;
      c.link->set_secret(true);
      c.link->send("Password: ");
      return;
    case Stage::password:
      c.link->set_secret(false);
      check_password(c, id, input.text);
      explicit_bzero(input.text.data(), input.text.size());
      return;
    case Stage::terminal: choose_terminal(c, id, input.text); return;
    case Stage::on_line: board_.type_line(*c.user, input.text); return;
    case Stage::checking:  // the input is held meanwhile
    case Stage::closing: return;
  }
}

// The account is looked up here, one indexed row, which is cheap; the hash
// is checked off this thread, and the caller's input is held until the
// answer comes.
void TelnetService::check_password(Caller& c, int id, std::string_view password) {
  AccountBook::Challenge challenge = accounts_.challenge(c.name);
  if (challenge.error) report_("accounts not read: " + challenge.error->message());
  PasswordCheck check;
  check.connection = id;
  check.serial = ++last_check_;
  check.hash = std::move(challenge.hash);
  set_check_password(check, password);
  c.candidate = std::move(challenge.account);
  c.check = check.serial;
  c.stage = Stage::checking;
  c.link->hold_input();
  submit_(std::move(check));
}

void TelnetService::checked(const PasswordResult& result, Clock::time_point now) {
  auto it = callers_.find(result.connection);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage != Stage::checking || c.check != result.serial) return;
  now_ = now;
  finish_logon(c, result.connection, result.matches);
  c.link->release_input();
  check_buffer(c);
  settle();
}

void TelnetService::finish_logon(Caller& c, int id, bool matches) {
  const std::optional<Account> account = matches ? std::move(c.candidate) : std::nullopt;
  c.candidate.reset();
  if (!account) {
    // The same answer whether the name or the password was wrong.
    ++c.failures;
    report_("logon failed from " + c.peer);
    if (c.failures >= limits_.max_failures) {
      close(c, "Logon failed.\r\nToo many failed logons. Goodbye.\r\n");
      return;
    }
    c.stage = Stage::name;
    c.link->send("Logon failed.\r\n\r\nName: ");
    return;
  }
  if (account_in_use(account->name)) {
    c.stage = Stage::name;
    c.link->send("That account is on line already.\r\n\r\nName: ");
    return;
  }
  c.account = *account;
  c.name = account->name;
  if (account->terminal) {
    enter(c, id, *account->terminal);
    return;
  }
  c.stage = Stage::terminal;
  c.link->send(
      "Your terminal:\r\n"
      "  1  CP437 with ANSI color\r\n"
      "  2  UTF-8 with ANSI color\r\n"
      "  3  CP437, no ANSI\r\n"
      "  4  UTF-8, no ANSI\r\n"
      "Choice [1]: ");
}

void TelnetService::choose_terminal(Caller& c, int id, std::string_view choice) {
  static const std::map<std::string_view, TerminalType> choices = {
      {"", {Charset::cp437, true}},   {"1", {Charset::cp437, true}}, {"2", {Charset::utf8, true}},
      {"3", {Charset::cp437, false}}, {"4", {Charset::utf8, false}},
  };
  const auto it = choices.find(choice);
  if (it == choices.end()) {
    c.link->send("Please type 1, 2, 3 or 4.\r\nChoice [1]: ");
    return;
  }
  enter(c, id, it->second);
}

void TelnetService::enter(Caller& c, int id, TerminalType terminal) {
  c.link->set_terminal(terminal);
  c.link->set_line_limit(limits_.max_line);
  std::string others;
  for (const int16_t user : board_.callers()) {
    others += (others.empty() ? "" : ", ") + board_.name_of(user);
  }
  c.link->send("\r\nWelcome, " + c.name + ". You are in the teleconference" +
               (others.empty() ? std::string("; nobody else is here yet") : " with " + others) +
               ".\r\nCtrl-D on an empty line logs you off.\r\n\r\n");
  c.stage = Stage::on_line;
  c.user = board_.logon(c.name, c.account.keys, [this, id](std::string_view bytes) {
    auto it = callers_.find(id);
    if (it == callers_.end()) return;
    Caller& to = it->second;
    if (to.drop || to.stage == Stage::closing) return;
    to.link->show(bytes);
    check_buffer(to);
  });
  report_(c.name + " logged on from " + c.peer + " (" + terminal_name(terminal) + ")");
}

void TelnetService::close(Caller& c, std::string_view goodbye) {
  c.link->close_input();
  c.link->send(goodbye);
  c.stage = Stage::closing;
  c.cut_at = now_ + goodbye_time;
}

void TelnetService::check_buffer(Caller& c) {
  if (c.drop) return;
  const bool unread = c.link->output().size() > limits_.max_buffered;
  if (!unread && c.link->held() <= limits_.max_buffered) return;
  report_("dropped " + c.peer + ": more than " + std::to_string(limits_.max_buffered) +
          (unread ? " bytes not taken" : " bytes typed during logon"));
  c.drop = true;
  c.link->sent(c.link->output().size());
}

// On line, or past the password and choosing a terminal: either holds the
// account.
bool TelnetService::account_in_use(std::string_view name) const {
  for (const auto& [id, c] : callers_) {
    const bool holds =
        c.user ? board_.name_of(*c.user) == name : c.stage == Stage::terminal && c.name == name;
    if (holds) return true;
  }
  return false;
}

void TelnetService::settle() {
  for (bool again = true; again;) {
    again = false;
    for (auto& [id, c] : callers_) {
      if (!c.user || (!c.drop && c.stage != Stage::closing)) continue;
      const int16_t user = *c.user;
      c.user.reset();
      report_(c.name + " logged off");
      board_.logoff(user);  // may drop others, whose buffers the news overflows
      again = true;
    }
  }
}

void TelnetService::hang_up(int id) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.user) {
    const int16_t user = *c.user;
    c.user.reset();
    report_(c.name + " hung up");
    board_.logoff(user);
  } else {
    report_(c.peer + " hung up");
  }
  callers_.erase(it);
  settle();
}

void TelnetService::tick(Clock::time_point now) {
  now_ = now;
  for (auto& [id, c] : callers_) {
    if (c.drop) continue;
    if (c.stage == Stage::closing) {
      c.drop = now >= c.cut_at;
    } else if (c.stage != Stage::on_line && now - c.opened >= limits_.logon_timeout) {
      close(c, "\r\nLogon time is up. Goodbye.\r\n");
    } else if (c.stage == Stage::on_line && now - c.last_input >= limits_.idle_timeout) {
      close(c, "\r\nIdle too long. Goodbye.\r\n");
    }
  }
  settle();
}

void TelnetService::shutdown(Clock::time_point now) {
  now_ = now;
  for (auto& [id, c] : callers_) {
    if (!c.drop && c.stage != Stage::closing) {
      close(c, "\r\nThe board is shutting down. Goodbye.\r\n");
    }
  }
  settle();
}

std::string_view TelnetService::pending(int id) const {
  auto it = callers_.find(id);
  return it == callers_.end() ? std::string_view() : std::string_view(it->second.link->output());
}

void TelnetService::sent(int id, size_t n) {
  auto it = callers_.find(id);
  if (it != callers_.end()) it->second.link->sent(n);
}

bool TelnetService::finished(int id) const {
  auto it = callers_.find(id);
  if (it == callers_.end()) return true;
  const Caller& c = it->second;
  return c.drop || (c.stage == Stage::closing && c.link->output().empty());
}

void TelnetService::forget(int id) { callers_.erase(id); }

std::vector<int> TelnetService::connections() const {
  std::vector<int> ids;
  ids.reserve(callers_.size());
  for (const auto& [id, c] : callers_) ids.push_back(id);
  return ids;
}

}  // namespace board
