/*
 * Checks passwords one at a time on a second thread, so that the caller's thread never waits for a
 * hash. submit() queues a check and wakes run(), which makes it with the mutex released, then
 * stores the answer and raises the eventfd under the mutex. take() empties both together. stop()
 * drops what is queued and joins the thread, and the destructor calls it before the eventfd is
 * closed.
 */
#include "board/accounts/password_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "board/accounts/accounts.h"

namespace board {

void set_check_password(PasswordCheck& check, std::string_view password) {
  check.password.assign(password);
}

PasswordResult run_check(PasswordCheck& check) {
  const bool matches = password_matches(check.password.view(), check.hash);
  check.password.wipe();
  return {check.connection, check.serial, matches};
}

std::variant<std::unique_ptr<PasswordWorker>, std::string> PasswordWorker::start() {
  const int ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready < 0) return std::string("cannot make an eventfd: ") + std::strerror(errno);
  std::unique_ptr<PasswordWorker> worker(new PasswordWorker(ready));
  // Owned before the thread starts: if std::thread throws, the worker is destroyed with thread_
  // not joinable, so stop() joins nothing and the eventfd is still closed.
  try {
    worker->thread_ = std::thread(&PasswordWorker::run, worker.get());
  } catch (const std::system_error& e) {
    return std::string("cannot start the password thread: ") + e.what();
  }
  return worker;
}

PasswordWorker::PasswordWorker(int ready) : ready_(ready) {}

PasswordWorker::~PasswordWorker() {
  stop();
  ::close(ready_);
}

void PasswordWorker::submit(PasswordCheck check) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;  // the check's password is wiped as it goes
    queue_.push_back(std::move(check));
  }
  wake_.notify_one();
}

std::vector<PasswordResult> PasswordWorker::take() {
  // The count is cleared with the answers under the lock, as it is raised
  // with each: the eventfd is readable exactly while answers wait.
  std::vector<PasswordResult> taken;
  const std::lock_guard lock(mutex_);
  uint64_t count = 0;
  // One read takes the whole count: after three answers it reads 3 and leaves 0. With none
  // waiting, EFD_NONBLOCK makes it fail with EAGAIN, which ends the loop instead of blocking with
  // the mutex held.
  while (read(ready_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  taken.swap(results_);
  return taken;
}

void PasswordWorker::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();  // their passwords wiped
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PasswordWorker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    PasswordCheck check = std::move(queue_.front());
    queue_.pop_front();
    // Released for the slow hash, so that submit() and take() need not wait for it.
    lock.unlock();
    const PasswordResult result = run_check(check);
    lock.lock();
    results_.push_back(result);
    const uint64_t one = 1;
    while (write(ready_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace board
