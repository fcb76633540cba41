#pragma once
// H2TlsServer: an HTTPS server on 127.0.0.1 that chooses "h2" and speaks HTTP/2 (libssl for TLS,
// libnghttp2's server session for HTTP/2), for tests that drive the default transport end to end.
// Each accepted connection runs on a thread of its own and is numbered from 0 in accept order. The
// certificate is issued for 127.0.0.1 by a test root written to ca_file(), for SSL_CERT_FILE.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "tests/unit/support/h2_peer.h"
#include "tests/unit/support/tls_peer.h"

namespace testing_support {

class H2TlsServer {
 public:
  // The answer to one request on connection `connection`.
  using Handler = std::function<http::h2::test::NgServer::Response(int connection, const http::h2::HeaderList& request)>;

  struct Seen {
    int connection;
    std::string path;
    std::string accept_encoding;
    bool operator==(const Seen&) const = default;
  };

  explicit H2TlsServer(Handler handler);
  ~H2TlsServer();
  H2TlsServer(const H2TlsServer&) = delete;
  H2TlsServer& operator=(const H2TlsServer&) = delete;

  std::string url(const std::string& path) const;
  const std::string& ca_file() const { return ca_file_; }
  // Connections whose TLS handshake finished with "h2".
  int connections();
  // Every request received, in order.
  std::vector<Seen> requests();

  // go_away: connection `connection` sends GOAWAY (NO_ERROR, the last stream it processed) and a
  // PING. True once the client acknowledged the PING, and so had read the GOAWAY before it.
  bool go_away(int connection, std::chrono::milliseconds limit);

 private:
  struct ConnState {
    bool go_away_asked = false;
    bool ping_acked = false;
  };

  void accept_loop();
  void serve(int index, asio::ip::tcp::socket socket);

  Handler handler_;
  tls_test::TestCert ca_, leaf_;
  std::string ca_file_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  int connections_ = 0;
  std::vector<Seen> requests_;
  std::map<int, ConnState> states_;
};

// request_field: the first value of the field `name` (":path" and the like included), or empty.
std::string request_field(const http::h2::HeaderList& request, const std::string& name);

}  // namespace testing_support
