// The fetch: the hops of one GET under one deadline, run on the engine as one task. Each hop has its
// own cancellation scope whose deadline is the fetch's: when it passes, the hop's limit flag is set,
// then the hop is cancelled; the body the fetch hands out keeps the hop's scope until it ends.

#include <array>

#include "http/client.h"
#include "http/client/transport.h"
#include "http/core/ascii.h"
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

// The fetch error: the method with every letter after the first in lower case, the Address, the
// inner error. `address` is already in the form fit for a text of ours (no password).
Error fetch_error(std::string_view method, std::string_view address, Error inner) {
  std::string op = std::string(method.substr(0, 1)) + to_lower(method.substr(1));
  return Error::wrap(Code::kFetch, op + " " + std::string(address) + ": ", std::move(inner));
}

// A fetch sends at most this many requests: its own and those that follow redirects.
constexpr std::size_t kMaxRequests = 10;
// A redirect response's body is read this far, so a short one ends and its connection can serve again;
// a longer one is closed unread.
constexpr std::int64_t kDrainLimit = 2048;

// Sent: one hop that has its response head; its body keeps the hop's scope.
struct Sent {
  int status = 0;
  std::string proto;
  Header header;
  std::int64_t length = -1;
  std::shared_ptr<BodySource> body;

  Response response() && {
    return Response{status, std::move(proto), std::move(header), Body(std::move(body), length)};
  }
};

// send: one hop: the checks, the per-hop fields, the hop's scope, the transport. Failures are fetch
// errors naming this hop's Address.
asio::awaitable<Result<Sent>> send(Transport& transport, Request req, Clock::time_point deadline) {
  const std::string address = req.url.redacted();
  if (req.url.scheme != "http" && req.url.scheme != "https")
    co_return fetch_error(req.method, address, Error::text("unsupported protocol scheme " + quote(req.url.scheme)));
  if (req.url.host.empty()) co_return fetch_error(req.method, address, Error::text("http: no Host in request URL"));
  if (req.url.has_user && !req.header.has("Authorization"))
    req.header.add("Authorization", basic_credentials(req.url.username, req.url.password.value_or("")));

  auto hop = std::make_shared<Hop>(co_await asio::this_coro::executor, deadline);
  auto rt = co_await transport.round_trip(req, hop->scope);
  if (!rt) {
    hop->stop();
    Error e = rt.error();
    if (is_http_response(e)) e = Error::text("http: server gave HTTP response to HTTPS client");
    if (hop->limit_hit()) e = with_note(e, "awaiting headers");
    co_return fetch_error(req.method, address, e);
  }
  co_return Sent{rt->status, std::move(rt->proto), std::move(rt->header), rt->length,
                 std::make_shared<LimitBody>(hop, std::move(rt->body))};
}

// follows: whether a response with `status` and `location` is followed to another hop.
bool follows(int status, std::string_view location) {
  switch (status) {
    case 301: case 302: case 303: return true;
    case 307: case 308: return !location.empty();
    default: return false;
  }
}

// finish: a redirect response's body read a little when it is short or of unknown length, then closed.
asio::awaitable<void> finish(BodySource& body, std::int64_t length) {
  if (length <= kDrainLimit) {
    std::array<std::byte, kDrainLimit> scrap;
    std::size_t taken = 0;
    while (taken < scrap.size()) {
      ReadResult r = co_await body.read(std::span(scrap).subspan(taken));
      taken += r.bytes;
      if (r.error) break;
    }
  }
  (void)co_await body.close();
}

// fetch: the hops of one GET. Each hop's response is finished before the next request goes out, so
// at most one response is open at a time; every hop works under the fetch's one deadline.
asio::awaitable<Result<Response>> fetch(Transport& transport, Request req, Clock::time_point deadline) {
  for (std::size_t sent_count = 1;; ++sent_count) {
    auto sent = co_await send(transport, req, deadline);
    if (!sent) co_return sent.error();
    Sent& rs = *sent;
    const std::string location(rs.header.get("Location"));
    if (!follows(rs.status, location)) co_return std::move(rs).response();
    BodySource& body = *rs.body;

    const std::string address = req.url.redacted();
    if (location.empty()) {
      (void)co_await body.close();
      co_return fetch_error(req.method, address,
                            Error::text(std::to_string(rs.status) + " response missing Location header"));
    }
    auto ref = parse_url(location);
    if (!ref) {
      (void)co_await body.close();
      co_return fetch_error(req.method, address,
                            Error::wrap(Code::kText, "failed to parse Location header " + quote(redact_raw(location)) + ": ",
                                        ref.error()));
    }

    Request next;
    next.method = req.method == "GET" || req.method == "HEAD" || rs.status == 307 || rs.status == 308 ? req.method : "GET";
    next.url = resolve_reference(req.url, *ref);
    // From https to http no Referer goes out; else the previous Address without its user information.
    if (!(req.url.scheme == "https" && next.url.scheme == "http")) next.header.add("Referer", req.url.without_user());

    co_await finish(body, rs.length);
    if (sent_count >= kMaxRequests)
      co_return fetch_error(req.method, redact_raw(location), Error::text("stopped after 10 redirects"));
    req = std::move(next);
  }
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
  return Engine::instance().run(fetch(t, std::move(req), deadline));
}

}  // namespace http
