// The dialer's connection as the system sees it: the socket options every connection carries, the
// address texts of both ends, and a connection to itself made again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/conn/dial.h"

namespace http {
namespace {

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(fd, level, name, &value, &size);
  return value;
}

// dial_in: the dial's outcome, run on `io`.
Result<std::unique_ptr<TcpStream>> dial_in(asio::io_context& io, std::string target, EndsReader read_ends = socket_ends) {
  std::optional<Result<std::unique_ptr<TcpStream>>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await dial(target, read_ends)); }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  io.restart();
  if (!out) return Error::text("the dial did not end");
  return std::move(*out);
}

TEST(Dial, TheConnectionsOptionsAndAddresses) {
  struct Case {
    asio::ip::address listen;
    std::string host;  // as dialed
    std::string ip;    // as the address texts show it
  } cases[] = {
      // A literal with a leading zero reads as decimal: "127.0.0.01" is 127.0.0.1, with no look-up.
      {asio::ip::address_v4::loopback(), "127.0.0.01", "127.0.0.1"},
      {asio::ip::address_v6::loopback(), "[::1]", "[::1]"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(c.listen, 0));
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    auto conn = dial_in(io, c.host + ":" + port);
    ASSERT_TRUE(conn) << c.host << ": " << conn.error().message();
    const int fd = (*conn)->native_handle();
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1) << c.host;
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.host;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30) << c.host;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30) << c.host;
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_BROADCAST), 1) << c.host;
    if (c.listen.is_v6()) {
      EXPECT_EQ(option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);  // IPv4-mapped peers too
    }
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.host;  // not passed on to child processes
    EXPECT_EQ((*conn)->remote_address(), c.ip + ":" + port);
    EXPECT_EQ((*conn)->local_address().rfind(c.ip + ":", 0), 0u) << (*conn)->local_address();
  }
}

// A connection that lands on itself is made again, at most twice. The system makes one only by rare
// chance (a source port equal to the port dialed), so the ends are reported equal here, or the local
// end unreadable, for the first `bad` connections.
TEST(Dial, AConnectionToItselfIsMadeAgainTwiceAtMost) {
  struct Case {
    const char* name;
    int bad;
    bool local_unreadable;
    int connections;  // made in all; the last is the one handed back
  } cases[] = {
      {"once to itself", 1, false, 2},
      {"always to itself", 100, false, 3},
      {"local end unreadable", 1, true, 2},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int reads = 0;
    EndsReader ends = [&](asio::ip::tcp::socket& s) {
      ConnectionEnds e = socket_ends(s);
      if (reads++ < c.bad) {
        if (c.local_unreadable) e.local_error = asio::error::bad_descriptor;
        else e.remote = e.local;
      }
      return e;
    };
    auto conn = dial_in(io, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), ends);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    EXPECT_EQ(reads, c.connections) << c.name;

    // Each repeat closed the connection before it; the one handed back is open.
    acceptor.non_blocking(true);
    std::vector<asio::ip::tcp::socket> made;
    for (std::error_code ec;;) {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) break;
      made.push_back(std::move(s));
    }
    ASSERT_EQ(made.size(), static_cast<std::size_t>(c.connections)) << c.name;
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].non_blocking(true);
      char byte;
      std::error_code ec;
      made[i].read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec == asio::error::would_block, i + 1 == made.size()) << c.name << ", connection " << i << ": " << ec.message();
    }
    if (c.bad == 1 && !c.local_unreadable) {
      // The repeat's ends are the real ones.
      EXPECT_EQ((*conn)->local_address(), address_text(made.back().remote_endpoint())) << c.name;
    }
  }
}

TEST(Dial, FailuresBeforeAnyAddress) {
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"127.0.0.1:65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto r = dial_in(io, c.target);
    EXPECT_EQ(r ? "connected" : r.error().message(), c.want) << c.target;
  }
}

}  // namespace
}  // namespace http
