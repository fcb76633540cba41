#pragma once
// TcpStream: a connected TCP socket as a Stream.

#include <cstddef>
#include <string>

#include <asio/ip/tcp.hpp>

#include "http/conn/engine.h"
#include "http/conn/stream.h"

namespace http {

class TcpStream final : public Stream {
 public:
  TcpStream(asio::ip::tcp::socket socket, std::string local, std::string remote)
      : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpStream() override { close(); }

  asio::awaitable<ReadResult> read_some(std::span<std::byte> into) override;
  asio::awaitable<Error> write(std::span<const std::byte> bytes) override;
  void close() override;
  asio::awaitable<void> wait_readable() override;
  void cancel_wait() override;
  asio::any_io_executor executor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }

  // ready: the bytes a read would take at once without waiting (0 when unknown or closed).
  std::size_t ready() const override;

  const std::string& local_address() const { return local_; }
  // native_handle: the system's socket, for reading its options.
  int native_handle() const { return const_cast<asio::ip::tcp::socket&>(socket_).native_handle(); }
  const std::string& remote_address() const { return remote_; }

 private:
  Error op_error(const char* op, const char* call, const std::error_code& ec) const;
  asio::ip::tcp::socket socket_;
  std::string local_, remote_;
  bool closed_ = false;
};

// Written: what a failed write carries: the bytes it had handed to the connection before it failed.
// The peer may have seen those, so a request cut short there cannot simply go out again.
struct Written {
  std::size_t bytes;
};
// written_before_failure: the bytes a failed write got out, as it says; 0 when it carries no count.
std::size_t written_before_failure(const Error& e);

// sys_error: "<call>: <the system's text for code>", a kSys error that carries the number (system_code).
Error sys_error(const char* call, int code);

// address_text: an endpoint as "1.2.3.4:80" or "[::1]:80".
std::string address_text(const asio::ip::tcp::endpoint& ep);

}  // namespace http
