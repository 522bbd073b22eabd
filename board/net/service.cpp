// The service's one job: each caller's connection from its arrival to its
// end (admission and refusals, the bytes and lines it sends, the operator's
// actions on it, its leaving), with the logon's stages in logon.cpp, the
// sign-up in sign_up.cpp and what goes out in fan_out.cpp.
#include "board/net/service.h"

#include <algorithm>

#include "board/core/names.h"
#include "board/core/texts.h"
#include "board/net/commands.h"
#include "board/net/raw_protocol.h"

namespace board {

namespace {

// What account_changed says of an account nobody here is on line under.
constexpr std::string_view not_on_line = "not on line";

// 14479 as 14,479.
std::string grouped(size_t n) {
  // Commas go in from the right, so the earlier ones do not shift the places still to come. For
  // 1234567, at is 7 and a comma goes in at 4, giving 1234,567; then at is 4 and one goes in at 1,
  // giving 1,234,567. A number of three digits or fewer is left alone.
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

// budget_ is built from the member limits_, as the parameter has been moved from by then. Members
// are built in the order of their declaration, so limits_ has to stay declared before budget_.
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
  // The board keeps a function that holds this, which is why the destructor has to take it back
  // before anything else.
  board_.set_fan_out(
      [this](std::string_view shown, const std::vector<int16_t>& to) { fan_out(shown, to); });
}

// The board outlives the service: no caller may stay on it with a way out
// that is gone.
Service::~Service() {
  // Taken out before the logoffs below, so that nothing the board shows on their account comes
  // back into fan_out() while the callers are being torn down.
  board_.set_fan_out(nullptr);
  for (auto& [id, c] : callers_) {
    if (c.user) board_.logoff(*c.user);
    c.user.reset();
  }
}

// close(), drop(), hang_up() and forget() all come here, and one connection may pass through
// several of them. The counted flag makes the place go back to the budget once, whichever comes
// first.
void Service::count_out(Caller& c) {
  if (!c.counted) return;
  c.counted = false;
  budget_.give_back(c.source);
}

// The window's count, told as one line, and a new window begun; none when
// nothing was counted.
bool Service::sum_up(Repeated& r, Clock::time_point now) {
  // False leaves the window as it was: refuse() then tells the refusal in full, and
  // tell_repeated() forgets the reason.
  if (r.count == 0) return false;
  report_("refused " + grouped(r.count) + " connections in the last " +
              std::to_string(report_window.count()) + " s: " + r.what,
          {});
  r.count = 0;
  r.window_end = now + report_window;
  return true;
}

// Windows are kept by reason, not by peer. The first refusal for a reason is logged in full and
// the rest of its window only counted: of 41 refusals for one reason in one window, one is told
// with its peer and 40 in the summary. A reason that varied with the caller would get a window and
// a log line for each variation.
void Service::refuse(const std::string& peer, const std::string& why) {
  Repeated& r = repeated_[why];
  // A window that ended before the timer came round is told before this
  // refusal is counted in the next, so that every refusal is told once.
  if (r.window_end <= now_ && sum_up(r, now_)) {
    // sum_up() has just begun a new window with a count of 0, so this refusal becomes its first
    // counted one and gets no line of its own.
    ++r.count;
    return;
  }
  if (r.window_end > now_) {
    ++r.count;
    return;
  }
  // Reached with no window open and nothing left to tell. This refusal is told here in full, so
  // the count begins at 0 and not at 1.
  r.what = why;
  r.count = 0;
  r.window_end = now_ + report_window;
  report_("refused", {{"peer", peer}, {"reason", why}});
}

std::string Service::text(BoardText which, const TextValues& values) const {
  return board_.text(which, values);
}

// A caller not yet on the board has no user number, so the board is given -1 for them.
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
  // The reset goes in front of a closing CR LF: in "Hi\r\n", of four characters, end is 2 and the
  // reset lands between "Hi" and the line end. A text without a line end gets it at its very end.
  const size_t end = shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\r\n") == 0
                         ? shown.size() - 2
                         : shown.size();
  shown.insert(end, line_reset);
  const size_t told = board_.announce(shown, room);
  report_("announced", {{"text", said}, {"room", room}});
  // A caller dropped while the text went out is so far only listed in leaving_; this takes them
  // off the board.
  settle();
  return told;
}

Service::Kicked Service::kick(std::string_view name, std::string_view reason,
                              Clock::time_point now) {
  now_ = now;
  Caller* c = on_line_named(name);
  // With nobody by that name here, the kick is handed to the relay, if there is one. A true answer
  // means that it was sent on, not that anyone has been logged off yet.
  if (c == nullptr) {
    const bool sent =
        relay_ != nullptr && relay_->to_caller_elsewhere(Relay::Kind::kick, 0, name, reason);
    return sent ? Kicked::sent_to_their_node : Kicked::nobody;
  }
  const std::string why = reason.empty() ? "no reason given" : std::string(reason);
  report_("kicked", {{"name", c->name}, {"peer", c->peer}, {"reason", why}});
  // log_reason is for the log, where settle() writes it at the logoff; the reason passed to
  // close() is the one the board is given. It has to be set before settle() runs.
  c->log_reason = "kicked: " + why;
  close(*c, text(BoardText::kicked, {{"REASON", why}}, *c), "logged off by the operator");
  mark(*c);
  settle();
  return Kicked::here;
}

// The store is read through off_loop(), so the caller may leave before the answer is back. The
// second step therefore holds the id and looks the caller up again, and the two steps share the
// result through found. Each path calls done once.
void Service::account_changed(std::string_view name, Clock::time_point now,
                              std::function<void(Result<std::string>)> done) {
  now_ = now;
  Caller* on_line = on_line_named(name);
  if (on_line == nullptr) {
    done(std::string(not_on_line));
    return;
  }
  auto found = std::make_shared<Result<std::optional<Account>>>(std::optional<Account>{});
  // The lookup uses the name the caller is on line under and not the one passed in, which need
  // only match it by same_name().
  off_loop([this, found, account = on_line->name] { *found = accounts_.find(account); },
           [this, found, id = on_line->id, done = std::move(done)] {
             const auto it = callers_.find(id);
             if (it == callers_.end() || it->second.drop || it->second.stage == Stage::closing) {
               done(std::string(not_on_line));
               return;
             }
             Caller& c = it->second;
             const Result<std::optional<Account>>& account = *found;
             // A failed read is told apart from an account that is not there: an error leaves the
             // caller on line, and only a read that worked and found nothing logs them off.
             if (!account) {
               done(account.error());
             } else if (!*account) {
               report_("account removed", {{"name", c.name}, {"peer", c.peer}});
               c.log_reason = "account removed";
               close(c, text(BoardText::removed, {}, c), "account removed");
               mark(c);
               settle();
               done(std::string("logged off"));
             } else if ((*account)->keys != c.account.keys) {
               // The keys are held twice, in the caller's copy of the account and on the board,
               // and both must change together. The copy is what the next call compares with.
               c.account.keys = (*account)->keys;
               if (c.user) board_.set_keys(*c.user, c.account.keys);
               report_("keys changed", {{"name", c.name}});
               done(std::string("keys applied"));
             } else {
               done(std::string("unchanged on line"));
             }
           });
}

// Arrivals and hang-ups share one allowance of log lines per window. Whoever gets false must add
// to opened or hung_up instead, or the connection goes untold.
bool Service::line_for_connection() {
  if (lines_.window_end <= now_) {
    // The old window has ended but its counts are not yet reported. Beginning a new one here would
    // mix the two, so the caller keeps counting until tell_repeated() has told them and cleared
    // lines_.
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

// This decides but takes no place: open() does that once it gets true. On false, refusal holds the
// text for the caller and the refusal has been logged or counted.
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
      // With nobody fit to give way, the newcomer is refused as if the budget were full.
      if (oldest == nullptr) break;
      oldest->log_reason = "gave way";
      // close() gives the evicted connection's place back through count_out(), which makes the
      // room that open() then takes for the newcomer.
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

// A place for a plain request, which needs no Caller. Nobody is evicted for it: a verdict other
// than take is a refusal. Each true must be matched by one unhold() for the same peer; after false
// there is nothing to give back.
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

// The source is worked out from the peer just as in hold(), so the place goes back to the address
// it was counted under.
void Service::unhold(const std::string& peer) {
  budget_.give_back(LogonThrottle::source_of(peer), LogonBudget::Kind::request);
}

// The checks come before anything is made, so a refusal leaves no Caller behind and no place to
// give back. On nullopt, refusal holds what to tell the peer; otherwise the id returned is the
// handle for the other calls.
std::optional<int> Service::open(Arrival arrival, Clock::time_point now, std::string& refusal) {
  now_ = now;
  if (throttle_ != nullptr && throttle_->refused(arrival.peer)) {
    refusal = text(BoardText::address_refused);
    refuse(arrival.peer, "an address refused after failed logons");
    return std::nullopt;
  }
  if (relay_ != nullptr && relay_->refused(LogonThrottle::source_of(arrival.peer))) {
    refusal = text(BoardText::address_refused);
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
  c.protocol = arrival.protocol ? std::move(arrival.protocol) : std::make_unique<RawProtocol>();
  // The protocol has to be in place first, as the session takes its framing from it. The input
  // callback holds the id and not a reference to the Caller.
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
  // Here the protocol brings the logon itself, so neither the greeting nor the name prompt is
  // sent.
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
  // Handling the lines may already have dropped the caller, and a second drop() would log and
  // count them twice. log_reason is set first because drop() fills an empty one with "buffer
  // full".
  if (const Status intact = c.protocol->intact(); !intact && !c.drop) {
    c.log_reason = "protocol";
    drop(c, intact.error().message(), "cut off: " + intact.error().message());
  }
  // Looked at after all the bytes have been handled, since a line among them may have moved the
  // caller to another stage or ended the connection.
  if (!c.drop && c.stage == Stage::detecting) find_terminal(c, id);
  if (!c.drop && c.stage == Stage::probing && c.session->probe()->done()) end_probe(c, id);
  check_buffer(c);
  mark(c);
  settle();
}

// Without defer_, both steps run before this returns, so code that calls it must not count on done
// coming later. With defer_, work may run on another thread and must keep off the service's own
// state.
void Service::off_loop(std::function<void()> work, std::function<void()> done) {
  if (defer_) {
    defer_(std::move(work), std::move(done));
  } else {
    work();
    done();
  }
}

// Everyone on line by this service, in the order they came.
std::vector<Service::OnLine> Service::on_line(Clock::time_point now) const {
  std::vector<OnLine> list;
  for (const Caller* c : by_user_) {
    // The table is indexed by the board's user number, and a seat that unseat() has freed stays in
    // it as null.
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
  // counters_.bytes_out holds the bytes of connections already ended, added by hang_up() and
  // forget() before they erase the caller; the live ones are added here. With 500 from ended
  // connections and 20 and 30 on two live ones, the answer is 550.
  Counters all = counters_;
  for (const auto& [id, c] : callers_) all.bytes_out += c.session->output().total_written();
  return all;
}

std::vector<WhoEntry> Service::who(Clock::time_point now) const {
  std::vector<OnLine> all = everyone(now);
  std::vector<WhoEntry> who;
  who.reserve(all.size());
  for (OnLine& o : all) {
    who.push_back({std::move(o.name), std::move(o.room), std::move(o.way), std::move(o.terminal),
                   o.idle, std::move(o.node)});
  }
  return who;
}

std::string Service::who_table(Clock::time_point now) const {
  return who_text(board_, who(now), 80);
}

// A caller on line as the commands see them.
class Service::CallerCommands final : public CommandCaller {
 public:
  CallerCommands(Service& service, Caller& c) : service_(service), c_(c) {}
  // Commands are run only for a caller with a seat on the board; without a user number this would
  // read an empty optional.
  int16_t user() const override { return *c_.user; }
  void answer(std::string_view screen) override { c_.session->send(screen); }
  void echo(std::string_view screen) override { c_.session->rewrite_line(screen, nullptr); }
  int width() const override { return c_.session->width(); }
  void quit() override {
    // close() only changes the stage and lists the caller as leaving. The Caller stays valid for
    // the rest of the command, and the board logs them off at the next settle().
    c_.log_reason = "quit";
    service_.close(c_, service_.text(BoardText::goodbye, {}, c_));
  }
  std::vector<WhoEntry> who() const override { return service_.who(service_.now_); }
  TerminalType terminal() const override { return c_.session->terminal(); }
  void set_terminal(TerminalType terminal) override { c_.session->set_terminal(terminal); }
  void keep_terminal(std::optional<TerminalType> choice,
                     std::function<std::string(const Status&)> answer) override {
    service_.keep_terminal(c_, choice, std::move(answer));
  }
  LineOutcome say(std::string_view line, LineForm form, int16_t to) override {
    // A private line is not shown to its sender as its one caller sees it:
    // the command echoes it its own way; nor does it go round the nodes.
    service_.typing_ = form == LineForm::private_line ? nullptr : &c_;
    // A command may say a line while on_line_typed() has showing_ set to a coming or going. That
    // setting is put aside for the line and put back after it, so what the command shows next is
    // credited rightly.
    const std::optional<Showing> around = service_.showing_;
    service_.showing_.reset();
    if (form != LineForm::private_line) service_.showing_ = Showing{Relay::Kind::line, &c_, user()};
    ++service_.counters_.lines;
    LineOutcome outcome = service_.board_.type_line(*c_.user, line, form, to);
    service_.typing_ = nullptr;
    service_.showing_ = around;
    return outcome;
  }
  // Nullopt means that there is no relay or nobody by that name on another node. Otherwise name is
  // rewritten as the other node spells it, and an outcome without a line means that nothing was
  // delivered.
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
    // The relay did not take the line: the sender is told so with the line itself, and the outcome
    // is emptied so that the command does not treat it as sent.
    if (!relay->to_caller_elsewhere(Relay::Kind::private_line, c_.id, name, shown)) {
      answer(service_.text(BoardText::cluster_not_delivered, {{"LINE", shown}}, c_));
      outcome.line.reset();
    }
    return outcome;
  }
  std::vector<Rooms::Count> rooms_elsewhere() const override {
    std::vector<Rooms::Count> rooms;
    if (service_.relay_ == nullptr) return rooms;
    for (const OnLine& o : service_.relay_->elsewhere()) {
      // Callers are folded by room as they are met: rooms A, B, A give A with 2 and B with 1.
      // Spellings that same_name() holds equal share one entry, under the first one seen.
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
  // What run_command() does not take as a command is said to the room, with -1 for no single
  // addressee.
  if (!run_command(board_, line, commands)) commands.say(line, LineForm::say, -1);
  showing_.reset();
  check_buffer(c);
  mark(c);
}

// Kept in the store off this thread; the caller hears once it is done.
void Service::keep_terminal(Caller& c, std::optional<TerminalType> choice,
                            std::function<std::string(const Status&)> answer) {
  auto kept = std::make_shared<Status>();
  // The name and the choice are copied, so this step reads nothing of the Caller, who may be gone
  // by the time it runs.
  auto work = [this, kept, name = c.name, choice] {
    *kept = accounts_.keep_terminal(name, choice);
  };
  auto done = [this, kept, id = c.id, name = c.name, choice, answer = std::move(answer)] {
    const std::string kind = choice ? terminal_name(*choice) : std::string("ask");
    if (*kept) {
      report_("terminal kept", {{"name", name}, {"terminal", kind}});
    } else {
      report_("terminal not kept", {{"name", name}, {"error", kept->error().message()}});
    }
    const auto it = callers_.find(id);
    // The outcome is logged above even if the caller has left; only the answer to them is skipped.
    if (it == callers_.end() || it->second.drop || it->second.stage != Stage::on_line) return;
    Caller& caller = it->second;
    // The copy in memory follows the store, so a failed write leaves the old choice in both.
    if (*kept) caller.account.terminal = choice;
    caller.session->send(answer(*kept));
    check_buffer(caller);
    mark(caller);
  };
  off_loop(std::move(work), std::move(done));
}

void Service::resize(int id, int width, int height) {
  auto it = callers_.find(id);
  if (it != callers_.end()) it->second.session->set_window(width, height);
}

void Service::set_relay(Relay* relay) {
  relay_ = relay;
  if (relay == nullptr) {
    // Both callbacks hold this and read relay_ at each call, so they are taken off the board when
    // the relay goes.
    board_.set_recent_elsewhere(nullptr);
    board_.set_in_room_elsewhere(nullptr);
    return;
  }
  board_.set_in_room_elsewhere([this](const std::string& room) {
    std::vector<std::string> names;
    if (relay_ == nullptr) return names;
    for (const OnLine& o : relay_->elsewhere()) {
      if (same_name(o.room, room)) names.push_back(o.name);
    }
    return names;
  });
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
    // An exact comparison, unlike on_line_named(). The walk over callers_ is sound because close()
    // erases nobody; the logoffs wait for settle() after it.
    if (c.user && !c.drop && c.stage == Stage::on_line && c.name == name) {
      c.log_reason = "on line on another node";
      close(c, goodbye, "on line on another node");
    }
  }
  settle();
}

// The orderly end: no more input is taken, the goodbye is queued, and finished() turns true once
// it has gone out. The deadline is reckoned from now_, which the calling entry point must have
// set.
void Service::close(Caller& c, std::string_view goodbye, std::string_view reason) {
  c.left_because = reason;
  c.choosing.clear();
  c.first_password.wipe();
  mark(c);
  count_out(c);
  // The board is not told here, since close() may be called from within a command or a walk over
  // callers_; settle() does it afterwards.
  if (c.user) leaving_.push_back(c.id);
  c.session->close_input();
  c.session->send(goodbye);
  c.stage = Stage::closing;
  c.cut_at = now_ + goodbye_time;
  if (c.answer) {
    // The answer still owed is moved out and cleared before it is called, so that a call that
    // leads back here cannot give it twice.
    const auto answer = std::move(c.answer);
    c.answer = nullptr;
    answer(false);
  }
}

// The abrupt end: waiting output is thrown away with no goodbye, and finished() is true at once.
// As in close(), the seat is kept until settle().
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

void Service::seat(int16_t user, Caller* c) {
  const auto at = static_cast<size_t>(user);
  // The table grows to fit the number: seating user 5 in a table of 3 makes it 6 long, with 3 and
  // 4 left null. The number must not be negative.
  if (at >= by_user_.size()) by_user_.resize(at + 1, nullptr);
  // Only a seat that was empty adds to on_board_, which open() compares with max_callers; seating
  // someone over an occupied one leaves the count alone.
  if (by_user_[at] == nullptr) ++on_board_;
  by_user_[at] = c;
}

void Service::unseat(int16_t user) {
  const auto at = static_cast<size_t>(user);
  // Freeing an empty seat does nothing, so a repeated call cannot push on_board_ below the truth.
  if (at >= by_user_.size() || by_user_[at] == nullptr) return;
  by_user_[at] = nullptr;
  --on_board_;
}

Service::Caller* Service::on_board(int16_t user) const {
  const auto at = static_cast<size_t>(user);
  return user >= 0 && at < by_user_.size() ? by_user_[at] : nullptr;
}

// On line, or past the password and choosing a terminal: either holds the
// account.
bool Service::account_in_use(std::string_view name) const {
  for (const auto& [id, c] : callers_) {
    // A caller on the board holds the account until settle() or hang_up() clears their user
    // number, even while their goodbye is going out.
    const bool holds = c.user ? board_.name_of(*c.user) == name
                              : (c.stage == Stage::detecting || c.stage == Stage::probing ||
                                 c.stage == Stage::terminal) &&
                                    c.name == name;
    if (holds) return true;
  }
  return relay_ != nullptr && relay_->on_line_elsewhere(name);
}

void Service::settle() {
  // Run until the list is empty, not over a fixed range: the news of one logoff may drop others,
  // whose ids are added meanwhile.
  while (!leaving_.empty()) {
    const int id = leaving_.back();
    leaving_.pop_back();
    auto it = callers_.find(id);
    // An id may be listed twice, by close() and then drop(), or belong to a connection since
    // erased. Both are passed over here, so each caller is logged off once.
    if (it == callers_.end() || !it->second.user) continue;
    Caller& c = it->second;
    const int16_t user = *c.user;
    // The user number and the seat are cleared before the board hears of it, so on_board() no
    // longer finds this caller while the others are told.
    c.user.reset();
    unseat(user);
    report_("logoff", {{"name", c.name}, {"peer", c.peer}, {"reason", c.log_reason}});
    showing_ = Showing{Relay::Kind::leave, &c, user};
    board_.logoff(user, c.left_because);  // may drop others, whom the news overflows
    showing_.reset();
    mark(c);
  }
}

// For a connection that is already gone: nothing is sent, and the logoff is made directly instead
// of through leaving_, because the Caller is erased before settle() runs.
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
  // Takes off the board those whom the news of this leaving caused to be dropped. Should this id
  // still be listed, settle() no longer finds it.
  settle();
}

// Returns when the next window ends, or the clock's maximum if none is open. A reason with
// refusals counted is told and given another window; one whose window passed with none is erased,
// so its next refusal is logged in full again.
Service::Clock::time_point Service::tell_repeated(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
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
    // This clears the window's end too, so the next connection begins a fresh window with its full
    // allowance of lines.
    lines_ = {};
  }
  if (lines_.window_end > now) next = std::min(next, lines_.window_end);
  return next;
}

void Service::shutdown(Clock::time_point now, std::optional<std::string_view> goodbye) {
  now_ = now;
  // A goodbye that is given is used even when empty; only its absence brings the board's own text.
  const std::string said = goodbye ? std::string(*goodbye) : text(BoardText::shutting_down);
  for (auto& [id, c] : callers_) {
    // Those already closing keep their first goodbye and its deadline.
    if (!c.drop && c.stage != Stage::closing) {
      c.log_reason = "board stopping";
      close(c, said, "the board is shutting down");
    }
    mark(c);
  }
  settle();
}

OutputQueue* Service::output(int id) {
  // The queue belongs to the caller's session, so the pointer is good only until hang_up() or
  // forget() erases the caller.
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
  // Capped at what is waiting: told of 100 bytes with 60 queued, it takes off 60.
  out.written(std::min(n, out.size()));
}

bool Service::finished(int id) const {
  auto it = callers_.find(id);
  // An unknown id counts as finished, since there is nothing left to send.
  if (it == callers_.end()) return true;
  const Caller& c = it->second;
  return c.drop || (c.stage == Stage::closing && c.session->output().empty());
}

void Service::forget(int id) {
  auto it = callers_.find(id);
  if (it == callers_.end()) return;
  // A caller still on the board must be logged off there, which hang_up() does; the others go
  // without a "hung up" line.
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
  // A copy of the ids, so that connections may be closed or forgotten while walking it.
  std::vector<int> ids;
  ids.reserve(callers_.size());
  for (const auto& [id, c] : callers_) ids.push_back(id);
  return ids;
}

}  // namespace board
