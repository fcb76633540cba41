#pragma once
// Errors as values. Each carries the exact text the user reads, composed in one place per kind, and
// nests the way the client wraps it: the fetch error holds the network error, which holds the system
// error. Callers ask by kind ("was it a timeout?"), never by parsing text.
//
// Beyond its code, an error may carry a value of its kind's own type (the system error number of a
// kSys error, the alert of a TLS failure, the code of an HTTP/2 error), attached and read only by that
// kind's factories and queries, and marks that say where the request got to, for the transport's
// choice to send it again.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// The client's short name, the start of its own error texts.
inline constexpr std::string_view kClientPrefix = "errand: ";
// The client's name for its overall time limit, used in the two limit notes.
inline constexpr std::string_view kLimitName = "TimeLimit";

enum class Code : std::uint8_t {
  kText,            // a text of its own with no further meaning
  kEof,             // the orderly end of a stream ("EOF"); not a failure for a body read
  kUnexpectedEof,   // "unexpected EOF"
  kTimeout,         // "i/o timeout": a deadline passed
  kCanceled,        // "operation was canceled"
  kRequestCanceled, // the fetch's limit cancelled the request
  kFetch,           // "Get <url>: <inner>"
  kNet,             // "dial tcp <addr>: <inner>"
  kLookup,          // "lookup <host>: <reason>"
  kAddress,         // "address <addr>: <reason>"
  kSys,             // "<call>: <system text>"
  kLimitNote,       // <inner> " (TimeLimit exceeded while ...)"
  kTls,             // a TLS failure (alert received or sent, verification)
  kHttp2,           // an HTTP/2 stream or connection error
  kParse,           // "parse <url>: <reason>"
};

// Error: no error when empty; otherwise a kind, a text and possibly the error it wraps.
class Error {
 public:
  Error() = default;

  // A leaf error: its text is `text`.
  static Error leaf(Code code, std::string text);
  static Error text(std::string text) { return leaf(Code::kText, std::move(text)); }
  // An error around `inner`: its text is head + inner's text + tail.
  static Error wrap(Code code, std::string head, Error inner, std::string tail = {});

  explicit operator bool() const { return node_ != nullptr; }
  Code code() const;
  std::string message() const;  // the whole text, inner errors included
  // The wrapped error, or an empty one for a leaf.
  const Error& inner() const;
  // True when this error or any it wraps has the given code.
  bool has(Code code) const;
  // The innermost error of the chain.
  const Error& root() const;

  // with: a copy of this error that carries `info`, a value of its kind's own type, in place of any it
  // carried. Only the kind's own factories attach one.
  template <class Info>
  Error with(Info info) const;
  // find: the value of type Info that this error, or the nearest error it wraps, carries; nullptr
  // when none does.
  template <class Info>
  const Info* find() const;

  // retry_elsewhere: the request never reached the server's processing (the HTTP/2 connection took
  // no new stream, or its GOAWAY left the stream out): it belongs on another connection. True when
  // this error or one it wraps has the mark.
  bool retry_elsewhere() const;
  Error with_retry_elsewhere() const;
  // nothing_received: a reused connection failed before any byte of the response arrived. True when
  // this error or one it wraps has the mark.
  bool nothing_received() const;
  Error with_nothing_received() const;
  // system_code: the system error number of the kSys error in the chain, if there is one.
  std::optional<int> system_code() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  // edited: an error of its own with a copy of this one's node, changed by `change` before it is shared.
  template <class F>
  Error edited(F change) const;
  bool any_in_chain(bool Node::*mark) const;

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  Code code;
  std::string head;  // the leaf's whole text, or the text before the inner error
  Error inner;
  std::string tail;
  bool retry_elsewhere = false;
  bool nothing_received = false;
  std::any info;  // the kind's own value, if it has one
};

template <class F>
Error Error::edited(F change) const {
  if (!node_) return *this;
  auto node = std::make_shared<Node>(*node_);
  change(*node);
  Error e;
  e.node_ = std::move(node);
  return e;
}

template <class Info>
Error Error::with(Info info) const {
  return edited([&](Node& n) { n.info = std::move(info); });
}

template <class Info>
const Info* Error::find() const {
  for (const Error* e = this; *e; e = &e->inner())
    if (const Info* info = std::any_cast<Info>(&e->node_->info)) return info;
  return nullptr;
}

// SystemCode: the value a kSys error carries, the system's error number.
struct SystemCode {
  int value;
};

// The common leaves.
Error eof();             // "EOF"
Error unexpected_eof();  // "unexpected EOF"
Error io_timeout();      // "i/o timeout"
Error op_canceled();     // "operation was canceled"

// Result: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// ReadResult: the bytes one read placed and, besides, nothing, the end of the stream (Code::kEof) or
// an error. Bytes and the end may come together.
struct ReadResult {
  std::size_t bytes = 0;
  Error error;
};

// quote: a text in double quotes with escapes, as %q prints it.
std::string quote(std::string_view s);

// kMaxQuotedBytes: server bytes that a text of ours shows are cut to this many first, so that a hostile
// line of megabytes does not become a message of megabytes on the terminal.
inline constexpr std::size_t kMaxQuotedBytes = 256;
// quote_cut: quote() of at most kMaxQuotedBytes of s (cut before a partial UTF-8 character), with "..."
// after the closing quote when bytes were left out.
std::string quote_cut(std::string_view s);

}  // namespace http
