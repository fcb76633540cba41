#pragma once
// How the body of an HTTP/1.x response is delimited, and whether the connection may serve again.

#include <cstdint>

#include "http/core/error.h"
#include "http/h1/response_head.h"

namespace http::h1 {

enum class BodyKind {
  kChunked,     // chunked transfer coding
  kEmpty,       // no body: 1xx, 204, 304
  kLength,      // exactly Framing::length bytes
  kUntilClose,  // everything until the server closes the connection
};

struct Framing {
  BodyKind kind = BodyKind::kUntilClose;
  std::uint64_t length = 0;  // for kLength
};

// body_framing decides in this order: chunked (Transfer-Encoding, ignored for HTTP/1.0 and earlier;
// a Content-Length beside it is ignored), then the statuses without a body, then Content-Length, then
// until close. Fails on a transfer coding other than chunked, on chunked named twice, and on a
// Content-Length that is not a decimal number or that disagrees with another Content-Length field.
Result<Framing> body_framing(const ResponseHead& head);

// wants_close: the response asks for the connection to be closed after it ("Connection: close", or
// HTTP/1.0 and earlier without "keep-alive").
bool wants_close(const ResponseHead& head);

}  // namespace http::h1
