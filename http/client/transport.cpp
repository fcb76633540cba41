// The default transport: for each hop it takes a pooled HTTP/2 connection to the target or makes a new
// connection along the hop's route, hands a connection whose server chose "h2" to the pool, and sends
// the request over the protocol the connection speaks.

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/client/exchange.h"
#include "http/client/transport.h"
#include "http/conn/connect.h"
#include "http/conn/engine.h"
#include "http/conn/pool.h"

namespace http {

Error request_canceled() { return Error::leaf(Code::kRequestCanceled, std::string(kClientPrefix) + "request canceled"); }

Error request_canceled_waiting_for_conn() {
  return Error::leaf(Code::kRequestCanceled,
                     std::string(kClientPrefix) + "request canceled while waiting for connection");
}

namespace {

// A hop sent elsewhere this often in a row stops trying: each new connection refused it too.
constexpr int kMaxElsewhere = 10;

// Ready: what a new connection became: a byte stream for HTTP/1.1, or an HTTP/2 connection.
struct Ready {
  StreamPtr stream;
  std::shared_ptr<H2Conn> h2;
};

bool retry_elsewhere(const Result<RoundTrip>& r) { return !r && r.error().detail() == h2::kRetryElsewhere; }

class DefaultTransport final : public Transport {
 public:
  // round_trip: each attempt takes, in order: for an https target, a pooled HTTP/2 connection; else
  // the route (the proxy choice joins here) and a new connection. A failure marked to be sent
  // elsewhere goes round again under the same scope.
  asio::awaitable<Result<RoundTrip>> round_trip(const Request& req, Scope& scope) override {
    for (int attempt = 0;; ++attempt) {
      auto r = co_await try_once(req, scope);
      if (!retry_elsewhere(r) || attempt >= kMaxElsewhere) co_return r;
    }
  }

 private:
  asio::awaitable<Result<RoundTrip>> try_once(const Request& req, Scope& scope) {
    const Route route = route_for(req.url);
    if (route.secure()) {
      if (auto h2 = pool_.h2(route.target)) co_return co_await h2_round_trip(std::move(h2), req, scope);
    }
    auto made = co_await wait_for_connection(route, scope);
    if (!made) co_return made.error();
    if (made->h2) co_return co_await h2_round_trip(std::move(made->h2), req, scope);
    co_return co_await h1_round_trip(std::move(made->stream), req, scope);
  }

  struct Pending {
    explicit Pending(asio::any_io_executor ex) : ready(ex) {}
    Event ready;
    std::optional<Result<Ready>> result;
    bool abandoned = false;
  };

  // wait_for_connection makes a new connection for the route on a task of its own. Cancelling the hop
  // ends only the wait: the making runs on under its own limits, and a late HTTP/2 connection still
  // joins the pool.
  asio::awaitable<Result<Ready>> wait_for_connection(const Route& route, Scope& scope) {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    asio::co_spawn(ex, make_connection(pending, route), asio::detached);
    {
      Scope::Registration on_cancel = scope.on_cancel([pending] { pending->ready.set(); });
      co_await pending->ready.wait();
    }
    if (scope.canceled()) {
      pending->abandoned = true;
      if (pending->result && *pending->result && (*pending->result)->stream) (*pending->result)->stream->close();
      co_return request_canceled_waiting_for_conn();
    }
    co_return std::move(*pending->result);
  }

  asio::awaitable<void> make_connection(std::shared_ptr<Pending> pending, Route route) {
    // A detached task: a failure it throws would be lost and the fetch left waiting, so it becomes the
    // attempt's error.
    std::optional<Result<Ready>> made;
    try {
      made.emplace(co_await establish(route));
    } catch (const std::exception& e) {
      made.emplace(Error::text(std::string(kClientPrefix) + "connection attempt failed: " + e.what()));
    } catch (...) {
      made.emplace(Error::text(std::string(kClientPrefix) + "connection attempt failed"));
    }
    if (pending->abandoned) {
      if (*made && (*made)->stream) (*made)->stream->close();
      co_return;
    }
    pending->result = std::move(made);
    pending->ready.set();
  }

  asio::awaitable<Result<Ready>> establish(const Route& route) {
    auto conn = co_await connect(route);
    if (!conn) co_return conn.error();
    if (conn->protocol != "h2") co_return Ready{std::move(conn->stream), nullptr};
    auto h2 = co_await pool_.hand_off(route.target, std::move(conn->stream));
    if (!h2) co_return h2.error();
    co_return Ready{nullptr, std::move(*h2)};
  }

  Pool pool_;
};

}  // namespace

Transport& default_transport() {
  static Transport* transport = new DefaultTransport();  // one for the process, never destroyed
  return *transport;
}

}  // namespace http
