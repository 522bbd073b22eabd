// The event loop of board serve: its listeners, timers, signals, checks off the loop and each
// turn's writes.
#include "board/net/server.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace board {

std::string uv_error_text(int rc) {
  // libuv's codes are the system's errno negated on Unix; its own (the
  // resolver's, end of file) lie beyond -1000 and keep libuv's text.
  return rc < 0 && rc > -1000 ? std::strerror(-rc) : uv_strerror(rc);
}

std::string address_text(const sockaddr_storage& a) { return Endpoint::of(a).text(); }

Result<Endpoint> parse_listen_address(const std::string& flag, const std::string& where) {
  if (where.find(':') == std::string::npos) {
    return Error{flag + " takes ADDR:PORT: '" + where + "'"};
  }
  Result<Endpoint> e = Endpoint::parse(where);
  if (!e) return Error{flag + " " + where + ": " + e.error().what};
  return e;
}

Status reserve_descriptors(const ServeLimits& limits) {
  const rlim_t needed = limits.max_callers + limits.max_logging_on + descriptor_reserve;
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  if (now.rlim_cur >= needed) return {};
  if (now.rlim_max >= needed) {
    rlimit raised = now;
    raised.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return {};
  }
  return Error{"the limits need " + std::to_string(needed) +
               " open files (--max-callers and --max-logging-on, and " +
               std::to_string(descriptor_reserve) +
               " kept in reserve), and this process may open " + std::to_string(now.rlim_cur) +
               ": raise the limit (ulimit -n, or LimitNOFILE= in the unit) or lower the flags"};
}

// One password check: handed to the thread pool with its password, which the
// check wipes (or the loop does, when the check is cancelled before it ran).
// Its answer may be held back (an account being guessed at) by its timer.
struct Server::Check {
  uv_work_t work{};
  uv_timer_t hold{};
  bool holding = false;
  Server* server = nullptr;
  PasswordCheck check;
  PasswordResult result;
};

// How often the refusals every board on the store made are read again.
constexpr uint64_t refresh_ms = 2000;

Result<std::unique_ptr<Server>> Server::start(Board& board, AccountBook& accounts,
                                              const ServeLimits& limits, Service::Report report,
                                              LogonThrottle* throttle, unsigned write_threads) {
  std::unique_ptr<Server> s(new Server(board, std::move(report), write_threads));
  if (const int rc = uv_loop_init(&s->loop_); rc != 0) {
    return Error{std::string("cannot start the event loop: ") + uv_error_text(rc)};
  }
  s->loop_ready_ = true;
  Server* self = s.get();
  s->accounts_ = &accounts;
  s->throttle_ = throttle;
  s->service_ = std::make_unique<Service>(
      board, accounts, limits, s->report_,
      [self](PasswordCheck check) { self->submit(std::move(check)); }, throttle);
  s->service_->set_defer([self](std::function<void()> work, std::function<void()> done) {
    self->defer(std::move(work), std::move(done));
  });
  uv_signal_init(&s->loop_, &s->hup_);
  uv_signal_init(&s->loop_, &s->int_);
  uv_signal_init(&s->loop_, &s->term_);
  uv_timer_init(&s->loop_, &s->timer_);
  uv_timer_init(&s->loop_, &s->refresh_);
  uv_prepare_init(&s->loop_, &s->prepare_);
  uv_idle_init(&s->loop_, &s->idle_);
  for (uv_handle_t* h :
       {reinterpret_cast<uv_handle_t*>(&s->hup_), reinterpret_cast<uv_handle_t*>(&s->int_),
        reinterpret_cast<uv_handle_t*>(&s->term_), reinterpret_cast<uv_handle_t*>(&s->timer_),
        reinterpret_cast<uv_handle_t*>(&s->prepare_), reinterpret_cast<uv_handle_t*>(&s->idle_),
        reinterpret_cast<uv_handle_t*>(&s->refresh_)}) {
    h->data = self;
  }
  int rc = uv_signal_start(&s->hup_, &Server::on_signal, SIGHUP);
  if (rc == 0) rc = uv_signal_start(&s->int_, &Server::on_signal, SIGINT);
  if (rc == 0) rc = uv_signal_start(&s->term_, &Server::on_signal, SIGTERM);
  if (rc == 0) rc = uv_prepare_start(&s->prepare_, &Server::on_prepare);
  if (rc == 0 && throttle != nullptr) {
    rc = uv_timer_start(&s->refresh_, &Server::on_refresh, refresh_ms, refresh_ms);
  }
  if (rc != 0) return Error{std::string("cannot watch the signals: ") + uv_error_text(rc)};
  // A write to a caller who is gone is an error to handle, not a signal.
  signal(SIGPIPE, SIG_IGN);
  s->schedule(Service::Clock::now());
  return s;
}

Server::Server(Board& board, Service::Report report, unsigned write_threads)
    : board_(board), report_(std::move(report)), writers_(write_threads) {}

Server::~Server() {
  if (!loop_ready_) return;
  close_own_handles();
  for (auto& listener : listeners_) listener->stop();
  uv_run(&loop_, UV_RUN_DEFAULT);
  listeners_.clear();
  service_.reset();
  uv_loop_close(&loop_);
}

void Server::add(std::unique_ptr<Listener> listener) { listeners_.push_back(std::move(listener)); }

bool Server::from_proxy(const std::string& peer) const {
  const Result<Endpoint> from = Endpoint::parse(peer);
  if (!from) return false;
  const std::string address = from->address();
  return std::find(proxies_.begin(), proxies_.end(), address) != proxies_.end();
}

void Server::run() {
  uv_run(&loop_, UV_RUN_DEFAULT);
  listeners_.clear();
}

void Server::on_signal(uv_signal_t* signal, int signum) {
  Server& s = *static_cast<Server*>(signal->data);
  if (signum != SIGHUP) {
    s.shut_down(s.service_->text(BoardText::shutting_down));
    return;
  }
  if (s.reload_ != nullptr) {
    s.reload_again_ = true;  // read again once this one is done: the file may have changed since
    return;
  }
  s.start_reload();
}

// The sources are read on the thread pool and compiled on the loop's
// thread, so that a file that is slow to read holds up nobody.
struct Server::Reload {
  uv_work_t work{};
  Server* server = nullptr;
  std::vector<std::string> paths;
  MessageSources read;
  ReloadStep step;              // the rest the board reads again, on the pool
  std::function<void()> apply;  // what step made of it, on the loop
};

void Server::start_reload() {
  auto* r = new Reload;
  r->work.data = r;
  r->server = this;
  r->paths = board_.reload_sources();
  r->step = on_reload_;
  reload_ = r;
  reload_again_ = false;
  uv_queue_work(
      &loop_, &r->work,
      [](uv_work_t* work) {
        auto* read = static_cast<Reload*>(work->data);
        read->read = read_message_sources(read->paths);
        if (read->step) read->apply = read->step();
      },
      [](uv_work_t* work, int status) {
        std::unique_ptr<Reload> done(static_cast<Reload*>(work->data));
        Server& s = *done->server;
        s.reload_ = nullptr;
        if (status != 0 || s.stopping_) return;
        if (const Status reloaded = s.board_.reload(&done->read); !reloaded) {
          s.report_("reload failed, options unchanged", {{"error", reloaded.error().message()}});
        } else {
          s.report_("reloaded", {});
        }
        if (done->apply) done->apply();
        if (s.reload_again_) s.start_reload();
      });
}

void Server::shut_down(std::string_view goodbye) {
  if (stopping_) return;
  stopping_ = true;
  for (auto& listener : listeners_) listener->stop();
  // Checks not begun are dropped, and those held back; their callers are
  // told goodbye below.
  const std::vector<Check*> checks(checks_.begin(), checks_.end());
  for (Check* c : checks) {
    if (!c->holding) {
      uv_cancel(reinterpret_cast<uv_req_t*>(&c->work));
      continue;
    }
    checks_.erase(c);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->hold),
             [](uv_handle_t* h) { delete static_cast<Check*>(h->data); });
  }
  if (reload_ != nullptr) uv_cancel(reinterpret_cast<uv_req_t*>(&reload_->work));
  service_->shutdown(Service::Clock::now(), goodbye);
  schedule(Service::Clock::now());
}

void Server::schedule(Service::Clock::time_point next) {
  if (closed_) return;
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - Service::Clock::now());
  uv_timer_start(&timer_, &Server::on_timer,
                 static_cast<uint64_t>(std::max<int64_t>(wait.count(), 0)) + 1, 0);
}

void Server::on_timer(uv_timer_t* timer) {
  Server& s = *static_cast<Server*>(timer->data);
  s.schedule(s.service_->tick(Service::Clock::now()));
}

// Before the loop sleeps: what every callback of this turn queued goes out.
// A link left with more than a turn's share (or woken by a write's end)
// keeps the idle handle running, so that the loop polls without sleeping
// and flushes it again next turn.
void Server::on_prepare(uv_prepare_t* prepare) {
  Server& s = *static_cast<Server*>(prepare->data);
  ++s.turn_;
  if (s.fatal_) s.shut_down("");
  s.service_->flush();
  s.writers_.run();
  s.service_->flushed();
  if (s.stopping_ && s.service_->connections().empty()) {
    s.close_own_handles();
    return;
  }
  if (s.service_->flush_waiting()) {
    uv_idle_start(&s.idle_, &Server::on_idle);
  } else {
    uv_idle_stop(&s.idle_);
  }
}

void Server::on_idle(uv_idle_t*) {}

void Server::close_own_handles() {
  if (closed_) return;
  closed_ = true;
  for (uv_handle_t* h :
       {reinterpret_cast<uv_handle_t*>(&hup_), reinterpret_cast<uv_handle_t*>(&int_),
        reinterpret_cast<uv_handle_t*>(&term_), reinterpret_cast<uv_handle_t*>(&timer_),
        reinterpret_cast<uv_handle_t*>(&prepare_), reinterpret_cast<uv_handle_t*>(&idle_),
        reinterpret_cast<uv_handle_t*>(&refresh_)}) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }
}

void Server::submit(PasswordCheck check) {
  auto* c = new Check;
  c->work.data = c;
  c->hold.data = c;
  c->server = this;
  c->check = std::move(check);
  // libuv refuses work only without a work callback.
  uv_queue_work(
      &loop_, &c->work,
      [](uv_work_t* work) {
        auto* done = static_cast<Check*>(work->data);
        done->result = run_check(done->check);
      },
      [](uv_work_t* work, int status) {
        auto* done = static_cast<Check*>(work->data);
        Server& s = *done->server;
        done->check.password.wipe();
        if (status != 0 || s.stopping_) {
          s.checks_.erase(done);
          delete done;
          return;
        }
        if (done->result.hold.count() == 0) {
          s.answer(done);
          delete done;
          return;
        }
        // Right or wrong, the answer waits: the same time either way.
        done->holding = true;
        uv_timer_init(&s.loop_, &done->hold);
        uv_timer_start(
            &done->hold,
            [](uv_timer_t* timer) {
              auto* held = static_cast<Check*>(timer->data);
              held->server->answer(held);
              uv_close(reinterpret_cast<uv_handle_t*>(timer),
                       [](uv_handle_t* h) { delete static_cast<Check*>(h->data); });
            },
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(done->result.hold).count()),
            0);
      });
  checks_.insert(c);
}

void Server::answer(Check* check) {
  checks_.erase(check);
  service_->checked(check->result, Service::Clock::now());
}

void Server::defer(std::function<void()> work, std::function<void()> done) {
  struct Job {
    uv_work_t work{};
    std::function<void()> run, then;
  };
  auto* job = new Job{{}, std::move(work), std::move(done)};
  job->work.data = job;
  uv_queue_work(
      &loop_, &job->work, [](uv_work_t* w) { static_cast<Job*>(w->data)->run(); },
      [](uv_work_t* w, int status) {
        auto* finished = static_cast<Job*>(w->data);
        if (status == 0) finished->then();
        delete finished;
      });
}

// The refusals every board on the store made, read again off the loop; what
// the store says of its health goes to the log.
void Server::on_refresh(uv_timer_t* timer) {
  Server& s = *static_cast<Server*>(timer->data);
  if (s.refreshing_ || s.stopping_) return;
  s.refreshing_ = true;
  struct Outcome {
    Status read;
    std::optional<std::string> health;
    bool down = false;
  };
  auto outcome = std::make_shared<Outcome>();
  s.defer(
      [&s, outcome] {
        outcome->read = s.throttle_->refresh();
        outcome->health = s.accounts_->store().health_change();
        outcome->down = s.accounts_->store().down();
      },
      [&s, outcome] {
        s.refreshing_ = false;
        if (outcome->health) s.report_(*outcome->health, {});
        const std::string error = outcome->read ? "" : outcome->read.error().message();
        // An outage is told once, by the store's health.
        if (!error.empty() && error != s.refresh_error_ && !outcome->down) {
          s.report_("refusals not read", {{"error", error}});
        }
        s.refresh_error_ = error;
      });
}

}  // namespace board
