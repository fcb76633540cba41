#pragma once
// FakeStream: an http::Stream whose reads hand out a server's bytes from memory, cut into pieces of a
// chosen size, then the end of the stream. Writes complete at once, or, after `writes_done` of them,
// never (a server that stopped reading) until the stream is closed.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/conn/stream.h"
#include "http/core/bytes.h"

namespace fuzz {

class FakeStream final : public http::Stream {
 public:
  FakeStream(asio::any_io_executor ex, http::ByteSpan server, std::size_t piece)
      : ex_(ex), server_(server), piece_(std::max<std::size_t>(piece, 1)), held_(ex) {}

  // Writes that complete; those after it wait for close.
  std::size_t writes_done = std::numeric_limits<std::size_t>::max();
  // Called before each read is served: a check of the reader's state between reads.
  std::function<void()> before_read;

  asio::awaitable<http::ReadResult> read_some(std::span<std::byte> into) override {
    if (before_read) before_read();
    // As a socket's would, the read completes through the event loop: other tasks run meanwhile.
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return http::ReadResult{0, http::Error::text("use of closed network connection")};
    if (server_.empty()) co_return http::ReadResult{0, http::eof()};
    const std::size_t n = std::min({into.size(), piece_, server_.size()});
    std::memcpy(into.data(), server_.data(), n);
    server_ = server_.subspan(n);
    co_return http::ReadResult{n, {}};
  }

  asio::awaitable<http::Error> write(std::span<const std::byte>) override {
    if (closed_) co_return http::Error::text("use of closed network connection");
    if (writes_ < writes_done) {
      ++writes_;
      co_return http::Error{};
    }
    held_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await held_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return http::Error::text("use of closed network connection");
  }

  asio::awaitable<void> wait_readable() override { co_return; }
  void cancel_wait() override {}
  void close() override {
    closed_ = true;
    held_.cancel();
  }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  http::ByteSpan server_;
  std::size_t piece_;
  std::size_t writes_ = 0;
  bool closed_ = false;
  asio::steady_timer held_;
};

}  // namespace fuzz
