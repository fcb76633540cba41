#pragma once
// HeadReader: the status line and header fields of one HTTP/1.x response, fed in pieces as they
// arrive. Bytes after the head are left unconsumed for the body.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/core/bytes.h"
#include "http/core/error.h"
#include "http/core/header.h"

namespace http::h1 {

// kMaxHeadBytes bounds the status line and header fields together: a server that never ends its head
// cannot make us buffer without end.
inline constexpr std::size_t kMaxHeadBytes = 10'485'760;

struct ResponseHead {
  int status = 0;       // three digits, 000 to 999
  std::string reason;   // may be empty
  std::string proto;    // as sent, e.g. "HTTP/1.1"
  int major = 0;
  int minor = 0;
  Header header;        // names as sent, values trimmed of blanks and tabs
};

struct FeedResult {
  std::size_t consumed = 0;  // bytes of the input that belong to the head
  bool done = false;         // the empty line that ends the head was read
  Error error;
};

// HeadReader parses one response head. A line ends at LF; one CR before it is dropped. A header line
// that begins with a blank or a tab continues the field before it: its text joins that field's value
// behind one blank (obsolete line folding, which a client is to accept). After done or an error the
// reader takes no more bytes.
class HeadReader {
 public:
  // feed takes the next bytes. On done, consumed stops right after the head's empty line. An error is
  // final: a malformed status line ("malformed HTTP response", "malformed HTTP version", "malformed
  // HTTP status code"), a bad field line ("malformed MIME header line: ..."), or a head of more than
  // kMaxHeadBytes bytes.
  FeedResult feed(ByteSpan in);

  // at_eof says what the end of the input means now: nothing when the head is done, Code::kEof when
  // no byte of it came (the server closed before answering), else "unexpected EOF".
  Error at_eof() const;

  bool done() const { return state_ == State::kDone; }
  std::size_t head_bytes() const { return count_; }
  const ResponseHead& head() const { return head_; }
  ResponseHead take() { return std::move(head_); }

 private:
  enum class State { kStatusLine, kFields, kDone, kFailed };

  Error do_status_line(std::string_view line);
  Error do_field_line(std::string_view line);
  FeedResult fail(std::size_t consumed, Error error);

  State state_ = State::kStatusLine;
  std::string line_;       // the line so far, while its LF has not come
  std::size_t count_ = 0;  // bytes of the head taken so far
  ResponseHead head_;
  struct {
    std::string name, value;
  } pending_;  // the last field line, open to folded lines until the next one
  bool has_pending_ = false;
  Error error_;
};

}  // namespace http::h1
