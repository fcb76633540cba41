#pragma once
// connect builds the chain of streams a route describes: a TCP connection to the address dialed
// first, then the proxy's step (SOCKS5 or a CONNECT tunnel), then TLS for a secure origin, for the origin's name,
// never the proxy's. Each layer takes the stream below it and hands one back.

#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/route.h"
#include "http/conn/stream.h"
#include "http/core/error.h"

namespace http {

struct Connection {
  StreamPtr stream;
  std::string protocol;  // the application protocol both sides agreed on during TLS ("h2"), or empty
};

// connect: a new connection along `route`. The dial and the handshake each keep their own limits;
// nothing outside ends them early. Failures carry the failing layer's own text.
asio::awaitable<Result<Connection>> connect(const Route& route);

}  // namespace http
