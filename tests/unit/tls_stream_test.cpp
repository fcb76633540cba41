// The TLS adapter over real loopback TCP: the handshake limit, a full exchange with OpenSSL verified
// against a test CA, and the failures a server on the wrong protocol causes.

#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "http/conn/tcp.h"
#include "http/conn/tls_stream.h"
#include "tests/unit/support/tls_peer.h"
#include "tests/unit/support/tls_tcp_stream.h"

namespace tls_test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Spawns `work` on `io` and runs `io` until no work is left, so the result is read only after the
// coroutine, and anything it spawned on the same context, has finished. The optional stays empty
// until the completion handler runs, so `T` need not be default-constructible. An exception thrown
// by `work` is rethrown inside the handler, so it escapes `io.run()` and fails the calling test
// instead of being lost.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Makes a plain TCP connection, then hands the socket, wrapped in the test stream together with
// the optional `closed` flag, to the TLS adapter. With `use_awaitable`, a failed connect throws
// instead of returning, so it surfaces through `run` as an exception rather than as a TLS error.
asio::awaitable<http::Result<std::unique_ptr<http::TlsStream>>> connect(tcp::endpoint to, http::TlsConfig config,
                                                                      std::shared_ptr<bool> closed = nullptr) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return co_await http::tls_connect(std::make_unique<TcpTestStream>(std::move(s), closed), std::move(config));
}

// The peer accepts but never writes, so the ClientHello gets no answer. Only the 300 ms handshake
// limit can end the wait, and the test checks that it closes the inner stream and does not fire
// early.
TEST(TlsStream, HandshakeLimitClosesTheConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket silent(io);
  // The handler ignores the result. `silent` stays open and idle, which keeps the client waiting
  // for a ServerHello instead of seeing EOF.
  acceptor.async_accept(silent, [](std::error_code) {});
  auto closed = std::make_shared<bool>(false);
  auto started = std::chrono::steady_clock::now();
  http::Error err = run(io, [&]() -> asio::awaitable<http::Error> {
    http::TlsConfig config{.server_name = "example.com", .verify_chain = trust_all, .handshake_limit = 300ms};
    auto r = co_await connect(acceptor.local_endpoint(), config, closed);
    co_return r.error();
  }());
  EXPECT_EQ(err.message(), "errand: TLS handshake timeout");
  EXPECT_TRUE(*closed);
  // The clock is read only after `run` returns, so an elapsed time below 300 ms would mean the
  // limit fired too soon.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// No `verify_chain` is given below, so the chain is judged by the default verifier against a store
// whose only root is this test CA.
TEST(TlsStream, FullExchangeVerifiedByTheSystemStore) {
  TestCert ca = make_cert({.cn = "Stream Root", .ca = true, .key = KeyKind::kRsaCa});
  TestCert leaf = make_cert({.key = KeyKind::kEcP256, .issuer = &ca});
  std::string file = write_pem_file("stream-ca.pem", {&ca});
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  // This directory does not exist, so the store reads the bundle named by SSL_CERT_FILE at once,
  // as the trust-source cases in the verification tests show.
  setenv("SSL_CERT_DIR", (file + ".nodir").c_str(), 1);

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  ServerPeer server({.chain = {&leaf}, .alpn = "h2"});
  std::string server_got;
  // `server_io` is never run: the accept is a blocking call on the server's own thread, while the
  // client drives its handshake on `io`.
  std::thread t([&] {
    tcp::socket s = acceptor.accept();
    server_got = server.serve_socket(s.native_handle(), "HTTP/1.1 200 OK\r\n\r\nhello");
  });

  asio::io_context io;
  std::string body;
  http::Error end;
  std::string protocol;
  std::size_t chain_length = 0;
  http::Error failure = run(io, [&]() -> asio::awaitable<http::Error> {
    http::TlsConfig config{.server_name = "example.com"};
    auto r = co_await connect(acceptor.local_endpoint(), config);
    if (!r) co_return r.error();
    http::TlsStream& tls = **r;
    protocol = tls.negotiated_protocol() + (tls.protocol_mutual() ? " mutual" : "");
    chain_length = tls.connection().verified_chain.size();
    std::string_view req = "GET / HTTP/1.1\r\n\r\n";
    if (http::Error e = co_await tls.write(std::as_bytes(std::span(req)))) co_return e;
    // The 24-byte reply is delivered in reads of 7, 7, 7 and 3 bytes. Each read leaves the rest of
    // the decrypted record buffered in the core for the next call.
    std::byte buf[7];  // small reads: the rest waits in the core
    for (;;) {
      http::ReadResult rr = co_await tls.read_some(buf);
      // Bytes are appended before the error is checked, because a read may return data and an
      // error together.
      body.append(reinterpret_cast<const char*>(buf), rr.bytes);
      if (rr.error) {
        end = rr.error;
        break;
      }
    }
    co_return http::Error{};
  }());
  t.join();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(failure) << failure.message();
  EXPECT_EQ(protocol, "h2 mutual");
  // The leaf is issued directly by the test root, with no intermediate between them.
  EXPECT_EQ(chain_length, 2u);  // the leaf and the test root
  EXPECT_EQ(server_got, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body, "HTTP/1.1 200 OK\r\n\r\nhello");
  EXPECT_EQ(end.code(), http::Code::kEof);
}

// The server echoes exactly kTotal bytes back. The writer runs as a detached task on the same
// context while this coroutine reads, so reads and writes interleave on one stream.
TEST(TlsStream, ReadAndWriteAtOnce) {
  // A reader task and a writer task share the stream, as an HTTP/1.1 connection's two tasks do.
  constexpr std::size_t kTotal = 300000;
  static TestCert leaf = make_cert({.key = KeyKind::kEcP256});
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  ServerPeer server({.chain = {&leaf}});
  std::thread t([&] {
    tcp::socket s = acceptor.accept();
    server.echo_socket(s.native_handle(), kTotal);
  });
  std::string sent(kTotal, '\0'), echoed;
  // 7 and 251 are coprime and 251 is prime, so the bytes cycle with period 251: i=0 gives 0, i=36
  // gives 252 % 251 = 1. That period matches neither the 1000-byte writes nor the record sizes, so
  // a reordered or dropped chunk changes the content.
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<char>(i * 7 % 251);
  http::Error write_error, read_end;
  asio::io_context io;
  http::Error failure = run(io, [&]() -> asio::awaitable<http::Error> {
    http::TlsConfig config{.server_name = "example.com", .verify_chain = trust_all};
    auto r = co_await connect(acceptor.local_endpoint(), config);
    if (!r) co_return r.error();
    // Ownership moves into a shared_ptr that the writer task copies, so the stream lives until
    // both the reader and the writer have released it.
    std::shared_ptr<http::TlsStream> tls(std::move(*r));
    asio::co_spawn(
        io,
        [&, tls]() -> asio::awaitable<void> {
          // The 300000 bytes go out as 300 writes of 1000 bytes each, and the loop stops at the
          // first error.
          for (std::size_t at = 0; at < kTotal && !write_error; at += 1000)
            write_error = co_await tls->write(std::as_bytes(std::span(sent).subspan(at, 1000)));
        },
        asio::detached);
    std::byte buf[5000];
    for (;;) {
      http::ReadResult rr = co_await tls->read_some(buf);
      echoed.append(reinterpret_cast<const char*>(buf), rr.bytes);
      if (rr.error) {
        read_end = rr.error;
        break;
      }
    }
    co_return http::Error{};
  }());
  t.join();
  ASSERT_FALSE(failure) << failure.message();
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_EQ(read_end.code(), http::Code::kEof);
  // `==` is used instead of EXPECT_EQ so that a failure prints only the size, not two strings of
  // 300000 bytes.
  EXPECT_TRUE(echoed == sent) << echoed.size();
}

// Unlike the tests above, this one uses the real TCP stream. The reply is 3 << 20 = 3145728 bytes.
TEST(TlsStream, LargeRoomsOverASocketTakeManyRecordsInOrder) {
  // Over the client's own TCP stream, which tells what it already holds: rooms of every size in
  // turn, so records go straight to the room, wait in the core, and both in one read.
  constexpr std::size_t kTotal = 3 << 20;
  static TestCert leaf = make_cert({.key = KeyKind::kEcP256});
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  ServerPeer server({.chain = {&leaf}, .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"});
  std::string reply(kTotal, '\0'), body;
  // Same scheme as the echo test: 13 and 251 are coprime, so the period is 251 bytes.
  for (std::size_t i = 0; i < kTotal; ++i) reply[i] = static_cast<char>(i * 13 % 251);
  std::thread t([&] {
    tcp::socket s = acceptor.accept();
    server.serve_socket(s.native_handle(), reply);
  });
  http::Error end;
  asio::io_context io;
  http::Error failure = run(io, [&]() -> asio::awaitable<http::Error> {
    tcp::socket s(io);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto inner = std::make_unique<http::TcpStream>(std::move(s), "local", "remote");
    http::TlsConfig config{.server_name = "example.com", .verify_chain = trust_all};
    auto r = co_await http::tls_connect(std::move(inner), std::move(config));
    if (!r) co_return r.error();
    http::TlsStream& tls = **r;
    std::string_view req = "GET / HTTP/1.1\r\n\r\n";
    if (http::Error e = co_await tls.write(std::as_bytes(std::span(req)))) co_return e;
    std::vector<std::byte> room(1 << 20);
    // The sizes are cycled by i % 4. A 1 MiB room takes many records in one read. A 100-byte room
    // is smaller than a record, so the rest waits in the core. The 40000 and 16000 rooms mix
    // buffered and fresh records in one read.
    const std::size_t sizes[] = {1 << 20, 100, 40000, 16000};
    for (std::size_t i = 0;; ++i) {
      http::ReadResult rr = co_await tls.read_some(std::span(room).first(sizes[i % 4]));
      body.append(reinterpret_cast<const char*>(room.data()), rr.bytes);
      if (rr.error) {
        end = rr.error;
        break;
      }
    }
    co_return http::Error{};
  }());
  t.join();
  ASSERT_FALSE(failure) << failure.message();
  EXPECT_EQ(end.code(), http::Code::kEof);
  EXPECT_TRUE(body == reply) << body.size();
}

// Each server reads what the client sends first, answers with `says`, and half-closes. The six
// bytes are a handshake record header announcing 0x20 = 32 bytes followed by only one body byte,
// so the stream ends inside the record.
TEST(TlsStream, WrongServers) {
  struct Case {
    const char* what;
    std::string says;
    std::string text;
    bool http;
  } cases[] = {
      {"plain HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n", "tls: first record does not look like a TLS handshake", true},
      {"closes at once", "", "EOF", false},
      {"closes inside a record", std::string("\x16\x03\x03\x00\x20\x02", 6), "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
    std::thread t([&] {
      tcp::socket s = acceptor.accept();
      char hello[512];
      s.read_some(asio::buffer(hello));
      asio::write(s, asio::buffer(c.says));
      // Closing only the sending side lets the client read `says` followed by EOF, while the loop
      // below keeps the socket open until the client hangs up.
      s.shutdown(tcp::socket::shutdown_send);
      std::error_code ec;
      while (!ec) s.read_some(asio::buffer(hello), ec);  // until the client hangs up
    });
    asio::io_context io;
    auto closed = std::make_shared<bool>(false);
    http::Error err = run(io, [&]() -> asio::awaitable<http::Error> {
      http::TlsConfig config{.server_name = "example.com", .verify_chain = trust_all};
      auto r = co_await connect(acceptor.local_endpoint(), config, closed);
      co_return r.error();
    }());
    t.join();
    EXPECT_EQ(err.message(), c.text) << c.what;
    EXPECT_EQ(http::is_http_response(err), c.http) << c.what;
    // Every case, including the plain-HTTP reply, must leave the inner stream closed.
    EXPECT_TRUE(*closed) << c.what;
  }
}

}  // namespace
}  // namespace tls_test

namespace tls_test {
namespace {

// The debug variable is read once per process, so each value is tried in a child run of this
// program that executes only the probe below.
TEST(Http2Switch, Probe) {
  // The expected value arrives through the environment, set by the parent test before it executes
  // this program again.
  const char* expect = std::getenv("TLS_TEST_EXPECT_HTTP2");
  if (!expect) GTEST_SKIP() << "runs only as a child of Http2Switch.DebugVariable";
  // Both the global switch and the default of `offer_protocols` in a fresh TlsConfig must follow
  // the variable.
  EXPECT_EQ(http::http2_enabled(), std::string(expect) == "1");
  EXPECT_EQ(http::TlsConfig{}.offer_protocols, std::string(expect) == "1");
}

// The cases show the rules: unset leaves HTTP/2 on; `http2client=0` turns it off, alone or inside
// a comma-separated list; the key is case-sensitive, so `HTTP2CLIENT=0` leaves it on.
TEST(Http2Switch, DebugVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expect;
  } cases[] = {
      {nullptr, "1"},
      {"http2client=0", "0"},
      {"x=1,http2client=0,y=2", "0"},
      {"http2client=1", "1"},
      {"HTTP2CLIENT=0", "1"},
  };
  for (const Case& c : cases) {
    // The child sets its own environment and replaces itself with a fresh run of this binary. That
    // run reads the variable anew and executes only the probe, with its output sent to /dev/null.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.value) setenv("PLEASE_DEBUG", c.value, 1);
      else unsetenv("PLEASE_DEBUG");
      setenv("TLS_TEST_EXPECT_HTTP2", c.expect, 1);
      if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
      execl("/proc/self/exe", "unit_tests", "--gtest_filter=Http2Switch.Probe", static_cast<char*>(nullptr));
      // Exit codes 126 and 127 mark a failed redirect or a failed exec. The parent accepts only
      // exit status 0.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed expectation in the probe makes the child exit non-zero, which fails this case.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tls_test
