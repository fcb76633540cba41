/*
 * Reads drain the inbox, or park on a timer set never to expire until inject, end_from_server or
 * close cancels it, then loop to look again. Writes may be held or delayed on a local timer that
 * close can cancel through held_. Each completed write is recorded and, with a server, handed to
 * it, and the server's answer is injected for the next read.
 */
#include "tests/unit/support/h2_mem_stream.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace http::h2::test {

asio::awaitable<ReadResult> MemStream::read_some(std::span<std::byte> into) {
  for (;;) {
    if (closed) co_return ReadResult{0, Error::text("use of closed network connection")};
    // Bytes already in the inbox are read before the EOF check, so end_from_server still lets them
    // through.
    if (!inbox_.empty()) {
      std::size_t n = std::min(into.size(), inbox_.size());
      for (std::size_t i = 0; i < n; ++i) {
        into[i] = static_cast<std::byte>(inbox_.front());
        inbox_.pop_front();
      }
      co_return ReadResult{n, {}};
    }
    if (eof_) co_return ReadResult{0, eof()};
    // The wait's error is ignored: cancelling is only the wake-up, and the loop rechecks closed,
    // the inbox and EOF.
    signal_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Error> MemStream::write(std::span<const std::byte> bytes) {
  if (closed) co_return Error::text("use of closed network connection");
  if (fail_writes) co_return Error::text("write: broken pipe");
  if (hold_writes || write_delay.count() > 0) {
    asio::steady_timer wait(ex_, hold_writes ? asio::steady_timer::time_point::max()
                                             : asio::steady_timer::clock_type::now() + write_delay);
    held_ = &wait;
    std::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    held_ = nullptr;
    // A held write that close ended reports the closed connection and records nothing.
    if (closed) co_return Error::text("use of closed network connection");
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  written.insert(written.end(), p, p + bytes.size());
  writes.push_back(bytes.size());
  if (server_ != nullptr) {
    server_->receive(ByteSpan(p, bytes.size()));
    inject(server_->output());
  }
  co_return Error{};
}

void MemStream::close() {
  closed = true;
  *closed_seen = true;
  signal_.cancel();
  if (held_ != nullptr) held_->cancel();
}

void MemStream::inject(const Bytes& bytes) {
  inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
  signal_.cancel();
}

void MemStream::end_from_server() {
  eof_ = true;
  signal_.cancel();
}

}  // namespace http::h2::test
