#include "tests/unit/support/h2_tls_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>

namespace testing_support {
namespace {

using asio::ip::tcp;
using http::h2::test::NgServer;

// A test server takes at most this many connections: a client that reconnects without end fails the
// test instead of making threads without end.
constexpr int kMaxConnections = 32;
// A connection that has not finished its handshake by then is dropped.
constexpr int kHandshakeLimitSeconds = 5;
// How often a connection waiting for bytes looks at the test's requests and the stop flag.
constexpr int kPollMs = 5;
// Plaintext read from TLS at a time.
constexpr std::size_t kReadChunk = 16384;

// write_all: every byte through TLS on a non-blocking socket.
bool write_all(SSL* ssl, int fd, const http::Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&p, 1, kPollMs);
  }
  return true;
}

}  // namespace

std::string request_field(const http::h2::HeaderList& request, const std::string& name) {
  for (const auto& f : request)
    if (f.name == name) return f.value;
  return {};
}

H2TlsServer::H2TlsServer(Handler handler)
    : handler_(std::move(handler)),
      ca_(tls_test::make_cert({.cn = "H2 Test Root", .ca = true, .key = tls_test::KeyKind::kEcP256})),
      leaf_(tls_test::make_cert(
          {.cn = "127.0.0.1", .dns = {}, .ips = {"127.0.0.1"}, .key = tls_test::KeyKind::kEcP256, .issuer = &ca_})),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  ca_file_ = tls_test::write_pem_file("h2-server-ca." + std::to_string(port_) + ".pem", {&ca_});
  accept_thread_ = std::thread([this] { accept_loop(); });
}

H2TlsServer::~H2TlsServer() {
  stopping_ = true;
  // Wake the accept call with a connection of our own.
  std::error_code ignored;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ignored);
  accept_thread_.join();
  acceptor_.close(ignored);
  for (auto& w : workers_) w.join();
}

std::string H2TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int H2TlsServer::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<H2TlsServer::Seen> H2TlsServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool H2TlsServer::go_away(int connection, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  states_[connection].go_away_asked = true;
  return changed_.wait_for(lock, limit, [&] { return states_[connection].ping_acked; });
}

void H2TlsServer::accept_loop() {
  for (int index = 0; index < kMaxConnections; ++index) {
    tcp::socket peer(io_);
    std::error_code ec;
    acceptor_.accept(peer, ec);
    if (ec || stopping_) return;
    workers_.emplace_back([this, index, peer = std::move(peer)]() mutable { serve(index, std::move(peer)); });
  }
}

void H2TlsServer::serve(int index, tcp::socket socket) {
  const int fd = socket.native_handle();
  timeval limit{kHandshakeLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  tls_test::ServerPeer tls({.chain = {&leaf_}, .alpn = "h2"});
  SSL* ssl = tls.ssl();
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    ++connections_;
  }

  NgServer h2([this, index](const http::h2::HeaderList& request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({index, request_field(request, ":path"), request_field(request, "accept-encoding")});
    }
    return handler_(index, request);
  });
  bool went_away = false;
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!stopping_) {
    if (!write_all(ssl, fd, h2.output())) break;
    bool go_away = false;
    {
      std::lock_guard lock(mu_);
      ConnState& state = states_[index];
      go_away = state.go_away_asked && !went_away;
      if (h2.ping_acks() > 0 && !state.ping_acked) {
        state.ping_acked = true;
        changed_.notify_all();
      }
    }
    if (go_away) {
      // After what nghttp2 queued, so that the frames keep their order; the PING goes after it.
      went_away = true;
      if (!write_all(ssl, fd, h2.go_away_frame())) break;
      h2.ping();
      continue;
    }
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (!h2.receive(http::ByteSpan(buf.data(), static_cast<std::size_t>(n)))) break;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ) break;  // the client closed or the connection broke  // the client closed or the connection broke
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, kPollMs);
  }
}

}  // namespace testing_support
