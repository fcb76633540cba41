#include "http/conn/connect.h"

#include "http/conn/dial.h"
#include "http/conn/socks5_layer.h"
#include "http/conn/tls_stream.h"
#include "http/conn/tunnel.h"

namespace http {

asio::awaitable<Result<Connection>> connect(const Route& route) {
  auto tcp = co_await dial(route.dial);
  if (!tcp) {
    // No fallback to a direct connection: a proxy that cannot be reached fails the hop.
    if (route.via != Via::kDirect) co_return Error::wrap(Code::kText, "proxyconnect tcp: ", tcp.error());
    co_return tcp.error();
  }
  StreamPtr stream = std::move(*tcp);
  if (route.via == Via::kSocks5) {
    // A named object: g++ 12 frees a braced temporary in a co_await's arguments twice.
    Socks5Proxy proxy{route.proxy->address, {}};
    if (route.proxy->has_user) proxy.credentials = socks5::Credentials{route.proxy->user, route.proxy->password};
    auto socks = co_await socks5_connect(std::move(stream), route.target, std::move(proxy));
    if (!socks) co_return socks.error();
    stream = std::move(*socks);
  }
  if (route.via == Via::kTunnel) {
    auto tunnel = co_await connect_tunnel(std::move(stream), route.target, route.proxy_authorization);
    if (!tunnel) co_return tunnel.error();
    stream = std::move(*tunnel);
  }
  if (!route.secure()) co_return Connection{std::move(stream), {}};

  // A named config: g++ 12 mishandles a braced temporary passed to a coroutine.
  TlsConfig config{.server_name = route.tls_name};
  auto tls = co_await tls_connect(std::move(stream), std::move(config));
  if (!tls) co_return tls.error();
  std::string protocol = (*tls)->protocol_mutual() ? (*tls)->negotiated_protocol() : std::string();
  co_return Connection{StreamPtr(std::move(*tls)), std::move(protocol)};
}

}  // namespace http
