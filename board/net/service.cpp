#include "board/net/service.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "board/core/names.h"
#include "board/core/texts.h"
#include "board/net/commands.h"

namespace board {

namespace {

// 14479 as 14,479.
std::string grouped(size_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Bytes of the data sent as is: the way in took its protocol off already.
class Plain final : public Protocol {
 public:
  Framing framing() const override { return Framing::raw; }
  void start(Session&) override {}
  void receive(std::string_view wire, Session& session) override { session.receive(wire); }
  std::optional<std::string> broken() const override { return std::nullopt; }
};

// A kind of terminal and wire, and one line encoded for it.
struct Encoded {
  TerminalType terminal;
  Framing framing;
  Chunk line;  // none: this kind takes the line one caller at a time
};

}  // namespace

Service::Service(Board& board, AccountBook& accounts, ServeLimits limits, Report report,
                 SubmitCheck submit, LogonThrottle* throttle)
    : board_(board),
      accounts_(accounts),
      limits_(std::move(limits)),
      report_(std::move(report)),
      submit_(std::move(submit)),
      throttle_(throttle),
      budget_({limits_.max_logging_on, limits_.max_per_address, limits_.early_start,
               limits_.early_rate, 4 * limits_.max_per_address}) {
  board_.set_fan_out(
      [this](std::string_view shown, const std::vector<int16_t>& to) { fan_out(shown, to); });
}

// The board outlives the service: no caller may stay on it with a way out
// that is gone.
Service::~Service() {
  board_.set_fan_out(nullptr);
  for (auto& [id, c] : callers_) {
    if (c.user) board_.logoff(*c.user);
    c.user.reset();
  }
}

void Service::count_out(Caller& c) {
  if (!c.counted) return;
  c.counted = false;
  budget_.give_back(c.source);
}

// The window's count, told as one line, and a new window begun; none when
// nothing was counted.
bool Service::sum_up(Repeated& r, Clock::time_point now) {
  if (r.count == 0) return false;
  report_("refused " + grouped(r.count) + " connections in the last " +
              std::to_string(report_window.count()) + " s: " + r.what,
          {});
  r.count = 0;
  r.window_end = now + report_window;
  return true;
}

void Service::refuse(const std::string& peer, const std::string& why) {
  Repeated& r = repeated_[why];
  // A window that ended before the timer came round is told before this
  // refusal is counted in the next, so that every refusal is told once.
  if (r.window_end <= now_ && sum_up(r, now_)) {
    ++r.count;
    return;
  }
  if (r.window_end > now_) {
    ++r.count;
    return;
  }
  r.what = why;
  r.count = 0;
  r.window_end = now_ + report_window;
  report_("refused", {{"peer", peer}, {"reason", why}});
}

std::string Service::text(BoardText which, TextValues values) const {
  return board_.text(which, values);
}

std::string Service::text(BoardText which, TextValues values, const Caller& c) const {
  values.emplace_back("USER", c.name);
  return board_.text(which, values, c.user.value_or(-1));
}

Service::Caller* Service::on_line_named(std::string_view name) {
  for (auto& [id, c] : callers_) {
    if (c.stage == Stage::on_line && !c.drop && same_name(c.name, name)) return &c;
  }
  return nullptr;
}

size_t Service::announce(std::string_view said, std::string_view room, Clock::time_point now) {
  now_ = now;
  // Ended by a reset before its line end, as a teleconference line is.
  std::string shown = text(BoardText::announcement, {{"TEXT", std::string(said)}});
  const size_t end = shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\r\n") == 0
                         ? shown.size() - 2
                         : shown.size();
  shown.insert(end, line_reset);
  const size_t told = board_.announce(shown, room);
  report_("announced", {{"text", said}, {"room", room}});
  settle();
  return told;
}

bool Service::kick(std::string_view name, std::string_view reason, Clock::time_point now) {
  now_ = now;
  Caller* c = on_line_named(name);
  if (c == nullptr) {
    return relay_ != nullptr && relay_->to_caller_elsewhere(Relay::Kind::kick, name, reason);
  }
  const std::string why = reason.empty() ? "no reason given" : std::string(reason);
  report_("kicked", {{"name", c->name}, {"peer", c->peer}, {"reason", why}});
  c->log_reason = "kicked: " + why;
  close(*c, text(BoardText::kicked, {{"REASON", why}}, *c), "logged off by the operator");
  mark(*c);
  settle();
  return true;
}

void Service::account_changed(std::string_view name, Clock::time_point now,
                              std::function<void(std::optional<std::string>)> done) {
  now_ = now;
  Caller* on_line = on_line_named(name);
  if (on_line == nullptr) {
    done(std::nullopt);
    return;
  }
  auto found = std::make_shared<Result<std::optional<Account>>>(std::optional<Account>{});
  off_loop([this, found, account = on_line->name] { *found = accounts_.find(account); },
           [this, found, id = on_line->id, done = std::move(done)] {
             const auto it = callers_.find(id);
             if (it == callers_.end() || it->second.drop || it->second.stage == Stage::closing) {
               done(std::nullopt);
               return;
             }
             Caller& c = it->second;
             const Result<std::optional<Account>>& account = *found;
             if (!account) {
               done("not read: " + account.error().message());
             } else if (!*account) {
               report_("account removed", {{"name", c.name}, {"peer", c.peer}});
               c.log_reason = "account removed";
               close(c, text(BoardText::removed, {}, c), "account removed");
               mark(c);
               settle();
               done("logged off");
             } else if ((*account)->keys != c.account.keys) {
               c.account.keys = (*account)->keys;
               if (c.user) board_.set_keys(*c.user, c.account.keys);
               report_("keys changed", {{"name", c.name}});
               done("keys applied");
             } else {
               done("unchanged on line");
             }
           });
}

bool Service::line_for_connection() {
  if (lines_.window_end <= now_) {
    if (lines_.opened > 0 || lines_.hung_up > 0) return false;  // the timer tells those first
    lines_.window_end = now_ + report_window;
    lines_.told = 0;
  }
  return ++lines_.told <= connection_lines_per_window;
}

void Service::refused(const std::string& peer, const std::string& why, Clock::time_point now) {
  now_ = now;
  refuse(peer, why);
}

bool Service::admit(const std::string& peer, const std::string& source, std::string& refusal) {
  const LogonBudget::Decision d = budget_.consider(source);
  switch (d.verdict) {
    case LogonBudget::Verdict::take: return true;
    case LogonBudget::Verdict::evict: {
      // The busiest address's oldest connection still logging on gives way;
      // a place it holds for a plain request is the web's to free.
      Caller* oldest = nullptr;
      for (auto& [id, c] : callers_) {
        if (c.counted && c.source == d.busiest && !c.drop && c.stage != Stage::closing &&
            (oldest == nullptr || c.opened < oldest->opened)) {
          oldest = &c;
        }
      }
      if (oldest == nullptr) break;
      oldest->log_reason = "gave way";
      close(*oldest, text(BoardText::gave_way));
      refuse(oldest->peer, "gave way to another address (too many logging on)");
      return true;
    }
    case LogonBudget::Verdict::source:
      refusal = text(BoardText::too_many_from_address);
      refuse(peer, "too many logging on from one address");
      return false;
    case LogonBudget::Verdict::early:
      refusal = text(BoardText::too_many_logging_on);
      refuse(peer, "too many logging on (refused early, at random)");
      return false;
    case LogonBudget::Verdict::full: break;
  }
  refusal = text(BoardText::too_many_logging_on);
  refuse(peer, "too many logging on");
  return false;
}

bool Service::hold(const std::string& peer, Clock::time_point now) {
  now_ = now;
  if (throttle_ != nullptr && throttle_->refused(peer)) {
    refuse(peer, "an address refused after failed logons");
    return false;
  }
  const std::string source = LogonThrottle::source_of(peer);
  const LogonBudget::Decision d = budget_.consider(source, LogonBudget::Kind::request);
  if (d.verdict != LogonBudget::Verdict::take) {
    refuse(peer, d.verdict == LogonBudget::Verdict::source
                     ? "too many requests under way from one address"
                     : "too many logging on");
    return false;
  }
  budget_.take(source, LogonBudget::Kind::request);
  return true;
}

void Service::unhold(const std::string& peer) {
  budget_.give_back(LogonThrottle::source_of(peer), LogonBudget::Kind::request);
}

std::optional<int> Service::open(Arrival arrival, Clock::time_point now, std::string& refusal) {
  now_ = now;
  if (throttle_ != nullptr && throttle_->refused(arrival.peer)) {
    refusal = text(BoardText::address_refused);
    refuse(arrival.peer, "an address refused after failed logons");
    return std::nullopt;
  }
  if (relay_ != nullptr && relay_->refused(LogonThrottle::source_of(arrival.peer))) {
    refusal = "Too many failed logons from your address. Please call again later.\r\n";
    refuse(arrival.peer, "an address refused on another node");
    return std::nullopt;
  }
  if (on_board_ >= limits_.max_callers) {
    refusal = text(BoardText::board_full);
    refuse(arrival.peer, "the board is full");
    return std::nullopt;
  }
  // Counted as the throttle counts failures: an IPv6 caller by its /64,
  // which one machine holds whole.
  const std::string source = LogonThrottle::source_of(arrival.peer);
  if (!admit(arrival.peer, source, refusal)) return std::nullopt;
  const int id = next_id_++;
  Caller& c = callers_[id];
  c.protocol = arrival.protocol ? std::move(arrival.protocol) : std::make_unique<Plain>();
  c.session = std::make_unique<Session>(
      c.protocol->framing(), [this, id](Session::Input input) { handle(id, std::move(input)); });
  c.link = arrival.link;
  c.way = std::move(arrival.way);
  c.id = id;
  c.peer = std::move(arrival.peer);
  c.source = source;
  c.counted = true;
  budget_.take(source);
  c.opened = c.last_input = now;
  c.protocol->start(*c.session);
  if (arrival.authenticates) {
    c.authenticates = true;
    c.stage = Stage::authenticating;
  } else {
    c.session->send(text(BoardText::greeting) +
                    (limits_.sign_up ? text(BoardText::sign_up_offer) : std::string()) + "Name: ");
  }
  if (line_for_connection()) {
    report_("connection", {{"peer", c.peer}, {"way", c.way}});
  } else {
    ++lines_.opened;
  }
  mark(c);
  return id;
}

void Service::receive(int id, std::string_view bytes, Clock::time_point now) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage == Stage::closing) return;
  c.last_input = now_ = now;
  c.protocol->receive(bytes, *c.session);  // each line handled as it ends
  if (auto why = c.protocol->broken(); why && !c.drop) {
    c.log_reason = "protocol";
    drop(c, *why, "cut off: " + *why);
  }
  if (!c.drop && c.stage == Stage::detecting) find_terminal(c, id);
  if (!c.drop && c.stage == Stage::probing && c.session->probe()->done()) end_probe(c, id);
  check_buffer(c);
  mark(c);
  settle();
}

void Service::handle(int id, Session::Input input) {
  Caller& c = callers_.at(id);
  if (c.drop || c.stage == Stage::closing) return;  // what came after is not read
  if (input.kind == Session::Input::Kind::leave) {
    c.log_reason = "quit";
    close(c, text(BoardText::goodbye, {}, c));
    return;
  }
  switch (c.stage) {
    case Stage::name:
      if (input.text.empty()) {
        c.session->send("Name: ");
        return;
      }
      if (limits_.sign_up && same_name(input.text, text::sign_up_word)) {
        c.named = true;
        start_sign_up(c);
        return;
      }
      c.name = std::move(input.text);
      c.named = true;
      c.stage = Stage::password;
      c.session->set_secret(true);
      c.session->send("Password: ");
      return;
    case Stage::password:
      c.session->set_secret(false);
      check_password(c, id, input.text);
      explicit_bzero(input.text.data(), input.text.size());
      return;
    case Stage::terminal: choose_terminal(c, id, input.text); return;
    case Stage::on_line: on_line_typed(c, std::move(input.text)); return;
    case Stage::sign_up_name:
    case Stage::sign_up_password:
    case Stage::sign_up_again: sign_up_typed(c, id, input.text); return;
    case Stage::checking:  // the input is held meanwhile
    case Stage::signing_up:
    case Stage::waiting:
    case Stage::authenticating:
    case Stage::detecting:  // typed before the terminal is known: not taken
    case Stage::probing:
    case Stage::closing: return;
  }
}

// The account is looked up, the hash checked and a failure counted off this
// thread, and the caller's input is held until the answer comes.
void Service::check_password(Caller& c, int id, std::string_view password,
                             std::optional<std::string_view> key) {
  PasswordCheck check;
  check.connection = id;
  check.serial = ++last_check_;
  check.book = &accounts_;
  check.throttle = throttle_;
  check.name = c.name;
  check.peer = c.peer;
  check.failures = c.failures;
  check.over_ssh = c.way == "ssh";
  if (key) {
    check.key = std::string(*key);
  } else {
    set_check_password(check, password);
  }
  c.candidate.reset();
  c.check = check.serial;
  c.stage = Stage::checking;
  c.session->hold_input();
  submit_(std::move(check));
}

void Service::authenticate(int id, std::string_view name, std::string_view password,
                           std::optional<TerminalType> terminal, std::function<void(bool)> answer) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage != Stage::authenticating) return;
  c.name = std::string(name);
  c.named = true;  // the name timeout is over, as for a name typed
  c.terminal = terminal;
  c.answer = std::move(answer);
  check_password(c, id, password);
}

void Service::authenticate_key(int id, std::string_view name, std::string_view fingerprint,
                               std::optional<TerminalType> terminal,
                               std::function<void(bool)> answer) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage != Stage::authenticating) return;
  c.name = std::string(name);
  c.terminal = terminal;
  c.answer = std::move(answer);
  check_password(c, id, {}, fingerprint);
}

void Service::key_known(int id, std::string_view name, std::string_view fingerprint,
                        std::function<void(bool)> answer) {
  struct Known {
    AccountBook::KeyHolder holder;
    std::optional<std::string> health;
    bool down = false;
  };
  auto known = std::make_shared<Known>();
  off_loop(
      [this, known, n = std::string(name), f = std::string(fingerprint)] {
        known->holder = accounts_.key_holder(n, f);
        known->health = accounts_.store().health_change();
        known->down = accounts_.store().down();
      },
      [this, known, id, answer = std::move(answer)] {
        if (known->health) report_(*known->health, {});
        if (known->holder.error && !known->down) {
          report_("accounts not read", {{"error", known->holder.error->message()}});
        }
        const auto it = callers_.find(id);
        if (it == callers_.end() || it->second.drop || it->second.stage != Stage::authenticating) {
          return;
        }
        answer(known->holder.account.has_value());
      });
}

void Service::off_loop(std::function<void()> work, std::function<void()> done) {
  if (defer_) {
    defer_(std::move(work), std::move(done));
  } else {
    work();
    done();
  }
}

void Service::log_on(int id, const Account& account, std::optional<TerminalType> terminal) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage == Stage::closing) return;
  c.terminal = terminal;
  c.candidate = account;
  finish_logon(c, id, true);
  mark(c);
  settle();
}

void Service::checked(const PasswordResult& result, Clock::time_point now) {
  auto it = callers_.find(result.connection);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  const bool signing_up = c.stage == Stage::signing_up;
  if (c.drop || (c.stage != Stage::checking && !signing_up) || c.check != result.serial) return;
  now_ = now;
  for (const std::string& event : result.events) report_(event, {});
  if (result.unavailable) {
    if (result.error) refuse(c.peer, "the accounts cannot be read: " + result.error->message());
    c.log_reason = "accounts unavailable";
    close(c, std::string(accounts_unavailable));
    mark(c);
    settle();
    return;
  }
  if (signing_up) {
    finish_sign_up(c, result.connection, result);
    if (c.stage != Stage::waiting) c.session->release_input();
    check_buffer(c);
    mark(c);
    settle();
    return;
  }
  if (result.account) c.candidate = result.account;
  if (!result.key.empty()) {
    report_("ssh key accepted", {{"name", c.name}, {"peer", c.peer}, {"key", result.key}});
  }
  finish_logon(c, result.connection, result.matches, result.failure ? &*result.failure : nullptr);
  if (c.stage != Stage::waiting) c.session->release_input();
  check_buffer(c);
  mark(c);
  settle();
}

void Service::finish_logon(Caller& c, int id, bool matches,
                           const LogonThrottle::Failure* throttled) {
  const std::optional<Account> account = matches ? std::move(c.candidate) : std::nullopt;
  c.candidate.reset();
  const bool prompts = !c.authenticates;
  if (!account) {
    // The same answer, after the same delay, whether the name or the
    // password was wrong.
    ++c.failures;
    ++counters_.failed_logons;
    report_("logon failed", {{"name", c.name}, {"peer", c.peer}});
    const LogonThrottle::Failure none;
    const LogonThrottle::Failure& failure = throttled != nullptr ? *throttled : none;
    for (const std::string& event : failure.events) report_(event, {{"peer", c.peer}});
    if (failure.error) {
      report_("failed logon not kept", {{"peer", c.peer}, {"error", failure.error->message()}});
    }
    if (failure.refused && relay_ != nullptr && throttle_ != nullptr) {
      if (const auto left = throttle_->refused(c.peer)) {
        relay_->refuse(LogonThrottle::source_of(c.peer), *left);
      }
    }
    if (failure.refused || c.failures >= limits_.max_failures) {
      c.log_reason = "failed logons";
      close(c, text(BoardText::too_many_failures));
      return;
    }
    if (prompts) c.session->send(text(BoardText::logon_failed));
    c.stage = Stage::waiting;
    c.resume_at = now_ + failure.delay;
    if (failure.delay.count() == 0) resume(c);
    return;
  }
  if (c.answer) {
    const auto answer = std::move(c.answer);
    c.answer = nullptr;
    answer(true);
  }
  if (account_in_use(account->name)) {
    if (!prompts) {
      close(c, text(BoardText::already_on_line));
      return;
    }
    c.stage = Stage::name;
    c.session->send(text(BoardText::already_on_line) + "\r\nName: ");
    return;
  }
  c.account = *account;
  c.name = account->name;
  // An account's stored terminal wins over anything the client says.
  if (account->terminal) {
    enter(c, id, *account->terminal);
  } else if (c.terminal) {
    enter(c, id, *c.terminal);
  } else {
    c.stage = Stage::detecting;
    find_terminal(c, id);
  }
}

// After a failed logon's delay: the next prompt, or the way in's answer.
void Service::resume(Caller& c) {
  if (c.authenticates) {
    c.stage = Stage::authenticating;
    if (c.answer) {
      const auto answer = std::move(c.answer);
      c.answer = nullptr;
      answer(false);
    }
    return;
  }
  c.stage = Stage::name;
  c.session->send("\r\nName: ");
}

namespace {

// The menu's choices, in the order shown.
constexpr std::array<TerminalType, 4> menu_choices = {{
    {Charset::cp437, true},
    {Charset::utf8, true},
    {Charset::cp437, false},
    {Charset::utf8, false},
}};

std::string menu_prompt(TerminalType preferred) {
  size_t n = 0;
  while (n + 1 < menu_choices.size() && !(menu_choices[n] == preferred)) ++n;
  return "Choice [" + std::to_string(n + 1) + "]: ";
}

}  // namespace

void Service::find_terminal(Caller& c, int id) {
  std::optional<ClientTells> tells = c.tells ? c.tells : c.protocol->told();
  // A way in that tells by itself always does (SSH, at the shell request);
  // anyone else's client has until the timeout to answer.
  if (!tells && (c.authenticates || now_ < c.opened + limits_.detect_timeout)) return;
  decide_terminal(c, id, tells ? *tells : c.protocol->told_so_far());
}

void Service::decide_terminal(Caller& c, int id, const ClientTells& tells) {
  const TerminalDecision d = board::decide_terminal(tells);
  if (!tells.names.empty()) c.client_terminal = tells.names.front();
  std::string said;
  for (const std::string& name : tells.names) said += (said.empty() ? "" : ",") + name;
  const bool locale = !tells.lang.empty() || !tells.lc_all.empty() || !tells.lc_ctype.empty();
  report_("terminal told", {{"name", c.name},
                            {"peer", c.peer},
                            {"terminal", said.empty() ? "not told" : said},
                            {"locale", locale ? "told" : ""}});
  if (d.type) {
    enter(c, id, *d.type);
  } else if (d.probe) {
    c.stage = Stage::probing;
    c.menu_default = d.menu_default;
    c.probe_until = now_ + limits_.probe_timeout;
    c.session->start_probe();
  } else {
    ask_terminal(c, d.menu_default);
  }
}

void Service::end_probe(Caller& c, int id) {
  const std::optional<TerminalType> found = c.session->probe()->terminal();
  c.session->end_probe();
  if (found) {
    enter(c, id, *found);
  } else {
    ask_terminal(c, c.menu_default);
  }
}

void Service::ask_terminal(Caller& c, TerminalType preferred) {
  c.stage = Stage::terminal;
  c.menu_default = preferred;
  c.session->send(
      "Your terminal:\r\n"
      "  1  CP437 with ANSI color\r\n"
      "  2  UTF-8 with ANSI color\r\n"
      "  3  CP437, no ANSI\r\n"
      "  4  UTF-8, no ANSI\r\n" +
      menu_prompt(preferred));
}

void Service::choose_terminal(Caller& c, int id, std::string_view choice) {
  if (choice.empty()) {
    enter(c, id, c.menu_default);
    return;
  }
  if (choice.size() != 1 || choice[0] < '1' || choice[0] > '4') {
    c.session->send("Please type 1, 2, 3 or 4.\r\n" + menu_prompt(c.menu_default));
    return;
  }
  enter(c, id, menu_choices[static_cast<size_t>(choice[0] - '1')]);
}

namespace {}  // namespace

// Everyone on line by this service, in the order they came.
std::vector<Service::OnLine> Service::on_line(Clock::time_point now) const {
  std::vector<OnLine> list;
  for (const Caller* c : by_user_) {
    if (c == nullptr) continue;
    std::string terminal = terminal_name(c->session->terminal());
    if (!c->client_terminal.empty()) terminal += " (" + c->client_terminal + ")";
    list.push_back({c->name, c->peer, c->way, std::move(terminal),
                    c->user ? board_.room_of(*c->user) : std::string(),
                    std::chrono::duration_cast<std::chrono::seconds>(now - c->last_input),
                    std::chrono::duration_cast<std::chrono::seconds>(now - c->logged_on),
                    relay_ != nullptr ? relay_->node() : std::string()});
  }
  return list;
}

std::vector<Service::OnLine> Service::everyone(Clock::time_point now) const {
  std::vector<OnLine> list = on_line(now);
  if (relay_ != nullptr) {
    for (OnLine& o : relay_->elsewhere()) list.push_back(std::move(o));
  }
  return list;
}

Service::Counters Service::counters() const {
  Counters all = counters_;
  for (const auto& [id, c] : callers_) all.bytes_out += c.session->output().total_written();
  return all;
}

std::string Service::who_table(Clock::time_point now) const {
  std::vector<WhoEntry> all;
  for (OnLine& o : everyone(now)) {
    all.push_back({std::move(o.name), std::move(o.room), std::move(o.way), std::move(o.terminal),
                   o.idle, std::move(o.node)});
  }
  return who_text(board_, all, 80);
}

void Service::change_terminal(Caller& c, std::string_view args) {
  const size_t space = args.find(' ');
  const std::string_view kind = args.substr(0, space);
  const std::string_view keep = space == std::string_view::npos ? "" : args.substr(space + 1);
  if (kind.empty()) {
    c.session->send("Your terminal is " + terminal_name(c.session->terminal()) + ".\r\n" +
                    text(BoardText::terminal_usage, {}, c));
    return;
  }
  const std::optional<TerminalType> type = terminal_from_name(kind);
  if ((!type && kind != "ask") || (!keep.empty() && keep != "keep") || (!type && keep.empty())) {
    c.session->send(text(BoardText::terminal_usage, {}, c));
    return;
  }
  if (type) c.session->set_terminal(*type);
  std::string said = "Your terminal is " + terminal_name(c.session->terminal()) + " now";
  if (keep.empty()) {
    c.session->send(said + ".\r\n");
    return;
  }
  // Kept in the store off this thread; the caller hears once it is done.
  auto kept = std::make_shared<Status>();
  const int id = c.id;
  const std::string name = c.name;
  const std::string kind_text(kind);
  auto work = [this, kept, name, type] { *kept = accounts_.keep_terminal(name, type); };
  auto done = [this, kept, id, name, type, kind_text, said] {
    const auto it = callers_.find(id);
    if (*kept) {
      report_("terminal kept", {{"name", name}, {"terminal", kind_text}});
    } else {
      report_("terminal not kept", {{"name", name}, {"error", kept->error().message()}});
    }
    if (it == callers_.end() || it->second.drop || it->second.stage != Stage::on_line) return;
    Caller& caller = it->second;
    std::string answer = said;
    if (*kept) {
      caller.account.terminal = type;
      answer += type ? ", and for your next logons" : "; it is found again at each logon";
    } else {
      answer += "; it could not be kept";
    }
    caller.session->send(answer + ".\r\n");
    check_buffer(caller);
    mark(caller);
  };
  off_loop(std::move(work), std::move(done));
}

// A caller on line as the commands see them.
class Service::CallerCommands final : public CommandCaller {
 public:
  CallerCommands(Service& service, Caller& c) : service_(service), c_(c) {}
  int16_t user() const override { return *c_.user; }
  void answer(std::string_view screen) override { c_.session->send(screen); }
  void echo(std::string_view screen) override { c_.session->rewrite_line(screen, nullptr); }
  int width() const override { return c_.session->width(); }
  void quit() override {
    c_.log_reason = "quit";
    service_.close(c_, service_.text(BoardText::goodbye, {}, c_));
  }
  std::vector<WhoEntry> who() const override {
    std::vector<WhoEntry> all;
    for (Service::OnLine& o : service_.everyone(service_.now_)) {
      all.push_back({std::move(o.name), std::move(o.room), std::move(o.way), std::move(o.terminal),
                     o.idle, std::move(o.node)});
    }
    return all;
  }
  void change_terminal(std::string_view args) override { service_.change_terminal(c_, args); }
  LineOutcome say(std::string_view line, LineForm form, int16_t to) override {
    // A private line is not shown to its sender as its one caller sees it:
    // the command echoes it its own way; nor does it go round the nodes.
    service_.typing_ = form == LineForm::private_line ? nullptr : &c_;
    const std::optional<Showing> around = service_.showing_;
    service_.showing_.reset();
    if (form != LineForm::private_line) service_.showing_ = Showing{Relay::Kind::line, &c_, user()};
    ++service_.counters_.lines;
    LineOutcome outcome = service_.board_.type_line(*c_.user, line, form, to);
    service_.typing_ = nullptr;
    service_.showing_ = around;
    return outcome;
  }
  std::optional<LineOutcome> say_elsewhere(std::string& name, std::string_view line) override {
    Relay* relay = service_.relay_;
    if (relay == nullptr) return std::nullopt;
    const std::vector<OnLine> others = relay->elsewhere();
    const auto to = std::find_if(others.begin(), others.end(),
                                 [&name](const OnLine& o) { return same_name(o.name, name); });
    if (to == others.end()) return std::nullopt;
    name = to->name;
    // Translated here, as every line is on its typist's node.
    LineOutcome outcome = say(line, LineForm::private_line, -1);
    if (!outcome.line || outcome.line->empty()) return outcome;
    const std::string shown =
        service_.board_.shown_line(user(), *outcome.line, LineForm::private_line);
    if (!relay->to_caller_elsewhere(Relay::Kind::private_line, name, shown)) {
      answer(service_.text(BoardText::cluster_not_delivered, {{"LINE", shown}}, c_));
      outcome.line.reset();
    }
    return outcome;
  }
  std::vector<Rooms::Count> rooms_elsewhere() const override {
    std::vector<Rooms::Count> rooms;
    if (service_.relay_ == nullptr) return rooms;
    for (const OnLine& o : service_.relay_->elsewhere()) {
      const auto in = std::find_if(rooms.begin(), rooms.end(), [&o](const Rooms::Count& r) {
        return same_name(r.name, o.room);
      });
      if (in != rooms.end()) {
        ++in->callers;
      } else {
        rooms.push_back({o.room, 1});
      }
    }
    return rooms;
  }

 private:
  Service& service_;
  Caller& c_;
};

void Service::on_line_typed(Caller& c, std::string line) {
  CallerCommands commands(*this, c);
  // What a command has the room shown (leaving one room, joining another)
  // is the caller's coming and going.
  showing_ = Showing{Relay::Kind::join, &c, *c.user};
  if (!run_command(board_, line, commands)) commands.say(line, LineForm::say, -1);
  showing_.reset();
  check_buffer(c);
  mark(c);
}

void Service::tell(int id, ClientTells tells) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  c.tells = std::move(tells);
  if (!c.drop && c.stage == Stage::detecting) {
    find_terminal(c, id);
    check_buffer(c);
    mark(c);
    settle();
  }
}

void Service::resize(int id, int width, int height) {
  auto it = callers_.find(id);
  if (it != callers_.end()) it->second.session->set_window(width, height);
}

void Service::enter(Caller& c, int id, TerminalType terminal) {
  if (on_board_ >= limits_.max_callers) {
    close(c, text(BoardText::board_full));
    return;
  }
  c.session->set_terminal(terminal);
  c.session->set_line_limit(limits_.max_line);
  c.session->keep_lines(true);
  std::string others;
  for (const int16_t user : board_.callers()) {
    if (board_.room_of(user) != text::main_room) continue;
    others += (others.empty() ? "" : ", ") + board_.name_of(user);
  }
  if (relay_ != nullptr) {
    for (const OnLine& o : relay_->elsewhere()) {
      if (same_name(o.room, text::main_room)) others += (others.empty() ? "" : ", ") + o.name;
    }
  }
  c.session->send(others.empty()
                      ? text(BoardText::welcome_alone, {{"ROOM", std::string(text::main_room)}}, c)
                      : text(BoardText::welcome,
                             {{"ROOM", std::string(text::main_room)}, {"OTHERS", others}}, c));
  c.stage = Stage::on_line;
  count_out(c);
  c.logged_on = now_;
  showing_ = Showing{Relay::Kind::join, &c, std::nullopt};
  c.user = board_.logon(c.name, c.account.keys, [this, id](std::string_view bytes) {
    auto it = callers_.find(id);
    if (it == callers_.end()) return;
    Caller& to = it->second;
    if (to.drop || to.stage == Stage::closing) return;
    to.session->show(bytes);
    check_buffer(to);
    mark(to);
  });
  showing_.reset();
  seat(*c.user, &c);
  ++counters_.logons;
  report_(
      "logon",
      {{"name", c.name}, {"peer", c.peer}, {"way", c.way}, {"terminal", terminal_name(terminal)}});
}

// A room's callers are far apart in memory: each one's caller, and then its
// session and link, are fetched a few callers ahead of the walk, so that it
// waits on none of them.
template <typename At, typename Visit>
void Service::walk_ahead(size_t n, At at, Visit visit) {
  constexpr size_t ahead = 8;
  for (size_t k = 0; k < std::min(ahead, n); ++k) {
    if (const Caller* c = at(k)) __builtin_prefetch(c);
  }
  for (size_t k = 0; k < n; ++k) {
    if (k + ahead < n) {
      if (const Caller* far = at(k + ahead)) __builtin_prefetch(far);
    }
    if (k + ahead / 2 < n) {
      if (const Caller* near = at(k + ahead / 2)) {
        near->session->prefetch();
        __builtin_prefetch(near->link);
      }
    }
    if (Caller* c = at(k)) visit(*c);
  }
}

// The line is filtered and framed once for each kind of terminal and wire
// among its recipients, and that one chunk is queued for each of them. A
// recipient whose filter holds part of a sequence back takes the line through
// its own filter, so that what each caller sees is what it always was.
void Service::fan_out(std::string_view shown, const std::vector<int16_t>& to) {
  // The origin's room as it stands while the board shows this (a caller
  // logging on has no number yet, and is in the main room).
  const std::string room =
      showing_ && showing_->user ? board_.room_of(*showing_->user) : std::string(text::main_room);
  if (relay_ != nullptr && showing_ &&
      relay_->publish(showing_->kind, showing_->from->id, showing_->from->name, room, shown)) {
    // The typist's echo goes now; the line is drawn when it comes back.
    if (typing_ != nullptr && !typing_->drop && typing_->stage == Stage::on_line) {
      typing_->session->rewrite_line({}, nullptr);
      typing_ = nullptr;
    }
    return;
  }
  fan_out_here(shown, to);
}

void Service::show_room(std::string_view room, std::string_view shown, int except) {
  show_here(room, shown, except);
}

void Service::show_everyone(std::string_view shown) { show_here(std::nullopt, shown, 0); }

void Service::show_here(std::optional<std::string_view> room, std::string_view shown, int except) {
  std::vector<int16_t> to;
  to.reserve(on_board_);
  for (size_t user = 0; user < by_user_.size(); ++user) {
    const Caller* c = by_user_[user];
    if (c == nullptr || c->id == except) continue;
    if (room && !same_name(board_.room_of(static_cast<int16_t>(user)), *room)) continue;
    to.push_back(static_cast<int16_t>(user));
  }
  fan_out_here(shown, to);
  settle();
}

void Service::notify(int connection, std::string_view text) {
  auto it = callers_.find(connection);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage != Stage::on_line) return;
  c.session->show(text);
  check_buffer(c);
  mark(c);
  settle();
}

void Service::set_relay(Relay* relay) {
  relay_ = relay;
  if (relay == nullptr) {
    board_.set_recent_elsewhere(nullptr);
    return;
  }
  board_.set_recent_elsewhere([this](int16_t user, const std::string& room, size_t lines) {
    // A caller logging on has no seat yet: it is the one the board shows this for.
    const Caller* c = on_board(user);
    if (c == nullptr && showing_) c = showing_->from;
    return c != nullptr && relay_ != nullptr && relay_->show_recent(c->id, room, lines);
  });
}

std::optional<int> Service::connection_of(std::string_view name) {
  const Caller* c = on_line_named(name);
  return c == nullptr ? std::nullopt : std::optional<int>(c->id);
}

void Service::close_account(std::string_view name, std::string_view goodbye) {
  for (auto& [id, c] : callers_) {
    if (c.user && !c.drop && c.stage == Stage::on_line && c.name == name) {
      c.log_reason = "on line on another node";
      close(c, goodbye, "on line on another node");
    }
  }
  settle();
}

void Service::fan_out_here(std::string_view shown, const std::vector<int16_t>& to) {
  std::vector<Encoded> kinds;
  const auto encoded_for = [&](const Session& s) -> Chunk {
    const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Encoded& e) {
      return e.terminal == s.terminal() && e.framing == s.framing();
    });
    const Encoded& encoded = kind != kinds.end() ? *kind : [&]() -> const Encoded& {
      OutputFilter filter(s.terminal());
      std::string fitted = filter.apply(shown);
      Chunk line;
      if (filter.idle()) {
        line =
            Chunk::of(s.framing() == Framing::raw ? std::move(fitted) : frame(s.framing(), fitted));
      }
      return kinds.emplace_back(Encoded{s.terminal(), s.framing(), std::move(line)});
    }();
    return s.filter_idle() ? encoded.line : nullptr;
  };
  walk_ahead(
      to.size(), [&](size_t k) { return on_board(to[k]); },
      [&](Caller& c) {
        if (c.drop || c.stage == Stage::closing) return;
        Session& s = *c.session;
        if (const Chunk line = encoded_for(s)) {
          s.show_encoded(line);
        } else {
          s.show(shown);
        }
        check_buffer(c);
        mark(c);
      });
  // The caller who typed the line sees it too, as the others of their kind
  // see it, written over what they typed.
  // Only the line itself: whatever else the board shows meanwhile reaches
  // them as it reaches everyone.
  if (typing_ != nullptr && !typing_->drop && typing_->stage == Stage::on_line) {
    Caller& c = *typing_;
    typing_ = nullptr;
    c.session->rewrite_line(shown, encoded_for(*c.session));
    check_buffer(c);
    mark(c);
  }
}

void Service::close(Caller& c, std::string_view goodbye, std::string_view reason) {
  c.left_because = reason;
  c.choosing.clear();
  c.first_password.wipe();
  mark(c);
  count_out(c);
  if (c.user) leaving_.push_back(c.id);
  c.session->close_input();
  c.session->send(goodbye);
  c.stage = Stage::closing;
  c.cut_at = now_ + goodbye_time;
  if (c.answer) {
    const auto answer = std::move(c.answer);
    c.answer = nullptr;
    answer(false);
  }
}

void Service::drop(Caller& c, const std::string& why, std::string_view reason) {
  ++counters_.dropped;
  report_("dropped", {{"name", c.name}, {"peer", c.peer}, {"reason", why}});
  c.left_because = reason;
  if (c.log_reason.empty()) c.log_reason = "buffer full";
  mark(c);
  count_out(c);
  if (c.user) leaving_.push_back(c.id);
  c.drop = true;
  c.session->close_input();
  c.session->output().discard();
}

// A caller over the hard cap is dropped at once; over the soft one, only
// when it stays over it (tick() looks).
void Service::check_buffer(Caller& c) {
  if (c.drop) return;
  const size_t waiting = c.session->output().size();
  if (waiting > limits_.max_buffered) {
    drop(c, "more than " + std::to_string(limits_.max_buffered) + " bytes not taken",
         "cut off: not reading");
    return;
  }
  if (c.session->held() > limits_.max_buffered) {
    drop(c, "more than " + std::to_string(limits_.max_buffered) + " bytes typed during logon");
    return;
  }
  const bool over = waiting > limits_.soft_buffered;
  if (over && !c.over_soft) c.over_soft_since = now_;
  c.over_soft = over;
}

void Service::seat(int16_t user, Caller* c) {
  const auto at = static_cast<size_t>(user);
  if (at >= by_user_.size()) by_user_.resize(at + 1, nullptr);
  if (by_user_[at] == nullptr) ++on_board_;
  by_user_[at] = c;
}

void Service::unseat(int16_t user) {
  const auto at = static_cast<size_t>(user);
  if (at >= by_user_.size() || by_user_[at] == nullptr) return;
  by_user_[at] = nullptr;
  --on_board_;
}

Service::Caller* Service::on_board(int16_t user) const {
  const auto at = static_cast<size_t>(user);
  return user >= 0 && at < by_user_.size() ? by_user_[at] : nullptr;
}

void Service::mark(Caller& c) {
  if (c.ready || c.link == nullptr) return;
  c.ready = true;
  ready_.push_back(&c);
}

void Service::unready(Caller& c) {
  if (!c.ready && !c.flushing) return;
  for (auto* list : {&ready_, &flushing_})
    std::replace(list->begin(), list->end(), &c, static_cast<Caller*>(nullptr));
}

// On line, or past the password and choosing a terminal: either holds the
// account.
bool Service::account_in_use(std::string_view name) const {
  for (const auto& [id, c] : callers_) {
    const bool holds = c.user ? board_.name_of(*c.user) == name
                              : (c.stage == Stage::detecting || c.stage == Stage::probing ||
                                 c.stage == Stage::terminal) &&
                                    c.name == name;
    if (holds) return true;
  }
  return relay_ != nullptr && relay_->on_line_elsewhere(name);
}

void Service::settle() {
  while (!leaving_.empty()) {
    const int id = leaving_.back();
    leaving_.pop_back();
    auto it = callers_.find(id);
    if (it == callers_.end() || !it->second.user) continue;
    Caller& c = it->second;
    const int16_t user = *c.user;
    c.user.reset();
    unseat(user);
    report_("logoff", {{"name", c.name}, {"peer", c.peer}, {"reason", c.log_reason}});
    showing_ = Showing{Relay::Kind::leave, &c, user};
    board_.logoff(user, c.left_because);  // may drop others, whom the news overflows
    showing_.reset();
    mark(c);
  }
}

void Service::hang_up(int id) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  count_out(c);
  if (c.user) {
    const int16_t user = *c.user;
    c.user.reset();
    unseat(user);
    report_("logoff", {{"name", c.name}, {"peer", c.peer}, {"reason", "reset"}});
    showing_ = Showing{Relay::Kind::leave, &c, user};
    board_.logoff(user);
    showing_.reset();
  } else {
    if (line_for_connection()) {
      report_("hung up", {{"peer", c.peer}});
    } else {
      ++lines_.hung_up;
    }
  }
  counters_.bytes_out += it->second.session->output().total_written();
  unready(it->second);
  callers_.erase(it);
  settle();
}

Service::Clock::time_point Service::tick(Clock::time_point now) {
  now_ = now;
  Clock::time_point next = now + std::chrono::seconds(1);
  for (auto& [id, c] : callers_) {
    if (c.drop) continue;
    if (c.stage == Stage::closing) {
      c.drop = now >= c.cut_at;
      if (c.drop) {
        c.session->output().discard();
        mark(c);
      } else {
        next = std::min(next, c.cut_at);
      }
    } else if (c.stage != Stage::on_line && now - c.opened >= limits_.logon_timeout) {
      c.log_reason = "logon timeout";
      close(c, text(BoardText::logon_time_up));
    } else if (c.stage == Stage::waiting && now >= c.resume_at) {
      resume(c);
      c.session->release_input();
      check_buffer(c);
      mark(c);
    } else if (c.stage == Stage::waiting) {
      next = std::min(next, c.resume_at);
    } else if (c.stage == Stage::detecting && !c.authenticates) {
      find_terminal(c, id);
      if (c.stage == Stage::detecting) {
        next = std::min(next, c.opened + limits_.detect_timeout);
      } else {
        check_buffer(c);
        mark(c);
      }
    } else if (c.stage == Stage::probing) {
      if (now >= c.probe_until) {
        end_probe(c, id);
        check_buffer(c);
        mark(c);
      } else {
        next = std::min(next, c.probe_until);
      }
    } else if (!c.named && now - c.opened >= limits_.name_timeout) {
      c.log_reason = "logon timeout";
      close(c, text(BoardText::logon_time_up));
    } else if (c.stage == Stage::on_line && now - c.last_input >= limits_.idle_timeout) {
      c.log_reason = "idle";
      close(c, text(BoardText::idle, {}, c), "idle too long");
    } else if (c.over_soft && c.session->output().size() <= limits_.soft_buffered) {
      c.over_soft = false;  // caught up
    } else if (c.over_soft && now - c.over_soft_since >= limits_.soft_time) {
      drop(c, "more than " + std::to_string(limits_.soft_buffered) + " bytes not taken for " +
                  std::to_string(limits_.soft_time.count()) + " s");
    }
  }
  for (auto it = repeated_.begin(); it != repeated_.end();) {
    Repeated& r = it->second;
    if (r.window_end > now) {
      next = std::min(next, r.window_end);
      ++it;
      continue;
    }
    if (!sum_up(r, now)) {
      it = repeated_.erase(it);
      continue;
    }
    next = std::min(next, r.window_end);
    ++it;
  }
  if (lines_.window_end <= now && (lines_.opened > 0 || lines_.hung_up > 0)) {
    report_("connections not logged one by one in the last " +
                std::to_string(report_window.count()) + " s",
            {{"opened", grouped(lines_.opened)}, {"hung_up", grouped(lines_.hung_up)}});
    lines_ = {};
  }
  if (lines_.window_end > now) next = std::min(next, lines_.window_end);
  settle();
  return next;
}

void Service::shutdown(Clock::time_point now, std::string_view goodbye) {
  now_ = now;
  for (auto& [id, c] : callers_) {
    if (!c.drop && c.stage != Stage::closing) {
      c.log_reason = "board stopping";
      close(c, goodbye, "the board is shutting down");
    }
    mark(c);
  }
  settle();
}

void Service::flush() {
  flushed();  // a flush whose writes nobody reported
  flushing_.swap(ready_);
  for (Caller* c : flushing_) {
    if (c != nullptr) c->flushing = true;
  }
  walk_ahead(
      flushing_.size(), [this](size_t k) { return flushing_[k]; },
      [](Caller& c) {
        c.ready = false;
        c.link->flush(c.session->output(), c.drop || c.stage == Stage::closing, c.drop);
      });
}

void Service::flushed() {
  for (Caller* c : flushing_) {
    if (c == nullptr) continue;
    c->flushing = false;
    if (!c->drop && !c->session->output().empty() && !c->link->blocked()) mark(*c);
  }
  flushing_.clear();
}

void Service::wake(int id) {
  auto it = callers_.find(id);
  if (it != callers_.end()) mark(it->second);
}

OutputQueue* Service::output(int id) {
  auto it = callers_.find(id);
  return it == callers_.end() ? nullptr : &it->second.session->output();
}

std::string Service::pending(int id) const {
  auto it = callers_.find(id);
  return it == callers_.end() ? std::string() : it->second.session->output().text();
}

void Service::sent(int id, size_t n) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  OutputQueue& out = it->second.session->output();
  std::vector<std::string_view> views;
  std::vector<Chunk> pieces;
  out.gather(views, pieces, SIZE_MAX);
  out.written(std::min(n, out.size()));
}

bool Service::finished(int id) const {
  auto it = callers_.find(id);
  if (it == callers_.end()) return true;
  const Caller& c = it->second;
  return c.drop || (c.stage == Stage::closing && c.session->output().empty());
}

void Service::forget(int id) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  if (it->second.user) {
    hang_up(id);
    return;
  }
  count_out(it->second);
  counters_.bytes_out += it->second.session->output().total_written();
  unready(it->second);
  callers_.erase(it);
}

std::vector<int> Service::connections() const {
  std::vector<int> ids;
  ids.reserve(callers_.size());
  for (const auto& [id, c] : callers_) ids.push_back(id);
  return ids;
}

}  // namespace board
