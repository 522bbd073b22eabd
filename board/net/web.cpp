// The web way in: libwebsockets' server of the page and its sessions, each
// session a Link of the service, and its listener on the server's loop.
#include "board/net/web.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "board/core/endpoint.h"
#include "board/core/file.h"
#include "board/net/http_headers.h"
#include "board/net/raw_protocol.h"
#include "board/net/server.h"
#include "board/net/web_files.h"
#include "board/net/writers.h"
#include "board/terminal/detect.h"

namespace board {

namespace {

bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The security headers of every response: scripts and styles from the page's
// own folder only (xterm.js sets inline styles), no framing by another site,
// nothing sniffed, no referrer sent on.
const lws_protocol_vhost_options security_headers[] = {
    {&security_headers[1], nullptr, "content-security-policy:",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {&security_headers[2], nullptr, "x-frame-options:", "DENY"},
    {&security_headers[3], nullptr, "x-content-type-options:", "nosniff"},
    {nullptr, nullptr, "referrer-policy:", "no-referrer"},
};

// The library's warnings and errors, on the board's standard error: at most
// one a second, so that a fault it meets at every turn (an accept failing
// while descriptors run out) cannot flood the log; the rest are counted.
void log_line(int level, const char* line) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};
  static unsigned long unsaid = 0;
  const Clock::time_point now = Clock::now();
  if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) {
    ++unsaid;
    return;
  }
  last = now;
  if (unsaid > 0) {
    std::fprintf(stderr, "board: web: %lu more messages of the web library's in the last second\n",
                 unsaid);
    unsaid = 0;
  }
  std::fprintf(stderr, "board: web%s: %s", level == LLL_ERR ? " error" : "", line);
}

// The largest certificate chain or key file taken: a chain of a few
// certificates is a few kilobytes.
constexpr size_t max_tls_file = size_t{1024} * 1024;

// Whether the certificate chain and key can serve TLS, or why not: each a
// regular PEM file, the key readable by its owner only, the two a pair.
// Checked here, since the library, given a pair it cannot use, leaves its
// half-made server's handles to close on the loop after it has let go of
// the code that closes them.
Status tls_pair_usable(const std::string& cert_path, const std::string& key_path) {
  struct stat key_info {};
  auto key = read_regular_file(key_path, "the TLS key", max_tls_file, &key_info);
  if (!key) return key.error();
  std::string& key_text = *key;
  const auto wiped = [&key_text](Status status) {
    explicit_bzero(key_text.data(), key_text.size());
    return status;
  };
  if (Status private_key = check_private_file(key_path, key_info); !private_key) {
    return wiped(private_key);
  }
  auto cert = read_regular_file(cert_path, "the TLS certificate", max_tls_file);
  if (!cert) return wiped(cert.error());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return wiped(Error("cannot set up TLS"));
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &X509_free);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    ERR_clear_error();
    return wiped(Error("not a PEM certificate (-----BEGIN CERTIFICATE-----)", cert_path));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!pkey) {
    ERR_clear_error();
    return wiped(Error("not a PEM private key without a passphrase", key_path));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return wiped(
        Error("the TLS key " + key_path + " is not the key of the certificate " + cert_path));
  }
  return wiped({});
}

}  // namespace

std::string web_close_reason(std::string_view shown) {
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\x1b') {
      if (i + 1 < shown.size() && shown[i + 1] == '[') {
        i += 2;
        while (i < shown.size() && (shown[i] < 0x40 || shown[i] > 0x7e)) ++i;
      }
      continue;
    }
    if (shown[i] != '\0') text.push_back(shown[i]);
  }
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return "";
  const size_t begin = text.find_last_of("\r\n", end);
  std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                 end - (begin == std::string::npos ? 0 : begin + 1) + 1);
  size_t cut = std::min<size_t>(line.size(), 123);
  while (cut > 0 && cut < line.size() && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line;
}

std::optional<WindowSize> parse_window_size(std::string_view json) {
  size_t at = 0;
  const auto blanks = [&] {
    while (at < json.size() &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) {
      ++at;
    }
  };
  const auto take = [&](char c) {
    blanks();
    if (at >= json.size() || json[at] != c) return false;
    ++at;
    return true;
  };
  WindowSize size;
  if (!take('{')) return std::nullopt;
  for (int key = 0; key < 2; ++key) {
    if (key == 1 && !take(',')) return std::nullopt;
    if (!take('"')) return std::nullopt;
    const size_t end = json.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = json.substr(at, end - at);
    at = end + 1;
    uint16_t* field = name == "cols" ? &size.cols : name == "rows" ? &size.rows : nullptr;
    if (field == nullptr || *field != 0 || !take(':')) return std::nullopt;
    blanks();
    unsigned value = 0;
    size_t digits = 0;
    while (at < json.size() && std::isdigit(static_cast<unsigned char>(json[at])) && digits < 5) {
      value = value * 10 + static_cast<unsigned>(json[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value < 1 || value > 1000) return std::nullopt;
    *field = static_cast<uint16_t>(value);
  }
  if (!take('}')) return std::nullopt;
  blanks();
  if (at != json.size()) return std::nullopt;
  return size;
}

std::string default_web_root() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "web";
  const std::filesystem::path dir =
      std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path();
  if (is_file((dir / "web" / "index.html").string())) return (dir / "web").string();
  return (dir.parent_path() / "share" / "qovran" / "web").string();
}

// A connection's own allocation in the library (zeroed): for a session,
// its link, and the caller a trusted proxy forwards, taken from the
// upgrade's headers, which are gone once it is made.
struct WebServer::Slot {
  WebLink* link;
  char forwarded[64];
  // For a request of a file instead: the file, which form, how much has gone.
  const WebFile* file;
  bool gzip;
  size_t sent;
};

namespace {

// Up to this many of the queue's pieces go in one frame: as many as a telnet
// write takes, so that a page keeps up with a room at full speed (a turn may
// queue hundreds of lines for each caller).
constexpr size_t pieces_per_frame = 1024;

// The most the library hands the socket (over TLS, OpenSSL) in one send; the
// rest of a frame it keeps, as it keeps what the socket does not take. Left
// at 0 it would cut every send to the receive buffer's size (4 KiB): one TLS
// record a turn, so that a wss:// page fell behind a room a ws:// one keeps
// up with, and its socket never took enough for the kernel to grow its buffer.
constexpr size_t max_send = size_t{1} << 20;

// The end of what went to a page, kept for its close's reason.
void keep_shown(std::string& shown, std::string_view sent) {
  constexpr size_t keep = 256;
  shown.append(sent.substr(sent.size() > keep ? sent.size() - keep : 0));
  if (shown.size() > keep) shown.erase(0, shown.size() - keep);
}

// What the page tells of its terminal from the start: it is xterm.js, which
// speaks UTF-8 and takes xterm's sequences.
ClientTells page_terminal() {
  ClientTells tells;
  tells.names = {"xterm-256color"};
  tells.lang = "C.UTF-8";
  tells.negotiated = true;
  return tells;
}

}  // namespace

// One browser's session, from its upgrade to its close: a caller of the
// service as a telnet connection is (caller 0 when the service refused it,
// and it is only told why), and one socket write of a turn.
class WebServer::WebLink final : public Link, public Writers::Write {
 public:
  WebLink(WebServer& owner, lws* connection)
      : server(owner), wsi(connection), fd(lws_get_socket_fd(connection)) {}

  // Takes what waits in out as the browser can take it, in frames of the
  // queue's own pieces (what the socket has not taken yet stays with the
  // library, at most one frame). Without TLS, once the upgrade is done and
  // while the library holds nothing unsent, the frame is made and sent on
  // the writers' threads, straight to the socket: the library's own frames
  // (a pong, the close) are whole writes of its own on the loop's thread,
  // so they never fall inside one of these, and what the socket did not
  // take of one goes to the library, unframed, before it writes anything
  // else. ending: close once out is empty, telling the page the last line
  // shown as the reason; dropped: close at once.
  void flush(OutputQueue& queue, bool end, bool drop) override;
  // Waiting for the library to say the socket takes more (or is closing):
  // the service is woken when it does.
  bool blocked() const override { return asked || queued || close_sent || broke; }
  // On a writers' thread: one binary frame of what waits, sent to the
  // socket; all of it counts as taken (the socket's rest goes to the
  // library in sent()).
  bool make(std::vector<Chunk>& done) override;
  void finish() override { server.sent(*this); }

  WebServer& server;
  lws* const wsi;
  const int fd;
  int caller = 0;       // the service's, once it took the session
  bool queued = false;  // its frame is with the writers
  ssize_t result = 0;   // what the socket took of it, or -errno
  std::string rest;     // what it did not take
  std::string peer;
  OutputQueue* out = nullptr;  // what waits to go to the page
  OutputQueue refusal;         // for a session the service did not take
  bool ending = false;         // close once out is empty
  bool dropped = false;        // close now
  bool broke = false;          // broke the rules: what it sends is not read
  bool close_sent = false;
  bool asked = false;  // for the writable callback, which has not come yet
  uint16_t close_status = LWS_CLOSE_STATUS_NORMAL;
  std::string close_reason;
  std::string shown;    // the end of what went to the page: its last line is the reason
  std::string message;  // the window size message, as it arrives
  size_t message_size = 0;
};

struct WebServer::Shared {
  std::vector<unsigned char> frame;  // LWS_PRE bytes of room, then one frame's payload
  lws_protocols protocols[2] = {};
  std::optional<WebFiles> files;
  std::string iface;
  std::vector<std::string> proxies;
  std::map<lws*, std::string> held;  // connections holding a place, by peer
};

WebServer::WebServer(Service& service, Report report)
    : service_(service), report_(std::move(report)), shared_(std::make_unique<Shared>()) {}

// A server never stopped is stopped here; one stopped whose loop has not run
// since is finished as well as the library can without it.
WebServer::~WebServer() {
  if (context_ != nullptr) lws_context_destroy(context_);
}

Result<std::unique_ptr<WebServer>> WebServer::start(uv_loop_s* loop, const WebOptions& options,
                                                    Service& service, Report report,
                                                    Writers* writers) {
  const Result<Endpoint> at = parse_listen_address("--web", options.listen);
  if (!at) return at.error();
  const sockaddr_storage address = at->socket_address();
  const bool v6 = at->v6();
  const std::string host = at->address();
  const int port = at->port();
  // The library takes an address to bind to, or none for every one.
  const bool any = host == "0.0.0.0" || host == "::";
  // Tried first, so that a port in use is told plainly: the library would
  // only log it, and undoing its half-made server takes turns of the loop.
  {
    const int probe = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool free = probe >= 0 &&
                      setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                      bind(probe, reinterpret_cast<const sockaddr*>(&address),
                           v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0;
    const int error = errno;
    if (probe >= 0) ::close(probe);
    if (!free) return Error("cannot listen on " + options.listen + ": " + std::strerror(error));
  }

  auto files = WebFiles::load(options.root, options.title.empty() ? "QOVRAN board" : options.title);
  if (!files) {
    return Error("the web page's files are not in " + options.root + ": " +
                 files.error().message() +
                 " (scripts/deps installs xterm.js; the build puts the page beside the board)");
  }
  const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
  if (tls && (options.tls_cert.empty() || options.tls_key.empty())) {
    return Error("--web-tls-cert and --web-tls-key go together");
  }
  if (tls) {
    if (Status usable = tls_pair_usable(options.tls_cert, options.tls_key); !usable) {
      return usable.error();
    }
  }

  std::unique_ptr<WebServer> server(new WebServer(service, std::move(report)));
  server->writers_ = writers;
  Shared& s = *server->shared_;
  s.files = std::move(files).value();
  s.iface = host;
  s.proxies = options.proxies;
  s.frame.resize(LWS_PRE + web_max_message);
  s.protocols[0].name = "board";
  s.protocols[0].callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in,
                               size_t len) {
    return WebServer::on_event(wsi, static_cast<int>(reason), user, in, len);
  };
  s.protocols[0].per_session_data_size = sizeof(Slot);
  s.protocols[0].rx_buffer_size = web_max_message;
  s.protocols[0].tx_packet_size = max_send;

  lws_set_log_level(LLL_ERR | LLL_WARN, log_line);
  void* loops[] = {loop};
  lws_context_creation_info info{};
  info.port = port;
  info.iface = any ? nullptr : s.iface.c_str();
  info.protocols = s.protocols;
  info.headers = security_headers;
  info.user = server.get();
  info.foreign_loops = loops;
  info.pcontext = &server->context_;
  info.alpn = "http/1.1";
  info.keepalive_timeout = 5;
  info.timeout_secs = 10;
  info.max_http_header_data = 4096;
  // The board keeps its signals; the library must not spin on a crash.
  info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_UV_NO_SIGSEGV_SIGFPE_SPIN |
                 LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
  if (!v6) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  if (tls) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = options.tls_cert.c_str();
    info.ssl_private_key_filepath = options.tls_key.c_str();
  }
  server->context_ = lws_create_context(&info);
  if (server->context_ == nullptr) {
    return Error("cannot serve the web on " + options.listen + " (the reason is above)");
  }
  server->vhost_ = lws_get_vhost_by_name(server->context_, "default");
  if (server->vhost_ == nullptr) {
    return Error("cannot serve the web on " + options.listen + " (the reason is above)");
  }
  server->tls_ = tls;
  const int bound = lws_get_vhost_listen_port(server->vhost_);
  server->address_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  return server;
}

int WebServer::on_event(lws* wsi, int reason, void* user, void* in, size_t len) {
  lws_context* context = lws_get_context(wsi);
  auto* self = context != nullptr ? static_cast<WebServer*>(lws_context_user(context)) : nullptr;
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
    case LWS_CALLBACK_RECEIVE:
    case LWS_CALLBACK_SERVER_WRITEABLE:
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
    case LWS_CALLBACK_WSI_DESTROY:
      if (self != nullptr) return self->event(wsi, reason, static_cast<Slot*>(user), in, len);
      break;
    case LWS_CALLBACK_HTTP:
      if (self == nullptr) return -1;
      return self->http_request(wsi, static_cast<Slot*>(user), static_cast<const char*>(in));
    case LWS_CALLBACK_HTTP_WRITEABLE:
      if (self == nullptr) return -1;
      return self->http_writable(wsi, static_cast<Slot*>(user));
    default: break;
  }
  return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), user, in, len);
}

int WebServer::event(lws* wsi, int reason, Slot* slot, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED: {
      // Every connection counts against the callers' budget from its first
      // byte, so that slow requests cannot take every descriptor; a
      // proxy's stand for many callers, whom it limits itself.
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      if (getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return -1;
      }
      const std::string from = address_text(peer);
      const std::string address = Endpoint::of(peer).address();
      const auto& proxies = shared_->proxies;
      if (std::find(proxies.begin(), proxies.end(), address) != proxies.end()) return 0;
      if (stopping_ || !service_.hold(from, Service::Clock::now())) return -1;
      shared_->held[wsi] = from;
      return 0;
    }
    case LWS_CALLBACK_WSI_DESTROY: unhold(wsi); return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: return upgrade_allowed(wsi, *slot) ? 0 : 1;
    case LWS_CALLBACK_ESTABLISHED: opened(wsi, *slot); return 0;
    case LWS_CALLBACK_RECEIVE:
      return slot == nullptr || slot->link == nullptr ? -1 : received(*slot->link, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return slot == nullptr || slot->link == nullptr ? -1 : writable(*slot->link);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      // The page's answer to the board's close ends the connection; echoing
      // it would be a second close frame, which a browser takes as a fault.
      return slot != nullptr && slot->link != nullptr && slot->link->close_sent ? 1 : 0;
    case LWS_CALLBACK_CLOSED:
      if (slot != nullptr) closed(*slot);
      return 0;
    default: return 0;
  }
}

// The page is revalidated at each visit (its ETag answered with 304 when it
// has not changed); the files it names by their content's hash are kept by
// the browser for a year. Each goes compressed to a browser that takes gzip.
int WebServer::http_request(lws* wsi, Slot* slot, const char* path) {
  // Served, the connection waits idle for a next request (a few seconds at
  // most): the budget counts those still asking.
  const auto finished = [this, wsi] {
    unhold(wsi);
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
  };
  const WebFile* file =
      slot != nullptr && path != nullptr && shared_->files ? shared_->files->find(path) : nullptr;
  const bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
  const bool get = head || lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
  if (file == nullptr || !get) {
    if (lws_return_http_status(wsi, get ? HTTP_STATUS_NOT_FOUND : HTTP_STATUS_METHOD_NOT_ALLOWED,
                               nullptr) != 0) {
      return -1;
    }
    return finished();
  }
  const auto header = [wsi](lws_token_indexes token) {
    const int n = lws_hdr_total_length(wsi, token);
    if (n <= 0 || n > 1024) return std::string();
    std::string value(static_cast<size_t>(n) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), n + 1, token) != n) return std::string();
    value.resize(static_cast<size_t>(n));
    return value;
  };
  const bool gzip = !file->gzip.empty() &&
                    header(WSI_TOKEN_HTTP_ACCEPT_ENCODING).find("gzip") != std::string::npos;
  const std::string etag =
      gzip ? file->etag.substr(0, file->etag.size() - 1) + "-gzip\"" : file->etag;
  const bool unchanged = header(WSI_TOKEN_HTTP_IF_NONE_MATCH).find(etag) != std::string::npos;
  const std::string& body = gzip ? file->gzip : file->bytes;

  unsigned char buffer[LWS_PRE + 2048];
  unsigned char* start = buffer + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buffer + sizeof buffer - 1;
  const auto add = [&](const char* name, std::string_view value) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), &p, end) == 0;
  };
  const bool made =
      lws_add_http_common_headers(wsi, unchanged ? HTTP_STATUS_NOT_MODIFIED : HTTP_STATUS_OK,
                                  file->type.c_str(), unchanged ? 0 : body.size(), &p, end) == 0 &&
      add("etag:", etag) &&
      add("cache-control:", file->page ? "no-cache" : "public, max-age=31536000, immutable") &&
      add("vary:", "Accept-Encoding") && (!gzip || unchanged || add("content-encoding:", "gzip")) &&
      lws_finalize_write_http_header(wsi, start, &p, end) == 0;
  if (!made) return -1;
  if (unchanged || head || body.empty()) return finished();
  slot->file = file;
  slot->gzip = gzip;
  slot->sent = 0;
  lws_callback_on_writable(wsi);
  return 0;
}

int WebServer::http_writable(lws* wsi, Slot* slot) {
  if (slot == nullptr || slot->file == nullptr) return 0;
  const std::string& body = slot->gzip ? slot->file->gzip : slot->file->bytes;
  constexpr size_t piece = 16384;
  std::vector<unsigned char>& frame = shared_->frame;
  if (frame.size() < LWS_PRE + piece) frame.resize(LWS_PRE + piece);
  const size_t n = std::min(piece, body.size() - slot->sent);
  std::memcpy(frame.data() + LWS_PRE, body.data() + slot->sent, n);
  const bool last = slot->sent + n == body.size();
  if (lws_write(wsi, frame.data() + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) <
      static_cast<int>(n)) {
    return -1;
  }
  slot->sent += n;
  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  slot->file = nullptr;
  unhold(wsi);  // served: as above
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

// Only the session path upgrades, and only for a page of this site: another
// site's page would otherwise talk to the board with the caller's browser.
bool WebServer::upgrade_allowed(lws* wsi, Slot& slot) {
  const auto header = [wsi](lws_token_indexes token) {
    const int n = lws_hdr_total_length(wsi, token);
    if (n <= 0 || n > 1024) return std::string();
    std::string value(static_cast<size_t>(n) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), n + 1, token) != n) return std::string();
    value.resize(static_cast<size_t>(n));
    return value;
  };
  const std::string path = header(WSI_TOKEN_GET_URI);
  const std::string origin = header(WSI_TOKEN_ORIGIN);
  const std::string host = header(WSI_TOKEN_HOST);
  const bool allowed = path == web_session_path && web_origin_allowed(origin, host);
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&peer), &size);
  const std::string from = address_text(peer);
  const std::string address = Endpoint::of(peer).address();
  // Only a proxy the operator named is believed about whom it forwards.
  const auto& proxies = shared_->proxies;
  if (allowed && std::find(proxies.begin(), proxies.end(), address) != proxies.end()) {
    if (const auto forwarded = web_forwarded_peer(header(WSI_TOKEN_X_FORWARDED_FOR))) {
      std::snprintf(slot.forwarded, sizeof slot.forwarded, "%s", forwarded->c_str());
    }
  }
  if (!allowed) {
    report_("web: refused a session from " + from + ": " +
            (path != web_session_path ? std::string("not the session path")
             : origin.empty()         ? std::string("no Origin")
                                      : "Origin " + origin + " is not this page's"));
  }
  return allowed;
}

void WebServer::unhold(lws* wsi) {
  const auto it = shared_->held.find(wsi);
  if (it == shared_->held.end()) return;
  const std::string peer = std::move(it->second);
  shared_->held.erase(it);
  service_.unhold(peer);
}

void WebServer::opened(lws* wsi, Slot& slot) {
  unhold(wsi);  // the session is counted as a caller from here on
  auto* link = new WebLink(*this, wsi);
  slot.link = link;
  ++sessions_;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  getpeername(link->fd, reinterpret_cast<sockaddr*>(&peer), &size);
  link->peer = slot.forwarded[0] != '\0' ? slot.forwarded : address_text(peer);
  std::string refusal = "The board is shutting down. Please call again later.\r\n";
  if (!refusing_) {
    const std::optional<int> caller = service_.open(
        {link->peer, std::make_unique<RawProtocol>(page_terminal()), link, false, "web"},
        Service::Clock::now(), refusal);
    if (caller) {
      link->caller = *caller;
      return;
    }
  }
  link->refusal.append(refusal);
  link->out = &link->refusal;
  link->ending = true;
  link->close_status = 1013;  // try again later
  lws_callback_on_writable(wsi);
}

// The link goes with its connection; the service is told, unless it never
// took the session: a close it asked for (its goodbye, or a drop) is done,
// any other is the caller hanging up.
void WebServer::closed(Slot& slot) {
  WebLink* link = slot.link;
  if (link == nullptr) return;
  slot.link = nullptr;
  const int caller = link->caller;
  const bool asked = link->ending || link->dropped;
  if (caller != 0) asked ? service_.forget(caller) : service_.hang_up(caller);
  delete link;
  --sessions_;
  if (sessions_ == 0 && none_left_) none_left_();
}

int WebServer::received(WebLink& s, void* in, size_t len) {
  if (s.broke || s.close_sent) return 0;
  lws* wsi = s.wsi;
  if (lws_is_first_fragment(wsi)) {
    s.message_size = 0;
    s.message.clear();
  }
  s.message_size += len;
  if (s.message_size + lws_remaining_packet_payload(wsi) > web_max_message) {
    return refuse(s, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "Message too large");
  }
  const std::string_view bytes(static_cast<const char*>(in), len);
  if (lws_frame_is_binary(wsi)) {
    if (s.caller != 0) service_.receive(s.caller, bytes, Service::Clock::now());
    explicit_bzero(in, len);
    return 0;
  }
  s.message.append(bytes);
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
  const std::optional<WindowSize> size = parse_window_size(s.message);
  if (!size) return refuse(s, LWS_CLOSE_STATUS_INVALID_PAYLOAD, "Not a window size");
  if (s.caller != 0) service_.resize(s.caller, size->cols, size->rows);
  return 0;
}

// A session that broke the rules: closed now, told why, what it sends from
// now on ignored.
int WebServer::refuse(WebLink& s, uint16_t status, std::string_view reason) {
  report_("web: closed a session from " + s.peer + ": " + std::string(reason));
  s.broke = true;
  s.close_status = status;
  s.close_reason = std::string(reason);
  lws_callback_on_writable(s.wsi);
  return 0;
}

int WebServer::writable(WebLink& s) {
  s.asked = false;
  if (s.close_sent) return 0;
  if (s.broke) {
    close_now(s, s.close_status, s.close_reason);
    return 0;
  }
  if (s.dropped) {
    close_now(s, LWS_CLOSE_STATUS_POLICY_VIOLATION, "The board cut the line");
    return 0;
  }
  if (s.out != nullptr && !s.out->empty()) {
    std::vector<std::string_view> views;
    std::vector<Chunk> pieces;
    s.out->gather(views, pieces, pieces_per_frame);
    size_t n = 0;
    for (const std::string_view v : views) n += v.size();
    std::vector<unsigned char>& frame = shared_->frame;
    if (frame.size() < LWS_PRE + n) frame.resize(LWS_PRE + n);
    unsigned char* payload = frame.data() + LWS_PRE;
    for (const std::string_view v : views) {
      std::memcpy(payload, v.data(), v.size());
      payload += v.size();
    }
    // The library keeps what the socket does not take now and asks for no
    // more until it is gone, so the bytes count as taken.
    if (lws_write(s.wsi, frame.data() + LWS_PRE, n, LWS_WRITE_BINARY) < static_cast<int>(n)) {
      return -1;
    }
    s.out->written(n);
    keep_shown(s.shown, std::string_view(reinterpret_cast<const char*>(frame.data() + LWS_PRE), n));
    if (!s.out->empty() || s.ending) {
      if (s.caller != 0) {
        service_.wake(s.caller);
      } else {
        s.asked = true;
        lws_callback_on_writable(s.wsi);
      }
    }
    return 0;
  }
  // A board shutting down says it is going away, which the page takes as a
  // sign to call again; any other end is the caller's own.
  if (s.ending) {
    close_now(s, refusing_ ? uint16_t{LWS_CLOSE_STATUS_GOINGAWAY} : s.close_status,
              web_close_reason(s.shown));
  }
  return 0;
}

// The close frame is written here, not left to the library: on a libuv loop
// this build of it cuts a connection whose callback asks to close before the
// frame goes out, and so does its timeout, and the page would not learn why.
// The page answers with a close of its own, on which the library ends the
// connection; one that does not answer is cut after a few seconds.
void WebServer::close_now(WebLink& s, uint16_t status, std::string_view reason) {
  if (s.close_sent) return;
  s.close_sent = true;
  // The library's kind for a close frame, left out of its public enum.
  constexpr auto write_close = static_cast<lws_write_protocol>(4);
  unsigned char* payload = shared_->frame.data() + LWS_PRE;
  payload[0] = static_cast<unsigned char>(status >> 8);
  payload[1] = static_cast<unsigned char>(status & 0xff);
  std::memcpy(payload + 2, reason.data(), reason.size());
  // A session that broke the rules or is dropped may not answer, or its
  // answer may be lost in what it was sending: it is not waited for long.
  const bool patient =
      status == LWS_CLOSE_STATUS_NORMAL || status == LWS_CLOSE_STATUS_GOINGAWAY || status == 1013;
  lws_set_timeout(s.wsi, PENDING_TIMEOUT_CLOSE_ACK,
                  patient ? static_cast<int>(goodbye_time.count()) : 1);
  lws_write(s.wsi, payload, 2 + reason.size(), write_close);
}

void WebServer::WebLink::flush(OutputQueue& queue, bool end, bool drop) {
  if (close_sent || queued) return;
  out = &queue;
  ending = ending || end;
  if (drop && !dropped) {
    dropped = true;
    // A page that reads is told why; one that does not is cut all the same.
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, 1);
  }
  if (server.writers_ != nullptr && !server.tls_ && caller != 0 && !broke && !dropped && !asked &&
      !queue.empty() && lws_partial_buffered(wsi) == 0) {
    queue.seal();
    queued = true;
    server.writers_->add(*this, static_cast<unsigned>(caller));
    return;
  }
  asked = true;
  lws_callback_on_writable(wsi);
}

bool WebServer::WebLink::make(std::vector<Chunk>& done) {
  queued = false;
  thread_local std::vector<std::string_view> views;
  thread_local std::string frame;
  views.clear();
  out->gather(views, pieces_per_frame);
  size_t n = 0;
  for (const std::string_view v : views) n += v.size();
  // A server's frame, unmasked: FIN and binary, then the length in 7 bits,
  // or 126 and 16 bits, or 127 and 64 bits, most significant first.
  frame.clear();
  frame.push_back(static_cast<char>(0x82));
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else {
    const int bytes = n <= 0xffff ? 2 : 8;
    frame.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  for (const std::string_view v : views) frame.append(v);
  const std::string_view whole(frame);
  result = Writers::send_out(fd, &whole, 1);
  if (result < 0) return true;
  out->written(n, done);
  keep_shown(shown, whole.substr(whole.size() - n));
  const auto took = static_cast<size_t>(result);
  if (took < whole.size()) rest.assign(whole.substr(took));
  return !rest.empty() || !out->empty() || ending;
}

// On the loop's thread, before the library runs again: the frame's rest
// goes to the library as it is (it keeps what the socket does not take and
// writes it before anything of its own), and the library tells when the
// socket takes more.
void WebServer::sent(WebLink& s) {
  if (s.result < 0) {
    lws_set_timeout(s.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    return;
  }
  if (!s.rest.empty()) {
    std::vector<unsigned char>& frame = shared_->frame;
    if (frame.size() < LWS_PRE + s.rest.size()) frame.resize(LWS_PRE + s.rest.size());
    std::memcpy(frame.data() + LWS_PRE, s.rest.data(), s.rest.size());
    const int n = lws_write(s.wsi, frame.data() + LWS_PRE, s.rest.size(), LWS_WRITE_RAW);
    const bool failed = n < static_cast<int>(s.rest.size());
    std::string().swap(s.rest);
    if (failed) {
      lws_set_timeout(s.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
      return;
    }
    s.asked = true;
    lws_callback_on_writable(s.wsi);
    return;
  }
  if (s.out->empty() && s.ending) {
    s.asked = true;  // the close, in the writable callback
    lws_callback_on_writable(s.wsi);
  }
}

void WebServer::stop() {
  if (context_ == nullptr || stopping_) return;
  stopping_ = true;
  lws_context_destroy(context_);
}

// The library's second call frees what its handles' close callbacks left.
void WebServer::finish() {
  if (context_ != nullptr && stopping_) lws_context_destroy(context_);
}

namespace {

// The web way in on the server's loop: the library's server, whose sessions
// are the service's callers. Shutting down, it refuses new sessions, lets
// the service's goodbyes go out, and stops the library once the last
// session is gone (from a timer: never inside the library's own callbacks).
class WebWay final : public Listener {
 public:
  explicit WebWay(Server& server) : server_(server) { timer_.data = this; }
  ~WebWay() override {
    if (web_) web_->finish();
  }
  WebWay(const WebWay&) = delete;
  WebWay& operator=(const WebWay&) = delete;

  Status listen(const WebOptions& options, std::string& bound) {
    uv_timer_init(server_.loop(), &timer_);
    timer_open_ = true;
    Server& server = server_;
    auto started = WebServer::start(
        server_.loop(), options, server_.service(),
        [&server](const std::string& event) { server.report(event); }, &server_.writers());
    if (!started) {
      close_timer();
      return started.error();
    }
    web_ = std::move(started).value();
    web_->on_none_left([this] { stop_when_empty(); });
    bound = (web_->tls() ? "https://" : "http://") + web_->address();
    return {};
  }

  void stop() override {
    if (!web_ || stopping_) return;
    stopping_ = true;
    web_->refuse_new();
    stop_when_empty();
  }

 private:
  void stop_when_empty() {
    if (stopping_ && web_->sessions() == 0 && timer_open_) {
      uv_timer_start(&timer_, &on_timer, 0, 0);
    }
  }
  static void on_timer(uv_timer_t* timer) {
    auto& way = *static_cast<WebWay*>(timer->data);
    way.close_timer();
    way.web_->stop();
  }
  void close_timer() {
    if (!timer_open_) return;
    timer_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
  }

  Server& server_;
  std::unique_ptr<WebServer> web_;
  uv_timer_t timer_{};
  bool timer_open_ = false;
  bool stopping_ = false;
};

}  // namespace

Status listen_web(Server& server, const WebOptions& options, std::string& bound) {
  auto way = std::make_unique<WebWay>(server);
  Status listening = way->listen(options, bound);
  server.add(std::move(way));  // its handles, open or not, close with the server's
  return listening;
}

}  // namespace board
