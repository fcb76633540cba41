/*
 * Builds the error values for TLS failures and the texts that name alerts. Each failure is a
 * Code::kTls error carrying a FailureInfo, which alert_sent and is_http_response later look up
 * with Error::find. alert_name turns a code into "tls: " plus its description, and falls back to
 * the number when there is none.
 */
#include "http/tls/alert.h"

namespace http::tls {
namespace {

// What a TLS failure carries besides its text.
struct FailureInfo {
  std::optional<Alert> sent;  // the alert the client sends for it
  bool http_header = false;   // a record header that read "HTTP/"
};

// The name comes through alert_name, so kDecodeError gives "local error: tls: error decoding
// message".
std::string local_error_text(Alert a) { return "local error: " + alert_name(static_cast<std::uint8_t>(a)); }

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
    // Codes without a description, such as 41, give nullptr, and alert_name then prints "tls:
    // alert(41)".
    default: return nullptr;
  }
}

}  // namespace

std::string alert_name(std::uint8_t code) {
  if (const char* d = description(code)) return std::string("tls: ") + d;
  return "tls: alert(" + std::to_string(code) + ")";
}

Error tls_failure(std::string text, std::optional<Alert> sent) {
  return Error::leaf(Code::kTls, std::move(text)).with(FailureInfo{.sent = sent});
}

Error tls_failure(std::string head, Error inner, std::optional<Alert> sent) {
  return Error::wrap(Code::kTls, std::move(head), std::move(inner)).with(FailureInfo{.sent = sent});
}

Error local_failure(Alert sent) { return tls_failure(local_error_text(sent), sent); }

// The alert is only named in the text; sent stays empty, so alert_sent reports nothing for this
// failure.
Error unsent_local_failure(Alert named) { return tls_failure(local_error_text(named), std::nullopt); }

Error remote_failure(std::uint8_t received) {
  return tls_failure("remote error: " + alert_name(received), std::nullopt);
}

Error record_header_failure(std::string text, Alert sent, bool http_header) {
  // Unlike the other builders, this one adds the "tls: " prefix to the text itself, and stores
  // http_header beside the alert.
  return Error::leaf(Code::kTls, "tls: " + std::move(text)).with(FailureInfo{.sent = sent, .http_header = http_header});
}

std::optional<Alert> alert_sent(const Error& e) {
  const FailureInfo* info = e.find<FailureInfo>();
  // An error that carries no FailureInfo, such as one from another component, yields no alert.
  return info ? info->sent : std::nullopt;
}

bool is_http_response(const Error& e) {
  const FailureInfo* info = e.find<FailureInfo>();
  return info && info->http_header;
}

}  // namespace http::tls
