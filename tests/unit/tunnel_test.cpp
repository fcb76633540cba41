// The CONNECT tunnel against a scripted proxy: the request head on the wire, and what each answer
// makes of the set-up.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http/conn/dial.h"
#include "http/conn/tunnel.h"
#include "tests/unit/support/script_server.h"

namespace http {
namespace {

using testing_support::ScriptServer;
using testing_support::send;

// Each case scripts one proxy answer and checks two things: the outcome of connect_tunnel, and the
// exact CONNECT head that was sent. The 200 case shows that bytes following the answer's blank
// line still count as success.
TEST(Tunnel, AnswersAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // "ok" when the tunnel stands, else the error's text
  } cases[] = {
      {"200 stands, bytes behind the head dropped", "HTTP/1.1 200 Connection established\r\n\r\nleftover", "ok"},
      {"407: the reason phrase alone", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "Proxy Authentication Required"},
      {"no reason phrase: a text of ours", "HTTP/1.1 503\r\n\r\n", "errand: proxy refused the tunnel with status 503"},
      {"closed without a word", "", "unexpected EOF"},
      {"a malformed status line", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
  };
  for (const auto& c : cases) {
    // A fresh proxy serves each case. The callback ignores the request it is handed and writes
    // only the scripted answer, so the empty answer gives the client an immediate close.
    ScriptServer proxy([&](auto& peer, const std::string&) { send(peer, c.answer); });
    asio::io_context io;
    std::string got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto tcp = co_await dial("127.0.0.1:" + std::to_string(proxy.port()));
      // A failed dial records its own error text, so the case fails with that message instead of
      // never reaching the tunnel.
      if (!tcp) {
        got = tcp.error().message();
        co_return;
      }
      // The credential string is passed through untouched and must appear verbatim in the
      // Proxy-Authorization line below.
      auto r = co_await connect_tunnel(StreamPtr(std::move(*tcp)), "example.com:443", "Basic dTpw");
      got = r ? "ok" : r.error().message();
    }, asio::detached);
    // The ten-second bound means a set-up that never finishes leaves got empty and fails the
    // comparison rather than hanging the suite.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(got, c.want) << c.name;
    // Even the refused, silent and malformed cases must have sent exactly one request head, which
    // shows the head is written before any answer is read.
    ASSERT_EQ(proxy.requests().size(), 1u) << c.name;
    EXPECT_EQ(proxy.requests()[0],
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: Errand/1.1\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n")
        << c.name;
  }
}

}  // namespace
}  // namespace http
