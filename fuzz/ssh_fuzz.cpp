// What an SSH caller sends after its version line, to the board's own SSH
// way in on a loop of its own: in pieces of varying size over a loopback
// connection, with the loop turned between pieces, and then a reset,
// wherever the bytes had got to (the key exchange, a packet cut short,
// junk). What must hold: the board neither crashes nor leaks, and every
// connection reset is forgotten by the service.
//
// Input: byte 0 sets the size of the first piece less one (each next piece
// is a little larger, up to 64 bytes, then small again); the rest is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "board/accounts/accounts.h"
#include "board/core/board.h"
#include "board/net/server.h"
#include "board/net/ssh.h"
#include "board/net/ssh_host_key.h"
#include "fuzz/check.h"

namespace {

struct Rig {
  std::string dir;
  std::unique_ptr<board::Board> board;
  std::unique_ptr<board::AccountBook> accounts;
  std::unique_ptr<board::Server> server;
  int port = 0;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ssh_fuzz: %s\n", why.c_str());
  std::abort();
}

// One board serving SSH on a free loopback port, made at the first input and
// kept for the rest: a caller's account, the example's module files and a
// host key of its own in a folder of its own.
Rig& rig() {
  static Rig* made = [] {
    auto* r = new Rig;
    r->dir = (std::filesystem::temp_directory_path() / "qovran-ssh-fuzz-XXXXXX").string();
    if (mkdtemp(r->dir.data()) == nullptr) fail("cannot make a folder");
    for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
      std::filesystem::copy_file(std::string(QOVRAN_SOURCE_DIR) + "/example/" + file,
                                 r->dir + "/" + file);
    }
    auto started = board::Board::start(std::string(QOVRAN_BINARY_DIR) + "/qovran.so", r->dir);
    if (!started) fail(started.error().message());
    r->board = std::move(started).value();
    const std::string accounts = r->dir + "/accounts";
    const board::Status made_alice =
        board::update_accounts(accounts, [](board::Accounts& all) -> board::Status {
          auto hash = board::hash_password("alice password");
          if (!hash) return hash.error();
          return all.add(board::Account{"alice", *hash, {}, std::nullopt});
        });
    if (!made_alice) fail(made_alice.error().message());
    auto book = board::AccountBook::open(accounts);
    if (!book) fail(book.error().message());
    r->accounts = std::make_unique<board::AccountBook>(std::move(*book));
    auto server = board::Server::start(
        *r->board, *r->accounts, {},
        [](std::string_view, std::initializer_list<board::LogField>) {}, nullptr, 0);
    if (!server) fail(server.error().message());
    r->server = std::move(*server);
    auto key = board::open_host_key(r->dir);
    if (!key) fail(key.error().message());
    auto bound = board::listen_ssh(*r->server, "127.0.0.1:0", std::move(*key));
    if (!bound) fail(bound.error().message());
    r->port = board::Endpoint::parse(*bound)->port();
    return r;
  }();
  return *made;
}

// A few turns of the loop, without waiting for anything.
void turn(Rig& r, int times = 4) {
  for (int i = 0; i < times; ++i) uv_run(r.server->loop(), UV_RUN_NOWAIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  size_t piece = size > 0 ? data[0] % 16 + 1 : 1;
  const std::string_view sent =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)
               : std::string_view();

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress: done within a turn
  turn(r);
  const std::string banner = "SSH-2.0-fuzz\r\n";
  ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
  turn(r);
  char sink[4096];
  for (size_t at = 0; at < sent.size(); at += piece, piece = piece % 64 + 1) {
    ::send(fd, sent.data() + at, std::min(piece, sent.size() - at), MSG_NOSIGNAL);
    turn(r);
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  for (int i = 0; i < 1000 && !r.server->service().connections().empty(); ++i) turn(r, 1);
  fuzz::check(r.server->service().connections().empty(), "a connection reset is forgotten");
  return 0;
}
