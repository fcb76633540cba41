#include "http/tls/alert.h"

namespace http::tls {
namespace {

// The detail of a TLS error: the alert sent (low byte) when kSentFlag is set, and kHttpFlag for a
// record header that read "HTTP/".
constexpr std::int64_t kSentFlag = 1 << 8;
constexpr std::int64_t kHttpFlag = 1 << 9;

const char* description(std::uint8_t code) {
  switch (code) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}

std::int64_t sent_detail(std::optional<Alert> sent) {
  return sent ? (kSentFlag | static_cast<std::int64_t>(*sent)) : 0;
}

}  // namespace

std::string alert_name(std::uint8_t code) {
  if (const char* d = description(code)) return std::string("tls: ") + d;
  return "tls: alert(" + std::to_string(code) + ")";
}

Error tls_failure(std::string text, std::optional<Alert> sent) {
  return Error::leaf(Code::kTls, std::move(text)).with_detail(sent_detail(sent));
}

Error local_failure(Alert sent) {
  return tls_failure("local error: " + alert_name(static_cast<std::uint8_t>(sent)), sent);
}

Error remote_failure(std::uint8_t received) {
  return tls_failure("remote error: " + alert_name(received), std::nullopt);
}

Error record_header_failure(std::string text, Alert sent, bool http_header) {
  return Error::leaf(Code::kTls, "tls: " + std::move(text))
      .with_detail(sent_detail(sent) | (http_header ? kHttpFlag : 0));
}

std::optional<Alert> alert_sent(const Error& e) {
  if (e.code() != Code::kTls || !(e.detail() & kSentFlag)) return std::nullopt;
  return static_cast<Alert>(e.detail() & 0xff);
}

bool is_http_response(const Error& e) {
  for (const Error* x = &e; *x; x = &x->inner())
    if (x->code() == Code::kTls && (x->detail() & kHttpFlag)) return true;
  return false;
}

}  // namespace http::tls
