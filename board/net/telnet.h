// The telnet way in: the protocol (libtelnet) between a caller's socket and
// their session, and the listener that serves it on the server's loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "board/net/server.h"
#include "board/net/service.h"
#include "board/net/session.h"

struct telnet_t;
union telnet_event_t;

namespace board {

// Offers to echo and to suppress go-ahead, which puts a client into character
// mode: the board edits and echoes the line itself; asks the client for its
// terminal's names, its locale and its window size. Option negotiation is
// answered here and never reaches the session; erase commands reach it as the
// keys they stand for; the session's bytes go out with IAC doubled.
class TelnetProtocol final : public Protocol {
 public:
  TelnetProtocol();
  ~TelnetProtocol() override;
  TelnetProtocol(const TelnetProtocol&) = delete;
  TelnetProtocol& operator=(const TelnetProtocol&) = delete;

  Framing framing() const override { return Framing::telnet; }
  void start(Session& session) override;
  void receive(std::string_view wire, Session& session) override;
  // The caller broke the protocol beyond repair (or asked for compression,
  // which the board never offers).
  Status intact() const override;
  // What the client answered to TERMINAL-TYPE (every name it cycles
  // through) and NEW-ENVIRON (LANG, LC_ALL, LC_CTYPE), once both are
  // answered or refused.
  std::optional<ClientTells> told() const override;
  ClientTells told_so_far() const override { return tells_; }

 private:
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
  void take_name(const char* name);
  void notice_refusals(std::string_view wire);

  telnet_t* telnet_ = nullptr;
  Session* session_ = nullptr;  // while a call hands it in
  bool broken_ = false;
  ClientTells tells_;
  bool names_awaited_ = true;   // TERMINAL-TYPE not yet refused or cycled through
  bool locale_awaited_ = true;  // NEW-ENVIRON not yet refused or answered
  enum class Scan : uint8_t { data, iac, wont } scan_ = Scan::data;
};

// Telnet callers on ADDR:PORT ([ADDR]:PORT), served on the server's loop
// until it shuts down. The address taken (port 0 takes a free one), or why
// there is none.
Result<std::string> listen_telnet(Server& server, const std::string& where);

}  // namespace board
