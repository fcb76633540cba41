#pragma once
// MemStream: an http::Stream in memory for the HTTP/2 connection's tests. With a server, what the
// client writes goes to the nghttp2 server and the server's answer becomes readable; without one, the
// test reads what was written and injects the server's bytes itself.

#include <chrono>
#include <deque>
#include <memory>

#include <asio/steady_timer.hpp>

#include "http/conn/stream.h"
#include "tests/unit/support/h2_peer.h"

namespace http::h2::test {

class MemStream : public Stream {
 public:
  MemStream(asio::any_io_executor ex, NgServer* server) : ex_(ex), server_(server), signal_(ex) {}

  asio::awaitable<ReadResult> read_some(std::span<std::byte> into) override;
  asio::awaitable<Error> write(std::span<const std::byte> bytes) override;
  void close() override;
  asio::any_io_executor executor() const override { return ex_; }
  // Never pooled as an idle HTTP/1.1 connection: no one waits for it this way.
  asio::awaitable<void> wait_readable() override { co_return; }
  void cancel_wait() override {}

  // The test's side.
  void inject(const Bytes& bytes);
  void end_from_server();  // the server closes: reads end with EOF after the bytes already there
  Bytes written;           // everything the client wrote
  std::vector<std::size_t> writes;  // the size of each write
  bool closed = false;
  // Set on close too, and outlives the stream: a connection that failed to start frees its stream.
  std::shared_ptr<bool> closed_seen = std::make_shared<bool>(false);
  bool fail_writes = false;  // every write fails as a broken connection's would
  bool hold_writes = false;  // writes never complete (a server that stopped reading) until close
  std::chrono::milliseconds write_delay{0};  // each write completes this much later
  std::size_t unread() const { return inbox_.size(); }  // injected bytes the client has not read yet

 private:
  asio::any_io_executor ex_;
  NgServer* server_;
  std::deque<std::uint8_t> inbox_;
  bool eof_ = false;
  asio::steady_timer signal_;
  asio::steady_timer* held_ = nullptr;  // the write waiting, for close to end it
};

}  // namespace http::h2::test
