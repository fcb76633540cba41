// One request over an HTTP/2 connection: a stream opened, its response head awaited, its body handed
// out. Cancelling resets the stream; the connection goes on serving others.

#include "http/core/coding.h"
#include "http/client/exchange.h"

namespace http {
namespace {

// H2Body: the DATA of one stream as the page reads it.
class H2Body final : public BodySource {
 public:
  explicit H2Body(std::shared_ptr<H2Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~H2Body() override { exchange_->close(); }

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override { co_return co_await exchange_->read(into); }

  asio::awaitable<Error> close() override {
    exchange_->close();
    co_return Error{};
  }

 private:
  std::shared_ptr<H2Exchange> exchange_;
};

}  // namespace

asio::awaitable<Result<RoundTrip>> h2_round_trip(std::shared_ptr<H2Conn> conn, const Request& req,
                                                 std::shared_ptr<Cancel> cancel) {
  h2::Request request;
  request.method = req.method;
  request.scheme = req.url.scheme;
  request.authority = req.host.empty() ? req.url.host : req.host;
  request.path = req.url.request_target();
  request.header = req.header;
  auto opened = conn->open(request);
  if (!opened) co_return opened.error();
  std::shared_ptr<H2Exchange> exchange = std::move(*opened);
  cancel->on_cancel([weak = std::weak_ptr<H2Exchange>(exchange)] {
    if (auto e = weak.lock()) e->cancel(request_canceled());
  });

  auto head = co_await exchange->head();
  if (!head) {
    exchange->close();
    co_return head.error();
  }
  const bool gzip = undoes_gzip(head->asked_gzip, head->header, CodingMatch::kExact);
  RoundTrip rt;
  rt.response.status = head->status;
  rt.response.proto = "HTTP/2.0";
  rt.response.header = std::move(head->header);
  rt.body = std::make_shared<H2Body>(std::move(exchange));
  if (gzip) {
    rt.response.header.remove("content-encoding");
    rt.response.header.remove("content-length");
    rt.body = gzip_body(std::move(rt.body));
  }
  co_return rt;
}

}  // namespace http
