// The socket writes of one turn of the loop, made side by side on the writers' threads.
#include "board/net/writers.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace board {

namespace {

// Fewer writes than this are made on the loop's thread alone: waking the
// pool costs about as much as a few writes.
constexpr size_t pool_from = 16;

}  // namespace

Writers::Writers(unsigned threads) : shares_(threads + 1) {
  threads_.reserve(threads);
  for (size_t i = 1; i <= threads; ++i) threads_.emplace_back([this, i] { serve(i); });
}

Writers::~Writers() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned Writers::for_cores(unsigned cores) { return cores <= 1 ? 0 : std::min(cores - 1, 8u); }

void Writers::add(Write& write, unsigned key) {
  write.order_ = order_++;
  shares_[key % shares_.size()].queued.push_back(&write);
  ++queued_;
}

void Writers::run() {
  if (queued_ == 0) return;
  const bool pooled = !threads_.empty() && queued_ >= pool_from;
  if (pooled) {
    {
      const std::lock_guard lock(mutex_);
      ++round_;
      busy_ = static_cast<unsigned>(threads_.size());
    }
    start_.notify_all();
  }
  claim_all(0);
  if (pooled) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }
  queued_ = 0;
  finishing_.clear();
  for (Share& share : shares_) {
    share.queued.clear();
    share.next.store(0, std::memory_order_relaxed);
    share.done.clear();  // let go here, on the loop's thread
    finishing_.insert(finishing_.end(), share.to_finish.begin(), share.to_finish.end());
    share.to_finish.clear();
  }
  std::sort(finishing_.begin(), finishing_.end(),
            [](const Write* a, const Write* b) { return a->order_ < b->order_; });
  for (Write* w : finishing_) w->finish();
}

void Writers::serve(size_t me) {
  pthread_setname_np(pthread_self(), "board-write");  // as top and ps show it
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
    }
    claim_all(me);
    bool last = false;
    {
      const std::lock_guard lock(mutex_);
      last = --busy_ == 0;
    }
    if (last) done_.notify_one();
  }
}

// Its own share first, then the others' in turn.
void Writers::claim_all(size_t me) {
  Share& mine = shares_[me];
  for (size_t k = 0; k < shares_.size(); ++k) {
    Share& share = shares_[(me + k) % shares_.size()];
    const size_t n = share.queued.size();
    for (size_t i = share.next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = share.next.fetch_add(1, std::memory_order_relaxed)) {
      if (share.queued[i]->make(mine.done)) mine.to_finish.push_back(share.queued[i]);
    }
  }
}

// Pieces apart are copied into one run first: the kernel copies one long run
// far faster than hundreds of short ones.
ssize_t Writers::send_out(int fd, const std::string_view* views, size_t count) {
  const char* data = views[0].data();
  size_t size = views[0].size();
  thread_local std::string flat;
  if (count > 1) {
    flat.clear();
    for (size_t i = 0; i < count; ++i) flat.append(views[i]);
    data = flat.data();
    size = flat.size();
  }
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
}

}  // namespace board
