// The socket writes of one turn of the loop, made side by side. A room's line
// is one write for every caller in it, and on loopback each costs the writer
// the reader's side too (the kernel wakes the reader inside the write): on
// one thread, a thousand callers' writes are milliseconds, and the next line
// waits behind them. A way in queues each socket's write (add), and the loop
// makes them all at once (run): the pool's threads and the loop's own claim
// them one by one, and then the loop's thread finishes those that need it
// (a write left half done, a socket gone), in the order they were queued.
//
// While run() makes the writes the loop's thread does nothing else, so each
// write may use its own caller's queue as the loop would, and read the
// chunks shared with other callers; only the chunks' counts of holders are
// the loop's alone, so the chunks a write is done with are handed back to be
// let go on the loop's thread.
//
// A socket's writes go to the same thread turn after turn (by its key), so
// that what the kernel keeps of the socket stays in that core's cache; a
// thread done with its own takes what is left of the others'.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "board/net/session.h"

namespace board {

class Writers {
 public:
  // One socket's write of this turn.
  class Write {
   public:
    // On any of the threads: makes the write, and puts the chunks it is
    // done with into done. True when finish() is to follow.
    virtual bool make(std::vector<Chunk>& done) = 0;
    // On the loop's thread, once every write of the turn is made.
    virtual void finish() = 0;

   protected:
    ~Write() = default;

   private:
    friend class Writers;
    uint64_t order_ = 0;  // of its add()
  };

  // threads beside the loop's own; 0 makes every write on the loop's thread.
  explicit Writers(unsigned threads);
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // The threads for a machine of this many cores: one a core beside the
  // loop's, up to 8.
  static unsigned for_cores(unsigned cores);

  // Queues a write for this turn, to be made by the thread of key (the
  // same key, the same thread).
  void add(Write& write, unsigned key);
  // Makes every write queued, then finishes those that asked for it (a
  // finish() queues no write).
  void run();

  // One system call sending views[0..count) in order on the non-blocking
  // socket fd: what it took (0 when it took nothing), or -errno.
  static ssize_t send_out(int fd, const std::string_view* views, size_t count);

 private:
  // One thread's writes of a round, and what it did.
  struct alignas(64) Share {
    std::vector<Write*> queued;
    std::atomic<size_t> next{0};  // the first write not yet claimed
    std::vector<Chunk> done;
    std::vector<Write*> to_finish;
  };
  void serve(size_t me);  // a pool thread
  void claim_all(size_t me);

  std::vector<Share> shares_;  // the loop's first, then one a pool thread
  size_t queued_ = 0;
  uint64_t order_ = 0;
  std::vector<Write*> finishing_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  uint64_t round_ = 0;  // counts run()s that used the pool
  unsigned busy_ = 0;   // pool threads still at the round's writes
  bool quit_ = false;
};

}  // namespace board
