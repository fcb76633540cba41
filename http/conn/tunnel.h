#pragma once
// The CONNECT tunnel: over a plain connection to an HTTP proxy, asks the proxy for a tunnel to the
// target and hands the same stream back once it stands; TLS for the target then runs over it.

#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/stream.h"
#include "http/core/error.h"

namespace http {

// The most read at once of the proxy's answer.
inline constexpr std::size_t kTunnelReadBuffer = 4096;

// connect_tunnel asks for a tunnel to `target` ("host:port"), with `authorization` as the
// Proxy-Authorization value when it is not empty. Status 200: the stream comes back, anything the
// proxy sent behind its answer's head dropped. Any other status fails with the answer's reason phrase;
// an answer that cannot be read fails with the reader's error. On failure the stream is closed.
asio::awaitable<Result<StreamPtr>> connect_tunnel(StreamPtr stream, const std::string& target,
                                                  const std::string& authorization);

}  // namespace http
