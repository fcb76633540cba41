/*
 * Adapts an asio TCP socket to http::Stream with C++20 coroutines, for tests that run the TLS
 * layer over a real connection. as_tuple keeps asio from throwing, so failures come back as
 * values. End of stream becomes http::eof(), and other socket errors become kSys errors. close
 * sets a flag shared with the test, which can then see whether the code under test closed the
 * stream.
 */
#pragma once
// A plain TCP stream for the TLS adapter's tests: the http::Stream contract over an asio socket.

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/conn/stream.h"

namespace tls_test {

class TcpTestStream : public http::Stream {
 public:
  TcpTestStream(asio::ip::tcp::socket s, std::shared_ptr<bool> closed) : closed_(std::move(closed)), socket_(std::move(s)) {}

  asio::awaitable<http::ReadResult> read_some(std::span<std::byte> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // The byte count goes along with eof and errors, so bytes read before the stop are not
    // dropped.
    if (ec == asio::error::eof) co_return http::ReadResult{n, http::eof()};
    if (ec) co_return http::ReadResult{n, http::Error::leaf(http::Code::kSys, "read: " + ec.message())};
    co_return http::ReadResult{n, {}};
  }
  asio::awaitable<http::Error> write(std::span<const std::byte> bytes) override {
    // async_write completes only when the whole span is sent or an error occurs.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return http::Error::leaf(http::Code::kSys, "write: " + ec.message());
    co_return http::Error{};
  }
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
    // A null flag is accepted, and then close only closes the socket.
    if (closed_) *closed_ = true;
  }
  asio::any_io_executor executor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }
  asio::awaitable<void> wait_readable() override {
    // The wait's outcome is discarded, so a cancellation or error simply ends the wait.
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  }
  void cancel_wait() override {
    std::error_code ignored;
    // Cancels every pending operation on the socket, including a wait_readable in progress.
    socket_.cancel(ignored);
  }

  std::shared_ptr<bool> closed_;  // set when the stream is closed

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace tls_test
