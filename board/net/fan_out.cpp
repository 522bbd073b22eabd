// What callers are shown and how it leaves: a line fanned out to many callers,
// encoded once for each kind of terminal and wire, the limits on output a
// caller has not taken (the hard and the soft cap), and the flush of every
// link with bytes waiting.
#include <malloc.h>

#include <algorithm>

#include "board/core/names.h"
#include "board/core/texts.h"
#include "board/net/service.h"

namespace board {

namespace {

// A kind of terminal and wire, and one line encoded for it.
struct Encoded {
  TerminalType terminal;
  Framing framing;
  Chunk line;  // none: this kind takes the line one caller at a time
};

}  // namespace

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

// The caps, as Redis has them for a client's output: past the hard one the
// caller is dropped at once; past the soft one, when it is still past it
// soft_time later (tick looks each second); under it again, the soft
// cap's time starts afresh.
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
  if (waiting <= limits_.soft_buffered) {
    c.over_soft = false;
    return;
  }
  if (!c.over_soft) {
    c.over_soft = true;
    c.over_soft_since = now_;
    return;
  }
  if (now_ - c.over_soft_since >= limits_.soft_time) {
    drop(c, "more than " + std::to_string(limits_.soft_buffered) + " bytes not taken for " +
                std::to_string(limits_.soft_time.count()) + " s");
  }
}

size_t Service::give_back(Caller& c) {
  OutputQueue& out = c.session->output();
  if (!out.empty()) return 0;  // a write may be under way
  return out.shrink() + (c.link != nullptr ? c.link->shrink() : 0);
}

// The allocator keeps what was freed for the next allocation (glibc gives
// back only the top of a heap, and a burst's blocks lie all over the
// heaps of the loop and of the write threads), so once a burst's room is
// given back and nothing waits to go out, its pages go back to the system.
// Never while a room is busy: the pages would only be taken again.
void Service::trim() {
  constexpr size_t trim_from = size_t{256} * 1024;
  if (untrimmed_ < trim_from) return;
  untrimmed_ = 0;
  malloc_trim(0);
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

}  // namespace board
