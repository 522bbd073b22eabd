// One connection to the broker (Redis) on the board's own libuv TCP handle:
// commands framed and replies parsed by hiredis's protocol code, answered in
// the order they were sent, with a deadline for the connect and for every
// reply, so that a broker that stops answering is noticed by silence and not
// only by a closed socket.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/error.h"

struct redisReader;

namespace board {

// A reply as the broker sent it.
struct BrokerReply {
  enum class Type : uint8_t { text, status, error, integer, nil, array };
  Type type = Type::nil;
  std::string text;  // text, status, error
  long long integer = 0;
  std::vector<BrokerReply> items;  // array
};

// Where the broker is: redis://HOST:PORT, the host a name or a numeric
// address (resolved once, at start).
struct BrokerAddress {
  std::string text;  // as given
  sockaddr_storage address{};
};
Result<BrokerAddress> parse_broker_address(const std::string& url);

class BrokerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<void(const BrokerReply&)>;
  // up: the connection answered its first PING; down: it failed or closed
  // (why in words), after which no answer of the commands under way comes.
  BrokerConnection(uv_loop_t* loop, const BrokerAddress& broker, std::function<void()> up,
                   std::function<void(const std::string& why)> down);
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  // Connects (a connection open or under way is closed first). The
  // connection never keeps the loop running by itself.
  void open();
  bool up() const { return up_; }
  // Whether it is closed, neither up nor on its way.
  bool closed() const { return socket_ == nullptr; }
  // When the broker last answered on it.
  Clock::time_point last_answer() const { return last_answer_; }
  // Queues a command; its answer comes in order, or never if the connection
  // fails first. Queued before up: sent after the first PING.
  void send(const std::vector<std::string>& argv, Answer answer);
  // Fails the connection (down is called) when the oldest command not yet
  // answered (the first PING, while connecting) is older than patience, and
  // no answer waits to be read.
  void watch(Clock::time_point now, std::chrono::milliseconds patience);
  // Whether bytes from the broker wait to be read: the loop runs its timers
  // before it reads, so after this process stood still (a loaded machine)
  // an answer that came in time may not have been read yet.
  bool answer_waiting() const;
  // Closes it; down is called when it was open.
  void close(const std::string& why);

 private:
  struct Socket;
  static void on_connect(uv_connect_t* request, int status);
  static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf);
  void write_out();
  void received(const char* bytes, size_t n);

  uv_loop_t* loop_;
  const BrokerAddress& broker_;
  std::function<void()> on_up_;
  std::function<void(const std::string&)> on_down_;
  Socket* socket_ = nullptr;  // the handle of this attempt; freed when its close is done
  redisReader* reader_ = nullptr;
  bool up_ = false;
  bool writing_ = false;
  std::string out_;  // framed, not yet handed to a write
  struct Waiting {
    Answer answer;
    Clock::time_point sent;
  };
  std::deque<Waiting> waiting_;
  Clock::time_point last_answer_{};
};

}  // namespace board
