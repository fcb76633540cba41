/*
 * Turns a URL and an optional proxy into a Route, then derives from it the key under which its
 * idle connection is pooled.
 */
#include "http/conn/route.h"

#include "http/core/authority.h"
#include "http/core/header.h"

namespace http {

Route route_for(const Url& url, const std::optional<ProxyHop>& proxy) {
  Route route;
  route.scheme = url.scheme;
  route.target = target_address(url);
  route.dial = route.target;
  if (url.scheme == "https") route.tls_name = tls_server_name(route.target);
  if (!proxy) return route;
  route.proxy = proxy;
  route.dial = proxy->address;
  // SOCKS5 returns before proxy_authorization is set, so its credentials never travel as a Basic
  // header.
  if (proxy->scheme == "socks5") {
    route.via = Via::kSocks5;
    return route;
  }
  route.via = url.scheme == "https" ? Via::kTunnel : Via::kHttpProxy;
  if (proxy->has_user) route.proxy_authorization = basic_credentials(proxy->user, proxy->password);
  return route;
}

PoolKey pool_key(const Route& route) {
  if (!route.proxy) return PoolKey{{}, route.scheme, route.target};
  // Only a proxy named http or https serves plain-HTTP origins of every host on one connection.
  const bool shared = route.via == Via::kHttpProxy && (route.proxy->scheme == "http" || route.proxy->scheme == "https");
  return PoolKey{route.proxy->text, route.scheme, shared ? std::string() : route.target};
}

}  // namespace http
