// The default transport: for each hop it takes a pooled HTTP/2 connection to the target or makes a new
// connection (dialed, secured for https), hands a connection whose server chose "h2" to the HTTP/2
// pool, and sends the request over the protocol the connection speaks.

#include <map>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/core/authority.h"
#include "http/conn/dial.h"
#include "http/conn/engine.h"
#include "http/client/exchange.h"
#include "http/conn/tls_stream.h"
#include "http/client/transport.h"

namespace http {

Error request_canceled() { return Error::leaf(Code::kRequestCanceled, std::string(kClientPrefix) + "request canceled"); }

Error request_canceled_waiting_for_conn() {
  return Error::leaf(Code::kRequestCanceled,
                     std::string(kClientPrefix) + "request canceled while waiting for connection");
}

namespace {

// A hop sent elsewhere this often in a row stops trying: each new connection refused it too.
constexpr int kMaxElsewhere = 10;

// Connection: what a new connection became: a byte stream for HTTP/1.1, or an HTTP/2 connection.
struct Connection {
  StreamPtr stream;
  std::shared_ptr<H2Conn> h2;
};

bool retry_elsewhere(const Result<RoundTrip>& r) { return !r && r.error().detail() == h2::kRetryElsewhere; }

class DefaultTransport final : public Transport {
 public:
  asio::awaitable<Result<RoundTrip>> round_trip(const Request& req, std::shared_ptr<Cancel> cancel) override {
    const std::string key = target_address(req.url);
    const bool secure = req.url.scheme == "https";
    for (int attempt = 0;; ++attempt) {
      if (secure) {
        if (auto conn = h2_pooled(key)) {
          auto r = co_await h2_round_trip(conn, req, cancel);
          if (!retry_elsewhere(r) || attempt >= kMaxElsewhere) co_return r;
          continue;
        }
      }
      auto made = co_await connect(key, secure, cancel);
      if (!made) co_return made.error();
      if (!made->h2) co_return co_await h1_round_trip(std::move(made->stream), req, cancel);
      auto r = co_await h2_round_trip(made->h2, req, cancel);
      if (!retry_elsewhere(r) || attempt >= kMaxElsewhere) co_return r;
    }
  }

 private:
  std::shared_ptr<H2Conn> h2_pooled(const std::string& key) {
    auto it = h2_pool_.find(key);
    if (it == h2_pool_.end()) return nullptr;
    if (it->second->can_take_request()) return it->second;
    if (it->second->closed()) h2_pool_.erase(it);
    return nullptr;
  }

  struct Pending {
    explicit Pending(asio::any_io_executor ex) : ready(ex) {}
    Event ready;
    std::optional<Result<Connection>> result;
    bool abandoned = false;
  };

  // connect makes a new connection for the target. The wait for it ends early when the hop is
  // cancelled; the making runs on, and a late HTTP/2 connection still joins the pool.
  asio::awaitable<Result<Connection>> connect(const std::string& target, bool secure, std::shared_ptr<Cancel> cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    asio::co_spawn(ex, make_connection(pending, target, secure), asio::detached);
    cancel->on_cancel([pending] { pending->ready.set(); });
    co_await pending->ready.wait();
    cancel->on_cancel(nullptr);
    if (cancel->canceled()) {
      pending->abandoned = true;
      if (pending->result && *pending->result && (*pending->result)->stream) (*pending->result)->stream->close();
      co_return request_canceled_waiting_for_conn();
    }
    co_return std::move(*pending->result);
  }

  asio::awaitable<void> make_connection(std::shared_ptr<Pending> pending, std::string target, bool secure) {
    Result<Connection> made = co_await establish(target, secure);
    if (pending->abandoned) {
      if (made && made->stream) made->stream->close();
      co_return;
    }
    pending->result.emplace(std::move(made));
    pending->ready.set();
  }

  asio::awaitable<Result<Connection>> establish(const std::string& target, bool secure) {
    auto tcp = co_await dial(target);
    if (!tcp) co_return tcp.error();
    if (!secure) co_return Connection{StreamPtr(std::move(*tcp)), nullptr};
    // A named config: g++ 12 mishandles a braced temporary passed to a coroutine.
    TlsConfig config{.server_name = tls_server_name(target)};
    auto tls = co_await tls_connect(std::move(*tcp), std::move(config));
    if (!tls) co_return tls.error();
    if ((*tls)->negotiated_protocol() != "h2" || !(*tls)->protocol_mutual())
      co_return Connection{StreamPtr(std::move(*tls)), nullptr};
    co_return co_await hand_off(target, std::move(*tls));
  }

  // hand_off: a connection whose server chose "h2" joins the pool under its target, unless the pool
  // already serves the target; then the newcomer is closed and the pooled one serves. The engine runs
  // one task at a time, so hand-offs for one target never interleave.
  asio::awaitable<Result<Connection>> hand_off(const std::string& target, std::unique_ptr<TlsStream> tls) {
    if (auto existing = h2_pooled(target)) {
      tls->close();
      co_return Connection{nullptr, existing};
    }
    auto conn = co_await H2Conn::start(StreamPtr(std::move(tls)));
    if (!conn) co_return conn.error();
    if (auto existing = h2_pooled(target)) {  // another hand-off finished while this one started
      (*conn)->close();
      co_return Connection{nullptr, existing};
    }
    h2_pool_[target] = *conn;
    co_return Connection{nullptr, *conn};
  }

  std::map<std::string, std::shared_ptr<H2Conn>> h2_pool_;
};

}  // namespace

Transport& default_transport() {
  static Transport* transport = new DefaultTransport();  // one for the process, never destroyed
  return *transport;
}

}  // namespace http
