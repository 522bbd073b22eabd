// The thread that checks passwords for the event loop: every check submitted
// is answered through the eventfd, and stopping joins the thread. Waits poll
// the eventfd up to a generous deadline; nothing is timed.
#include "board/accounts/password_worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "board/accounts/accounts.h"

namespace {

using board::PasswordCheck;
using board::PasswordResult;
using board::PasswordWorker;

constexpr int deadline_ms = 30'000;

std::string hash_of(const std::string& password) {
  std::string hash;
  if (auto error = board::hash_password(password, hash)) ADD_FAILURE() << *error;
  return hash;
}

std::unique_ptr<PasswordWorker> started() {
  auto worker = PasswordWorker::start();
  if (auto* why = std::get_if<std::string>(&worker)) {
    ADD_FAILURE() << *why;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<PasswordWorker>>(worker));
}

PasswordCheck check(int connection, uint64_t serial, const std::string& hash,
                    const std::string& password) {
  PasswordCheck c;
  c.connection = connection;
  c.serial = serial;
  c.hash = hash;
  board::set_check_password(c, password);
  return c;
}

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Takes answers whenever the eventfd says some wait, until there are count.
std::vector<PasswordResult> wait_for(PasswordWorker& worker, size_t count) {
  std::vector<PasswordResult> all;
  while (all.size() < count && readable(worker.ready_fd(), deadline_ms)) {
    for (const PasswordResult& r : worker.take()) all.push_back(r);
  }
  return all;
}

TEST(PasswordWorker, AnswersEveryCheckInTurnThroughTheEventfd) {
  const auto worker = started();
  ASSERT_TRUE(worker);
  EXPECT_FALSE(readable(worker->ready_fd(), 0));
  const std::string hash = hash_of("alice password");
  worker->submit(check(1, 10, hash, "alice password"));
  worker->submit(check(2, 11, hash, "alice passwore"));
  worker->submit(check(1, 12, "$y$broken", "alice password"));
  worker->submit(check(3, 13, std::string(board::locked_hash), "!"));

  const std::vector<PasswordResult> results = wait_for(*worker, 4);
  ASSERT_EQ(results.size(), 4u);
  const PasswordResult expected[] = {{1, 10, true}, {2, 11, false}, {1, 12, false}, {3, 13, false}};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].connection, expected[i].connection) << i;
    EXPECT_EQ(results[i].serial, expected[i].serial) << i;
    EXPECT_EQ(results[i].matches, expected[i].matches) << i;
  }
  // All taken: nothing more to wake the loop for.
  EXPECT_FALSE(readable(worker->ready_fd(), 0));
  EXPECT_TRUE(worker->take().empty());
}

TEST(PasswordWorker, StopJoinsTheThreadAndDropsWhatWasNotBegun) {
  const auto worker = started();
  ASSERT_TRUE(worker);
  const std::string hash = hash_of("bob password");
  constexpr uint64_t submitted = 20;
  for (uint64_t serial = 1; serial <= submitted; ++serial) {
    worker->submit(check(7, serial, hash, "bob password"));
  }
  worker->stop();
  // What was answered before the stop came first, in order; nothing after.
  const std::vector<PasswordResult> answered = worker->take();
  ASSERT_LE(answered.size(), submitted);
  for (size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(answered[i].serial, i + 1);
    EXPECT_TRUE(answered[i].matches);
  }
  worker->submit(check(7, submitted + 1, hash, "bob password"));
  EXPECT_FALSE(readable(worker->ready_fd(), 0));
  EXPECT_TRUE(worker->take().empty());
}

TEST(PasswordCheck, RunningItWipesThePasswordWhereItStood) {
  PasswordCheck typed = check(5, 1, hash_of("carol password"), "carol password");
  const char* const stood = typed.password.data();
  const size_t length = typed.password.size();
  PasswordCheck taken = std::move(typed);  // as through the queue: the same memory, no copy
  ASSERT_EQ(taken.password.data(), stood);
  const PasswordResult result = board::run_check(taken);
  EXPECT_TRUE(result.matches);
  EXPECT_EQ(result.connection, 5);
  EXPECT_TRUE(taken.password.empty());
  EXPECT_EQ(std::string(stood, length), std::string(length, '\0'));
}

}  // namespace
