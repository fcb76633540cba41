// The HTTP/1.1 transport: one request per connection for now, its response head read and its body
// handed out through the framing the response chose.

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/core/host.h"
#include "http/dial.h"
#include "http/engine.h"
#include "http/gzip/decoder.h"
#include "http/h1/chunked.h"
#include "http/h1/framing.h"
#include "http/h1/request_head.h"
#include "http/h1/response_head.h"
#include "http/tls_stream.h"
#include "http/transport.h"

namespace http {

// The error a request gets when its Cancel fired once the connection was in hand; round_trip and
// H1Body put it in place of whatever failure the resulting close caused.
Error request_canceled() { return Error::leaf(Code::kRequestCanceled, std::string(kClientPrefix) + "request canceled"); }

// Used by connect when the Cancel fires before the dial and any TLS handshake finished: the same
// kRequestCanceled code, but a text that tells this moment apart from request_canceled.
Error request_canceled_waiting_for_conn() {
  return Error::leaf(Code::kRequestCanceled,
                     std::string(kClientPrefix) + "request canceled while waiting for connection");
}

namespace {

// The size of a connection's read buffer; the head and framing bytes pass through it.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Compressed bytes taken from the connection at a time when undoing gzip.
constexpr std::size_t kGzipInput = 64 * 1024;

// Conn: a connection with its read buffer, owned by one request at a time.
struct Conn {
  // Closing this stream is how cancellation and release end reads and writes in flight.
  StreamPtr stream;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBuffer);
  // The unread window of buf: bytes before start were taken by the head reader or the body; start
  // <= end <= buf.size() holds throughout.
  std::size_t start = 0, end = 0;  // the unread bytes of buf
  // Set once a read reported Code::kEof; readers check it before reading again, so no read is
  // issued past the end of the stream.
  bool eof = false;

  ByteSpan unread() const { return {buf.data() + start, end - start}; }
  // n must not exceed unread().size(); callers pass counts from feed, decode or take_buffered,
  // each bounded by what unread() gave them.
  void consume(std::size_t n) { start += n; }

  // fill reads more bytes into the buffer; at the end of the stream it sets eof.
  asio::awaitable<Error> fill() {
    // An empty window rewinds to the front, so the next read gets the whole buffer.
    if (start == end) start = end = 0;
    // Unread bytes move to the front only when the tail is full; e.g. start=60000, end=65536 moves
    // 5536 bytes to offset 0 and leaves 60000 bytes of room.
    if (end == buf.size()) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // end advances by r.bytes before the error is looked at, because bytes can arrive together
    // with an error or the end of the stream.
    ReadResult r = co_await stream->read_some(std::as_writable_bytes(std::span(buf).subspan(end)));
    end += r.bytes;
    // The end of the stream is no error to fill: eof records it, and the caller decides whether
    // what came is enough (HeadReader::at_eof, ChunkedDecoder::at_eof).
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
  // The shared_ptr keeps the Conn alive while the body lives; the weak_ptr cancel hook in
  // round_trip can reach the stream only as long as this body holds it.
  H1Body(std::shared_ptr<Conn> conn, h1::Framing framing, std::shared_ptr<Cancel> cancel)
      : conn_(std::move(conn)), framing_(framing), cancel_(std::move(cancel)) {
    left_ = framing_.length;
    // A body with no bytes finishes at once, closing the connection before any read; every read
    // then returns eof().
    if (framing_.kind == h1::BodyKind::kEmpty || (framing_.kind == h1::BodyKind::kLength && left_ == 0)) finish();
  }

  // The Content-Length for length framing; -1 for chunked, until-close and empty bodies.
  long long announced_length() const override {
    return framing_.kind == h1::BodyKind::kLength ? static_cast<long long>(framing_.length) : -1;
  }

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    // done_ is checked first: after finish every read returns eof(); after a failure the stored
    // error is returned again with zero bytes.
    if (done_) co_return ReadResult{0, eof()};
    if (error_) co_return ReadResult{0, error_};
    // An empty span returns zero bytes and no error without touching the connection.
    if (into.empty()) co_return ReadResult{};
    ReadResult r;
    switch (framing_.kind) {
      case h1::BodyKind::kLength: r = co_await read_length(into); break;
      case h1::BodyKind::kUntilClose: r = co_await read_until_close(into); break;
      case h1::BodyKind::kChunked: r = co_await read_chunked(into); break;
      case h1::BodyKind::kEmpty: r = ReadResult{0, eof()}; break;
    }
    // A kEof result marks the body complete and closes the connection; any other error is stored
    // for later reads, and becomes request_canceled when the Cancel fired, since the failure then
    // came from the close the cancel hook made.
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

  // Only closes the stream; it always reports no error.
  asio::awaitable<Error> close() override {
    release();
    co_return Error{};
  }

 private:
  // Bytes the connection already holds go first, so nothing received is lost to a cancellation.
  std::size_t take_buffered(std::span<std::byte> into, std::uint64_t limit) {
    // Copies min(buffered, room, limit) bytes; e.g. 300 buffered, 4096 of room and a limit of 120
    // copies 120 and leaves 180 in the buffer.
    ByteSpan b = conn_->unread();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({b.size(), into.size(), limit}));
    std::memcpy(into.data(), b.data(), n);
    conn_->consume(n);
    return n;
  }

  // left_ counts the Content-Length bytes still owed; buffered bytes go first, then one read
  // capped at left_, so the connection is never read past the body.
  asio::awaitable<ReadResult> read_length(std::span<std::byte> into) {
    std::size_t n = take_buffered(into, left_);
    if (n == 0) {
      // The stream ended with left_ still above zero: the body is cut short.
      if (conn_->eof) co_return ReadResult{0, unexpected_eof()};
      auto room = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_)));
      ReadResult r = co_await conn_->stream->read_some(room);
      n = r.bytes;
      if (r.error && r.error.code() != Code::kEof) co_return ReadResult{0, r.error};
      // eof is recorded for later reads, but the bytes that came with it are still counted below.
      if (r.error) conn_->eof = true;
      if (n == 0) co_return ReadResult{0, unexpected_eof()};
    }
    left_ -= n;
    // The read that takes the last byte also returns eof(), so the caller sees the end without
    // another read.
    co_return ReadResult{n, left_ == 0 ? eof() : Error{}};
  }

  // The body runs to the end of the stream, so the end there is the normal end; the stream's own
  // kEof passes up unchanged and read turns it into finish.
  asio::awaitable<ReadResult> read_until_close(std::span<std::byte> into) {
    std::size_t n = take_buffered(into, into.size());
    if (n > 0) co_return ReadResult{n, {}};
    if (conn_->eof) co_return ReadResult{0, eof()};
    co_return co_await conn_->stream->read_some(into);
  }

  // Loops until it has data, the end or an error: a direct read while inside chunk data, else
  // decoding of buffered framing, else fill.
  asio::awaitable<ReadResult> read_chunked(std::span<std::byte> into) {
    auto out = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
    for (;;) {
      // Inside a chunk's data with nothing buffered: the data goes straight into the caller's room.
      if (std::uint64_t left = chunked_.data_left(); left > 0 && conn_->unread().empty() && !conn_->eof) {
        auto room = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left)));
        ReadResult r = co_await conn_->stream->read_some(room);
        // took_data lowers data_left by what arrived, even when the read also reported an error.
        chunked_.took_data(r.bytes);
        if (r.error.code() == Code::kEof) conn_->eof = true;
        else if (r.error) co_return ReadResult{0, r.error};
        if (r.bytes > 0) co_return ReadResult{r.bytes, {}};
        // Zero bytes at the end of the stream: the loop goes on, and with eof now set the direct
        // path is skipped and decode and at_eof decide.
        continue;
      }
      h1::ChunkResult c = chunked_.decode(conn_->unread(), out);
      conn_->consume(c.consumed);
      if (c.error) co_return ReadResult{c.produced, c.error};
      if (c.done) co_return ReadResult{c.produced, eof()};
      // decode can take framing (size lines, CRLF) without yielding data; more input is then
      // needed, from fill, unless the stream ended, where at_eof names the truncation.
      if (c.produced > 0) co_return ReadResult{c.produced, {}};
      if (conn_->eof) co_return ReadResult{0, chunked_.at_eof()};
      if (Error e = co_await conn_->fill()) co_return ReadResult{0, e};
    }
  }

  // The connection is closed at the body's end rather than kept, one request being carried per
  // connection.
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
  // Content-Length bytes not yet handed out.
  std::uint64_t left_ = 0;
  h1::ChunkedDecoder chunked_;
  bool done_ = false;
  Error error_;
};

// GzipBody: a body whose gzip coding is undone as it is read.
class GzipBody final : public BodySource {
 public:
  // Wraps the framed body; the inner source yields compressed bytes, which this one decodes into
  // the caller's span.
  explicit GzipBody(std::shared_ptr<BodySource> inner) : inner_(std::move(inner)) {}

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    if (error_) co_return ReadResult{0, error_};
    auto out = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
    for (;;) {
      // The unread part of input_ is decoded first; the decoder can take input and yield nothing
      // (the gzip header), hence the loop.
      gzip::DecodeResult d = decoder_.decode(ByteSpan(input_.data() + start_, end_ - start_), out);
      start_ += d.consumed;
      if (d.error) co_return fail(d.produced, d.error);
      if (d.produced > 0) co_return ReadResult{d.produced, {}};
      // Input is left but nothing came out: decode again before reading more.
      if (start_ < end_) continue;
      // Inner source ended and its bytes are used up: at_eof reports a cut-off gzip stream,
      // otherwise the end.
      if (inner_eof_) {
        if (Error e = decoder_.at_eof()) co_return fail(0, e);
        co_return ReadResult{0, eof()};
      }
      // input_ is reset only once it is fully consumed, then refilled with up to kGzipInput bytes.
      start_ = end_ = 0;
      ReadResult r = co_await inner_->read(std::as_writable_bytes(std::span(input_)));
      end_ = r.bytes;
      // Bytes that came with kEof are still decoded on the next pass, since end_ was set first.
      if (r.error.code() == Code::kEof) {
        inner_eof_ = true;
      } else if (r.error) {
        co_return fail(0, r.error);
      }
    }
  }

  // Closing passes through to the framed body and so to the connection.
  asio::awaitable<Error> close() override { co_return co_await inner_->close(); }

 private:
  // Stores the error so every later read returns it with zero bytes.
  ReadResult fail(std::size_t n, Error e) {
    error_ = e;
    return ReadResult{n, e};
  }

  std::shared_ptr<BodySource> inner_;
  gzip::Decoder decoder_;
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(kGzipInput);
  std::size_t start_ = 0, end_ = 0;
  bool inner_eof_ = false;
  Error error_;
};

class H1Transport final : public Transport {
 public:
  // Connects, hooks the cancel, writes the request head, reads the response head, picks the
  // framing and wraps the body. Every failure after the connection is made closes the stream
  // before returning.
  asio::awaitable<Result<RoundTrip>> round_trip(const Request& req, std::shared_ptr<Cancel> cancel) override {
    auto conn = co_await connect(req, cancel);
    if (!conn) co_return conn.error();
    std::shared_ptr<Conn> c = std::move(*conn);
    Stream* stream = c->stream.get();
    // The hook holds only a weak_ptr, so it does not keep the connection alive; closing the stream
    // makes a pending write or read fail, and that failure is then reported as request_canceled.
    cancel->on_cancel([weak = std::weak_ptr<Conn>(c)] {
      if (auto conn = weak.lock()) conn->stream->close();
    });

    Header connection_fields;
    // The transport adds Accept-Encoding itself only when asks_for_gzip says so; only then is a
    // gzip response decoded for the caller further down.
    const bool gzip = h1::asks_for_gzip(false, req.method, req.header);
    if (gzip) connection_fields.add("Accept-Encoding", "gzip");
    // A non-empty req.host takes the place of the URL's host in the Host line.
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
    // The framing is chosen from the head; a head whose framing cannot be worked out fails the
    // request.
    auto framing = h1::body_framing(*rh);
    if (!framing) {
      stream->close();
      co_return framing.error();
    }

    RoundTrip rt;
    rt.response.status = rh->status;
    rt.response.proto = rh->proto;
    rt.response.header = std::move(rh->header);
    // The Conn moves into the body: from here the body owns the connection, and closing or
    // finishing the body closes it.
    rt.body = std::make_shared<H1Body>(std::move(c), *framing, cancel);
    // Content-Encoding and Content-Length are removed because the caller reads decoded bytes,
    // whose length differs from the announced one.
    if (gzip && equal_fold(rt.response.header.get("Content-Encoding"), "gzip")) {
      rt.response.header.remove("Content-Encoding");
      rt.response.header.remove("Content-Length");
      rt.body = std::make_shared<GzipBody>(std::move(rt.body));
    }
    co_return rt;
  }

 private:
  // connect makes a new connection for the request: dialed, and secured for an https target. The
  // wait for it ends early when the hop is cancelled; the making runs on and its late connection is
  // closed.
  asio::awaitable<Result<std::shared_ptr<Conn>>> connect(const Request& req, std::shared_ptr<Cancel> cancel) {
    // The dial runs as a detached coroutine that shares Pending with this one; the cancel hook or
    // make_connection, whichever sets ready first, ends the wait.
    auto ex = co_await asio::this_coro::executor;
    struct Pending {
      explicit Pending(asio::any_io_executor ex) : ready(ex) {}
      Event ready;
      std::optional<Result<StreamPtr>> result;
      bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>(ex);
    asio::co_spawn(ex, make_connection(pending, dial_target(req.url), req.url.scheme == "https"), asio::detached);
    // The hook only wakes the waiter; it is cleared after the wait so it no longer holds pending.
    cancel->on_cancel([pending] { pending->ready.set(); });
    co_await pending->ready.wait();
    cancel->on_cancel(nullptr);
    // Cancelled: abandoned tells make_connection to close a stream that comes later; a stream that
    // is already there is closed here.
    if (cancel->canceled()) {
      pending->abandoned = true;
      if (pending->result && *pending->result) (**pending->result)->close();
      co_return request_canceled_waiting_for_conn();
    }
    // Not cancelled means make_connection set ready, so result holds a value here.
    auto& r = *pending->result;
    if (!r) co_return r.error();
    auto conn = std::make_shared<Conn>();
    conn->stream = std::move(*r);
    co_return conn;
  }

  // Dials TCP, then, when secure, runs TLS with a server name taken from the target.
  static asio::awaitable<Result<StreamPtr>> secure_if_asked(const std::string& target, bool secure) {
    auto tcp = co_await dial(target);
    if (!tcp) co_return tcp.error();
    if (!secure) co_return StreamPtr(std::move(*tcp));
    // A named config: g++ 12 mishandles a braced temporary passed to a coroutine.
    TlsConfig config{.server_name = server_name_for(target)};
    auto tls = co_await tls_connect(std::move(*tcp), std::move(config));
    if (!tls) co_return tls.error();
    co_return StreamPtr(std::move(*tls));
  }

  template <class Pending>
  static asio::awaitable<void> make_connection(std::shared_ptr<Pending> pending, std::string target, bool secure) {
    // Checks abandoned only after the dial finished, so a stream made after a cancel is closed
    // rather than left open.
    Result<StreamPtr> made = co_await secure_if_asked(target, secure);
    if (pending->abandoned) {
      if (made) (*made)->close();
      co_return;
    }
    pending->result.emplace(std::move(made));
    pending->ready.set();
  }

  // read_head reads the response head; a single leading "100 Continue" is passed over.
  static asio::awaitable<Result<h1::ResponseHead>> read_head(Conn& c) {
    // Only a 100 that comes first is passed over; a second 100, or any other 1xx, is returned as
    // the response head.
    for (int interim = 0;; ++interim) {
      // A fresh reader for each head, because a reader takes no bytes after done.
      h1::HeadReader reader;
      for (;;) {
        // feed stops consuming at the end of the head, so the body's first bytes stay in buf for
        // H1Body.
        h1::FeedResult f = reader.feed(c.unread());
        c.consume(f.consumed);
        if (f.error) co_return f.error;
        if (f.done) break;
        // The stream ended mid-head: at_eof gives kEof when no byte of the head came, else
        // unexpected EOF.
        if (c.eof) co_return reader.at_eof();
        if (Error e = co_await c.fill()) co_return e;
      }
      h1::ResponseHead head = reader.take();
      if (head.status == 100 && interim == 0) continue;
      co_return head;
    }
  }
};

}  // namespace

Transport& default_transport() {
  // Allocated once and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static Transport* transport = new H1Transport();  // one for the process, never destroyed
  return *transport;
}

}  // namespace http
