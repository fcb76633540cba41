#pragma once
// Stream: the byte stream every layer of a connection speaks. A TCP connection is one; a proxy tunnel
// and the SOCKS5 exchange hand back the stream they were given; TLS wraps a stream and is one.

#include <cstddef>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "http/core/error.h"

namespace http {

class Stream {
 public:
  virtual ~Stream() = default;

  // read_some waits until at least one byte arrived (placed in `into`), the peer ended the stream
  // (Code::kEof, possibly with bytes) or the stream failed. At most one read is outstanding at a time.
  virtual asio::awaitable<ReadResult> read_some(std::span<std::byte> into) = 0;

  // write sends all of `bytes` or fails. At most one write is outstanding at a time; a read and a
  // write may be outstanding together.
  virtual asio::awaitable<Error> write(std::span<const std::byte> bytes) = 0;

  // ready: bytes a read would hand over at once, without waiting (0 when unknown).
  virtual std::size_t ready() const { return 0; }

  // wait_readable waits, consuming nothing, until a read would not wait (bytes, the end or a failure
  // have arrived) or until cancel_wait is called. Used while no read is outstanding: an idle pooled
  // connection watches for the server closing it.
  virtual asio::awaitable<void> wait_readable() = 0;
  virtual void cancel_wait() = 0;

  // close ends the stream at once: outstanding operations fail, the connection is released. Safe to
  // call more than once, from the stream's executor.
  virtual void close() = 0;

  // The executor on which every operation of the stream runs.
  virtual asio::any_io_executor executor() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace http
