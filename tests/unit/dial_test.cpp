// The dialer's connection as the system sees it: the socket options every connection carries, and the
// address texts of both ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

TEST(Dial, TheConnectionsOptionsAndAddresses) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acceptor.local_endpoint().port();
  std::unique_ptr<TcpStream> conn;
  Error failure;
  // A literal with a leading zero reads as decimal: "127.0.0.01" is 127.0.0.1, with no look-up.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await dial("127.0.0.01:" + std::to_string(port));
    if (r) conn = std::move(*r);
    else failure = r.error();
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(conn) << failure.message();
  const int fd = conn->native_handle();
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // not passed on to child processes
  EXPECT_EQ(conn->remote_address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(conn->local_address().rfind("127.0.0.1:", 0), 0u) << conn->local_address();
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
    std::string got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await dial(c.target);
      got = r ? "connected" : r.error().message();
    }, asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(got, c.want) << c.target;
  }
}

}  // namespace
}  // namespace http
