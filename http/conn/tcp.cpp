/*
 * Wraps a connected asio TCP socket as a Stream and turns its error codes into Error values whose
 * text names the operation, the system call and both addresses. Once close sets closed_, each
 * operation returns at once without touching the socket.
 */
#include "http/conn/tcp.h"

#include <asio/error.hpp>
#include <asio/write.hpp>

#include "platform/net.h"

namespace http {

Error sys_error(const char* call, int code) {
  return Error::leaf(Code::kSys, std::string(call) + ": " + platform::system_text(code)).with(SystemCode{code});
}

std::size_t written_before_failure(const Error& e) {
  const Written* w = e.find<Written>();
  return w ? w->bytes : 0;
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

Error TcpStream::op_error(const char* op, const char* call, const std::error_code& ec) const {
  // These codes come from close or cancel on this side, so they report a cancellation rather than
  // a network failure.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return op_canceled();
  return Error::wrap(Code::kNet, std::string(op) + " tcp " + local_ + "->" + remote_ + ": ", sys_error(call, ec.value()));
}

asio::awaitable<ReadResult> TcpStream::read_some(std::span<std::byte> into) {
  if (closed_) co_return ReadResult{0, op_canceled()};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kAsTuple);
  if (!ec) co_return ReadResult{n, {}};
  // The end may arrive together with bytes, so n is passed along with eof.
  if (ec == asio::error::eof) co_return ReadResult{n, eof()};
  co_return ReadResult{n, op_error("read", "wsarecv", ec)};
}

asio::awaitable<Error> TcpStream::write(std::span<const std::byte> bytes) {
  if (closed_) co_return op_canceled();
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  if (!ec) co_return Error{};
  // n is how much async_write had got out before failing; written_before_failure reads it back.
  co_return op_error("write", "wsasend", ec).with(Written{n});
}

std::size_t TcpStream::ready() const {
  if (closed_) return 0;
  std::error_code ec;
  std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

asio::awaitable<void> TcpStream::wait_readable() {
  if (closed_) co_return;
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAsTuple);
  (void)ec;  // cancelled, or readable: either way the caller looks
}

void TcpStream::cancel_wait() {
  std::error_code ignored;
  if (!closed_) socket_.cancel(ignored);
}

void TcpStream::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  // Errors are ignored because close cannot fail, and closed_ keeps a second call from acting.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace http
