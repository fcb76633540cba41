#pragma once
// Route: how one hop reaches its origin: the origin (scheme and target address), the name TLS sends
// and checks, the address dialed first, and the step a proxy adds between the TCP connection and TLS.
// A hop's route is chosen when the hop is sent; connect() builds the chain of streams it describes.

#include <compare>
#include <optional>
#include <string>

#include "http/core/url.h"

namespace http {

// ProxyHop: the proxy a hop goes through, as the proxy choice gives it.
struct ProxyHop {
  std::string scheme;   // "socks5" speaks SOCKS5; any other scheme is spoken to as an HTTP proxy
  std::string text;     // the proxy address's full text: its part of the pool key
  std::string address;  // its canonical "host:port", dialed first
  bool has_user = false;
  std::string user, password;  // the user information, undone of its escapes
};

// Via: the step between the TCP connection to the first hop and the origin's protocol.
enum class Via {
  kDirect,     // the TCP connection goes to the origin itself
  kHttpProxy,  // a plain-HTTP origin through an HTTP proxy: requests in absolute form
  kTunnel,     // an https origin through an HTTP proxy: a CONNECT tunnel, then TLS
  kSocks5,     // any origin through a SOCKS5 proxy
};

struct Route {
  std::string scheme;    // the origin's scheme: "http" or "https"
  std::string target;    // the origin's target address, "host:port" (an IPv6 host in brackets)
  std::string tls_name;  // the TLS server name; empty when the origin is reached without TLS
  std::string dial;      // the address the TCP connection goes to: the target when reached directly
  Via via = Via::kDirect;
  std::optional<ProxyHop> proxy;
  std::string proxy_authorization;  // "Basic ..." for an HTTP proxy or tunnel with user information

  bool secure() const { return !tls_name.empty(); }
};

// route_for: the route of a hop to `url`, through `proxy` when there is one.
Route route_for(const Url& url, const std::optional<ProxyHop>& proxy = std::nullopt);

// PoolKey: the key under which an idle HTTP/1.1 connection waits: the proxy's address as text (empty
// without one), the target scheme and the target address.
struct PoolKey {
  std::string proxy;
  std::string scheme;
  std::string target;
  auto operator<=>(const PoolKey&) const = default;
};

// pool_key: a plain-HTTP origin through an HTTP proxy leaves the target out, so one proxy connection
// serves every such origin.
PoolKey pool_key(const Route& route);

}  // namespace http
