// 3DES, which OpenSSL's TLS no longer serves, against GnuTLS's test server on a loopback port.

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function once it inlines
// the frame of the coroutine below; the frame's own operators match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "http/conn/tls_stream.h"
#include "tests/unit/support/tls_peer.h"
#include "tests/unit/support/tls_tcp_stream.h"

// Passed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace tls_test {
namespace {

using asio::ip::tcp;

constexpr const char* kServer = "/usr/bin/gnutls-serv";

// A gnutls-serv answering HTTP on a free loopback port, stopped when this goes away.
class GnutlsServer {
 public:
  // Binds an acceptor to port 0 to learn a free port, then closes it when the block ends so
  // gnutls-serv can bind that port.
  GnutlsServer(const TestCert& cert, const std::string& priority) {
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
      port_ = probe.local_endpoint().port();
    }
    std::string certfile = write_pem_file("gnutls-cert.pem", {&cert});
    std::string keyfile = write_key_file("gnutls-key.pem", cert);
    std::string port = std::to_string(port_);
    const char* argv[] = {kServer, "--http", "-q", "-p", port.c_str(), "--x509certfile", certfile.c_str(),
                          "--x509keyfile", keyfile.c_str(), "--priority", priority.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout and stderr of the server go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ stays 0, so started() reports false and the destructor does nothing.
    if (posix_spawn(&pid_, kServer, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // SIGTERM stops the server, and waitpid reaps it before the next case binds a port.
  ~GnutlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  unsigned short port_ = 0;
};

// suite stays 0 and reply stays empty when the handshake fails.
struct Outcome {
  http::Error error;
  std::uint16_t suite = 0;
  std::string reply;
};

asio::awaitable<Outcome> fetch(tcp::endpoint to) {
  Outcome out;
  tcp::socket s(co_await asio::this_coro::executor);
  // The server needs a moment to listen.
  asio::steady_timer wait(s.get_executor());
  // Up to 100 attempts 50 ms apart, about five seconds, and each retry starts on a fresh socket.
  for (int i = 0; i < 100; ++i) {
    auto [ec] = co_await s.async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) break;
    s = tcp::socket(s.get_executor());
    wait.expires_after(std::chrono::milliseconds(50));
    co_await wait.async_wait(asio::use_awaitable);
  }
  // trust_all means the test certificate's chain is accepted.
  http::TlsConfig config{.server_name = "example.com", .verify_chain = trust_all};
  auto r = co_await http::tls_connect(std::make_unique<TcpTestStream>(std::move(s), nullptr), config);
  if (!r) {
    out.error = r.error();
    co_return out;
  }
  out.suite = (*r)->connection().cipher_suite;
  // HTTP/1.0 makes the server close after its reply, which ends the read loop.
  std::string_view req = "GET / HTTP/1.0\r\n\r\n";
  out.error = co_await (*r)->write(std::as_bytes(std::span(req)));
  std::byte buf[4096];
  // A read's bytes are kept before its error is checked, and the loop stops at the first error,
  // including the end of the stream.
  while (!out.error) {
    http::ReadResult rr = co_await (*r)->read_some(buf);
    out.reply.append(reinterpret_cast<const char*>(buf), rr.bytes);
    if (rr.error) break;
  }
  co_return out;
}

TEST(Gnutls, TripleDesSuites) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "gnutls-serv not installed";
  struct Case {
    const char* kx;
    KeyKind key;
    std::uint16_t suite;
  } cases[] = {{"+RSA", KeyKind::kRsa, 0x000A}, {"+ECDHE-RSA", KeyKind::kRsa, 0xC012}};
  for (const Case& c : cases) {
    TestCert cert = make_cert({.key = c.key});
    // Only 3DES-CBC, only TLS 1.2 and only the case's key exchange, so exactly one suite can be
    // chosen.
    GnutlsServer server(cert, std::string("NORMAL:-CIPHER-ALL:+3DES-CBC:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:") + c.kx);
    ASSERT_TRUE(server.started());
    asio::io_context io;
    std::optional<Outcome> out;
    // An exception from the coroutine is rethrown out of io.run().
    asio::co_spawn(io, fetch(server.endpoint()), [&](std::exception_ptr e, Outcome o) {
      if (e) std::rethrow_exception(e);
      out = std::move(o);
    });
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->suite, c.suite) << out->error.message();
    EXPECT_EQ(out->reply.substr(0, 15), "HTTP/1.0 200 OK") << out->error.message();
  }
}

}  // namespace
}  // namespace tls_test
