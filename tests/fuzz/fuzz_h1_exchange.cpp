// One HTTP/1.1 exchange over a stream that hands out the server's bytes: the request written, interim
// responses passed over, the framing chosen from the final head, the body read to its end through
// that framing and, for a gzip response to a request that asked for it, through the gzip decoder.
//
// Input: a byte picking the size of the pieces the stream hands out, a byte of request options, then
// the server's bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "http/client/exchange.h"
#include "http/conn/scope.h"
#include "tests/fuzz/fake_stream.h"

namespace {

using namespace http;

// The most body read from one input: past it a body that inflates on and on only repeats the decoder's
// work (a few KB of gzip can make megabytes).
constexpr std::uint64_t kMaxBodyRead = 4 << 20;

struct Options {
  std::size_t piece;
  bool head_method;     // HEAD: no body, and no gzip asked for
  bool own_encoding;    // the request names its own Accept-Encoding: the body stays as it came
  bool reused;          // the connection served before
  std::size_t room;     // the reader's buffer
};

asio::awaitable<void> exchange(ByteSpan server, Options o) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H1Conn>(std::make_unique<fuzz::FakeStream>(ex, server, o.piece), PoolKey{});
  conn->reused = o.reused;
  Scope scope(ex);
  Request req;
  req.method = o.head_method ? "HEAD" : "GET";
  req.url.scheme = "http";
  req.url.host = "example.com";
  req.url.path = "/page";
  if (o.own_encoding) req.header.add("Accept-Encoding", "identity");
  std::shared_ptr<H1Conn> given_back;
  Result<RoundTrip> rt = co_await h1_round_trip(conn, req, scope, [&](std::shared_ptr<H1Conn> c) { given_back = c; });
  conn.reset();
  if (!rt) co_return;
  std::vector<std::byte> buf(o.room);
  std::uint64_t total = 0;
  for (;;) {
    ReadResult r = co_await rt->body->read(buf);
    total += r.bytes;
    if (r.error || total > kMaxBodyRead) break;
  }
  co_await rt->body->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t options = data[1];
  Options o{
      .piece = data[0] == 0 ? size : std::size_t{data[0]},
      .head_method = (options & 1) != 0,
      .own_encoding = (options & 2) != 0,
      .reused = (options & 4) != 0,
      .room = (options & 8) != 0 ? std::size_t{7} : std::size_t{16384},
  };
  asio::io_context io;
  asio::co_spawn(io, exchange(ByteSpan(data + 2, size - 2), o), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // a failure escaping the exchange is a fault
  });
  io.run();
  return 0;
}
