// The write threads: every queued write is made once, on whichever thread,
// each socket gets exactly its own bytes, and only the writes that ask are
// finished, on the calling thread, in the order they were queued.
#include "board/net/writers.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
    fcntl(ours, F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    if (ours >= 0) close(ours);
    if (theirs >= 0) close(theirs);
  }
  std::string received() const {
    std::string got;
    char buffer[4096];
    fcntl(theirs, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(theirs, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }
};

// A write of a few shared chunks and bytes of its own, as a caller's queue
// holds them; it asks to be finished when told to.
class TestWrite final : public board::Writers::Write {
 public:
  TestWrite(int fd, std::vector<board::Chunk> chunks, bool ask, std::vector<int>& finished, int n,
            std::function<void()> before = {})
      : fd_(fd),
        chunks_(std::move(chunks)),
        ask_(ask),
        finished_(finished),
        n_(n),
        before_(std::move(before)) {}
  bool make(std::vector<board::Chunk>& done) override {
    if (before_) before_();
    std::vector<std::string_view> views;
    for (const board::Chunk& c : chunks_) views.emplace_back(*c);
    result = board::Writers::send_out(fd_, views.data(), views.size());
    maker = std::this_thread::get_id();
    for (board::Chunk& c : chunks_) done.push_back(std::move(c));
    chunks_.clear();
    return ask_;
  }
  void finish() override {
    finisher = std::this_thread::get_id();
    finished_.push_back(n_);
  }
  ssize_t result = 0;
  std::thread::id maker, finisher;

 private:
  int fd_;
  std::vector<board::Chunk> chunks_;
  bool ask_;
  std::vector<int>& finished_;
  int n_;
  std::function<void()> before_;  // run on the making thread, first
};

TEST(Writers, EverySocketGetsItsOwnBytesAndOnlyTheAskingAreFinishedInOrder) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    board::Writers writers(threads);
    constexpr int sockets = 100;  // enough for the pool to be woken
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<TestWrite>> writes;
    std::vector<int> finished;
    const board::Chunk room = board::Chunk::of("a line for the whole room\r\n");
    for (int i = 0; i < sockets; ++i) {
      pairs.push_back(std::make_unique<SocketPair>());
      writes.push_back(std::make_unique<TestWrite>(
          pairs.back()->ours,
          std::vector<board::Chunk>{room, board::Chunk::of("own " + std::to_string(i))}, i % 7 == 0,
          finished, i));
      writers.add(*writes.back(), static_cast<unsigned>(i));
    }
    writers.run();
    std::vector<int> asked;
    for (int i = 0; i < sockets; ++i) {
      const std::string expected = "a line for the whole room\r\nown " + std::to_string(i);
      EXPECT_EQ(pairs[static_cast<size_t>(i)]->received(), expected) << i;
      EXPECT_EQ(writes[static_cast<size_t>(i)]->result, static_cast<ssize_t>(expected.size()));
      if (i % 7 == 0) {
        asked.push_back(i);
        EXPECT_EQ(writes[static_cast<size_t>(i)]->finisher, std::this_thread::get_id());
      }
    }
    EXPECT_EQ(finished, asked);
    writers.run();  // nothing queued: nothing happens
    EXPECT_EQ(finished, asked);
  }
}

TEST(Writers, ThePoolMakesWritesBesideTheCallingThread) {
  board::Writers writers(2);
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<TestWrite>> writes;
  std::vector<int> finished;
  // The calling thread's writes wait until the pool has made one, so that it
  // cannot take them all before the pool wakes however the threads are
  // scheduled.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> made_elsewhere{0};
  const auto before = [&] {
    if (std::this_thread::get_id() != caller) {
      ++made_elsewhere;
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (made_elsewhere == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  };
  const board::Chunk line = board::Chunk::of(std::string(1024, 'x'));
  for (int i = 0; i < 300; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    writes.push_back(std::make_unique<TestWrite>(
        pairs.back()->ours, std::vector<board::Chunk>{line}, false, finished, i, before));
    writers.add(*writes.back(), static_cast<unsigned>(i));
  }
  writers.run();
  size_t elsewhere = 0;
  for (const auto& w : writes) {
    EXPECT_EQ(w->result, 1024);
    elsewhere += w->maker != caller;
  }
  EXPECT_GT(elsewhere, 0u);
  EXPECT_TRUE(finished.empty());
}

TEST(Writers, AFullSocketTakesNothingAndAGoneOneIsAnError) {
  board::Writers writers(0);
  SocketPair full, gone;
  close(gone.theirs);
  gone.theirs = -1;
  const std::string block(64 * 1024, 'x');
  const std::string_view view(block);
  while (board::Writers::send_out(full.ours, &view, 1) > 0) {
  }
  EXPECT_EQ(board::Writers::send_out(full.ours, &view, 1), 0);
  EXPECT_EQ(board::Writers::send_out(gone.ours, &view, 1), -EPIPE);
}

TEST(Writers, ThreadsForAMachine) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {9, 8}, {64, 8}};
  for (const auto& [cores, threads] : cases) {
    EXPECT_EQ(board::Writers::for_cores(cores), threads) << cores;
  }
}

}  // namespace
