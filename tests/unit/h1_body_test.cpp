// A chunked body read through the HTTP/1.1 exchange: blocks read into the caller's room with the framing
// stripped there, in rooms of every size, and the server's bytes past the body's end kept for the
// connection.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "http/client/exchange.h"
#include "http/conn/h1_conn.h"
#include "tests/unit/support/h2_mem_stream.h"

namespace http {
namespace {

using h2::test::MemStream;

std::string hex(std::size_t n) {
  char s[32];
  std::snprintf(s, sizeof s, "%zx", n);
  return s;
}

// chunked: `page` in chunks of the given sizes, taken in turn, the last one repeated.
std::string chunked(const std::string& page, const std::vector<std::size_t>& sizes) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t at = 0; at < page.size(); ++i) {
    std::size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], page.size() - at);
    out += hex(n) + (i % 3 == 1 ? ";ext=1" : "") + "\r\n" + page.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

struct Read {
  std::string body;
  std::string error;                // the read's error other than the end
  std::string left;                 // what the connection holds after the body
  bool given_back = false;          // the connection went back to the pool
};

// read_body: the response `wire` (in writes of `write` bytes, 0: one) read with rooms of `room` bytes.
Read read_body(const std::string& wire, std::size_t write, std::size_t room) {
  asio::io_context io;
  auto owned = std::make_unique<MemStream>(io.get_executor(), nullptr);
  MemStream* stream = owned.get();
  auto conn = std::make_shared<H1Conn>(std::move(owned), PoolKey{"", "http", "example.com:80"});
  Read out;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Scope scope(io.get_executor());
    Request req;
    req.url = *parse_url("http://example.com/");
    auto rt = co_await h1_round_trip(conn, req, scope, [&](std::shared_ptr<H1Conn>) { out.given_back = true; });
    if (!rt) {
      out.error = rt.error().message();
      co_return;
    }
    std::vector<std::byte> buf(room);
    for (;;) {
      ReadResult r = co_await rt->body->read(buf);
      out.body.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
      if (r.error) {
        if (r.error.code() != Code::kEof) out.error = r.error.message();
        break;
      }
    }
    done = true;
  }, asio::detached);
  // The server's bytes come in writes of the given size, each once the client waits for more.
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = write == 0 ? wire.size() : std::min(write, wire.size() - at);
    stream->inject(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n)));
    at += n;
    io.poll();
  }
  stream->end_from_server();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done || !out.error.empty());
  ByteSpan left = conn->unread();
  out.left.assign(reinterpret_cast<const char*>(left.data()), left.size());
  return out;
}

std::string page(std::size_t n) {
  std::string s;
  for (unsigned x = 1; s.size() < n;) s += std::to_string(x = x * 1103515245 + 12345) + "\n";
  s.resize(n);
  return s;
}

const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(H1ChunkedBody, EverySplitAndRoomGivesThePage) {
  // Past the head's buffer, so that most of the body comes in blocks read into the room.
  const std::string text = page(300000);
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (auto sizes : std::vector<std::vector<std::size_t>>{{16384}, {1, 2, 3, 70000}, {200000}})
    for (std::size_t write : {0, 1000, 16393, 65536})
      for (std::size_t room : {512, 4099, 1 << 20}) {
        const std::string body = chunked(text, sizes);
        Read r = read_body(kHead + body + next, write, room);
        SCOPED_TRACE("chunks " + std::to_string(sizes[0]) + " write " + std::to_string(write) + " room " +
                     std::to_string(room));
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.body == text) << "body of " << r.body.size() << " bytes differs";
        // The bytes after the body stay for whoever reads next; the connection is not pooled with them.
        EXPECT_EQ(r.left, next);
        EXPECT_FALSE(r.given_back);
      }
}

TEST(H1ChunkedBody, EndsOnItsOwnGoBackToThePool) {
  const std::string text = page(100000);
  Read r = read_body(kHead + chunked(text, {8000}), 4096, 1 << 20);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.body == text);
  EXPECT_TRUE(r.given_back);
}

TEST(H1ChunkedBody, FailuresInsideABlockKeepTheirText) {
  const std::string text = page(50000);
  struct Case {
    std::string name, wire, error;
  } cases[] = {
      {"cut in a chunk's data", kHead + chunked(text, {30000}).substr(0, 40000), "http: unexpected EOF reading trailer"},
      {"cut in a size line", kHead + chunked(text, {30000}).substr(0, 30009), "unexpected EOF"},
      {"bad size after data", kHead + "8000\r\n" + text.substr(0, 0x8000) + "\r\n1 ;x\r\na\r\n0\r\n\r\n",
       "invalid byte in chunk length"},
      {"no CR LF after data", kHead + "8000\r\n" + text.substr(0, 0x8000) + "xx0\r\n\r\n", "malformed chunked encoding"},
  };
  for (const Case& c : cases)
    for (std::size_t room : {512, 1 << 20}) {
      Read r = read_body(c.wire, 0, room);
      EXPECT_EQ(r.error, c.error) << c.name << " room " << room;
    }
}

}  // namespace
}  // namespace http
