// The protocol of a way in whose bytes reach the board as the caller's own:
// nothing to negotiate, nothing to escape (a raw socket, the web's frames).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "board/net/service.h"

namespace board {

class RawProtocol final : public Protocol {
 public:
  // tells: what the way in knows of the caller's terminal from the start
  // (the page's own), or none when it knows nothing.
  explicit RawProtocol(std::optional<ClientTells> tells = std::nullopt)
      : tells_(std::move(tells)) {}

  Framing framing() const override { return Framing::raw; }
  void start(Session&) override {}
  void receive(std::string_view wire, Session& session) override { session.receive(wire); }
  Status intact() const override { return {}; }
  std::optional<ClientTells> told() const override { return tells_; }

 private:
  std::optional<ClientTells> tells_;
};

}  // namespace board
