#pragma once
// The dialer: one per process. It resolves the host of a dial target, tries its addresses in the
// resolver's order with a share of the remaining time each, and sets the options of the connection it
// hands back.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/core/error.h"
#include "http/conn/tcp.h"

namespace http {

// The whole dial, look-up included, must end within this time.
inline constexpr std::chrono::seconds kDialTimeLimit{30};
// Keep-alive idle time and probe interval of every connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// No connection attempt gets less than this share of the remaining time (unless less remains).
inline constexpr std::chrono::seconds kMinAttemptShare{2};

// dial connects to `target`, "host:port" (the host in brackets when it holds a ":"). Failures are the
// network error "dial tcp[ address]: ...".
asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string target);

}  // namespace http
