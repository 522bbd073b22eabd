// Password checks away from the event loop. A yescrypt check takes tens of
// milliseconds; on the loop's thread every caller's lines would wait for it.
// The loop hands over a check and reads the answer later, woken by an eventfd.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "board/accounts/secret.h"

namespace board {

// One password to check against one hash, for one connection's logon.
struct PasswordCheck {
  int connection = 0;
  uint64_t serial = 0;  // tells this check's answer from an earlier one's
  std::string hash;     // the account's, or the decoy
  Secret password;      // wiped when checked, and when the check is dropped
};

struct PasswordResult {
  int connection = 0;
  uint64_t serial = 0;
  bool matches = false;
};

// Makes the check's password hold what was typed, in memory of its own, so
// that moving the check on leaves no copy behind.
void set_check_password(PasswordCheck& check, std::string_view password);
// Checks it and wipes its password. The unit of work for any thread or pool
// (the worker below, or an event loop's thread pool): it touches nothing but
// the check.
PasswordResult run_check(PasswordCheck& check);

// One thread that runs the checks in turn; the loop's thread submits them and
// takes the answers. They share only the queue and the answers, under a mutex.
class PasswordWorker {
 public:
  // The worker with its thread running, or why there is none.
  static std::variant<std::unique_ptr<PasswordWorker>, std::string> start();
  // Stops the thread first.
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  void submit(PasswordCheck check);
  // Readable while answers wait to be taken.
  int ready_fd() const { return ready_; }
  // The answers so far, in the order the checks ended.
  std::vector<PasswordResult> take();
  // Checks not yet begun are dropped (their passwords wiped); the one under
  // way finishes and its answer stays to be taken; the thread is joined.
  void stop();

 private:
  explicit PasswordWorker(int ready);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PasswordCheck> queue_;
  std::vector<PasswordResult> results_;
  bool stopping_ = false;
  int ready_;
  std::thread thread_;
};

}  // namespace board
