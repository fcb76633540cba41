/*
 * Decides how a response body is delimited and whether the connection may be reused, from the
 * parsed head. Header values are split into comma-separated entries by for_each_token, and the
 * version is tested by before_1_1. Transfer-Encoding and Content-Length are then checked in a
 * fixed order.
 */
#include "http/h1/framing.h"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/h1/errors.h"
#include "http/core/ascii.h"

namespace http::h1 {

namespace {

// for_each_token calls fn with every non-empty, trimmed entry of the comma lists in values.
template <class Fn>
void for_each_token(const std::vector<std::string_view>& values, Fn fn) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      // Example: "gzip, ,chunked" gives "gzip" and "chunked"; empty entries from doubled or
      // trailing commas are skipped.
      std::size_t comma = v.find(',');
      std::string_view entry = trim(v.substr(0, comma));
      if (!entry.empty()) fn(entry);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool before_1_1(const ResponseHead& head) { return head.major < 1 || (head.major == 1 && head.minor == 0); }

// chunked_coding: whether Transfer-Encoding names chunked, as the last and only coding.
Result<bool> chunked_coding(const ResponseHead& head) {
  bool chunked = false;
  Error error;
  for_each_token(head.header.values("Transfer-Encoding"), [&](std::string_view entry) {
    // Only the first bad entry is reported; later entries are ignored.
    if (error) return;
    if (!equal_fold(entry, "chunked"))
      error = unsupported_transfer_encoding(entry);
    else if (chunked)
      error = chunked_named_twice();
    else
      chunked = true;
  });
  if (error) return error;
  return chunked;
}

// parse_length reads a non-negative decimal that fits in 63 bits.
bool parse_length(std::string_view s, std::uint64_t* out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v*10+d > kMax without overflowing. Example: v = 922337203685477580 passes with d = 7,
    // reaching 2^63-1, and fails with d = 8.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

Result<Framing> body_framing(const ResponseHead& head) {
  // For HTTP/1.0 and earlier, Transfer-Encoding is not checked at all, so an unknown coding there
  // is no error.
  if (!before_1_1(head)) {
    Result<bool> chunked = chunked_coding(head);
    if (!chunked) return chunked.error();
    if (*chunked) return Framing{BodyKind::kChunked, 0};
  }
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304)
    return Framing{BodyKind::kEmpty, 0};
  std::vector<std::string_view> lengths = head.header.values("Content-Length");
  if (lengths.empty()) return Framing{BodyKind::kUntilClose, 0};
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string_view text = trim(lengths[i]);
    std::uint64_t v;
    if (!parse_length(text, &v)) return bad_content_length(lengths[i]);
    // Values are compared as numbers, so "5" and "05" agree; the error texts show the fields
    // untrimmed.
    if (i > 0 && v != length) return conflicting_content_lengths(lengths[0], lengths[i]);
    length = v;
  }
  return Framing{BodyKind::kLength, length};
}

bool wants_close(const ResponseHead& head) {
  bool close = false, keep_alive = false;
  for_each_token(head.header.values("Connection"), [&](std::string_view entry) {
    if (equal_fold(entry, "close")) close = true;
    if (equal_fold(entry, "keep-alive")) keep_alive = true;
  });
  // close wins even beside keep-alive; HTTP/1.1 and later keep the connection unless told to
  // close.
  if (close) return true;
  return before_1_1(head) && !keep_alive;
}

}  // namespace http::h1
