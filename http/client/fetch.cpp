// The fetch: the hops of one GET under one deadline, run on the engine as one task. Each hop has its
// own cancellation scope whose deadline is the fetch's: when it passes, the hop's limit flag is set,
// then the hop is cancelled; the body the fetch hands out keeps the hop's scope until it ends.

#include "http/client.h"
#include "http/client/transport.h"
#include "http/conn/engine.h"
#include "http/conn/tls_stream.h"

namespace http {
namespace {

// Hop: the cancellation scope, limit flag and stop action of one request of a fetch.
struct Hop {
  Hop(asio::any_io_executor ex, Clock::time_point deadline) : scope(ex, deadline) {}
  Scope scope;

  // limit_hit: the hop's limit flag, set once when the deadline passed, before the cancellation.
  bool limit_hit() const { return scope.expired(); }
  // stop: the hop no longer needs its deadline. Any number of calls.
  void stop() { scope.disarm(); }
};

Error with_note(Error e, std::string_view phase) {
  return Error::wrap(Code::kLimitNote, "", std::move(e),
                     " (" + std::string(kLimitName) + " exceeded while " + std::string(phase) + ")");
}

// LimitBody: the body as the fetch hands it out: its end, failure or close ends the hop's deadline,
// and a failure after the limit ran out says so.
class LimitBody final : public BodySource {
 public:
  LimitBody(std::shared_ptr<Hop> hop, std::shared_ptr<BodySource> inner) : hop_(std::move(hop)), inner_(std::move(inner)) {}

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    ReadResult r = co_await inner_->read(into);
    if (r.error) {
      hop_->stop();
      if (r.error.code() != Code::kEof && hop_->limit_hit()) r.error = with_note(r.error, "reading body");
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
  std::string op(method.substr(0, 1));
  for (char c : method.substr(1)) op += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return Error::wrap(Code::kFetch, op + " " + url.text() + ": ", std::move(inner));
}

// send: one hop: the checks, the hop's scope, the transport.
asio::awaitable<Result<Response>> send(Transport& transport, const Request& req, Clock::time_point deadline) {
  if (req.url.scheme != "http" && req.url.scheme != "https")
    co_return fetch_error(req.method, req.url, Error::text("unsupported protocol scheme " + quote(req.url.scheme)));
  if (req.url.host.empty()) co_return fetch_error(req.method, req.url, Error::text("http: no Host in request URL"));

  auto hop = std::make_shared<Hop>(co_await asio::this_coro::executor, deadline);
  auto rt = co_await transport.round_trip(req, hop->scope);
  if (!rt) {
    hop->stop();
    Error e = rt.error();
    if (is_http_response(e)) e = Error::text("http: server gave HTTP response to HTTPS client");
    if (hop->limit_hit()) e = with_note(e, "awaiting headers");
    co_return fetch_error(req.method, req.url, e);
  }
  Response response;
  response.status = rt->status;
  response.proto = std::move(rt->proto);
  response.header = std::move(rt->header);
  response.body = Body(std::make_shared<LimitBody>(hop, std::move(rt->body)));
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

  // The deadline is fixed once, on the monotonic clock, before anything is sent.
  const Clock::time_point deadline =
      timeout > std::chrono::nanoseconds::zero() ? Clock::now() + timeout : Clock::time_point::max();
  Transport& t = transport ? *transport : default_transport();
  return Engine::instance().run(send(t, req, deadline));
}

}  // namespace http
