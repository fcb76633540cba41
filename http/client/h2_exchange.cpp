// One request over an HTTP/2 connection: a stream opened, its response head awaited, its body handed
// out. Cancelling resets the stream; the connection goes on serving others.

#include "http/core/coding.h"
#include "http/client/exchange.h"

namespace http {
namespace {

// H2Body: the DATA of one stream as the page reads it.
class H2Body final : public BodySource {
 public:
  H2Body(std::shared_ptr<H2Exchange> exchange, Scope::Registration on_cancel)
      : exchange_(std::move(exchange)), on_cancel_(std::move(on_cancel)) {}
  ~H2Body() override { exchange_->close(); }

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override { co_return co_await exchange_->read(into); }

  asio::awaitable<Error> close() override {
    on_cancel_.reset();
    // The reset and the returned window go out before the caller goes on: on the abort the process
    // may end right after the close.
    co_await exchange_->close_flushed();
    co_return Error{};
  }

 private:
  std::shared_ptr<H2Exchange> exchange_;
  Scope::Registration on_cancel_;  // the hop's cancellation resets the stream
};

}  // namespace

asio::awaitable<Result<RoundTrip>> h2_round_trip(std::shared_ptr<H2Conn> conn, const Request& req, Scope& scope) {
  h2::Request request;
  request.method = req.method;
  request.scheme = req.url.scheme;
  request.authority = req.host.empty() ? req.url.host : req.host;
  request.path = req.url.request_target();
  request.header = req.header;
  auto opened = conn->open(request);
  if (!opened) co_return opened.error();
  std::shared_ptr<H2Exchange> exchange = std::move(*opened);
  Scope::Registration on_cancel = scope.on_cancel([weak = std::weak_ptr<H2Exchange>(exchange)] {
    if (auto e = weak.lock()) e->cancel(request_canceled());
  });

  auto head = co_await exchange->head();
  if (!head) {
    exchange->close();
    co_return head.error();
  }
  const bool gzip = undoes_gzip(head->asked_gzip, head->header, CodingMatch::kExact);
  RoundTrip rt;
  rt.status = head->status;
  rt.proto = "HTTP/2.0";
  rt.header = std::move(head->header);
  if (head->content_length) rt.length = static_cast<std::int64_t>(*head->content_length);
  rt.body = std::make_shared<H2Body>(std::move(exchange), std::move(on_cancel));
  if (gzip) undo_gzip(rt);
  co_return rt;
}

}  // namespace http
