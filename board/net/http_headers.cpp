// What the board reads from the headers of an HTTP request to the web way in.
#include "board/net/http_headers.h"

#include "board/core/ascii.h"
#include "board/core/endpoint.h"

namespace board {

namespace {

// host[:port] with the scheme's default port taken off, so that "a" and
// "a:80" compare equal for http.
std::string without_default_port(std::string authority, std::string_view default_port) {
  const size_t colon = authority.rfind(':');
  const bool has_port =
      colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  if (has_port && std::string_view(authority).substr(colon + 1) == default_port) {
    authority.resize(colon);
  }
  return authority;
}

}  // namespace

bool web_origin_allowed(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  if (origin.substr(0, 7) == "http://") {
    origin.remove_prefix(7);
    default_port = "80";
  } else if (origin.substr(0, 8) == "https://") {
    origin.remove_prefix(8);
    default_port = "443";
  } else {
    return false;  // "null", another scheme, or none
  }
  if (origin.empty() || host.empty() || origin.find_first_of("/?#@") != std::string_view::npos) {
    return false;
  }
  // A proxy in front on the default port of the other scheme (TLS ended
  // there) still sends the Host the browser asked for.
  const std::string page = without_default_port(lower_ascii(origin), default_port);
  const std::string asked = lower_ascii(host);
  return page == without_default_port(asked, "80") || page == without_default_port(asked, "443");
}

std::optional<std::string> web_forwarded_peer(std::string_view forwarded_for) {
  const size_t comma = forwarded_for.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  const Result<Endpoint> peer = Endpoint::parse_address(last);
  if (!peer) return std::nullopt;
  return peer->text();
}

}  // namespace board
