// The service's sign-up dialogue: a caller who typed "new" at the name prompt
// (or whom the way in let in as "new") chooses a name and a password, and the
// account made logs on as any other.
#include <string.h>  // explicit_bzero

#include <algorithm>

#include "board/core/names.h"
#include "board/net/service.h"

namespace board {

namespace {

// The bounds of a chosen name, as the sign-up's texts show them.
TextValues name_bounds() {
  return {{"MIN", std::to_string(min_chosen_name)}, {"MAX", std::to_string(max_chosen_name)}};
}

}  // namespace

void Service::sign_up(int id) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  if (c.drop || c.stage != Stage::authenticating || !limits_.sign_up) return;
  // From here on the caller answers prompts, as one who typed "new" does;
  // but only those of the sign-up: a name and password typed in the session
  // would pass by what the way in checks of a logon.
  c.authenticates = false;
  c.sign_up_only = true;
  c.named = true;  // "new" was its name, as at the prompt: the name timeout is over
  start_sign_up(c);
  mark(c);
}

void Service::start_sign_up(Caller& c) {
  if (sign_up_limit_ != nullptr && sign_up_limit_->refused(c.peer)) {
    report_("sign-up refused", {{"peer", c.peer}, {"reason", "too many from one address"}});
    end_sign_up(c, text(BoardText::sign_up_refused, {}, c));
    return;
  }
  c.stage = Stage::sign_up_name;
  c.session->send(text(BoardText::sign_up_start, name_bounds(), c) +
                  text(BoardText::sign_up_name_prompt, {}, c));
}

bool Service::name_being_chosen(std::string_view name) const {
  return std::any_of(callers_.begin(), callers_.end(),
                     [name](const auto& entry) { return same_name(entry.second.choosing, name); });
}

std::string Service::sign_up_password_rule(const Caller& c) const {
  return text(
      BoardText::sign_up_password_rule,
      {{"MIN", std::to_string(min_password_length)}, {"MAX", std::to_string(max_password_length)}},
      c);
}

void Service::sign_up_typed(Caller& c, int id, std::string& typed) {
  switch (c.stage) {
    case Stage::sign_up_name: sign_up_name_typed(c, id, typed); return;
    case Stage::sign_up_password: sign_up_password_typed(c, typed); return;
    case Stage::sign_up_again: sign_up_again_typed(c, id, typed); return;
    default: return;
  }
}

void Service::sign_up_name_typed(Caller& c, int id, const std::string& typed) {
  if (typed.empty()) {
    end_sign_up(c, "");
    return;
  }
  std::string why;
  if (!chosen_name_ok(typed) || !check_name(typed)) {
    why = text(BoardText::sign_up_name_rule, name_bounds(), c);
  } else if (reserved_name(typed) || name_being_chosen(typed)) {
    why = text(BoardText::sign_up_name_taken, {{"NAME", typed}}, c);
  }
  if (!why.empty()) {
    c.session->send(why + text(BoardText::sign_up_name_prompt, {}, c));
    return;
  }
  // Whether the store holds the name is asked off this thread; what the
  // caller types meanwhile waits.
  c.choosing = typed;
  c.stage = Stage::signing_up;
  c.session->hold_input();
  struct Asked {
    Result<bool> taken = false;
    bool down = false;
  };
  auto asked = std::make_shared<Asked>();
  off_loop(
      [this, asked, name = typed] {
        asked->taken = accounts_.exists(name);
        asked->down = accounts_.store().down();
      },
      [this, asked, id] {
        const auto it = callers_.find(id);
        if (it == callers_.end() || it->second.drop || it->second.stage != Stage::signing_up) {
          return;
        }
        Caller& caller = it->second;
        caller.session->release_input();
        if (!asked->taken) {
          if (!asked->down) {
            report_("accounts not read", {{"error", asked->taken.error().message()}});
          }
          end_sign_up(caller, text(BoardText::sign_up_failed, {}, caller));
        } else if (*asked->taken) {
          caller.stage = Stage::sign_up_name;
          caller.session->send(
              text(BoardText::sign_up_name_taken, {{"NAME", caller.choosing}}, caller) +
              text(BoardText::sign_up_name_prompt, {}, caller));
          caller.choosing.clear();
        } else {
          caller.stage = Stage::sign_up_password;
          caller.session->set_secret(true);
          caller.session->send(sign_up_password_rule(caller) +
                               text(BoardText::sign_up_password_prompt, {}, caller));
        }
        check_buffer(caller);
        mark(caller);
      });
}

void Service::sign_up_password_typed(Caller& c, std::string& typed) {
  if (const Status broken = board::check_password(typed); !broken) {
    c.session->send(broken.error().what + ".\r\n" +
                    text(BoardText::sign_up_password_prompt, {}, c));
  } else {
    c.first_password.assign(typed);
    c.stage = Stage::sign_up_again;
    c.session->send(text(BoardText::sign_up_again_prompt, {}, c));
  }
  explicit_bzero(typed.data(), typed.size());
}

void Service::sign_up_again_typed(Caller& c, int id, std::string& typed) {
  const bool same = typed == c.first_password.view();
  c.first_password.wipe();
  if (!same) {
    explicit_bzero(typed.data(), typed.size());
    c.stage = Stage::sign_up_password;
    c.session->set_secret(true);
    c.session->send(text(BoardText::sign_up_passwords_differ, {}, c) + sign_up_password_rule(c) +
                    text(BoardText::sign_up_password_prompt, {}, c));
    return;
  }
  c.session->set_secret(false);
  PasswordCheck check = new_check(c, id);
  check.sign_ups = sign_up_limit_;
  Account account;
  account.name = c.choosing;
  account.keys = limits_.new_caller_keys;
  check.make = std::move(account);
  set_check_password(check, typed);
  explicit_bzero(typed.data(), typed.size());
  hand_over(c, std::move(check), Stage::signing_up);
}

// The account was made off the loop, and counted against its source there.
void Service::finish_sign_up(Caller& c, int id, const PasswordResult& result) {
  if (result.taken) {
    // Made meanwhile, by the operator or another caller.
    c.stage = Stage::sign_up_name;
    c.session->send(text(BoardText::sign_up_name_taken, {{"NAME", c.choosing}}, c) +
                    text(BoardText::sign_up_name_prompt, {}, c));
    c.choosing.clear();
    return;
  }
  if (!result.matches || !result.account) {
    report_("sign-up failed", {{"name", c.choosing},
                               {"peer", c.peer},
                               {"error", result.error ? result.error->message() : "no hash"}});
    end_sign_up(c, text(BoardText::sign_up_failed, {}, c));
    return;
  }
  const Account& account = *result.account;
  c.choosing.clear();
  report_("sign-up", {{"name", account.name}, {"peer", c.peer}});
  c.session->send(text(BoardText::sign_up_made, {{"NAME", account.name}}, c));
  c.name = account.name;
  c.candidate = account;
  finish_logon(c, id, true);
}

void Service::end_sign_up(Caller& c, std::string_view why) {
  c.choosing.clear();
  c.first_password.wipe();
  c.session->set_secret(false);
  if (c.sign_up_only) {
    c.log_reason = "no account made";
    close(c, std::string(why) + text(BoardText::goodbye, {}, c));
    return;
  }
  c.stage = Stage::name;
  c.session->send(std::string(why) + "\r\nName: ");
}

}  // namespace board
