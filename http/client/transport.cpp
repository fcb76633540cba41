// The default transport: for each hop it takes a pooled HTTP/2 connection to the target or makes a new
// connection along the hop's route, hands a connection whose server chose "h2" to the pool, and sends
// the request over the protocol the connection speaks.

#include <optional>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/client/exchange.h"
#include "http/client/proxy.h"
#include "http/client/transport.h"
#include "http/conn/connect.h"
#include "http/conn/engine.h"
#include "http/conn/pool.h"
#include "http/core/authority.h"

namespace http {

Error request_canceled() { return Error::leaf(Code::kRequestCanceled, std::string(kClientPrefix) + "request canceled"); }

Error request_canceled_waiting_for_conn() {
  return Error::leaf(Code::kRequestCanceled,
                     std::string(kClientPrefix) + "request canceled while waiting for connection");
}

namespace {

// A hop sent elsewhere this often in a row stops trying: each new connection refused it too.
constexpr int kMaxElsewhere = 10;

// Ready: the connection a hop goes out on: an HTTP/1.1 connection (new, or one that came back to the
// pool while the new one was being made), or an HTTP/2 connection.
struct Ready {
  std::shared_ptr<H1Conn> h1;
  std::shared_ptr<H2Conn> h2;
};

// Attempt: one try of a hop, and whether it may be sent again on another connection.
struct Attempt {
  Result<RoundTrip> result;
  bool send_again = false;
};

bool retry_elsewhere(const Result<RoundTrip>& r) { return !r && r.error().retry_elsewhere(); }

// repeatable: a method whose request, without a body, may reach the server twice to no harm.
bool repeatable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// g++ 12 pairs a coroutine frame's sized delete with the wrong allocation function once it inlines
// the frame of a coroutine below; the frame's own operators match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

class DefaultTransport final : public Transport {
 public:
  // round_trip: each attempt takes, in order: for an https target, a pooled HTTP/2 connection; else
  // the proxy choice and the route, then an idle HTTP/1.1 connection of its pool key or a new
  // connection. A reused connection that failed before any of the response arrived sends the hop
  // again; so does a failure that HTTP/2 marks for another connection. Every attempt but a new
  // connection's needs a connection that served before, so the idle connections bound them.
  asio::awaitable<Result<RoundTrip>> round_trip(const Request& req, Scope& scope) override {
    for (int elsewhere = 0;;) {
      Attempt a = co_await try_once(req, scope);
      if (a.result || scope.canceled()) co_return std::move(a.result);
      if (a.send_again) continue;
      if (retry_elsewhere(a.result) && ++elsewhere <= kMaxElsewhere) continue;
      co_return std::move(a.result);
    }
  }

 private:
  asio::awaitable<Attempt> try_once(const Request& req, Scope& scope) {
    // (g++ 12 miscompiles a co_await inside a braced initializer: each result is named first.)
    if (req.url.scheme == "https") {
      if (auto h2 = pool_.h2(target_address(req.url))) {
        auto r = co_await h2_round_trip(std::move(h2), req, scope);
        co_return Attempt{std::move(r)};
      }
    }
    auto proxy = choose_proxy(req.url, process_proxy_environment());
    if (!proxy) co_return Attempt{proxy.error()};
    const Route route = *proxy ? route_for(req.url, proxy_hop(**proxy)) : route_for(req.url);
    const PoolKey key = pool_key(route);
    std::shared_ptr<H1Conn> conn = pool_.take_idle(key);
    if (!conn) {
      auto made = co_await wait_for_connection(route, key, scope);
      if (!made) co_return Attempt{made.error()};
      if (made->h2) {
        auto r = co_await h2_round_trip(std::move(made->h2), req, scope);
        co_return Attempt{std::move(r)};
      }
      conn = std::move(made->h1);
    }
    co_return co_await send_h1(std::move(conn), req, scope);
  }

  // send_h1: the hop on an HTTP/1.1 connection. When a reused one failed before any of the response
  // arrived, the hop goes out again if none of the request had gone out, or if its method may be
  // repeated: the server closed an idle connection just as the request came, and did nothing with it.
  asio::awaitable<Attempt> send_h1(std::shared_ptr<H1Conn> conn, const Request& req, Scope& scope) {
    GiveBack give_back = [this](std::shared_ptr<H1Conn> c) { pool_.put_idle(std::move(c)); };
    auto r = co_await h1_round_trip(conn, req, scope, std::move(give_back));
    const bool again = !r && r.error().nothing_received() && (!conn->request_sent || repeatable(req.method));
    co_return Attempt{std::move(r), again};
  }

  struct Pending {
    explicit Pending(asio::any_io_executor ex) : ready(ex) {}
    Event ready;
    std::optional<Result<Ready>> result;  // the new connection
    std::shared_ptr<H1Conn> returned;     // or one of the key that came back meanwhile
    bool abandoned = false;
  };

  // wait_for_connection makes a new connection for the route on a task of its own, and meanwhile
  // takes a connection of the key that comes back to the pool. Cancelling the hop ends only the wait:
  // the making runs on under its own limits, and its connection goes into the pool when it is ready.
  asio::awaitable<Result<Ready>> wait_for_connection(const Route& route, const PoolKey& key, Scope& scope) {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    asio::co_spawn(ex, make_connection(pending, route, key), asio::detached);
    {
      auto waiter = pool_.wait_for_return(key, [pending](std::shared_ptr<H1Conn> conn) {
        pending->returned = std::move(conn);
        pending->ready.set();
      });
      Scope::Registration on_cancel = scope.on_cancel([pending] { pending->ready.set(); });
      co_await pending->ready.wait();
    }
    if (scope.canceled() || pending->returned) {
      pending->abandoned = true;
      if (pending->result && *pending->result && (*pending->result)->h1) pool_.put_idle((*pending->result)->h1);
      if (scope.canceled()) {
        if (pending->returned) pool_.put_idle(std::move(pending->returned));
        co_return request_canceled_waiting_for_conn();
      }
      co_return Ready{std::move(pending->returned), nullptr};
    }
    co_return std::move(*pending->result);
  }

  asio::awaitable<void> make_connection(std::shared_ptr<Pending> pending, Route route, PoolKey key) {
    // A detached task: a failure it throws would be lost and the fetch left waiting, so it becomes the
    // attempt's error.
    std::optional<Result<Ready>> made;
    try {
      made.emplace(co_await establish(route, key));
    } catch (const std::exception& e) {
      made.emplace(Error::text(std::string(kClientPrefix) + "connection attempt failed: " + e.what()));
    } catch (...) {
      made.emplace(Error::text(std::string(kClientPrefix) + "connection attempt failed"));
    }
    if (pending->abandoned) {
      // Nobody waits for it: an HTTP/1.1 connection goes into the pool (an HTTP/2 one joined already).
      if (*made && (*made)->h1) pool_.put_idle(std::move((*made)->h1));
      co_return;
    }
    pending->result = std::move(made);
    pending->ready.set();
  }

  asio::awaitable<Result<Ready>> establish(const Route& route, const PoolKey& key) {
    auto conn = co_await connect(route);
    if (!conn) co_return conn.error();
    if (conn->protocol != "h2") {
      auto h1 = std::make_shared<H1Conn>(std::move(conn->stream), key);
      if (route.via == Via::kHttpProxy) {
        h1->absolute_form = true;
        h1->proxy_authorization = route.proxy_authorization;
      }
      co_return Ready{std::move(h1), nullptr};
    }
    auto h2 = co_await pool_.hand_off(route.target, std::move(conn->stream));
    if (!h2) co_return h2.error();
    co_return Ready{nullptr, std::move(*h2)};
  }

  Pool pool_;
};

#pragma GCC diagnostic pop

}  // namespace

Transport& default_transport() {
  static Transport* transport = new DefaultTransport();  // one for the process, never destroyed
  return *transport;
}

}  // namespace http
