/*
 * Runs the client side of a SOCKS5 handshake as a state machine that does no I/O itself. Each
 * enter_ method either builds the next request in out_ or sets up the next fixed-size field to
 * read. The driver moves it along with wrote(), received() or read_failed(). Requests go in order:
 * greeting, then an optional username/password message, then the connect request. Each read state
 * gathers field_size_ bytes into field_, and its do_read_ handler then judges them and picks the
 * next state. Every failure path goes through fail(), which leaves kFailed, where wrote() and
 * read_failed() return early and received() takes nothing.
 */
#include "http/socks5/exchange.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "http/core/authority.h"

namespace http::socks5 {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kTypeIpv4 = 1;
constexpr std::uint8_t kTypeName = 3;
constexpr std::uint8_t kTypeIpv6 = 4;

// The reply codes' texts; codes past the table are "unknown error".
constexpr std::array<std::string_view, 9> kReplyTexts = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// Code 0 (success) maps to the empty first entry, but do_read_reply asks only for non-zero codes:
// code 5 gives "connection refused", and code 9 or above gives "unknown error".
std::string_view reply_text(std::uint8_t code) {
  return code < kReplyTexts.size() ? kReplyTexts[code] : "unknown error";
}

Error proxy_error(std::string text) { return Error::text("proxy: " + std::move(text)); }

// parse_port reads the port as a signed 32-bit decimal number with an optional sign; nothing when it
// is not one.
std::optional<std::int64_t> parse_port(std::string_view text) {
  // The bounds admit INT32_MIN: "-2147483648" sums to 2147483648, which the loop allows, and
  // negates to kMin; the constructor then rejects it as out of range.
  constexpr std::int64_t kMin = INT32_MIN, kMax = INT32_MAX;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > kMax + 1) return std::nullopt;  // stops the sum long before it could overflow
  }
  if (negative) v = -v;
  if (v < kMin || v > kMax) return std::nullopt;
  return v;
}

}  // namespace

Exchange::Exchange(std::string host, std::string_view port, std::string proxy, Credentials credentials)
    : host_(std::move(host)), proxy_(std::move(proxy)), credentials_(std::move(credentials)) {
  // The two failure texts differ: "80x" or "99999999999" fails to parse, while "0", "-1" or
  // "70000" parse and then fail the 1..65535 check.
  std::optional<std::int64_t> n = parse_port(port);
  if (!n) {
    fail(proxy_error("failed to parse port number: " + std::string(port)));
    return;
  }
  if (*n < 1 || *n > 0xffff) {
    fail(proxy_error("port number out of range: " + std::string(port)));
    return;
  }
  port_ = static_cast<std::uint16_t>(*n);
  enter_write_greeting();
}

Step Exchange::step() const {
  switch (state_) {
    case State::kWriteGreeting:
    case State::kWriteAuth:
    case State::kWriteConnect: return Step::kWrite;
    case State::kDone: return Step::kDone;
    case State::kFailed: return Step::kFailed;
    default: return Step::kRead;
  }
}

std::string_view Exchange::state_name() const {
  switch (state_) {
    case State::kWriteGreeting: return "write_greeting";
    case State::kReadMethod: return "read_method";
    case State::kWriteAuth: return "write_auth";
    case State::kReadAuthReply: return "read_auth_reply";
    case State::kWriteConnect: return "write_connect";
    case State::kReadReply: return "read_reply";
    case State::kReadDomainLength: return "read_domain_length";
    case State::kReadBoundAddress: return "read_bound_address";
    case State::kReadBoundPort: return "read_bound_port";
    case State::kDone: return "done";
    case State::kFailed: return "failed";
  }
  return "?";
}

// Clearing out_ leaves output() empty once failed, even when enter_write_connect refused a long
// host name after building half a request.
void Exchange::fail(Error error) {
  error_ = std::move(error);
  state_ = State::kFailed;
  out_.clear();
}

// With user "u" and password "p" the greeting is 05 02 00 02, offering methods none and password.
// With an empty user, or either field over 255 bytes, it is 05 01 00.
void Exchange::enter_write_greeting() {
  state_ = State::kWriteGreeting;
  out_.clear();
  ByteWriter w(out_);
  w.u8(kVersion);
  const bool offer_password = !credentials_.user.empty() && credentials_.user.size() <= kMaxField &&
                              credentials_.password.size() <= kMaxField;
  if (offer_password) {
    w.u8(2);
    w.u8(kMethodNone);
    w.u8(kMethodPassword);
  } else {
    w.u8(1);
    w.u8(kMethodNone);
  }
}

void Exchange::enter_write_auth() {
  // A proxy may pick the password method without our offer (an empty user name). Credentials that
  // a length byte cannot hold would make a message the proxy reads apart wrongly: refuse instead.
  if (credentials_.user.size() > kMaxField || credentials_.password.size() > kMaxField) {
    fail(proxy_error("SOCKS5 proxy at " + proxy_ +
                     " chose username/password authentication, but the username or password is longer than 255 bytes"));
    return;
  }
  state_ = State::kWriteAuth;
  out_.clear();
  ByteWriter w(out_);
  w.u8(kPasswordVersion);
  // Each length fits one byte because the check above caps both fields at kMaxField.
  w.u8(static_cast<std::uint8_t>(credentials_.user.size()));
  w.text(credentials_.user);
  w.u8(static_cast<std::uint8_t>(credentials_.password.size()));
  w.text(credentials_.password);
}

// state_ becomes kWriteConnect only once the request is whole, so the long-name branch leaves the
// exchange in kFailed.
void Exchange::enter_write_connect() {
  out_.clear();
  ByteWriter w(out_);
  w.u8(kVersion);
  w.u8(kCommandConnect);
  w.u8(0);
  // The IP literal rule is the dialer's; an IPv4-mapped literal goes out in its IPv4 form.
  std::optional<IpLiteral> ip = parse_ip(host_);
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip) {
    // A literal that opens with ten zero bytes and ff ff goes as type 1 with its last four bytes;
    // any other literal goes as type 4 with all its bytes.
    const bool v4 = std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip->bytes.begin());
    w.u8(v4 ? kTypeIpv4 : kTypeIpv6);
    w.bytes(v4 ? ByteSpan(ip->bytes).subspan(12) : ByteSpan(ip->bytes));
  } else {
    if (host_.size() > kMaxField) {
      fail(proxy_error("destination hostname too long: " + host_));
      return;
    }
    w.u8(kTypeName);
    w.u8(static_cast<std::uint8_t>(host_.size()));
    w.text(host_);
  }
  w.u16(port_);
  state_ = State::kWriteConnect;
}

// after_ counts the two port bytes that follow a bound address, so wanted() asks for the address
// and the port together. An IPv4 bind gives 4 + 2 = 6, and a 255-byte bound name gives 257, which
// is kMaxWanted.
void Exchange::enter_read(State state, std::size_t field_size) {
  state_ = state;
  field_size_ = field_size;
  field_.clear();
  out_.clear();
  after_ = state == State::kReadBoundAddress ? 2 : 0;
  // An empty bound name: nothing to read before the port.
  if (field_size == 0) enter_read(State::kReadBoundPort, 2);
}

void Exchange::wrote(const Error& error) {
  if (step() != Step::kWrite) return;
  if (error) {
    // io_failure_head() runs before fail() sets kFailed, so the text still names the write that
    // failed, as in "proxy: failed to write greeting to SOCKS5 proxy at ...: ".
    fail(Error::wrap(Code::kText, io_failure_head(), error));
    return;
  }
  switch (state_) {
    case State::kWriteGreeting: enter_read(State::kReadMethod, 2); break;
    case State::kWriteAuth: enter_read(State::kReadAuthReply, 2); break;
    case State::kWriteConnect: enter_read(State::kReadReply, 4); break;
    default: break;
  }
}

std::size_t Exchange::wanted() const {
  if (step() != Step::kRead) return 0;
  // In other read states after_ is 0, so this is just the rest of the field.
  return field_size_ - field_.size() + after_;
}

// Each pass takes at most the rest of the current field, so bytes past the reply are never taken.
// A handler that enters a write state or fails ends the loop through step(). For example, 10 bytes
// handed over in kReadReply for an IPv4 bind are taken as 4, 4 and 2, leaving the exchange done
// and returning 10.
std::size_t Exchange::received(ByteSpan in) {
  ByteReader reader(in);
  while (step() == Step::kRead && !reader.empty()) {
    ByteSpan piece;
    reader.bytes(std::min(reader.remaining(), field_size_ - field_.size()), &piece);
    field_.insert(field_.end(), piece.begin(), piece.end());
    // A partial field waits in field_ for the next call.
    if (field_.size() < field_size_) break;
    switch (state_) {
      case State::kReadMethod: do_read_method(field_); break;
      case State::kReadAuthReply: do_read_auth_reply(field_); break;
      case State::kReadReply: do_read_reply(field_); break;
      case State::kReadDomainLength: do_read_domain_length(field_); break;
      case State::kReadBoundAddress: enter_read(State::kReadBoundPort, 2); break;
      case State::kReadBoundPort:
        state_ = State::kDone;
        field_.clear();
        break;
      default: break;
    }
  }
  // The driver keeps the remaining in.size() minus this count for the target's traffic.
  return in.size() - reader.remaining();
}

void Exchange::read_failed(const Error& error) {
  if (step() != Step::kRead) return;
  Error e = error;
  // Only EOF is reworded, according to whether the current field had started; all errors are
  // wrapped under the head of the read that failed.
  if (error.code() == Code::kEof) e = field_.empty() ? eof() : unexpected_eof();
  fail(Error::wrap(Code::kText, io_failure_head(), e));
}

void Exchange::do_read_method(ByteSpan field) {
  ByteReader r(field);
  std::uint8_t version = 0, method = 0;
  r.u8(&version);
  r.u8(&method);
  // The version is checked first, so a wrong version fails even when the method byte is ff.
  if (version != kVersion) {
    fail(proxy_error("SOCKS5 proxy at " + proxy_ + " has unexpected version " + std::to_string(version)));
    return;
  }
  if (method == kNoAcceptableMethod) {
    fail(proxy_error("SOCKS5 proxy at " + proxy_ + " requires authentication"));
    return;
  }
  // Any other choice, one we did not offer included, goes on without authentication.
  if (method == kMethodPassword)
    enter_write_auth();
  else
    enter_write_connect();
}

// The field is exactly the two bytes set up in wrote(), so field[1] is the status; any non-zero
// status fails.
void Exchange::do_read_auth_reply(ByteSpan field) {
  // The first byte (the sub-negotiation's version) is not checked.
  if (field[1] != 0) {
    fail(proxy_error("SOCKS5 proxy at " + proxy_ + " rejected username/password"));
    return;
  }
  enter_write_connect();
}

void Exchange::do_read_reply(ByteSpan field) {
  ByteReader r(field);
  std::uint8_t version = 0, code = 0, reserved = 0, type = 0;
  r.u8(&version);  // not checked
  r.u8(&code);
  r.u8(&reserved);
  r.u8(&type);
  if (code != 0) {
    fail(proxy_error("SOCKS5 proxy at " + proxy_ + " failed to connect: " + std::string(reply_text(code))));
    return;
  }
  // The address type decides what comes next: 4 or 16 address bytes, or one length byte ahead of a
  // name; the port follows in each case.
  switch (type) {
    case kTypeIpv4: enter_read(State::kReadBoundAddress, 4); break;
    case kTypeIpv6: enter_read(State::kReadBoundAddress, 16); break;
    case kTypeName: enter_read(State::kReadDomainLength, 1); break;
    default:
      fail(proxy_error("got unknown address type " + std::to_string(type) + " from SOCKS5 proxy at " + proxy_));
  }
}

// A length of 0 sends enter_read straight on to the port.
void Exchange::do_read_domain_length(ByteSpan field) { enter_read(State::kReadBoundAddress, field[0]); }

std::string Exchange::io_failure_head() const {
  std::string what;
  switch (state_) {
    case State::kWriteGreeting: what = "write greeting to"; break;
    case State::kReadMethod: what = "read greeting from"; break;
    case State::kWriteAuth: what = "write authentication request to"; break;
    case State::kReadAuthReply: what = "read authentication reply from"; break;
    case State::kWriteConnect: what = "write connect request to"; break;
    case State::kReadReply: what = "read connect reply from"; break;
    case State::kReadDomainLength: what = "read domain length from"; break;
    case State::kReadBoundAddress: what = "read address from"; break;
    case State::kReadBoundPort: what = "read port from"; break;
    default: break;
  }
  // In kDone or kFailed `what` stays empty; the callers call this only from read or write states.
  return "proxy: failed to " + what + " SOCKS5 proxy at " + proxy_ + ": ";
}

}  // namespace http::socks5
