// One request over HTTP/1.1: the head written, the response head read, the body handed out through the
// framing the response chose. A connection serves one request and is closed after it.

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/core/authority.h"
#include "http/core/coding.h"
#include "http/conn/engine.h"
#include "http/h1/chunked.h"
#include "http/h1/framing.h"
#include "http/h1/request_head.h"
#include "http/h1/response_head.h"
#include "http/client/exchange.h"

namespace http {

namespace {

// The size of a connection's read buffer; the head and framing bytes pass through it.
// Small, since body data bypasses it wherever the framing allows: what it holds is copied once more.
constexpr std::size_t kReadBuffer = 16 * 1024;

// Conn: a connection with its read buffer, owned by one request at a time.
struct Conn {
  StreamPtr stream;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t start = 0, end = 0;  // the unread bytes of buf
  bool eof = false;

  ByteSpan unread() const { return {buf.data() + start, end - start}; }
  void consume(std::size_t n) { start += n; }

  // fill reads more bytes into the buffer; at the end of the stream it sets eof.
  asio::awaitable<Error> fill() {
    if (start == end) start = end = 0;
    if (end == buf.size()) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // The parsers take every byte they are given, so a full buffer means a fault of ours: fail
    // rather than read nothing for ever.
    if (end == buf.size()) co_return Error::text(std::string(kClientPrefix) + "connection read buffer full");
    ReadResult r = co_await stream->read_some(std::as_writable_bytes(std::span(buf).subspan(end)));
    end += r.bytes;
    if (r.error.code() == Code::kEof) {
      eof = true;
      co_return Error{};
    }
    co_return r.error;
  }
};

// H1Body: the message body of one response, its framing undone.
class H1Body final : public BodySource {
 public:
  H1Body(std::shared_ptr<Conn> conn, h1::Framing framing, std::shared_ptr<Cancel> cancel)
      : conn_(std::move(conn)), framing_(framing), cancel_(std::move(cancel)) {
    left_ = framing_.length;
    if (framing_.kind == h1::BodyKind::kEmpty || (framing_.kind == h1::BodyKind::kLength && left_ == 0)) finish();
  }

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    if (done_) co_return ReadResult{0, eof()};
    if (error_) co_return ReadResult{0, error_};
    if (into.empty()) co_return ReadResult{};
    ReadResult r = co_await read_once(into);
    // Bytes that are already there fill more of the room: one hand-off to the reader carries them all.
    while (!r.error && r.bytes > 0 && r.bytes < into.size() &&
           (!conn_->unread().empty() || conn_->stream->ready() > 0)) {
      ReadResult more = co_await read_once(into.subspan(r.bytes));
      r.bytes += more.bytes;
      r.error = more.error;
      if (more.bytes == 0) break;
    }
    if (r.error) {
      if (r.error.code() == Code::kEof) {
        finish();
      } else {
        if (cancel_->canceled()) r.error = request_canceled();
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
    for (;;) {
      // Inside a chunk's data with nothing buffered: the data goes straight into the caller's room.
      if (std::uint64_t left = chunked_.data_left(); left > 0 && conn_->unread().empty() && !conn_->eof) {
        auto room = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left)));
        ReadResult r = co_await conn_->stream->read_some(room);
        chunked_.took_data(r.bytes);
        if (r.error.code() == Code::kEof) conn_->eof = true;
        else if (r.error) co_return ReadResult{0, r.error};
        if (r.bytes > 0) co_return ReadResult{r.bytes, {}};
        continue;
      }
      h1::ChunkResult c = chunked_.decode(conn_->unread(), out);
      conn_->consume(c.consumed);
      if (c.error) co_return ReadResult{c.produced, c.error};
      if (c.done) co_return ReadResult{c.produced, eof()};
      if (c.produced > 0) co_return ReadResult{c.produced, {}};
      if (conn_->eof) co_return ReadResult{0, chunked_.at_eof()};
      if (Error e = co_await conn_->fill()) co_return ReadResult{0, e};
    }
  }

  void finish() {
    done_ = true;
    release();
  }

  void release() {
    if (conn_ && conn_->stream) conn_->stream->close();
  }

  std::shared_ptr<Conn> conn_;
  h1::Framing framing_;
  std::shared_ptr<Cancel> cancel_;
  std::uint64_t left_ = 0;
  h1::ChunkedDecoder chunked_;
  bool done_ = false;
  Error error_;
};

  // read_head reads the response head; a single leading "100 Continue" is passed over.
asio::awaitable<Result<h1::ResponseHead>> read_head(Conn& c) {
    for (int interim = 0;; ++interim) {
      h1::HeadReader reader;
      for (;;) {
        h1::FeedResult f = reader.feed(c.unread());
        c.consume(f.consumed);
        if (f.error) co_return f.error;
        if (f.done) break;
        if (c.eof) co_return reader.at_eof();
        if (Error e = co_await c.fill()) co_return e;
      }
      h1::ResponseHead head = reader.take();
      if (head.status == 100 && interim == 0) continue;
      co_return head;
    }
  }

}  // namespace

asio::awaitable<Result<RoundTrip>> h1_round_trip(StreamPtr stream_in, const Request& req, std::shared_ptr<Cancel> cancel) {
  auto c = std::make_shared<Conn>();
  c->stream = std::move(stream_in);
  Stream* stream = c->stream.get();
  cancel->on_cancel([weak = std::weak_ptr<Conn>(c)] {
    if (auto conn = weak.lock()) conn->stream->close();
  });

  Header connection_fields;
  const bool gzip = asks_for_gzip(true, req.method, req.header);
  if (gzip) connection_fields.add("Accept-Encoding", "gzip");
  std::string head = h1::write_request_head(req.method, req.url.request_target(),
                                            host_line_value(req.host.empty() ? req.url.host : req.host),
                                            req.header, connection_fields);
  if (Error e = co_await stream->write(std::as_bytes(std::span(head.data(), head.size())))) {
    stream->close();
    co_return cancel->canceled() ? request_canceled() : e;
  }

  auto rh = co_await read_head(*c);
  if (!rh) {
    stream->close();
    if (cancel->canceled()) co_return request_canceled();
    co_return rh.error();
  }
  auto framing = h1::body_framing(*rh);
  if (!framing) {
    stream->close();
    co_return framing.error();
  }

  RoundTrip rt;
  rt.response.status = rh->status;
  rt.response.proto = rh->proto;
  rt.response.header = std::move(rh->header);
  rt.body = std::make_shared<H1Body>(std::move(c), *framing, cancel);
  if (undoes_gzip(gzip, rt.response.header, CodingMatch::kIgnoreCase)) {
    rt.response.header.remove("Content-Encoding");
    rt.response.header.remove("Content-Length");
    rt.body = gzip_body(std::move(rt.body));
  }
  co_return rt;
}

}  // namespace http
