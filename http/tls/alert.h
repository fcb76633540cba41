#pragma once
// TLS alerts: their codes, the names the error texts use, and the error values a failure yields.

#include <cstdint>
#include <optional>
#include <string>

#include "http/core/error.h"

namespace http::tls {

enum class Alert : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kDecryptionFailed = 21,
  kRecordOverflow = 22,
  kDecompressionFailure = 30,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kRevokedCertificate = 44,
  kExpiredCertificate = 45,
  kUnknownCertificate = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kNoApplicationProtocol = 120,
};

// alert_name: "tls: " and the alert's description, or "tls: alert(N)" for a code without one.
std::string alert_name(std::uint8_t code);

// tls_failure: a TLS failure with its own text; `sent` is the alert the client sends for it, if any.
Error tls_failure(std::string text, std::optional<Alert> sent);
// tls_failure around another component's failure (verification, the random source): its text is
// `head` + the inner text.
Error tls_failure(std::string head, Error inner, std::optional<Alert> sent);
// local_failure: "local error: " + the alert's name, the text of a failure the client names by the
// alert it sends.
Error local_failure(Alert sent);
// unsent_local_failure: the same text for a failure whose alert cannot go out, because protecting
// records is what failed.
Error unsent_local_failure(Alert named);
// remote_failure: "remote error: " + the alert's name, for a fatal alert from the server.
Error remote_failure(std::uint8_t received);
// record_header_failure: a failure met in a record header; remembers whether the header read "HTTP/"
// (a plain HTTP server on the TLS port), which the fetch reports in its own words.
Error record_header_failure(std::string text, Alert sent, bool http_header);

// alert_sent: the alert the client sends for a TLS failure, searched through the errors `e` wraps;
// nothing when it sends none.
std::optional<Alert> alert_sent(const Error& e);
// is_http_response: true when the failure, or one it wraps, was a record header that read "HTTP/".
bool is_http_response(const Error& e);

}  // namespace http::tls
