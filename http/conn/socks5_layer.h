#pragma once
// socks5_connect: the SOCKS5 exchange over an open connection to the proxy. It takes the stream and
// hands the same stream back, ready to carry the target's traffic: once the proxy has connected,
// reads and writes go straight through, so no layer of its own stays above the stream.

#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/stream.h"
#include "http/core/error.h"
#include "http/socks5/exchange.h"

namespace http {

struct Socks5Proxy {
  std::string address;             // the proxy's canonical address "host:port", named in failure texts
  socks5::Credentials credentials;  // from the proxy address's user information; empty when absent
};

// socks5_connect asks the proxy behind `stream` to connect to `target`, "host:port" (an IPv6 host in
// brackets); the host goes to the proxy as it is, never resolved here. Every message goes out in one
// write, and no read asks for a byte past the end of the proxy's reply, so whatever follows it stays
// in the stream. On success the stream comes back; on failure it is closed and the error carries the
// exact text. The exchange has no limit of its own: the caller's deadline closes the stream.
// Inside a coroutine, pass `proxy` as a named object, never as a braced temporary in the co_await's
// arguments: GCC 12 frees such a temporary twice (the layer's interop test crashed that way).
asio::awaitable<Result<StreamPtr>> socks5_connect(StreamPtr stream, std::string target, Socks5Proxy proxy);

}  // namespace http
