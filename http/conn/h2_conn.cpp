#include "http/conn/h2_conn.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "http/h2/errors.h"

namespace http {
namespace {

std::span<const std::byte> as_stream_bytes(const Bytes& b) {
  return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}

}  // namespace

H2Conn::H2Conn(StreamPtr stream, Options options)
    : stream_(std::move(stream)), options_(options), idle_(stream_->executor()) {}

H2Conn::~H2Conn() {
  if (!closed_) stream_->close();
}

asio::awaitable<Result<std::shared_ptr<H2Conn>>> H2Conn::start(StreamPtr stream, Options options) {
  std::shared_ptr<H2Conn> conn(new H2Conn(std::move(stream), options));
  // The 64 bytes of the start go out in one write, before the reader begins.
  Bytes start = conn->session_.take_output();
  conn->writing_ = true;
  Error err = co_await conn->stream_->write(as_stream_bytes(start));
  conn->writing_ = false;
  if (err) {
    conn->closed_ = true;
    conn->stream_->close();
    co_return err;
  }
  asio::co_spawn(conn->stream_->executor(), conn->reader(), conn->unless_failed());
  conn->arm_idle();
  conn->flush();
  co_return conn;
}

bool H2Conn::can_take_request() const { return !closed_ && session_.can_open_stream(); }

Result<std::shared_ptr<H2Exchange>> H2Conn::open(const h2::Request& request) {
  if (closed_) return h2::no_new_streams();
  Result<std::uint32_t> id = session_.open_stream(request);
  if (!id) return id.error();
  idle_.cancel();
  flush();
  return std::make_shared<H2Exchange>(shared_from_this(), *id);
}

void H2Conn::close() {
  if (closed_) return;
  fail(h2::connection_closed());
}

void H2Conn::fail(const Error& why) {
  session_.end(why);
  closed_ = true;
  idle_.cancel();
  stream_->close();
  changed();
}

asio::awaitable<void> H2Conn::reader() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(kH2ReadBlock);
  while (!closed_) {
    if (queued_output() > kH2MaxQueuedOutput) {
      // Read no more frames to answer until the server takes what we owe it.
      const bool drained =
          co_await wait_for([this] { return queued_output() <= kH2MaxQueuedOutput; }, options_.flood_patience);
      if (!drained) {
        // The streams fail with the flood error; the GOAWAY cannot go out past what the server
        // does not read, so the connection ends at once.
        session_.flooded();
        fail(h2::connection_closed());
      }
      continue;
    }
    ReadResult r = co_await stream_->read_some(buf);
    if (closed_) break;
    if (r.bytes > 0) {
      session_.receive(ByteSpan(reinterpret_cast<const std::uint8_t*>(buf.data()), r.bytes));
      flush();
      changed();
    }
    if (session_.state() == h2::Session::State::kClosed && !r.error) {
      // A connection error of ours: the GOAWAY is queued; the connection ends once it is written.
      continue;
    }
    if (r.error) {
      fail(r.error);
      break;
    }
  }
}

std::function<void(std::exception_ptr)> H2Conn::unless_failed() {
  // The reader and writer run detached: a failure they throw would be lost and every stream left
  // waiting, so it ends the connection.
  return [self = shared_from_this()](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      self->fail(Error::text(std::string(kClientPrefix) + "HTTP/2 connection failed: " + e.what()));
    } catch (...) {
      self->fail(Error::text(std::string(kClientPrefix) + "HTTP/2 connection failed"));
    }
  };
}

void H2Conn::flush() {
  if (writing_ || !session_.has_output()) return;
  writing_ = true;
  asio::co_spawn(stream_->executor(), writer(), unless_failed());
}

asio::awaitable<void> H2Conn::writer() {
  auto self = shared_from_this();
  while (session_.has_output() && !closed_) {
    Bytes out = session_.take_output();
    in_flight_ = out.size();
    Error err = co_await stream_->write(as_stream_bytes(out));
    in_flight_ = 0;
    if (err) {
      if (!closed_) fail(err);
      break;
    }
    written_ += out.size();
    changed();  // a close may wait for its frames, and the reader for room
  }
  writing_ = false;
  // After a connection error of ours the GOAWAY was the last thing to say.
  if (!closed_ && session_.state() == h2::Session::State::kClosed) fail(unexpected_eof());
}

void H2Conn::changed() {
  for (asio::steady_timer* t : waiters_) t->cancel();
}

asio::awaitable<void> H2Conn::wait(asio::steady_timer::time_point until) {
  asio::steady_timer t(stream_->executor(), until);
  waiters_.push_back(&t);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &t));
}

asio::awaitable<bool> H2Conn::wait_for(std::function<bool()> done, std::chrono::steady_clock::duration limit) {
  const auto until = asio::steady_timer::clock_type::now() + limit;
  for (;;) {
    if (closed_ || done()) co_return true;
    if (asio::steady_timer::clock_type::now() >= until) co_return false;
    co_await wait(until);
  }
}

void H2Conn::arm_idle() {
  if (closed_ || session_.held_streams() > 0) return;
  idle_.expires_after(options_.idle_limit);
  std::weak_ptr<H2Conn> weak = weak_from_this();
  idle_.async_wait([weak](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->session_.held_streams() == 0) self->close();
  });
}

H2Exchange::H2Exchange(std::shared_ptr<H2Conn> conn, std::uint32_t id) : conn_(std::move(conn)), id_(id) {}

H2Exchange::~H2Exchange() { close(); }

asio::awaitable<Result<h2::ResponseHead>> H2Exchange::head() {
  for (;;) {
    std::optional<Result<h2::ResponseHead>> h = conn_->session_.response_head(id_);
    if (h) co_return std::move(*h);
    co_await conn_->wait();
  }
}

asio::awaitable<ReadResult> H2Exchange::read(std::span<std::byte> into) {
  for (;;) {
    std::optional<ReadResult> r = conn_->session_.read(id_, into);
    if (!r) {
      // While this read waits, DATA for the stream is placed straight in its room.
      conn_->session_.offer_room(id_, into);
      struct Withdraw {
        H2Exchange* self;
        ~Withdraw() { self->conn_->session_.withdraw_room(self->id_); }
      } withdraw{this};
      co_await conn_->wait();
      r = conn_->session_.read(id_, into);
    }
    if (r) {
      conn_->flush();  // window updates the read earned
      co_return *r;
    }
  }
}

void H2Exchange::cancel(const Error& why) {
  if (closed_) return;
  conn_->session_.cancel(id_, why);
  conn_->flush();
  conn_->changed();
}

void H2Exchange::close() {
  if (closed_) return;
  closed_ = true;
  conn_->session_.close_stream(id_);
  conn_->flush();
  conn_->arm_idle();
}

asio::awaitable<void> H2Exchange::close_flushed(std::chrono::steady_clock::duration limit) {
  if (closed_) co_return;
  // The connection may go away once this exchange lets go of it; keep it while waiting.
  std::shared_ptr<H2Conn> conn = conn_;
  const std::uint64_t before = conn->output_mark();
  close();
  const std::uint64_t mark = conn->output_mark();
  if (mark == before) co_return;  // a stream read to its end: the close had nothing to say
  co_await conn->wait_for([&] { return conn->written_ >= mark; }, limit);
}

}  // namespace http
