// What the board reads from the headers of an HTTP request to the web way in:
// whether its Origin is the page's own site, and whom a proxy forwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace board {

// Whether a WebSocket upgrade's Origin header names the page's own site: the
// same host and port as the Host header, scheme http or https, default ports
// alike. A missing or "null" origin does not.
bool web_origin_allowed(std::string_view origin, std::string_view host);

// The caller a proxy forwards, from the X-Forwarded-For it sent: the last
// address in it (the one the proxy itself saw), as ADDR:0 or [ADDR]:0; none
// when that is not a numeric address.
std::optional<std::string> web_forwarded_peer(std::string_view forwarded_for);

}  // namespace board
