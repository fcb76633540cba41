/*
 * HeadReader::feed cuts the input into lines, keeping a partial line in line_ and counting every
 * head byte in count_. Each line goes to do_status_line first, then to do_field_line until the
 * empty line. A field waits in pending_ so that folded lines can extend it. Any error is stored by
 * fail and returned again by later calls.
 */
#include "http/h1/response_head.h"

#include <cstring>

#include "http/h1/errors.h"
#include "http/core/ascii.h"

namespace http::h1 {

namespace {

// parse_version reads "HTTP/<major>.<minor>" with one to three digits each.
bool parse_version(std::string_view proto, int* major, int* minor) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (proto.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = proto.substr(kPrefix.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view s, int* out) {
    // At most three digits, so v stays below 1000. Example: "HTTP/1.1" passes, while "HTTP/1" (no
    // dot) and "HTTP/1.1.1" (minor "1.1") fail.
    if (s.empty() || s.size() > 3) return false;
    int v = 0;
    for (char c : s) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  return number(rest.substr(0, dot), major) && number(rest.substr(dot + 1), minor);
}

}  // namespace

FeedResult HeadReader::fail(std::size_t consumed, Error error) {
  state_ = State::kFailed;
  error_ = error;
  return {consumed, false, std::move(error)};
}

FeedResult HeadReader::feed(ByteSpan in) {
  if (state_ == State::kDone) return {0, true, {}};
  if (state_ == State::kFailed) return {0, false, error_};
  ByteReader reader(in);
  while (!reader.empty()) {
    ByteSpan rest = reader.rest();
    const void* lf = std::memchr(rest.data(), '\n', rest.size());
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - rest.data()) + 1 : rest.size();
    // The count includes the LF and bytes not yet ended by one, so a head is refused as soon as it
    // would pass kMaxHeadBytes, before its line ends.
    if (take > kMaxHeadBytes - count_)
      return fail(in.size() - reader.remaining(), response_headers_too_large(kMaxHeadBytes));
    ByteSpan piece;
    reader.bytes(take, &piece);
    count_ += take;
    if (!lf) {
      line_.append(as_text(piece));
      break;
    }
    std::string_view line;
    if (line_.empty()) {
      line = as_text(piece);
    } else {
      line_.append(as_text(piece));
      line = line_;
    }
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Error err = state_ == State::kStatusLine ? do_status_line(line) : do_field_line(line);
    // Cleared only after parsing, since line may view line_.
    line_.clear();
    std::size_t consumed = in.size() - reader.remaining();
    if (err) return fail(consumed, std::move(err));
    // Bytes after the empty line stay unconsumed for the body.
    if (state_ == State::kDone) return {consumed, true, {}};
  }
  return {in.size(), false, {}};
}

Error HeadReader::do_status_line(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return malformed_response(line);
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  std::string_view reason;
  if (std::size_t sp2 = status.find(' '); sp2 != std::string_view::npos) {
    reason = status.substr(sp2 + 1);
    status = status.substr(0, sp2);
  }
  // The code is checked before the version, so a line bad in both reports the code.
  if (status.size() != 3 || !is_digit(status[0]) || !is_digit(status[1]) || !is_digit(status[2]))
    return malformed_status_code(status);
  int major = 0, minor = 0;
  if (!parse_version(proto, &major, &minor)) return malformed_version(proto);
  head_.proto = std::string(proto);
  head_.major = major;
  head_.minor = minor;
  head_.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  head_.reason = std::string(reason);
  state_ = State::kFields;
  return {};
}

Error HeadReader::do_field_line(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded line continues the field before it.
    if (!has_pending_) return malformed_initial_line(line);
    std::string_view more = trim(line);
    if (!more.empty()) {
      // Pieces are joined by one blank. Example: "X: a" then "  b" gives "a b".
      if (!pending_.value.empty()) pending_.value += ' ';
      pending_.value.append(more);
    }
    return {};
  }
  // A field is added only when a line that is not folded follows, so any folds after it are
  // included.
  if (has_pending_) {
    head_.header.add(pending_.name, pending_.value);
    pending_ = {};
    has_pending_ = false;
  }
  if (line.empty()) {
    state_ = State::kDone;
    return {};
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
    return malformed_header_line(line);
  // The name is the text before the first colon, so later colons stay in the value.
  pending_.name = std::string(line.substr(0, colon));
  pending_.value = std::string(trim(line.substr(colon + 1)));
  has_pending_ = true;
  return {};
}

Error HeadReader::at_eof() const {
  switch (state_) {
    case State::kDone: return {};
    case State::kFailed: return error_;
    // A connection closed before any head byte gets eof(); one closed partway gets
    // unexpected_eof().
    default: return count_ == 0 ? eof() : unexpected_eof();
  }
}

}  // namespace http::h1
