#pragma once
// H1Conn: an HTTP/1.1 connection: its stream and read buffer, used by one request at a time and kept
// in the pool between requests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/conn/route.h"
#include "http/conn/stream.h"
#include "http/core/bytes.h"
#include "http/core/error.h"

namespace http {

// The size of a connection's read buffer; the head and framing bytes pass through it.
// Small, since body data bypasses it wherever the framing allows: what it holds is copied once more.
inline constexpr std::size_t kH1ReadBuffer = 16 * 1024;

struct H1Conn {
  H1Conn(StreamPtr s, PoolKey k) : stream(std::move(s)), key(std::move(k)) {}

  StreamPtr stream;
  PoolKey key;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kH1ReadBuffer);
  std::size_t start = 0, end = 0;  // the unread bytes of buf
  bool eof = false;                // the server ended its side
  bool canceled = false;           // a hop's cancellation closed the connection
  bool reused = false;             // it served an earlier request and came back from the pool
  bool request_sent = false;      // a byte of the current request went out
  bool response_started = false;  // a byte of the current request's response has arrived
  // The marks of a connection to an HTTP proxy, set once when it is made: requests go in absolute
  // form, with the proxy's authorization when there is one.
  bool absolute_form = false;
  std::string proxy_authorization;

  ByteSpan unread() const { return {buf.data() + start, end - start}; }
  void consume(std::size_t n) { start += n; }

  // put_back: bytes read past a body's end, outside the buffer, while it held nothing unread. They are
  // the server's next bytes and stay for whoever reads next; the buffer grows to hold them (a body reads
  // in blocks of a bounded size, which bounds this too).
  void put_back(ByteSpan bytes) {
    start = end = 0;
    if (bytes.size() > buf.size()) buf.resize(bytes.size());
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    end = bytes.size();
  }

  // fill reads more bytes into the buffer; at the end of the stream it sets eof.
  asio::awaitable<Error> fill() {
    if (start == end) start = end = 0;
    if (end == buf.size()) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // The parsers take every byte they are given, so a full buffer means a fault of ours: fail
    // rather than read nothing for ever.
    if (end == buf.size()) co_return Error::text(std::string(kClientPrefix) + "connection read buffer full");
    ReadResult r = co_await stream->read_some(std::as_writable_bytes(std::span(buf).subspan(end)));
    end += r.bytes;
    if (r.bytes > 0) response_started = true;
    if (r.error.code() == Code::kEof) {
      eof = true;
      co_return Error{};
    }
    co_return r.error;
  }
};

}  // namespace http
