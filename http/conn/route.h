#pragma once
// Route: how one hop reaches its origin: the origin (scheme and target address), the name TLS sends
// and checks, and the address dialed first. A hop's route is chosen when the hop is sent; connect()
// builds the chain of streams it describes.

#include <compare>
#include <string>

#include "http/core/url.h"

namespace http {

struct Route {
  std::string scheme;    // the origin's scheme: "http" or "https"
  std::string target;    // the origin's target address, "host:port" (an IPv6 host in brackets)
  std::string tls_name;  // the TLS server name; empty when the origin is reached without TLS
  std::string dial;      // the address the TCP connection goes to: the target when reached directly

  bool secure() const { return !tls_name.empty(); }
};

// route_for: the route of a hop to `url` reached directly.
Route route_for(const Url& url);

// PoolKey: the key under which an idle HTTP/1.1 connection waits: the proxy's address as text (empty
// without one), the target scheme and the target address.
struct PoolKey {
  std::string proxy;
  std::string scheme;
  std::string target;
  auto operator<=>(const PoolKey&) const = default;
};

inline PoolKey pool_key(const Route& route) { return PoolKey{{}, route.scheme, route.target}; }

}  // namespace http
