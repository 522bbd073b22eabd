// The telnet way in: libtelnet between a caller's socket and their session, and its listener.
#include "board/net/telnet.h"

#include <string.h>  // explicit_bzero

#include <memory>
#include <set>
#include <vector>

#include "board/net/proxy_protocol.h"
#include "board/net/writers.h"

// libtelnet.h uses size_t without declaring it.
// clang-format off
#include <cstddef>
#include <libtelnet.h>
// clang-format on

namespace board {

namespace {

// The options the board agrees to: it echoes and suppresses go-ahead itself,
// and lets the client suppress go-ahead and tell its terminal type, its
// environment and its window size; everything else is refused.
const telnet_telopt_t board_options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NEW_ENVIRON, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// A client cycles through its names and then repeats the last; one that
// never repeats is not asked without end.
constexpr size_t max_terminal_names = 8;
// The locale variables asked for; they are user variables in RFC 1572's
// terms, and a client may send them as either kind.
constexpr const char* locale_variables[] = {"LANG", "LC_ALL", "LC_CTYPE"};

constexpr char bs = 8;
constexpr char nak = 21;  // Ctrl-U: erase the line

}  // namespace

TelnetProtocol::TelnetProtocol() {
  telnet_ = telnet_init(board_options, &TelnetProtocol::on_event, 0, this);
  broken_ = telnet_ == nullptr;
}

TelnetProtocol::~TelnetProtocol() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetProtocol::start(Session& session) {
  if (broken_) return;
  session_ = &session;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NEW_ENVIRON);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
  session_ = nullptr;
}

// libtelnet tells no event when the client refuses an option the board
// asked for (WONT after DO), so the refusals of the two whose answers are
// awaited are read off the wire here. An IAC inside a subnegotiation is
// doubled, so IAC WONT stands only as a command.
void TelnetProtocol::notice_refusals(std::string_view wire) {
  constexpr auto iac = static_cast<uint8_t>(TELNET_IAC);
  for (const char ch : wire) {
    const auto b = static_cast<uint8_t>(ch);
    switch (scan_) {
      case Scan::data: scan_ = b == iac ? Scan::iac : Scan::data; break;
      case Scan::iac: scan_ = b == TELNET_WONT ? Scan::wont : Scan::data; break;
      case Scan::wont:
        if (b == TELNET_TELOPT_TTYPE) names_awaited_ = false;
        if (b == TELNET_TELOPT_NEW_ENVIRON) locale_awaited_ = false;
        tells_.negotiated = true;
        scan_ = Scan::data;
        break;
    }
  }
}

std::optional<ClientTells> TelnetProtocol::told() const {
  if (names_awaited_ || locale_awaited_) return std::nullopt;
  return tells_;
}

// RFC 1091: the client gives one name for each SEND and, past its last,
// gives the last again (or starts over).
void TelnetProtocol::take_name(const char* name) {
  const std::string n = clean_terminal_name(name);
  std::vector<std::string>& names = tells_.names;
  const bool again = !names.empty() && (n == names.back() || n == names.front());
  if (!n.empty() && !again) names.push_back(n);
  if (n.empty() || again || names.size() >= max_terminal_names) {
    names_awaited_ = false;
    return;
  }
  telnet_ttype_send(telnet_);
}

void TelnetProtocol::receive(std::string_view wire, Session& session) {
  if (broken_ || session.input_closed() || wire.empty()) return;
  notice_refusals(wire);
  session_ = &session;
  telnet_recv(telnet_, wire.data(), wire.size());
  session_ = nullptr;
}

Status TelnetProtocol::intact() const {
  if (!broken_) return {};
  return Error{"broken telnet protocol"};
}

void TelnetProtocol::on_event(telnet_t*, telnet_event_t* event, void* self) {
  auto& p = *static_cast<TelnetProtocol*>(self);
  if (p.session_ == nullptr) return;
  Session& s = *p.session_;
  switch (event->type) {
    case TELNET_EV_DATA:
      if (!p.broken_) s.receive(std::string_view(event->data.buffer, event->data.size));
      break;
    case TELNET_EV_SEND: s.send_wire(std::string_view(event->data.buffer, event->data.size)); break;
    case TELNET_EV_IAC:
      // Erasing is typing too: kept in order with the keys while held.
      if (event->iac.cmd == TELNET_EC) s.receive(std::string_view(&bs, 1));
      if (event->iac.cmd == TELNET_EL) s.receive(std::string_view(&nak, 1));
      if (event->iac.cmd == TELNET_AYT) s.send("\r\n[Yes]\r\n");
      break;
    case TELNET_EV_WILL:
      p.tells_.negotiated = true;
      if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(p.telnet_);
      if (event->neg.telopt == TELNET_TELOPT_NEW_ENVIRON) {
        std::string ask(1, static_cast<char>(TELNET_ENVIRON_SEND));
        for (const char* name : locale_variables) {
          ask += static_cast<char>(TELNET_ENVIRON_VAR) + std::string(name);
          ask += static_cast<char>(TELNET_ENVIRON_USERVAR) + std::string(name);
        }
        telnet_subnegotiation(p.telnet_, TELNET_TELOPT_NEW_ENVIRON, ask.data(), ask.size());
      }
      break;
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT: p.tells_.negotiated = true; break;
    case TELNET_EV_TTYPE:
      if (event->ttype.cmd == TELNET_TTYPE_IS && p.names_awaited_) p.take_name(event->ttype.name);
      break;
    case TELNET_EV_ENVIRON:
      if (event->environ.cmd == TELNET_ENVIRON_SEND) break;
      for (size_t i = 0; i < event->environ.size; ++i) {
        const telnet_environ_t& v = event->environ.values[i];
        if (v.var == nullptr || v.value == nullptr) continue;
        const std::string_view var(v.var);
        std::string* to = var == "LANG"       ? &p.tells_.lang
                          : var == "LC_ALL"   ? &p.tells_.lc_all
                          : var == "LC_CTYPE" ? &p.tells_.lc_ctype
                                              : nullptr;
        if (to != nullptr) *to = std::string(v.value).substr(0, max_terminal_name);
      }
      if (event->environ.cmd == TELNET_ENVIRON_IS) p.locale_awaited_ = false;
      break;
    case TELNET_EV_SUBNEGOTIATION:
      // NAWS: the width and the height, 16 bits each, with every change.
      if (event->sub.telopt == TELNET_TELOPT_NAWS && event->sub.size == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(event->sub.buffer);
        s.set_window((b[0] << 8) | b[1], (b[2] << 8) | b[3]);
      }
      break;
    case TELNET_EV_COMPRESS:
    case TELNET_EV_ERROR: p.broken_ = true; break;
    default:  // negotiation (answered by libtelnet), subnegotiation, warnings
      break;
  }
}

// --- the listener on the loop ---

namespace {

// What one connection may read in one turn of the loop, so that a caller who
// sends a flood waits for the others' lines rather than holding them up.
constexpr size_t read_per_turn = size_t{16} * 1024;
// The pieces of a caller's queue that one turn's write takes at most.
constexpr size_t pieces_per_write = 1024;

class TelnetListener;

// One telnet caller's socket. It lives until its handle's close callback,
// after which nothing refers to it: the service forgets it there, and a
// write under way holds the chunks it points into. A flush queues the turn's
// write with the server's writers, which make it beside the other callers'.
class TelnetLink final : public Link, public Writers::Write {
 public:
  explicit TelnetLink(TelnetListener& listener);
  uv_tcp_t* tcp() { return &tcp_; }
  // The connection accepted: into the service, or refused.
  void open();
  void flush(OutputQueue& out, bool ending, bool dropped) override;
  // The socket took only part of a write, whose rest is under way.
  bool blocked() const override { return closing_ || queued_ || writing_bytes_ > 0; }
  size_t shrink() override;
  bool make(std::vector<Chunk>& done) override;
  void finish() override;
  void resume();
  void close();

 private:
  static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_write(uv_write_t* write, int status);
  static void on_close(uv_handle_t* handle);
  void write_rest(const OutputQueue& out, size_t done);
  void hang_up();
  // Into the service as the caller from peer, first what came with the
  // proxy's header.
  void enter(const std::string& peer, std::string_view first);
  // What a trusted proxy sent before the caller's bytes.
  void take_header(std::string_view bytes);

  TelnetListener& listener_;
  Server& server_;
  uv_tcp_t tcp_{};
  int fd_ = -1;
  int id_ = 0;
  bool closing_ = false;
  bool paused_ = false;
  std::string proxy_;   // the trusted proxy's address, while its header is awaited
  std::string header_;  // what of the header has come
  // This turn's write, while it is with the writers: the queue it takes
  // from, what it took (or -errno), and whether the line closes once all
  // of it went out.
  bool queued_ = false;
  OutputQueue* out_ = nullptr;
  ssize_t result_ = 0;
  bool ending_ = false;
  std::vector<std::string_view> views_;  // of the write made
  size_t viewed_ = 0;                    // bytes in them
  uint64_t turn_ = 0;                    // of the reads counted in read_
  size_t read_ = 0;
  uv_write_t write_{};
  std::vector<Chunk> writing_;  // what the write under way points into
  size_t writing_bytes_ = 0;
};

class TelnetListener final : public Listener {
 public:
  explicit TelnetListener(Server& server) : server_(server) {
    tcp_.data = this;
    resume_.data = this;
  }
  Result<std::string> listen(const std::string& where);
  void stop() override;
  Server& server() { return server_; }
  // Reads again on the next turn.
  void pause(TelnetLink* link) { paused_.insert(link); }
  void forget(TelnetLink* link) { paused_.erase(link); }
  // Where every connection reads into: libuv hands a read to its callback
  // before it asks for the next buffer, so one serves them all, and an idle
  // caller holds none.
  uv_buf_t read_buffer() { return uv_buf_init(buffer_, sizeof buffer_); }

 private:
  static void on_connection(uv_stream_t* server, int status);
  static void on_resume(uv_check_t* check);

  Server& server_;
  uv_tcp_t tcp_{};
  uv_check_t resume_{};
  bool listening_ = false;
  std::set<TelnetLink*> paused_;
  char buffer_[4096];  // may hold a password: wiped after each read
};

Result<std::string> TelnetListener::listen(const std::string& where) {
  const Result<Endpoint> at = parse_listen_address("--listen", where);
  if (!at) return at.error();
  const sockaddr_storage address = at->socket_address();
  uv_tcp_init(server_.loop(), &tcp_);
  uv_check_init(server_.loop(), &resume_);
  listening_ = true;
  int rc = uv_tcp_bind(&tcp_, reinterpret_cast<const sockaddr*>(&address), 0);
  if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&tcp_), 511, &on_connection);
  if (rc != 0) return Error{"cannot listen on " + where + ": " + uv_error_text(rc)};
  uv_check_start(&resume_, &on_resume);
  sockaddr_storage taken{};
  int size = sizeof taken;
  uv_tcp_getsockname(&tcp_, reinterpret_cast<sockaddr*>(&taken), &size);
  return address_text(taken);
}

void TelnetListener::stop() {
  if (!listening_) return;
  listening_ = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&resume_), nullptr);
}

void TelnetListener::on_connection(uv_stream_t* stream, int status) {
  auto& l = *static_cast<TelnetListener*>(stream->data);
  if (!l.listening_) return;
  if (status < 0) {
    l.server_.service().refused("a caller", std::string("cannot accept: ") + uv_error_text(status),
                                Service::Clock::now());
    return;
  }
  auto* link = new TelnetLink(l);
  if (uv_accept(stream, reinterpret_cast<uv_stream_t*>(link->tcp())) != 0) {
    link->close();
    return;
  }
  link->open();
}

// After the loop polled: the connections paused for reading their share
// read again in the next poll.
void TelnetListener::on_resume(uv_check_t* check) {
  auto& l = *static_cast<TelnetListener*>(check->data);
  std::set<TelnetLink*> paused;
  paused.swap(l.paused_);
  for (TelnetLink* link : paused) link->resume();
}

TelnetLink::TelnetLink(TelnetListener& listener) : listener_(listener), server_(listener.server()) {
  uv_tcp_init(server_.loop(), &tcp_);
  tcp_.data = this;
  write_.data = this;
}

void TelnetLink::open() {
  uv_tcp_nodelay(&tcp_, 1);
  sockaddr_storage peer{};
  int size = sizeof peer;
  uv_tcp_getpeername(&tcp_, reinterpret_cast<sockaddr*>(&peer), &size);
  uv_fileno(reinterpret_cast<uv_handle_t*>(&tcp_), &fd_);
  const std::string from = address_text(peer);
  if (server_.from_proxy(from)) {
    proxy_ = from;  // the caller is whom its header names
    uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp_), &on_alloc, &on_read);
    return;
  }
  enter(from, {});
  if (id_ != 0) uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp_), &on_alloc, &on_read);
}

void TelnetLink::enter(const std::string& peer, std::string_view first) {
  std::string refusal;
  const auto id = server_.service().open({peer, std::make_unique<TelnetProtocol>(), this, false},
                                         Service::Clock::now(), refusal);
  if (!id) {
    uv_buf_t buf = uv_buf_init(refusal.data(), static_cast<unsigned>(refusal.size()));
    uv_try_write(reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1);
    close();
    return;
  }
  id_ = *id;
  if (!first.empty()) server_.service().receive(id_, first, Service::Clock::now());
}

void TelnetLink::take_header(std::string_view bytes) {
  header_.append(bytes);
  const ProxyHeader h = parse_proxy_header(header_);
  if (h.state == ProxyHeader::State::incomplete && header_.size() < max_proxy_header) return;
  if (h.state != ProxyHeader::State::done) {
    server_.service().refused(
        proxy_, h.state == ProxyHeader::State::broken ? h.why : "a PROXY header too long",
        Service::Clock::now());
    close();
    return;
  }
  const std::string peer = h.peer.value_or(proxy_);
  proxy_.clear();
  std::string rest = header_.substr(h.length);
  explicit_bzero(header_.data(), header_.size());
  header_.clear();
  enter(peer, rest);
  explicit_bzero(rest.data(), rest.size());
}

void TelnetLink::on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  *buf = static_cast<TelnetLink*>(handle->data)->listener_.read_buffer();
}

void TelnetLink::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto& link = *static_cast<TelnetLink*>(stream->data);
  if (nread == 0 || link.closing_) return;
  if (nread < 0) {
    link.hang_up();
    return;
  }
  const auto n = static_cast<size_t>(nread);
  if (!link.proxy_.empty()) {
    link.take_header(std::string_view(buf->base, n));
  } else {
    link.server_.service().receive(link.id_, std::string_view(buf->base, n), Service::Clock::now());
  }
  explicit_bzero(buf->base, n);
  if (link.closing_) return;
  if (link.turn_ != link.server_.turn()) {
    link.turn_ = link.server_.turn();
    link.read_ = 0;
  }
  link.read_ += n;
  if (link.read_ >= read_per_turn && !link.closing_) {
    uv_read_stop(stream);
    link.paused_ = true;
    link.listener_.pause(&link);
  }
}

void TelnetLink::resume() {
  if (closing_ || !paused_) return;
  paused_ = false;
  read_ = 0;
  uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp_), &on_alloc, &on_read);
}

void TelnetLink::flush(OutputQueue& out, bool ending, bool dropped) {
  if (closing_ || queued_) return;
  if (dropped) {
    close();
    return;
  }
  if (writing_bytes_ == 0 && !out.empty()) {
    out.seal();
    queued_ = true;
    out_ = &out;
    ending_ = ending;
    server_.writers().add(*this, static_cast<unsigned>(id_));
    return;
  }
  if (ending && out.empty()) close();
}

// What waits goes out in one write, as much as the socket takes now.
bool TelnetLink::make(std::vector<Chunk>& done) {
  queued_ = false;
  views_.clear();
  out_->gather(views_, pieces_per_write);
  viewed_ = 0;
  for (const std::string_view v : views_) viewed_ += v.size();
  result_ = Writers::send_out(fd_, views_.data(), views_.size());
  if (result_ < 0) return true;
  const auto took = static_cast<size_t>(result_);
  out_->written(took, done);
  return took < viewed_ || !out_->empty() || ending_;
}

// The socket took part of the write: the rest is left to one uv_write,
// which holds its chunks until done (and wakes the caller's flush then). It
// took all of it: the rest of the queue, if any, goes next turn.
void TelnetLink::finish() {
  if (closing_) return;
  if (result_ < 0) {
    hang_up();
    return;
  }
  const auto took = static_cast<size_t>(result_);
  if (took < viewed_) {
    write_rest(*out_, took);
  } else if (out_->empty() && ending_) {
    close();
  }
}

void TelnetLink::write_rest(const OutputQueue& out, size_t done) {
  thread_local std::vector<uv_buf_t> bufs;
  bufs.clear();
  size_t skip = done;
  for (std::string_view v : views_) {
    if (skip >= v.size()) {
      skip -= v.size();
      continue;
    }
    v.remove_prefix(skip);
    skip = 0;
    bufs.push_back(uv_buf_init(const_cast<char*>(v.data()), static_cast<unsigned>(v.size())));
  }
  writing_.clear();
  out.hold_started(writing_);
  writing_bytes_ = viewed_ - done;
  if (uv_write(&write_, reinterpret_cast<uv_stream_t*>(&tcp_), bufs.data(),
               static_cast<unsigned>(bufs.size()), &on_write) != 0) {
    writing_bytes_ = 0;
    writing_.clear();
    hang_up();
  }
}

void TelnetLink::on_write(uv_write_t* write, int status) {
  auto& link = *static_cast<TelnetLink*>(write->data);
  if (OutputQueue* out = link.server_.service().output(link.id_)) out->written(link.writing_bytes_);
  link.writing_.clear();
  link.writing_bytes_ = 0;
  if (status == UV_ECANCELED || link.closing_) return;
  if (status < 0) {
    link.hang_up();
    return;
  }
  link.server_.service().wake(link.id_);
}

// A burst's write views up to pieces_per_write pieces; a caller who was
// pasted to keeps no more room than one who was not.
size_t TelnetLink::shrink() {
  constexpr size_t floor = 64;
  size_t given = 0;
  if (views_.capacity() > floor) {
    given += views_.capacity() * sizeof(std::string_view);
    std::vector<std::string_view>().swap(views_);
  }
  if (writing_.capacity() > floor) {
    given += writing_.capacity() * sizeof(Chunk);
    std::vector<Chunk>().swap(writing_);
  }
  return given;
}

void TelnetLink::hang_up() {
  if (closing_) return;
  const int id = id_;
  id_ = 0;
  close();
  if (id != 0) server_.service().hang_up(id);
}

void TelnetLink::close() {
  if (closing_) return;
  closing_ = true;
  listener_.forget(this);
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), &on_close);
}

void TelnetLink::on_close(uv_handle_t* handle) {
  auto* link = static_cast<TelnetLink*>(handle->data);
  if (link->id_ != 0) link->server_.service().forget(link->id_);
  delete link;
}

}  // namespace

Result<std::string> listen_telnet(Server& server, const std::string& where) {
  auto listener = std::make_unique<TelnetListener>(server);
  Result<std::string> bound = listener->listen(where);
  server.add(std::move(listener));  // its handles, open or not, close with the server's
  return bound;
}

}  // namespace board
