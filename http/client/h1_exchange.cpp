// One request over HTTP/1.1: the head written, the response head read, the body handed out through the
// framing the response chose. A connection whose response was read to its end and that may serve
// again goes back to the pool.

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/core/authority.h"
#include "http/core/coding.h"
#include "http/conn/engine.h"
#include "http/conn/tcp.h"
#include "http/core/ascii.h"
#include "http/h1/chunked.h"
#include "http/h1/errors.h"
#include "http/h1/framing.h"
#include "http/h1/request_head.h"
#include "http/h1/response_head.h"
#include "http/client/exchange.h"

namespace http {

namespace {

// kChunkedReadBlock: the most a chunked body reads at once into the caller's room. Large enough that a
// read carries many chunks; small enough that the framing stripped in place works on bytes still in
// cache, and that bytes read past the body's end (kept for the connection) stay few.
constexpr std::size_t kChunkedReadBlock = 256 * 1024;

// H1Body: the message body of one response, its framing undone.
class H1Body final : public BodySource {
 public:
  H1Body(std::shared_ptr<H1Conn> conn, h1::Framing framing, bool keep, Scope::Registration on_cancel, GiveBack give_back)
      : conn_(std::move(conn)),
        framing_(framing),
        keep_(keep),
        on_cancel_(std::move(on_cancel)),
        give_back_(std::move(give_back)) {
    left_ = framing_.length;
    if (framing_.kind == h1::BodyKind::kEmpty || (framing_.kind == h1::BodyKind::kLength && left_ == 0)) finish();
  }

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    if (done_) co_return ReadResult{0, eof()};
    if (error_) co_return ReadResult{0, error_};
    if (into.empty()) co_return ReadResult{};
    ReadResult r = co_await read_once(into);
    if (r.error) {
      if (r.error.code() == Code::kEof) {
        finish();
      } else {
        if (conn_ && conn_->canceled) r.error = request_canceled();
        error_ = r.error;
        release();
      }
    }
    co_return r;
  }

  asio::awaitable<Error> close() override {
    release();
    co_return Error{};
  }

 private:
  asio::awaitable<ReadResult> read_once(std::span<std::byte> into) {
    switch (framing_.kind) {
      case h1::BodyKind::kLength: co_return co_await read_length(into);
      case h1::BodyKind::kUntilClose: co_return co_await read_until_close(into);
      case h1::BodyKind::kChunked: co_return co_await read_chunked(into);
      case h1::BodyKind::kEmpty: break;
    }
    co_return ReadResult{0, eof()};
  }

  // Bytes the connection already holds go first, so nothing received is lost to a cancellation.
  std::size_t take_buffered(std::span<std::byte> into, std::uint64_t limit) {
    ByteSpan b = conn_->unread();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({b.size(), into.size(), limit}));
    std::memcpy(into.data(), b.data(), n);
    conn_->consume(n);
    return n;
  }

  asio::awaitable<ReadResult> read_length(std::span<std::byte> into) {
    std::size_t n = take_buffered(into, left_);
    if (n == 0) {
      if (conn_->eof) co_return ReadResult{0, unexpected_eof()};
      auto room = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_)));
      ReadResult r = co_await conn_->stream->read_some(room);
      n = r.bytes;
      if (r.error && r.error.code() != Code::kEof) co_return ReadResult{0, r.error};
      if (r.error) conn_->eof = true;
      if (n == 0) co_return ReadResult{0, unexpected_eof()};
    }
    left_ -= n;
    co_return ReadResult{n, left_ == 0 ? eof() : Error{}};
  }

  asio::awaitable<ReadResult> read_until_close(std::span<std::byte> into) {
    std::size_t n = take_buffered(into, into.size());
    if (n > 0) co_return ReadResult{n, {}};
    if (conn_->eof) co_return ReadResult{0, eof()};
    co_return co_await conn_->stream->read_some(into);
  }

  asio::awaitable<ReadResult> read_chunked(std::span<std::byte> into) {
    auto out = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
    // What the connection holds goes first (the head's read may have taken the body's start).
    if (!conn_->unread().empty()) {
      h1::ChunkResult c = chunked_.decode(conn_->unread(), out);
      conn_->consume(c.consumed);
      if (c.error) co_return ReadResult{c.produced, c.error};
      if (c.done) co_return ReadResult{c.produced, eof()};
      if (c.produced > 0) co_return ReadResult{c.produced, {}};
    }
    // Then blocks read straight into the caller's room, the framing stripped there in place.
    auto room = into.first(std::min(into.size(), kChunkedReadBlock));
    for (;;) {
      if (conn_->eof) co_return ReadResult{0, chunked_.at_eof()};
      ReadResult r = co_await conn_->stream->read_some(room);
      if (r.error.code() == Code::kEof) conn_->eof = true;
      else if (r.error) co_return ReadResult{0, r.error};
      auto got = std::span(reinterpret_cast<const std::uint8_t*>(room.data()), r.bytes);
      h1::ChunkResult c = chunked_.decode(got, out);
      // Bytes past the body's end belong to whatever the server sends next.
      if (c.done && c.consumed < got.size()) conn_->put_back(got.subspan(c.consumed));
      if (c.error) co_return ReadResult{c.produced, c.error};
      if (c.done) co_return ReadResult{c.produced, eof()};
      if (c.produced > 0) co_return ReadResult{c.produced, {}};
    }
  }

  // finish: the body was read to its end. A connection that may serve again goes back to the pool,
  // whatever the caller does with the body later.
  void finish() {
    done_ = true;
    on_cancel_.reset();
    if (keep_ && !conn_->eof && conn_->unread().empty() && give_back_) {
      give_back_(std::exchange(conn_, nullptr));
      return;
    }
    release();
  }

  void release() {
    on_cancel_.reset();
    if (conn_ && conn_->stream) conn_->stream->close();
  }

  std::shared_ptr<H1Conn> conn_;  // null once given back
  h1::Framing framing_;
  bool keep_;                      // neither side asked to close the connection
  Scope::Registration on_cancel_;  // the hop's cancellation closes the connection
  GiveBack give_back_;
  std::uint64_t left_ = 0;
  h1::ChunkedDecoder chunked_;
  bool done_ = false;
  Error error_;
};

// A server may send interim (1xx) responses before the final one; past this many it is sending them
// for ever.
constexpr int kMaxInterimResponses = 32;

Error too_many_interim() {
  return Error::text(std::string(kClientPrefix) + "too many 1xx informational responses");
}

// read_head reads the final response head. Interim responses before it (1xx, except 101, which ends
// the exchange as HTTP knows it) are passed over. A failure that came from the connection itself (it
// ended or failed under the read), not from what arrived on it, sets *lost.
asio::awaitable<Result<h1::ResponseHead>> read_head(H1Conn& c, bool* lost) {
  for (int interim = 0;; ++interim) {
    h1::HeadReader reader;
    for (;;) {
      h1::FeedResult f = reader.feed(c.unread());
      c.consume(f.consumed);
      if (f.error) co_return f.error;
      if (f.done) break;
      if (c.eof) {
        *lost = true;
        // Only the very start of the response may end as a plain "EOF"; after an interim response
        // the final one was cut off.
        Error e = reader.at_eof();
        co_return interim > 0 && e.code() == Code::kEof ? unexpected_eof() : e;
      }
      if (Error e = co_await c.fill()) {
        *lost = true;
        co_return e;
      }
    }
    h1::ResponseHead head = reader.take();
    if (head.status < 100 || head.status > 199 || head.status == 101) co_return head;
    if (interim + 1 >= kMaxInterimResponses) co_return too_many_interim();
  }
}

}  // namespace

asio::awaitable<Result<RoundTrip>> h1_round_trip(std::shared_ptr<H1Conn> c, const Request& req, Scope& scope,
                                                 GiveBack give_back) {
  Stream* stream = c->stream.get();
  c->response_started = false;
  Scope::Registration on_cancel = scope.on_cancel([weak = std::weak_ptr<H1Conn>(c)] {
    if (auto conn = weak.lock()) {
      conn->canceled = true;
      conn->stream->close();
    }
  });

  Header connection_fields;
  const bool gzip = asks_for_gzip(true, req.method, req.header);
  if (gzip) connection_fields.add("Accept-Encoding", "gzip");
  if (!c->proxy_authorization.empty()) connection_fields.add("Proxy-Authorization", c->proxy_authorization);
  const std::string host = host_line_value(req.host.empty() ? req.url.host : req.host);
  // Through an HTTP proxy the request names its whole address: scheme, host as in the Host line, target.
  const std::string target =
      c->absolute_form ? req.url.scheme + "://" + host + req.url.request_target() : req.url.request_target();
  std::string head = h1::write_request_head(req.method, target, host, req.header, connection_fields);
  // Every failure closes the connection; its text says how far the request got. When the connection
  // itself broke (the write failed, or the server ended or failed it under the read) once part of the
  // request had gone out, and the write had broken off or the response had begun, it broke under the
  // request. A failure before any of the request went out, or before any of the response arrived,
  // keeps its own text: on a connection that served before, the server may simply have closed it
  // meanwhile, and the hop may go out again on another connection. What the server sent wrong on a
  // sound connection keeps its own text too.
  c->request_sent = false;
  bool written_whole = false;
  auto failed = [&](Error e, bool lost) {
    stream->close();
    if (scope.canceled()) return request_canceled();
    if (lost && c->request_sent && (c->response_started || !written_whole)) return h1::connection_broken(std::move(e));
    return c->reused && !c->response_started ? e.with_nothing_received() : e;
  };
  if (Error e = co_await stream->write(std::as_bytes(std::span(head.data(), head.size())))) {
    c->request_sent = written_before_failure(e) > 0;
    co_return failed(e, true);
  }
  c->request_sent = written_whole = true;

  bool lost = false;
  auto rh = co_await read_head(*c, &lost);
  if (!rh) co_return failed(rh.error(), lost);
  auto framing = h1::body_framing(*rh);
  if (!framing) co_return failed(framing.error(), false);

  const bool keep = !h1::wants_close(*rh) && rh->status >= 200 && framing->kind != h1::BodyKind::kUntilClose;
  RoundTrip rt;
  if (framing->kind == h1::BodyKind::kLength) rt.length = static_cast<std::int64_t>(framing->length);
  else if (framing->kind == h1::BodyKind::kEmpty) rt.length = 0;
  rt.status = rh->status;
  rt.proto = rh->proto;
  rt.header = std::move(rh->header);
  rt.body = std::make_shared<H1Body>(std::move(c), *framing, keep, std::move(on_cancel), std::move(give_back));
  if (undoes_gzip(gzip, rt.header, CodingMatch::kIgnoreCase)) undo_gzip(rt);
  co_return rt;
}

}  // namespace http
