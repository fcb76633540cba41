#include "http/client.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http/core/ascii.h"
#include "http/conn/engine.h"
#include "http/conn/tls_stream.h"
#include "http/client/transport.h"

namespace http {
namespace {

// Hop: the timer, limit flag and stop action of one request of a fetch.
struct Hop {
  explicit Hop(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::atomic<bool> limit_hit{false};
  bool stopped = false;
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();

  // stop: the hop no longer needs its timer. Only the first call acts.
  void stop() {
    if (stopped) return;
    stopped = true;
    timer.cancel();
  }
};

Error with_note(Error e, std::string_view phase) {
  return Error::wrap(Code::kLimitNote, "", std::move(e),
                     " (" + std::string(kLimitName) + " exceeded while " + std::string(phase) + ")");
}

// LimitBody: the body as the fetch hands it out: reading or closing it ends the hop's timer, and a
// failure after the limit ran out says so.
class LimitBody final : public BodySource {
 public:
  LimitBody(std::shared_ptr<Hop> hop, std::shared_ptr<BodySource> inner) : hop_(std::move(hop)), inner_(std::move(inner)) {}

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    ReadResult r = co_await inner_->read(into);
    if (r.error) {
      hop_->stop();
      if (r.error.code() != Code::kEof && hop_->limit_hit.load()) r.error = with_note(r.error, "reading body");
    }
    co_return r;
  }

  asio::awaitable<Error> close() override {
    Error e = co_await inner_->close();
    hop_->stop();
    co_return e;
  }

 private:
  std::shared_ptr<Hop> hop_;
  std::shared_ptr<BodySource> inner_;
};

Error fetch_error(std::string_view method, const Url& url, Error inner) {
  std::string op = std::string(method.substr(0, 1)) + to_lower(method.substr(1));
  return Error::wrap(Code::kFetch, op + " " + url.text() + ": ", std::move(inner));
}

// One hop: the checks, the timer, the transport.
asio::awaitable<Result<Response>> send(Transport& transport, const Request& req, Clock::time_point deadline,
                                       bool has_deadline) {
  if (req.url.scheme != "http" && req.url.scheme != "https")
    co_return fetch_error(req.method, req.url, Error::text("unsupported protocol scheme " + quote(req.url.scheme)));
  if (req.url.host.empty()) co_return fetch_error(req.method, req.url, Error::text("http: no Host in request URL"));

  auto hop = std::make_shared<Hop>(co_await asio::this_coro::executor);
  if (has_deadline) {
    hop->timer.expires_at(deadline);
    // The flag is set before the cancellation, so every failure the cancellation causes sees it.
    hop->timer.async_wait([hop](std::error_code ec) {
      if (ec || hop->stopped) return;
      hop->limit_hit.store(true);
      hop->cancel->cancel();
    });
  }

  auto rt = co_await transport.round_trip(req, hop->cancel);
  if (!rt) {
    hop->stop();
    Error e = rt.error();
    if (is_http_response(e))
      e = Error::text("http: server gave HTTP response to HTTPS client");
    if (hop->limit_hit.load()) e = with_note(e, "awaiting headers");
    co_return fetch_error(req.method, req.url, e);
  }
  Response response = std::move(rt->response);
  // The body's parts belong to the engine: the last owner, wherever it lets go, has them released
  // there.
  response.body = Body(std::shared_ptr<BodySource>(new LimitBody(hop, std::move(rt->body)), [](BodySource* body) {
    Engine& engine = Engine::instance();
    if (engine.on_engine_thread()) delete body;
    else asio::post(engine.executor(), [body] { delete body; });
  }));
  co_return response;
}

}  // namespace

Result<Response> Client::get(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return url.error();
  Request req;
  req.url = std::move(*url);
  // The first request names its host as the address does, an empty port dropped.
  req.host = req.url.host;
  if (!req.host.empty() && req.host.back() == ':') req.host.pop_back();

  const bool has_deadline = timeout > std::chrono::nanoseconds::zero();
  const Clock::time_point deadline = has_deadline ? Clock::now() + timeout : Clock::time_point::max();
  Transport& t = transport ? *transport : default_transport();
  return Engine::instance().run(send(t, req, deadline, has_deadline));
}

ReadResult Body::read(std::span<std::byte> into, const std::function<bool()>& meanwhile) {
  if (!source_) return {0, eof()};
  if (!meanwhile) return Engine::instance().run(source_->read(into));
  return Engine::instance().run(source_->read(into), meanwhile);
}

Error Body::close() {
  if (!source_) return {};
  auto source = source_;
  return Engine::instance().run(source->close());
}

}  // namespace http
