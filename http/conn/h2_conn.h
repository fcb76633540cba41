#pragma once
// H2Conn: one HTTP/2 connection over a Stream (after TLS chose "h2"), driving an h2::Session. A
// reader task feeds the server's bytes to the session; every write (the connection start, requests,
// acknowledgements, window updates, resets) goes out through one writer at a time, in the order the
// session queued it. A fetch opens a stream with open, waits for the head and reads the body from the
// exchange.
//
// Every member runs on the stream's executor, which must not run two of them at once (a strand or a
// single-threaded context): coroutines that call in must run there.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/core/error.h"
#include "http/h2/session.h"
#include "http/conn/stream.h"

namespace http {

// An HTTP/2 connection closes itself after this long without open streams.
inline constexpr std::chrono::seconds kH2IdleLimit{90};
// The most read from the stream at once. A busy connection hands over several records per read, so
// that a waiting body read takes several frames' DATA at a time (and earns one window update for them).
inline constexpr std::size_t kH2ReadBlock = 128 * 1024;
// Our frames waiting to be written, in bytes. A client that sends no bodies queues little more than
// requests and answers; past this the server is not reading what its frames make us send, so the
// connection stops reading until the queue drains, which bounds the memory a server can make us hold.
inline constexpr std::size_t kH2MaxQueuedOutput = 256 * 1024;
// A queue kept over its bound this long, with reading stopped, is a flood: the server makes us
// answer and does not take the answers.
inline constexpr std::chrono::seconds kH2FloodPatience{1};
// Closing a body waits at most this long for its RST_STREAM and WINDOW_UPDATE to be written: long
// enough for a writable connection, short enough that a server that stopped reading does not hold
// back the caller (the abort writes its report after the close).
inline constexpr std::chrono::milliseconds kH2CloseFlushLimit{200};

class H2Conn;

// H2Exchange: one stream of a connection, from the request to the release of its body.
class H2Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Conn> conn, std::uint32_t id);
  ~H2Exchange();
  H2Exchange(const H2Exchange&) = delete;
  H2Exchange& operator=(const H2Exchange&) = delete;

  std::uint32_t stream_id() const { return id_; }
  // head waits for the response head, or the error that ended the stream first.
  asio::awaitable<Result<h2::ResponseHead>> head();
  // read waits until body bytes, the end (Code::kEof) or an error are there.
  asio::awaitable<ReadResult> read(std::span<std::byte> into);
  // cancel abandons the request (the fetch's limit): RST_STREAM CANCEL once; waits and later reads
  // fail with `why` once the bytes already received are read.
  void cancel(const Error& why);
  // close releases the body: a stream the server has not ended is reset with CANCEL and its unread
  // bytes go back to the connection window. Safe to call more than once.
  void close();
  // close_flushed: close, then wait until the frames it queued are written, the connection ends or
  // `limit` passes.
  asio::awaitable<void> close_flushed(std::chrono::steady_clock::duration limit = kH2CloseFlushLimit);

 private:
  std::shared_ptr<H2Conn> conn_;
  std::uint32_t id_;
  bool closed_ = false;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  struct Options {
    std::chrono::steady_clock::duration idle_limit = kH2IdleLimit;
    // A fuzz target shortens it: with writes that never complete, the wait is only a cost.
    std::chrono::steady_clock::duration flood_patience = kH2FloodPatience;
  };

  // start writes the connection start in one write and starts the reader task. On a write failure
  // the stream is closed and the error returned.
  static asio::awaitable<Result<std::shared_ptr<H2Conn>>> start(StreamPtr stream, Options options);
  static asio::awaitable<Result<std::shared_ptr<H2Conn>>> start(StreamPtr stream) {
    return start(std::move(stream), Options{});
  }

  ~H2Conn();

  // can_take_request: open, not going away and not full. A request refused here, or failing with an
  // error marked retry_elsewhere(), belongs on another connection.
  bool can_take_request() const;
  bool closed() const { return closed_; }
  // queued_output: our bytes not yet written, in the session and in the write under way.
  std::size_t queued_output() const { return session_.output_size() + in_flight_; }

  // open queues the request's header frames on a new stream and starts writing them.
  Result<std::shared_ptr<H2Exchange>> open(const h2::Request& request);

  // close ends the connection at once: open streams fail, the stream below is closed.
  void close();

 private:
  friend class H2Exchange;
  H2Conn(StreamPtr stream, Options options);

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  // unless_failed: the completion of a detached task of the connection.
  std::function<void(std::exception_ptr)> unless_failed();
  // flush starts the writer unless one is running; it takes whatever the session queued.
  void flush();
  // changed wakes every waiting exchange to look again.
  void changed();
  // wait suspends until changed() (or close) runs, or until `until`.
  asio::awaitable<void> wait(asio::steady_timer::time_point until = asio::steady_timer::time_point::max());
  // wait_for waits until `done()` holds or the connection closes (true), or `limit` passes (false).
  asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::steady_clock::duration limit);
  // output_mark: the count of bytes written once everything queued so far is.
  std::uint64_t output_mark() const { return written_ + queued_output(); }
  void fail(const Error& why);
  void arm_idle();

  StreamPtr stream_;
  Options options_;
  h2::Session session_;
  bool writing_ = false;
  std::size_t in_flight_ = 0;  // bytes of the write under way
  std::uint64_t written_ = 0;  // bytes written since the start
  bool closed_ = false;
  std::vector<asio::steady_timer*> waiters_;
  asio::steady_timer idle_;
};

}  // namespace http
