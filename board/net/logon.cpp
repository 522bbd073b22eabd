// A caller's stages before the teleconference: the name and password (or the
// way in's own authentication) checked off the loop, the wait after a failed
// logon, the terminal told, probed or chosen from the menu, and the entry;
// and tick, which ends each stage whose time is up.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>

#include "board/core/names.h"
#include "board/core/texts.h"
#include "board/net/service.h"

namespace board {

// Sends one piece of input to the step its caller is at. The id must belong to a caller still in
// callers_, since at() throws otherwise. Leaving is looked at before the stage, so a caller can
// quit from the middle of a logon too.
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
      // The sign-up word is taken as a name like any other when sign-up is turned off.
      if (limits_.sign_up && same_name(input.text, text::sign_up_word)) {
        c.named = true;
        start_sign_up(c);
        return;
      }
      c.name = std::move(input.text);
      // From here the name timeout in time_up no longer applies; the logon's whole time still
      // does.
      c.named = true;
      c.stage = Stage::password;
      c.session->set_secret(true);
      c.session->send("Password: ");
      return;
    case Stage::password:
      c.session->set_secret(false);
      check_password(c, id, input.text);
      // Wiped only after check_password, which reads the password through a view of this string.
      // explicit_bzero is used because a plain memset of memory that is not read again may be
      // optimized away.
      explicit_bzero(input.text.data(), input.text.size());
      return;
    case Stage::terminal: choose_terminal(c, id, input.text); return;
    case Stage::on_line: on_line_typed(c, std::move(input.text)); return;
    case Stage::sign_up_name:
    case Stage::sign_up_password:
    case Stage::sign_up_again: sign_up_typed(c, id, input.text); return;
    // Nothing typed is acted on while an answer, a delay or a probe is pending.
    case Stage::checking:  // the input is held meanwhile
    case Stage::signing_up:
    case Stage::waiting:
    case Stage::authenticating:
    case Stage::detecting:  // typed before the terminal is known: not taken
    case Stage::probing:
    case Stage::closing: return;
  }
}

PasswordCheck Service::new_check(const Caller& c, int id) {
  PasswordCheck check;
  check.connection = id;
  // Each check gets a new serial. hand_over stores it with the caller, and checked drops a result
  // whose serial differs, so a late answer cannot decide a newer attempt.
  check.serial = ++last_check_;
  check.book = &accounts_;
  check.peer = c.peer;
  return check;
}

// Serial and stage are set before the check is submitted, because checked accepts a result only
// when both fit. Input is held from here until checked releases it or, after a failed logon's
// delay, time_up does.
void Service::hand_over(Caller& c, PasswordCheck check, Stage stage) {
  c.check = check.serial;
  c.stage = stage;
  c.session->hold_input();
  submit_(std::move(check));
}

// The account is looked up, the hash checked and a failure counted off this
// thread, and the caller's input is held until the answer comes.
void Service::check_password(Caller& c, int id, std::string_view password,
                             std::optional<std::string_view> key) {
  PasswordCheck check = new_check(c, id);
  check.throttle = throttle_;
  check.name = c.name;
  check.failures = c.failures;
  check.over_ssh = c.way == "ssh";
  if (key) {
    check.key = std::string(*key);
  } else {
    set_check_password(check, password);
  }
  // An account left from an earlier check must not be there when this one's result comes.
  c.candidate.reset();
  hand_over(c, std::move(check), Stage::checking);
}

// For a way in that authenticates by itself. The answer is kept with the caller and called later:
// with true from finish_logon, or with false from resume once the delay of a failed logon is over.
// A call at another stage is ignored.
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

// Like authenticate, but the check carries the key's fingerprint and no password. The caller is
// not marked as named, so offering keys does not stop the name timeout.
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

// Tells only whether an account holds this key under this name; it logs nobody on and counts no
// failure.
void Service::key_known(int id, std::string_view name, std::string_view fingerprint,
                        std::function<void(bool)> answer) {
  struct Known {
    AccountBook::KeyHolder holder;
    std::optional<std::string> health;
    bool down = false;
  };
  // Shared by the two functions: the first fills it in off the loop, the second reads it
  // afterwards.
  auto known = std::make_shared<Known>();
  off_loop(
      [this, known, n = std::string(name), f = std::string(fingerprint)] {
        known->holder = accounts_.key_holder(n, f);
        known->health = accounts_.store().health_change();
        known->down = accounts_.store().down();
      },
      [this, known, id, answer = std::move(answer)] {
        // Reported before the caller is looked up, so that news about the accounts is not lost
        // when the caller has left meanwhile.
        if (known->health) report_(*known->health, {});
        // When the store is down, a single unread account is not reported as well.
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

// Takes an account that is already settled, so no check is submitted: it becomes the candidate and
// goes through finish_logon as a match.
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
  // A result counts only for a caller still waiting for this very check. One who was closed or has
  // gone on to another check is left as they are.
  if (c.drop || (c.stage != Stage::checking && !signing_up) || c.check != result.serial) return;
  now_ = now;
  for (const std::string& event : result.events) report_(event, {});
  // Accounts that cannot be read end the connection, and this is not counted as a failed logon.
  if (result.unavailable) {
    if (result.error) refuse(c.peer, "the accounts cannot be read: " + result.error->message());
    c.log_reason = "accounts unavailable";
    close(c, text(BoardText::accounts_unavailable));
    mark(c);
    settle();
    return;
  }
  if (signing_up) {
    finish_sign_up(c, result.connection, result);
    // Stage waiting means that a delay is running; input then stays held until time_up ends it.
    if (c.stage != Stage::waiting) c.session->release_input();
    check_buffer(c);
    mark(c);
    settle();
    return;
  }
  // The account may be set although the password was wrong; finish_logon uses it only when matches
  // is true.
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
  // A match without a candidate ends up empty here and is treated as a failed logon. The candidate
  // is used up in either case.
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
    // Once the throttle refuses this peer, the relay is given the source and the time that is
    // left.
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
    // Without a delay the next prompt comes at once. Otherwise time_up calls resume when resume_at
    // is reached.
    if (failure.delay.count() == 0) resume(c);
    return;
  }
  if (c.answer) {
    // Moved out and cleared before the call, so that the answer is given once even if the way in
    // calls back into the service.
    const auto answer = std::move(c.answer);
    c.answer = nullptr;
    answer(true);
  }
  // The right password for an account already on line is not a failure. A caller with prompts may
  // give another name; one whose way in authenticates has no prompt to return to and is closed.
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
  // The account's own spelling replaces the name as it was typed.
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
  // A way in that authenticates by itself goes back to its own stage and hears false only now, so
  // that the delay holds for it too. Others get the name prompt.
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

// The number shown is the index in menu_choices plus 1: UTF-8 with ANSI is at index 1 and gives
// "Choice [2]: ". The search stops at the last entry, so a type not in the list would show 4.
std::string menu_prompt(TerminalType preferred) {
  size_t n = 0;
  while (n + 1 < menu_choices.size() && !(menu_choices[n] == preferred)) ++n;
  return "Choice [" + std::to_string(n + 1) + "]: ";
}

}  // namespace

// May be called again and again while detecting: it returns with nothing changed until the client
// has told or its time is up. That time runs from the opening of the connection, so a caller who
// was slow to type name and password is decided on at once.
void Service::find_terminal(Caller& c, int id) {
  std::optional<ClientTells> tells = c.tells ? c.tells : c.protocol->told();
  // A way in that tells by itself always does (SSH, at the shell request);
  // anyone else's client has until the timeout to answer.
  if (!tells && (c.authenticates || now_ < c.opened + limits_.detect_timeout)) return;
  decide_terminal(c, id, tells ? *tells : c.protocol->told_so_far());
}

void Service::decide_terminal(Caller& c, int id, const ClientTells& tells) {
  // The board:: is needed, because inside the class the plain name would find this member and not
  // the free function.
  const TerminalDecision d = board::decide_terminal(tells);
  if (!tells.names.empty()) c.client_terminal = tells.names.front();
  std::string said;
  // Joined by commas for the report, as in "xterm,ansi".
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
    // Kept for end_probe, which offers it in the menu when the probe finds nothing.
    c.menu_default = d.menu_default;
    c.probe_until = now_ + limits_.probe_timeout;
    c.session->start_probe();
  } else {
    ask_terminal(c, d.menu_default);
  }
}

void Service::end_probe(Caller& c, int id) {
  // Copied out before the probe is ended, since it is the probe that holds the result.
  const std::optional<TerminalType> found = c.session->probe()->terminal();
  c.session->end_probe();
  if (found) {
    enter(c, id, *found);
  } else {
    ask_terminal(c, c.menu_default);
  }
}

// The texts below must stay in the order of menu_choices, because choose_terminal turns the typed
// digit straight into an index there.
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
  // The range must be tested first, as the array's [] does not check its index. "3" becomes index
  // 2, CP437 without ANSI.
  if (choice.size() != 1 || choice[0] < '1' || choice[0] > '4') {
    c.session->send("Please type 1, 2, 3 or 4.\r\n" + menu_prompt(c.menu_default));
    return;
  }
  enter(c, id, menu_choices[static_cast<size_t>(choice[0] - '1')]);
}

void Service::tell(int id, ClientTells tells) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  // Kept at whatever stage it comes; told before the password has been checked, it waits here
  // until find_terminal reads it.
  c.tells = std::move(tells);
  if (!c.drop && c.stage == Stage::detecting) {
    find_terminal(c, id);
    check_buffer(c);
    mark(c);
    settle();
  }
}

// The last step of each logon, whichever way the terminal was found. The limit on callers is
// tested here and not at the opening, so it can turn away someone whose password was right.
void Service::enter(Caller& c, int id, TerminalType terminal) {
  if (on_board_ >= limits_.max_callers) {
    close(c, text(BoardText::board_full));
    return;
  }
  c.session->set_terminal(terminal);
  c.session->set_line_limit(limits_.max_line);
  c.session->keep_lines(true);
  // Read before the board logs the caller on, so the newcomer is not listed among the others.
  const std::string others = board_.names_in(std::string(text::main_room));
  c.session->send(others.empty()
                      ? text(BoardText::welcome_alone, {{"ROOM", std::string(text::main_room)}}, c)
                      : text(BoardText::welcome,
                             {{"ROOM", std::string(text::main_room)}, {"OTHERS", others}}, c));
  c.stage = Stage::on_line;
  count_out(c);
  c.logged_on = now_;
  // Marks what the board shows during logon as this caller's entry, for fan_out to publish. The
  // number is still none because logon is what gives it. It is reset right after, so that later
  // output is not taken for an entry.
  showing_ = Showing{Relay::Kind::join, &c, std::nullopt};
  // The callback keeps the id and looks the caller up on each call; a stored reference could
  // outlive the caller.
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

// Returns when it wants to be called next: one second later, or sooner if a stage or a repeated
// text falls due before that. With a delay that ends in 300 ms, the next call is due in 300 ms.
Service::Clock::time_point Service::tick(Clock::time_point now) {
  now_ = now;
  Clock::time_point next = now + std::chrono::seconds(1);
  bool waiting = false;
  for (auto& [id, c] : callers_) {
    if (c.drop) continue;
    if (const std::optional<Clock::time_point> at = time_up(c, id)) next = std::min(next, *at);
    if (c.stage != Stage::closing) check_buffer(c);  // over the soft cap for too long
    untrimmed_ += give_back(c);
    waiting = waiting || !c.session->output().empty();
  }
  // Memory goes back to the system only when no caller that is not dropped has output waiting.
  if (!waiting) trim();
  next = std::min(next, tell_repeated(now));
  settle();
  return next;
}

// Which limit ends a stage is decided here, stage by stage: the goodbye's
// time for a caller leaving, the idle time for one on line, and for one
// logging on the logon's whole time before each stage's own (the wait after
// a failed logon, the client's answers, the probe's, the name's).
std::optional<Service::Clock::time_point> Service::time_up(Caller& c, int id) {
  // A returned time is when this caller needs the next look; none means that the tick each second
  // is enough, as for the idle time.
  switch (c.stage) {
    case Stage::closing:
      if (now_ < c.cut_at) return c.cut_at;
      // The goodbye was not taken in time: what is left of it is thrown away, and the mark lets
      // flush pass the drop on to the link.
      c.drop = true;
      c.session->output().discard();
      mark(c);
      return std::nullopt;
    case Stage::on_line:
      if (now_ - c.last_input >= limits_.idle_timeout) {
        c.log_reason = "idle";
        close(c, text(BoardText::idle, {}, c), "idle too long");
      }
      return std::nullopt;
    default: break;
  }
  if (now_ - c.opened >= limits_.logon_timeout) {
    c.log_reason = "logon timeout";
    close(c, text(BoardText::logon_time_up));
    return std::nullopt;
  }
  switch (c.stage) {
    case Stage::waiting:
      if (now_ < c.resume_at) return c.resume_at;
      resume(c);
      // Released after resume, so that lines typed during the delay meet the new prompt and not
      // the stage waiting, which would ignore them.
      c.session->release_input();
      break;
    case Stage::detecting:
      // A way in that tells by itself is waited for (Service::tell).
      if (c.authenticates) return std::nullopt;
      find_terminal(c, id);
      // Still detecting means that the client has time left, so the next look is at its deadline.
      if (c.stage == Stage::detecting) return c.opened + limits_.detect_timeout;
      break;
    case Stage::probing:
      if (now_ < c.probe_until) return c.probe_until;
      end_probe(c, id);
      break;
    case Stage::name:
    case Stage::password:
    case Stage::checking:
    case Stage::authenticating:
    case Stage::sign_up_name:
    case Stage::sign_up_password:
    case Stage::sign_up_again:
    case Stage::signing_up:
      // Before the account is known: a name must come soon (over SSH, the
      // first password), so that a silent connection holds no place long.
      if (!c.named && now_ - c.opened >= limits_.name_timeout) {
        c.log_reason = "logon timeout";
        close(c, text(BoardText::logon_time_up));
      }
      return std::nullopt;
    // The menu has no limit of its own; the logon's whole time, tested above, ends it.
    case Stage::terminal:
    case Stage::on_line:
    case Stage::closing: return std::nullopt;
  }
  // The stage ended: what it queued goes out.
  check_buffer(c);
  mark(c);
  return std::nullopt;
}

}  // namespace board
