/*
 * Builds the HTTP/2 error values, putting each text together in one place. The errors made with
 * Error::leaf or Error::wrap carry a CodeInfo payload holding the HTTP/2 error code (all but
 * no_new_streams, beyond_declared_length and hpack_error), which error_code later finds again.
 * Errors made with Error::text carry neither the kHttp2 code nor a CodeInfo, so error_code returns
 * nothing for them.
 */
#include "http/h2/errors.h"

#include "http/core/bytes.h"

namespace http::h2 {
namespace {

// What an HTTP/2 stream or connection error carries besides its text.
struct CodeInfo {
  // Attached with Error::with and found again with Error::find.
  ErrorCode code;
};

// e.g. kProtocolError gives "PROTOCOL_ERROR"; a value past the known names gives "unknown error
// code 0x..." instead.
std::string code_name(ErrorCode code) { return error_code_name(static_cast<std::uint32_t>(code)); }

}  // namespace

std::optional<ErrorCode> error_code(const Error& e) {
  const CodeInfo* info = e.find<CodeInfo>();
  if (!info) return std::nullopt;
  return info->code;
}

Error stream_error(std::uint32_t id, ErrorCode code, std::string_view detail) {
  // e.g. id 3, kCancel and detail "x" give "stream error: stream ID 3; CANCEL; x".
  std::string text = "stream error: stream ID " + std::to_string(id) + "; " + code_name(code);
  if (!detail.empty()) {
    text += "; ";
    text += detail;
  }
  return Error::leaf(Code::kHttp2, std::move(text)).with(CodeInfo{code});
}

Error connection_error(ErrorCode code, std::string_view reason) {
  return Error::leaf(Code::kHttp2, "connection error: " + code_name(code) + "; " + std::string(reason))
      .with(CodeInfo{code});
}

Error connection_error(ErrorCode code, Error cause) {
  // The cause's text follows the prefix, and the cause stays reachable for find.
  return Error::wrap(Code::kHttp2, "connection error: " + code_name(code) + "; ", std::move(cause))
      .with(CodeInfo{code});
}

Error goaway_then_closed(const GoAwayFrame& goaway) {
  return Error::leaf(Code::kHttp2, "http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                                       std::to_string(goaway.last_stream_id) +
                                       ", ErrCode=" + error_code_name(goaway.code) +
                                       ", debug=" + quote(as_text(goaway.debug)))
      .with(CodeInfo{static_cast<ErrorCode>(goaway.code)});
}

Error no_new_streams() {
  // No CodeInfo here: error_code returns nothing for it, and only the retry mark tells callers to
  // go elsewhere.
  return Error::leaf(Code::kHttp2, std::string(kClientPrefix) + "HTTP/2 connection takes no new streams")
      .with_retry_elsewhere();
}

Error connection_closed() { return Error::text(std::string(kClientPrefix) + "HTTP/2 connection closed"); }

Error unknown_stream(std::uint32_t id) { return Error::text("http2: unknown stream " + std::to_string(id)); }

Error beyond_declared_length() {
  return Error::leaf(Code::kHttp2,
                     std::string(kClientPrefix) + "server replied with more than declared Content-Length; truncated");
}

Error hpack_error(std::string_view reason) { return Error::leaf(Code::kHttp2, "hpack: " + std::string(reason)); }

Error invalid_header_name(std::string_view name) { return Error::text("invalid HTTP header name " + quote(name)); }

Error invalid_header_value(std::string_view name, std::string_view value) {
  return Error::text("invalid HTTP header value " + quote(value) + " for header " + quote(name));
}

}  // namespace http::h2
