#pragma once
// The dialer. It resolves the host of a dial target; the addresses of the family of the first answer
// are tried in the resolver's order, each with a share of the remaining time, and those of the other
// family race them from a short delay on. It sets the options of the connection it hands back.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/core/error.h"
#include "http/conn/tcp.h"

namespace http {

// The whole dial, look-up included, must end within this time.
inline constexpr std::chrono::seconds kDialTimeLimit{30};
// Keep-alive idle time and probe interval of every connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// No connection attempt gets less than this share of the remaining time (unless less remains).
inline constexpr std::chrono::seconds kMinAttemptShare{2};
// When a name has addresses of both families, the second family's list starts this long after the
// first's, unless the first fails sooner.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// ConnectionEnds: the two ends of a fresh connection, as the check for a connection to itself reads
// them; an end that could not be read has its error set.
struct ConnectionEnds {
  asio::ip::tcp::endpoint local, remote;
  std::error_code local_error, remote_error;
};
// EndsReader: how a fresh connection's ends are read. The socket's own (socket_ends) but in tests,
// which have no other way to make the system connect a socket to itself on demand.
using EndsReader = std::function<ConnectionEnds(asio::ip::tcp::socket&)>;
ConnectionEnds socket_ends(asio::ip::tcp::socket& socket);

// dial connects to `target`, "host:port" (the host in brackets when it holds a ":"). Failures are the
// network error "dial tcp[ address]: ...".
asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string target, EndsReader read_ends = socket_ends);

}  // namespace http
