// How far a request got on an HTTP/1.1 connection decides what its failure reads and whether it may
// go out again: the write broken off after part of the request, a connection dead before anything
// went out, and a reused connection that ends before, or in the middle of, its answer.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/client/exchange.h"
#include "http/conn/engine.h"
#include "http/conn/tcp.h"
#include "http/core/url.h"
#include "tests/unit/support/script_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing_support::read_head;
using testing_support::ScriptServer;
using testing_support::send;

constexpr std::string_view kBroken = "errand: HTTP/1.x transport connection broken: ";

// reset: the server end goes away with a reset, as a crashed or overloaded server's does.
void reset(tcp::socket& server) {
  server.set_option(asio::socket_base::linger(true, 0));
  server.close();
}

struct Failure {
  std::string text;
  bool may_go_again = false;  // marked for another connection
  bool request_sent = false;
};

TEST(H1Exchange, AWriteThatBrokeOffSaysHowFarTheRequestGot) {
  struct Case {
    const char* name;
    // The server end's part: given once the client end is connected, before the request.
    std::function<void(tcp::socket&)> server;
    std::string want_prefix;
    bool may_go_again;
    bool request_sent;
  } cases[] = {
      {"reset before anything went out",
       [](tcp::socket& server) { reset(server); },
       "write tcp l->r: wsasend: ", true, false},
      // Small buffers on both ends hold far less than the request: its write is under way when the
      // server, having read a part, resets.
      {"reset after part of the request",
       [](tcp::socket& server) {
         char c;
         server.read_some(asio::buffer(&c, 1));
         reset(server);
       },
       std::string(kBroken) + "write tcp l->r: wsasend: ", false, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::v4());
    acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    tcp::socket client(io, tcp::v4()), server(io);
    client.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const int fd = client.native_handle();

    std::thread peer;
    if (c.request_sent) {
      peer = std::thread([&] { c.server(server); });
    } else {
      c.server(server);
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name;  // the reset has arrived
    }

    auto conn = std::make_shared<H1Conn>(std::make_unique<TcpStream>(std::move(client), "l", "r"), PoolKey{});
    conn->reused = true;
    Request req;
    req.url = *parse_url("http://example.com/");
    req.header.add("X-Pad", std::string(4 << 20, 'p'));
    Failure got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Scope scope(co_await asio::this_coro::executor);
      auto r = co_await h1_round_trip(conn, req, scope, nullptr);
      if (r) co_return;
      got = {r.error().message(), r.error().nothing_received(), conn->request_sent};
    }, asio::detached);
    io.run_for(10s);
    if (peer.joinable()) peer.join();

    EXPECT_EQ(got.text.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.text;
    EXPECT_EQ(got.may_go_again, c.may_go_again) << c.name;
    EXPECT_EQ(got.request_sent, c.request_sent) << c.name;
  }
}

// g++ 12 pairs a coroutine frame's sized delete with the wrong allocation function once it inlines
// the frame below; the frame's own operators match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// exchange: one request through the default transport and its body read to the end; its error text.
asio::awaitable<std::string> exchange(std::string url, std::string method) {
  Scope scope(co_await asio::this_coro::executor, Clock::now() + 5s);
  Request req;
  req.method = std::move(method);
  req.url = *parse_url(url);
  auto r = co_await default_transport().round_trip(req, scope);
  if (!r) co_return r.error().message();
  std::array<std::byte, 256> buf;
  for (;;) {
    ReadResult rr = co_await r->body->read(buf);
    if (rr.error.code() == Code::kEof) co_return std::string();
    if (rr.error) co_return rr.error.message();
  }
}

#pragma GCC diagnostic pop

// After a first request read to its end, the second goes out on the same connection; the server
// answers it with `second` and ends the connection. What the second request comes to.
struct Second {
  std::string error;
  std::size_t connections = 0;
};

Second second_request(const std::string& method, const std::string& second) {
  std::atomic<int> n{0};
  ScriptServer server([&](auto& peer, const std::string&) {
    send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (n++ > 0 || read_head(peer).empty()) return;
    send(peer, second);
  });
  EXPECT_EQ(Engine::instance().run(exchange(server.url(), "GET")), "");
  Second out;
  out.error = Engine::instance().run(exchange(server.url(), method));
  out.connections = server.requests().size();
  return out;
}

TEST(H1Exchange, AReusedConnectionThatEndsGoesAgainOnlyWhenHarmless) {
  struct Case {
    const char* method;
    std::string second;  // the answer to the request on the reused connection
    std::string want;
    std::size_t connections;
  } cases[] = {
      // Closed before any of the answer: the server did nothing with the request.
      {"GET", "", "", 2},
      {"POST", "", "EOF", 1},
      // Closed in the middle of the answer: the server acted on it.
      {"GET", "HTTP/1.1 200 OK\r\nContent-Le", std::string(kBroken) + "unexpected EOF", 1},
  };
  for (const auto& c : cases) {
    Second s = second_request(c.method, c.second);
    EXPECT_EQ(s.error, c.want) << c.method << " " << c.second;
    EXPECT_EQ(s.connections, c.connections) << c.method << " " << c.second;
  }
}

}  // namespace
}  // namespace http
