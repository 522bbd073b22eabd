// One connection to the broker on the board's own libuv TCP handle.
#include "board/net/cluster_link.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace board {

namespace {

// One read hands on at most 65536 bytes, so a longer reply reaches hiredis's reader in several
// pieces, and several short replies may come in one.
constexpr size_t read_size = size_t{64} * 1024;

// hiredis's reply objects, copied into ours and freed at once.
BrokerReply copied(const redisReply& r) {
  BrokerReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING: out.type = BrokerReply::Type::text; break;
    case REDIS_REPLY_STATUS: out.type = BrokerReply::Type::status; break;
    case REDIS_REPLY_ERROR: out.type = BrokerReply::Type::error; break;
    case REDIS_REPLY_INTEGER: out.type = BrokerReply::Type::integer; break;
    case REDIS_REPLY_ARRAY: out.type = BrokerReply::Type::array; break;
    // Kinds not listed above come out as nil, though their text, integer and items are still
    // copied below.
    default: out.type = BrokerReply::Type::nil; break;
  }
  // Taken by length, not up to a zero byte, since the broker's strings may hold one.
  if (r.str != nullptr) out.text.assign(r.str, r.len);
  out.integer = r.integer;
  out.items.reserve(r.elements);
  for (size_t i = 0; i < r.elements; ++i) out.items.push_back(copied(*r.element[i]));
  return out;
}

}  // namespace

Result<BrokerAddress> parse_broker_address(const std::string& url) {
  constexpr std::string_view scheme = "redis://";
  const auto bad = [&url](const std::string& why) {
    return Error{"--cluster " + url + ": " + why};
  };
  if (!url.starts_with(scheme)) return bad("expected redis://HOST:PORT");
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  std::string port = "6379";
  const size_t close_bracket = rest.find(']');
  const size_t colon = rest.rfind(':');
  if (rest.starts_with("[") && close_bracket != std::string::npos) {
    host = rest.substr(1, close_bracket - 1);
    if (close_bracket + 1 < rest.size()) {
      if (rest[close_bracket + 1] != ':') return bad("expected redis://[ADDR]:PORT");
      port = rest.substr(close_bracket + 2);
    }
  } else if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return bad("expected redis://HOST:PORT");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return bad(gai_strerror(rc));
  }
  BrokerAddress a;
  a.text = url;
  // Only the first address found is kept; later ones are not tried.
  std::memcpy(&a.address, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof a.address));
  freeaddrinfo(found);
  return a;
}

// One attempt's handle, owned by libuv until its close is done: a
// connection given up on leaves it to close while the next attempt starts.
struct BrokerConnection::Socket {
  uv_tcp_t tcp{};
  uv_connect_t connect{};
  BrokerConnection* owner = nullptr;  // none once given up on
  char buffer[read_size];
};

namespace {

// The request must stay the first member: the write's callback casts its pointer back to the whole
// Write. The bytes live here because libuv does not copy them and needs them until that callback.
struct Write {
  uv_write_t request{};
  std::string bytes;
};

}  // namespace

BrokerConnection::BrokerConnection(uv_loop_t* loop, const BrokerAddress& broker,
                                   std::function<void()> up,
                                   std::function<void(const std::string&)> down)
    : loop_(loop), broker_(broker), on_up_(std::move(up)), on_down_(std::move(down)) {}

BrokerConnection::~BrokerConnection() {
  // Cleared first, so that closing does not call back into an owner that is itself being taken
  // down.
  on_down_ = nullptr;
  close("stopping");
}

void BrokerConnection::open() {
  close("reconnecting");
  auto* s = new Socket;
  s->owner = this;
  s->tcp.data = s;
  s->connect.data = s;
  uv_tcp_init(loop_, &s->tcp);
  uv_unref(reinterpret_cast<uv_handle_t*>(&s->tcp));
  socket_ = s;
  reader_ = redisReaderCreate();
  const int rc = uv_tcp_connect(&s->connect, &s->tcp,
                                reinterpret_cast<const sockaddr*>(&broker_.address), on_connect);
  if (rc != 0) {
    close(std::string("cannot connect: ") + uv_strerror(rc));
    return;
  }
  // Up once the broker answers, which a stopped broker whose kernel took the
  // connection does not.
  send({"PING"}, [this](const BrokerReply& r) {
    if (r.type == BrokerReply::Type::error) {
      close("the broker refused: " + r.text);
      return;
    }
    up_ = true;
    if (on_up_) on_up_();
  });
}

void BrokerConnection::on_connect(uv_connect_t* request, int status) {
  auto* s = static_cast<Socket*>(request->data);
  BrokerConnection* self = s->owner;
  // Closing a handle cancels its connect and still runs this callback. The Socket is alive then,
  // as libuv runs the close callback last, but the connection may be gone.
  if (self == nullptr) return;
  if (status != 0) {
    self->close(std::string("cannot connect: ") + uv_strerror(status));
    return;
  }
  uv_tcp_nodelay(&s->tcp, 1);
  uv_read_start(
      reinterpret_cast<uv_stream_t*>(&s->tcp),
      [](uv_handle_t* handle, size_t, uv_buf_t* buf) {
        // One buffer serves every read: redisReaderFeed copies the bytes before on_read returns,
        // so the next read may overwrite them.
        auto* socket = static_cast<Socket*>(handle->data);
        *buf = uv_buf_init(socket->buffer, sizeof socket->buffer);
      },
      on_read);
  self->write_out();
}

void BrokerConnection::on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) {
  auto* s = static_cast<Socket*>(stream->data);
  BrokerConnection* self = s->owner;
  // Zero bytes means nothing to read just now; the end of the stream comes as UV_EOF.
  if (self == nullptr || n == 0) return;
  if (n < 0) {
    self->close(n == UV_EOF ? "the broker closed the connection"
                            : std::string("read failed: ") + uv_strerror(static_cast<int>(n)));
    return;
  }
  self->received(buf->base, static_cast<size_t>(n));
}

void BrokerConnection::received(const char* bytes, size_t n) {
  // Remembered to tell whether an answer closed or reopened the connection, which frees reader_. A
  // new Socket cannot have the old one's address, since the old one is freed only later, from the
  // loop.
  const Socket* attempt = socket_;
  if (redisReaderFeed(reader_, bytes, n) != REDIS_OK) {
    close("the broker's reply could not be read");
    return;
  }
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      close(std::string("the broker's reply could not be read: ") + reader_->errstr);
      return;
    }
    // No whole reply is left; the part received stays in the reader until more bytes are fed.
    if (raw == nullptr) return;
    last_answer_ = Clock::now();
    auto* reply = static_cast<redisReply*>(raw);
    const BrokerReply answer = copied(*reply);
    freeReplyObject(reply);
    if (waiting_.empty()) {
      close("the broker answered what was not asked");
      return;
    }
    // Taken out of the queue before it is called, since the answer may send another command or
    // close the connection, which clears the queue.
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w.answer) w.answer(answer);
    if (socket_ != attempt) return;  // the answer closed or reopened the connection
  }
}

// On a closed connection the command is dropped and its answer never called.
void BrokerConnection::send(const std::vector<std::string>& argv, Answer answer) {
  if (socket_ == nullptr) return;
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  args.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* framed = nullptr;
  // Each argument goes with its length, so it may hold spaces, line ends or zero bytes: PING
  // becomes *1, $4 and PING, each ended by CR LF, 14 bytes in all.
  const int length =
      redisFormatCommandArgv(&framed, static_cast<int>(args.size()), args.data(), lengths.data());
  if (length < 0) {
    close("out of memory");
    return;
  }
  out_.append(framed, static_cast<size_t>(length));
  redisFreeCommand(framed);
  // Queued before writing: a write that fails at once closes the connection, and that must clear
  // this entry too.
  waiting_.push_back({std::move(answer), Clock::now()});
  write_out();
}

void BrokerConnection::write_out() {
  // One write is under way at a time; commands sent meanwhile gather in out_ and leave together in
  // the next.
  if (socket_ == nullptr || writing_ || out_.empty()) return;
  if (!uv_is_readable(reinterpret_cast<uv_stream_t*>(&socket_->tcp))) return;  // not connected yet
  auto* w = new Write;
  w->bytes.swap(out_);
  // The Socket and not the connection, which may be destroyed before the callback runs.
  w->request.data = socket_;
  uv_buf_t buf = uv_buf_init(w->bytes.data(), static_cast<unsigned>(w->bytes.size()));
  writing_ = true;
  const int rc = uv_write(&w->request, reinterpret_cast<uv_stream_t*>(&socket_->tcp), &buf, 1,
                          [](uv_write_t* request, int status) {
                            auto* done = reinterpret_cast<Write*>(request);
                            auto* s = static_cast<Socket*>(request->data);
                            delete done;
                            BrokerConnection* self = s->owner;
                            if (self == nullptr) return;
                            self->writing_ = false;
                            if (status != 0) {
                              self->close(std::string("write failed: ") + uv_strerror(status));
                              return;
                            }
                            self->write_out();
                          });
  if (rc != 0) {
    // When uv_write itself fails its callback never runs, so the Write is freed here.
    delete w;
    writing_ = false;
    close(std::string("write failed: ") + uv_strerror(rc));
  }
}

void BrokerConnection::watch(Clock::time_point now, std::chrono::milliseconds patience) {
  if (socket_ == nullptr) return;
  // The front is the oldest, so it alone needs checking. With a patience of 2000 ms, a command
  // fails at 2001 ms, not at 2000. One the broker holds on purpose, such as a blocking read, needs
  // a patience longer than its block.
  if (!waiting_.empty() && now - waiting_.front().sent > patience && !answer_waiting()) {
    close(up_ ? "no answer for " + std::to_string(patience.count()) + " ms"
              : "no answer to connecting");
  }
}

bool BrokerConnection::answer_waiting() const {
  if (socket_ == nullptr) return false;
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&socket_->tcp), &fd) != 0) return false;
  char byte = 0;
  // Peeking leaves the byte for libuv to read, and the call does not wait. A closed stream gives 0
  // and an empty one -1, so neither counts as an answer.
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void BrokerConnection::close(const std::string& why) {
  if (socket_ == nullptr) return;
  Socket* s = socket_;
  // Cleared before anything else, so a second close from within does nothing.
  socket_ = nullptr;
  s->owner = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&s->tcp),
           [](uv_handle_t* handle) { delete static_cast<Socket*>(handle->data); });
  redisReaderFree(reader_);
  reader_ = nullptr;
  up_ = false;
  writing_ = false;
  out_.clear();
  waiting_.clear();
  // Comes last, with all state reset, so that the handler may call open again at once.
  if (on_down_) on_down_(why);
}

}  // namespace board
