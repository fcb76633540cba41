// The HTTP/2 connection over a stream: the start in one write, requests and bodies through the reader
// and writer tasks, cancellation, the connection's end, and the idle close.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

#include "http/core/log.h"
#include "http/h2/errors.h"
#include "http/conn/h2_conn.h"
#include "tests/unit/support/h2_mem_stream.h"
#include "tests/unit/support/h2_peer.h"

namespace http {
namespace {

using h2::test::MemStream;
using h2::test::NgServer;

h2::Request request(std::string path = "/") {
  h2::Request r;
  r.authority = "example.com";
  r.path = std::move(path);
  return r;
}

// run runs `body` on a fresh context until everything it started has finished, at most 10 s.
template <class F>
void run(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

// Started: a connection over an in-memory stream with no server behind it: the test plays the server.
struct Started {
  asio::io_context io;
  std::unique_ptr<MemStream> owned = std::make_unique<MemStream>(io.get_executor(), nullptr);
  MemStream* stream = owned.get();
  std::shared_ptr<H2Conn> conn;  // kept for the checks after the run: the stream belongs to it

  // serve starts the connection and runs `body` with it, as run does.
  template <class F>
  void serve(F body) {
    run(io, [&]() -> asio::awaitable<void> {
      Result<std::shared_ptr<H2Conn>> c = co_await H2Conn::start(std::move(owned));
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      conn = *c;
      co_await body(*conn);
    });
  }
};

struct H2Response {
  h2::ResponseHead head;
  std::shared_ptr<H2Exchange> body;
};

// round_trip: a stream opened for `req`, then its response head; on failure the stream is released.
asio::awaitable<Result<H2Response>> round_trip(H2Conn& conn, const h2::Request& req) {
  Result<std::shared_ptr<H2Exchange>> ex = conn.open(req);
  if (!ex) co_return ex.error();
  Result<h2::ResponseHead> head = co_await (*ex)->head();
  if (!head) {
    (*ex)->close();
    co_return head.error();
  }
  co_return H2Response{std::move(*head), *ex};
}

asio::awaitable<std::pair<std::string, Error>> read_all(H2Exchange& ex) {
  std::string body;
  std::vector<std::byte> buf(65536);
  for (;;) {
    ReadResult r = co_await ex.read(buf);
    body.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
    if (r.error) co_return std::pair{body, r.error};
  }
}

TEST(H2Conn, FetchesFromARealServerAndClosesWhenIdle) {
  const std::string big(6 * 1024 * 1024, 'b');  // beyond the stream window: updates must flow
  NgServer server([&](const h2::HeaderList& req) {
    NgServer::Response r;
    r.header = {{"content-type", "text/html"}};
    r.body = req[2].value == "/big" ? big : "<title>x</title>\n";
    return r;
  });
  asio::io_context io;
  auto owned = std::make_unique<MemStream>(io.get_executor(), &server);
  MemStream* stream = owned.get();
  std::shared_ptr<H2Conn> conn;
  run(io, [&]() -> asio::awaitable<void> {
    Result<std::shared_ptr<H2Conn>> c = co_await H2Conn::start(std::move(owned), {std::chrono::milliseconds(20)});
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    conn = *c;
    EXPECT_EQ(stream->writes.at(0), 64u);  // the start alone, in one write
    for (std::string path : {"/", "/big"}) {
      Result<H2Response> rt = co_await round_trip(*conn, request(path));
      EXPECT_TRUE(rt.ok()) << rt.error().message();
      if (!rt.ok()) co_return;
      EXPECT_EQ(rt->head.status, 200);
      EXPECT_EQ(rt->head.header.get("content-type"), "text/html");
      auto [body, err] = co_await read_all(*rt->body);
      EXPECT_EQ(err.code(), Code::kEof);
      EXPECT_EQ(body.size(), path == "/big" ? big.size() : 17u);
      rt->body->close();
    }
  });
  // The idle limit closed the connection once no stream was left; that also ended the reader task.
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(stream->closed);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.resets().empty());
}

TEST(H2Conn, CancelResetsTheStreamAndKeepsTheConnection) {
  Started t;
  MemStream* stream = t.stream;
  t.serve([&](H2Conn& conn) -> asio::awaitable<void> {
    Bytes settings;
    h2::write_settings({}, settings);
    stream->inject(settings);
    Result<std::shared_ptr<H2Exchange>> ex = conn.open(request());
    EXPECT_TRUE(ex.ok());
    if (!ex.ok()) co_return;
    // Cancel from another task while the head is awaited, as the fetch's timer does.
    asio::co_spawn(t.io, [&]() -> asio::awaitable<void> {
      (*ex)->cancel(Error::text("errand: request canceled"));
      co_return;
    }, asio::detached);
    Result<h2::ResponseHead> head = co_await (*ex)->head();
    EXPECT_EQ(head.error().message(), "errand: request canceled");
    (*ex)->close();
    EXPECT_FALSE(conn.closed());
    EXPECT_TRUE(conn.can_take_request());
    conn.close();
  });
  h2::FrameReader reader;
  reader.feed(ByteSpan(stream->written).subspan(24));
  std::vector<std::uint32_t> resets;
  while (auto f = reader.next())
    if (auto* r = std::get_if<h2::RstStreamFrame>(&std::get<h2::Frame>(*f))) resets.push_back(r->code);
  EXPECT_EQ(resets, (std::vector<std::uint32_t>{8}));  // one reset: the release after it adds none
}

TEST(H2Conn, ConnectionEndFailsTheBodyAfterItsBytes) {
  Started t;
  MemStream* stream = t.stream;
  t.serve([&](H2Conn& conn) -> asio::awaitable<void> {
    Result<std::shared_ptr<H2Exchange>> ex = conn.open(request());
    if (!ex.ok()) co_return;
    Bytes b;
    h2::write_settings({}, b);
    h2::write_headers(1, Bytes{0x88}, false, 16384, b);  // :status 200
    h2::write_data(1, as_bytes("partial"), false, b);
    stream->inject(b);
    stream->end_from_server();
    Result<h2::ResponseHead> head = co_await (*ex)->head();
    EXPECT_TRUE(head.ok());
    auto [body, err] = co_await read_all(**ex);
    EXPECT_EQ(body, "partial");
    EXPECT_EQ(err.message(), "unexpected EOF");
    EXPECT_TRUE(conn.closed());
    EXPECT_FALSE(conn.open(request()).ok());
  });
}

TEST(H2Conn, WriteFailuresEndTheConnection) {
  asio::io_context io;
  // The start cannot be written: the connection is never made and its stream is closed.
  auto first = std::make_unique<MemStream>(io.get_executor(), nullptr);
  first->fail_writes = true;
  std::shared_ptr<bool> first_closed = first->closed_seen;
  std::shared_ptr<H2Conn> kept;
  auto second = std::make_unique<MemStream>(io.get_executor(), nullptr);
  MemStream* later = second.get();
  run(io, [&]() -> asio::awaitable<void> {
    Result<std::shared_ptr<H2Conn>> c = co_await H2Conn::start(std::move(first));
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_EQ(c.error().message(), "write: broken pipe");
    }
    EXPECT_TRUE(*first_closed);
    // A request whose frames cannot be written fails with the write error.
    Result<std::shared_ptr<H2Conn>> ok = co_await H2Conn::start(std::move(second));
    if (!ok.ok()) co_return;
    kept = *ok;
    later->fail_writes = true;
    Result<H2Response> rt = co_await round_trip(**ok, request());
    EXPECT_FALSE(rt.ok());
    if (!rt.ok()) {
      EXPECT_EQ(rt.error().message(), "write: broken pipe");
    }
    EXPECT_TRUE((*ok)->closed());
  });
  EXPECT_TRUE(later->closed);
}

TEST(H2Conn, NoSettingsFirstSendsGoAwayAndFailsTheRequest) {
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  Started t;
  MemStream* stream = t.stream;
  t.serve([&](H2Conn& conn) -> asio::awaitable<void> {
    Bytes b;
    h2::write_window_update(0, 100, b);
    stream->inject(b);
    Result<H2Response> rt = co_await round_trip(conn, request());
    EXPECT_FALSE(rt.ok());
  });
  set_log_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  // The date and time, then the text.
  EXPECT_EQ(lines[0].size(), 20 + std::string("protocol error: received WindowUpdateFrame before a SETTINGS frame\n").size());
  EXPECT_EQ(lines[0].substr(20), "protocol error: received WindowUpdateFrame before a SETTINGS frame\n");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][19], ' ');
  EXPECT_TRUE(stream->closed);
  // The GOAWAY went out before the connection closed.
  h2::FrameReader reader;
  reader.feed(ByteSpan(stream->written).subspan(24));
  std::optional<h2::GoAwayFrame> goaway;
  while (auto f = reader.next())
    if (auto* g = std::get_if<h2::GoAwayFrame>(&std::get<h2::Frame>(*f))) goaway = *g;
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->code, 1u);
  EXPECT_EQ(goaway->last_stream_id, 0u);
}

// frames_after_start: what the client wrote after the preface, as frames.
std::vector<h2::Frame> frames_after_start(const MemStream& stream) {
  h2::FrameReader reader;
  reader.feed(ByteSpan(stream.written).subspan(24));
  std::vector<h2::Frame> frames;
  while (auto f = reader.next()) frames.push_back(std::get<h2::Frame>(*f));
  return frames;
}

TEST(H2Conn, ServerFloodingWhileNotReadingEndsTheConnection) {
  struct Case {
    const char* why;
    void (*frame)(Bytes&);  // one frame that needs an answer
  } cases[] = {
      {"PING flood", [](Bytes& b) { h2::write_ping(false, {1, 2, 3, 4, 5, 6, 7, 8}, b); }},
      {"SETTINGS flood", [](Bytes& b) { h2::write_settings({}, b); }},
  };
  for (const Case& k : cases) {
    Bytes flood;
    h2::write_settings({}, flood);
    while (flood.size() < (8u << 20)) k.frame(flood);
    Started t;
    MemStream* stream = t.stream;
    t.serve([&](H2Conn& conn) -> asio::awaitable<void> {
      stream->hold_writes = true;  // the server reads nothing from here on
      Result<std::shared_ptr<H2Exchange>> ex = conn.open(request());
      if (!ex.ok()) co_return;
      stream->inject(flood);
      Result<h2::ResponseHead> head = co_await (*ex)->head();
      EXPECT_FALSE(head.ok()) << k.why;
      if (!head.ok()) {
        EXPECT_EQ(head.error().message(),
                  "connection error: ENHANCE_YOUR_CALM; server sends frames that need answers and does not read them")
            << k.why;
        EXPECT_EQ(h2::error_code(head.error()), h2::ErrorCode::kEnhanceYourCalm) << k.why;
      }
      EXPECT_TRUE(conn.closed()) << k.why;
    });
    EXPECT_TRUE(stream->closed) << k.why;
    // Reading stopped once the answers owed passed the bound: each frame read queues an answer of its
    // size, so what was read is about the bound and at most one read more.
    const std::size_t read = flood.size() - stream->unread();
    EXPECT_GE(read, kH2MaxQueuedOutput) << k.why;
    EXPECT_LE(read, kH2MaxQueuedOutput + 2 * kH2ReadBlock) << k.why;
  }
}

TEST(H2Conn, ClosingABodyWaitsUntilItsResetAndWindowAreWritten) {
  Started t;
  MemStream* stream = t.stream;
  // Each write completes later: a close that did not wait would return before its frames went out.
  stream->write_delay = std::chrono::milliseconds(30);
  t.serve([&](H2Conn& conn) -> asio::awaitable<void> {
    // answer: the head of stream `id` and 10 body bytes that nobody reads.
    auto answer = [&](std::uint32_t id) {
      Bytes b;
      h2::write_headers(id, Bytes{0x88}, false, 16384, b);  // :status 200
      h2::write_data(id, as_bytes("0123456789"), false, b);
      stream->inject(b);
    };
    Bytes settings;
    h2::write_settings({}, settings);
    stream->inject(settings);
    Result<std::shared_ptr<H2Exchange>> ex = conn.open(request());
    if (!ex.ok()) co_return;
    answer(1);
    EXPECT_TRUE((co_await (*ex)->head()).ok());
    co_await (*ex)->close_flushed();
    std::optional<std::uint32_t> reset, window;
    for (const h2::Frame& f : frames_after_start(*stream)) {
      if (auto* r = std::get_if<h2::RstStreamFrame>(&f); r && r->stream_id == 1) reset = r->code;
      if (auto* w = std::get_if<h2::WindowUpdateFrame>(&f); w && w->stream_id == 0) window = w->increment;
    }
    EXPECT_EQ(reset, 8u);    // CANCEL
    EXPECT_EQ(window, 10u);  // the unread bytes back to the connection
    // A server that reads nothing more holds the close no longer than its limit.
    stream->hold_writes = true;
    Result<std::shared_ptr<H2Exchange>> held = conn.open(request());
    if (!held.ok()) co_return;
    answer(3);
    EXPECT_TRUE((co_await (*held)->head()).ok());
    const std::size_t before = stream->written.size();
    co_await (*held)->close_flushed();
    EXPECT_EQ(stream->written.size(), before);
    conn.close();
  });
}

}  // namespace
}  // namespace http
