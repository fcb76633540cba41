// The SOCKS5 layer over a stream: every proxy script played by a proxy on loopback TCP, the stream's
// own failures on an in-memory stream, and the exchange with a real SOCKS5 server (microsocks) that
// connects to a local web server.

#include "http/conn/socks5_layer.h"

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "http/conn/tcp.h"
#include "tests/unit/support/socks5_script.h"

extern char** environ;

namespace http {
namespace {

using asio::ip::tcp;
using namespace std::string_literals;
using namespace std::chrono_literals;

// run: the work on `io` to its end (`io` may have run before).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

std::span<const std::byte> bytes_of(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// socks5_over_tcp: connects to `proxy` and runs the exchange for `target` over a TcpStream.
asio::awaitable<Result<StreamPtr>> socks5_over_tcp(tcp::endpoint proxy, std::string target, socks5::Credentials credentials) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(proxy, asio::use_awaitable);
  std::string local = address_text(s.local_endpoint()), remote = address_text(proxy);
  Socks5Proxy via{remote, std::move(credentials)};
  StreamPtr stream = std::make_unique<TcpStream>(std::move(s), local, remote);
  co_return co_await socks5_connect(std::move(stream), std::move(target), std::move(via));
}

// ---- Every script against a proxy on loopback TCP.

class TcpScripts : public ::testing::TestWithParam<socks5_test::Script> {};

TEST_P(TcpScripts, PlayedByAProxy) {
  const socks5_test::Script& script = GetParam();
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  std::string received, expected;
  for (const auto& t : script.turns) expected += t.from_client;
  std::thread proxy([&] {
    tcp::socket peer(server_io);
    acceptor.accept(peer);
    std::error_code ec;
    for (const auto& t : script.turns) {
      std::string got(t.from_client.size(), '\0');
      std::size_t n = asio::read(peer, asio::buffer(got), ec);
      received += got.substr(0, n);
      if (ec) break;
      asio::write(peer, asio::buffer(t.answer), ec);
    }
    peer.shutdown(tcp::socket::shutdown_both, ec);
  });

  asio::io_context io;
  tcp::endpoint at = acceptor.local_endpoint();
  auto r = run(io, socks5_over_tcp(at, std::string(socks5_test::kTarget), script.credentials));
  proxy.join();
  EXPECT_EQ(received, expected);
  if (script.failure.empty())
    EXPECT_TRUE(r.ok()) << r.error().message();
  else
    EXPECT_EQ(r.error().message(), socks5_test::failure_text(script, address_text(at)));
}

INSTANTIATE_TEST_SUITE_P(Socks5, TcpScripts, ::testing::ValuesIn(socks5_test::scripts()),
                         [](const auto& info) { return info.param.name; });

// ---- The stream's own behaviour, in memory.

// MemScript: what an in-memory stream hands out and what it saw. Reads hand out the chunks in order (as
// much of the front one as fits), then `end`; the last chunk may come with the end in one read. Writes
// are recorded, or one of them fails. It outlives the stream, which a failed exchange frees.
struct MemScript {
  std::deque<std::string> chunks;
  Error end = eof();
  bool end_with_last = false;
  int fail_write = -1;  // the index of the write that fails with write_error
  Error write_error;

  std::vector<std::string> writes;
  std::vector<std::size_t> asked;  // the room of each read
  bool closed = false;
};

class MemStream : public Stream {
 public:
  MemStream(asio::any_io_executor ex, std::shared_ptr<MemScript> script) : ex_(ex), s_(std::move(script)) {}

  asio::awaitable<ReadResult> read_some(std::span<std::byte> into) override {
    s_->asked.push_back(into.size());
    if (s_->closed) co_return ReadResult{0, op_canceled()};
    if (s_->chunks.empty()) co_return ReadResult{0, s_->end};
    std::string& front = s_->chunks.front();
    std::size_t n = std::min(front.size(), into.size());
    std::memcpy(into.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) s_->chunks.pop_front();
    co_return ReadResult{n, s_->chunks.empty() && s_->end_with_last ? s_->end : Error{}};
  }
  asio::awaitable<Error> write(std::span<const std::byte> b) override {
    if (static_cast<int>(s_->writes.size()) == s_->fail_write) co_return s_->write_error;
    s_->writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    co_return Error{};
  }
  void close() override { s_->closed = true; }
  asio::any_io_executor executor() const override { return ex_; }
  asio::awaitable<void> wait_readable() override { co_return; }
  void cancel_wait() override {}

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<MemScript> s_;
};

struct MemRun {
  Result<StreamPtr> result;
  const Stream* given;  // compared, never used: a failed exchange has freed it
  std::shared_ptr<MemScript> script;
};

MemRun socks5_in_memory(asio::io_context& io, std::string target, socks5::Credentials credentials, MemScript script) {
  auto shared = std::make_shared<MemScript>(std::move(script));
  auto stream = std::make_unique<MemStream>(io.get_executor(), shared);
  const Stream* given = stream.get();
  auto r = run(io, socks5_connect(std::move(stream), std::move(target), {"proxy.test:1080", std::move(credentials)}));
  return MemRun{std::move(r), given, shared};
}

// Done, the layer hands back the very stream it was given, each message in one write; no read asked
// for a byte past the reply, so what the target sent behind it is still there to read.
TEST(Socks5Layer, HandsBackTheStreamWithWhatFollowsTheReply) {
  asio::io_context io;
  MemRun m = socks5_in_memory(io, "example.com:80", {"user", "secret"},
                              {.chunks = {"\x05\x02"s, "\x01\x00"s, "\x05\x00\x00\x03\x05proxy\x04\x38" "HTTP/1.1 200 OK\r\n"s}});
  ASSERT_TRUE(m.result.ok()) << m.result.error().message();
  EXPECT_EQ(m.result->get(), m.given);
  EXPECT_FALSE(m.script->closed);
  EXPECT_EQ(m.script->writes, (std::vector<std::string>{"\x05\x02\x00\x02"s, "\x01\x04user\x06secret"s,
                                                        "\x05\x01\x00\x03\x0b" "example.com\x00\x50"s}));
  // The reply in pieces of what is known to be left: head, name length, name and port.
  EXPECT_EQ(m.script->asked, (std::vector<std::size_t>{2, 2, 4, 1, 7}));
  std::string rest(64, '\0');
  ReadResult r = run(io, (*m.result)->read_some(std::as_writable_bytes(std::span(rest))));
  EXPECT_EQ(rest.substr(0, r.bytes), "HTTP/1.1 200 OK\r\n");
}

// The stream's failures: the text names the step, E is the stream's own text or the end's, and the
// stream is closed.
TEST(Socks5Layer, StreamFailuresCloseTheStream) {
  const Error reset = Error::leaf(Code::kSys, "read tcp 127.0.0.1:5->127.0.0.1:1080: connection reset by peer");
  const Error broken = Error::leaf(Code::kSys, "write tcp 127.0.0.1:5->127.0.0.1:1080: broken pipe");
  const std::string at = " SOCKS5 proxy at proxy.test:1080: ";
  struct Case {
    socks5::Credentials credentials;
    MemScript script;
    std::string error;
    std::size_t reads;
  } cases[] = {
      {{}, {.fail_write = 0, .write_error = broken}, "proxy: failed to write greeting to" + at + broken.message(), 0},
      {{"u", "p"}, {.chunks = {"\x05\x02"}, .fail_write = 1, .write_error = broken},
       "proxy: failed to write authentication request to" + at + broken.message(), 1},
      {{}, {.chunks = {"\x05\x00"s}, .fail_write = 1, .write_error = broken},
       "proxy: failed to write connect request to" + at + broken.message(), 1},
      {{}, {.chunks = {"\x05\x00"s, "\x05"}, .end = reset}, "proxy: failed to read connect reply from" + at + reset.message(), 3},
      // The end that came with the method choice fails the next read without another call.
      {{}, {.chunks = {"\x05\x00"s}, .end_with_last = true}, "proxy: failed to read connect reply from" + at + "EOF", 1},
      {{}, {.chunks = {"\x05\x00"s, "\x05\x00\x00\x01\x01\x02\x03\x04\x05"s}, .end_with_last = true},
       "proxy: failed to read port from" + at + "unexpected EOF", 3},
  };
  for (auto& c : cases) {
    asio::io_context io;
    MemRun m = socks5_in_memory(io, "example.com:80", c.credentials, c.script);
    EXPECT_EQ(m.result.error().message(), c.error);
    EXPECT_TRUE(m.script->closed) << c.error;
    EXPECT_EQ(m.script->asked.size(), c.reads) << c.error;
  }
}

// A target the exchange cannot send fails before anything is written.
TEST(Socks5Layer, TargetFailuresWriteNothing) {
  struct Case {
    std::string target, error;
  } cases[] = {
      {"example.com:0", "proxy: port number out of range: 0"},
      {"example.com:2147483648", "proxy: failed to parse port number: 2147483648"},
      {"example.com", "address example.com: missing port in address"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemRun m = socks5_in_memory(io, c.target, {}, {});
    EXPECT_EQ(m.result.error().message(), c.error);
    EXPECT_TRUE(m.script->writes.empty()) << c.target;
    EXPECT_TRUE(m.script->closed) << c.target;
  }
}

// ---- Against microsocks, on loopback only.

constexpr std::string_view kPage = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// WebServer: answers every request on 127.0.0.1 and [::1] (one port for both) with a short page.
class WebServer {
 public:
  WebServer() : v4_(io_, {asio::ip::address_v4::loopback(), 0}), v6_(io_) {
    port_ = v4_.local_endpoint().port();
    std::error_code ec;
    v6_.open(tcp::v6(), ec);
    if (!ec) v6_.bind({asio::ip::address_v6::loopback(), port_}, ec);
    if (!ec) v6_.listen(asio::socket_base::max_listen_connections, ec);
    asio::co_spawn(io_, serve(v4_), asio::detached);
    if (!ec) asio::co_spawn(io_, serve(v6_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, answer(std::move(peer)), asio::detached);
    }
  }
  static asio::awaitable<void> answer(tcp::socket peer) {
    asio::streambuf head;
    co_await asio::async_read_until(peer, head, "\r\n\r\n", asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(kPage.data(), kPage.size()), asio::use_awaitable);
    peer.shutdown(tcp::socket::shutdown_send);
  }
  asio::io_context io_;
  tcp::acceptor v4_, v6_;
  unsigned short port_ = 0;
  std::thread thread_;
};

constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// Microsocks: the SOCKS5 server listening on 127.0.0.1, with a user and password when given.
class Microsocks {
 public:
  explicit Microsocks(const socks5::Credentials& required) {
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
      port_ = probe.local_endpoint().port();
    }
    std::vector<std::string> args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!required.user.empty()) args.insert(args.end(), {"-u", required.user, "-P", required.password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log of each client goes nowhere.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kMicrosocks, &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~Microsocks() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // ready waits until the server accepts connections.
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      std::error_code ec;
      s.connect(endpoint(), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// fetch_through: the exchange with the proxy, then a request on the stream it hands back; the whole
// answer, or the exchange's error text.
asio::awaitable<std::string> fetch_through_async(tcp::endpoint proxy, std::string target, socks5::Credentials credentials) {
  auto r = co_await socks5_over_tcp(proxy, std::move(target), std::move(credentials));
  if (!r) co_return r.error().message();
  StreamPtr s = std::move(r).value();
  const std::string_view request = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
  if (Error e = co_await s->write(bytes_of(request))) co_return e.message();
  std::string answer;
  char buf[512];
  for (;;) {
    ReadResult rr = co_await s->read_some(std::as_writable_bytes(std::span(buf)));
    answer.append(buf, rr.bytes);
    if (rr.error) co_return answer;
  }
}

std::string fetch_through(tcp::endpoint proxy, std::string target, socks5::Credentials credentials) {
  asio::io_context io;
  return run(io, fetch_through_async(proxy, std::move(target), std::move(credentials)));
}

TEST(Socks5Interop, Microsocks) {
  if (access(kMicrosocks, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  WebServer web;
  const std::string port = std::to_string(web.port());
  const std::string page(kPage);
  const socks5::Credentials user{"user", "secret"};

  Microsocks open({});
  Microsocks guarded(user);
  ASSERT_TRUE(open.ready());
  ASSERT_TRUE(guarded.ready());
  const std::string open_at = address_text(open.endpoint()), guarded_at = address_text(guarded.endpoint());
  struct Case {
    const Microsocks& proxy;
    std::string target;
    socks5::Credentials credentials;
    std::string want;
  } cases[] = {
      {open, "127.0.0.1:" + port, {}, page},
      {open, "[::ffff:127.0.0.1]:" + port, {}, page},
      {open, "localhost:" + port, {}, page},
      // The server takes no password; ours goes unused.
      {open, "127.0.0.1:" + port, user, page},
      {guarded, "127.0.0.1:" + port, user, page},
      {guarded, "127.0.0.1:" + port, {"user", "wrong"}, "proxy: SOCKS5 proxy at " + guarded_at + " rejected username/password"},
      {guarded, "127.0.0.1:" + port, {}, "proxy: SOCKS5 proxy at " + guarded_at + " requires authentication"},
      // Nothing listens on port 1 of the loopback.
      {open, "127.0.0.1:1", {}, "proxy: SOCKS5 proxy at " + open_at + " failed to connect: connection refused"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_through(c.proxy.endpoint(), c.target, c.credentials), c.want) << c.target << " " << c.credentials.user;
}

// An IPv6 target goes out as address type 4; run where the loopback has IPv6.
TEST(Socks5Interop, MicrosocksIpv6Target) {
  if (access(kMicrosocks, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  {
    asio::io_context io;
    tcp::acceptor probe(io);
    std::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback";
  }
  WebServer web;
  Microsocks open({});
  ASSERT_TRUE(open.ready());
  EXPECT_EQ(fetch_through(open.endpoint(), "[::1]:" + std::to_string(web.port()), {}), kPage);
}

}  // namespace
}  // namespace http
