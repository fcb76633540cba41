#pragma once
// The texts of HTTP/2 failures, each composed here once, and the error code they carry.
//
// A stream error ends one stream (we reset it, or the server did); a connection error ends the whole
// connection (we sent GOAWAY). Both carry the HTTP/2 error code named in their text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/core/error.h"
#include "http/h2/frame.h"

namespace http::h2 {

// error_code: the HTTP/2 error code of a stream or connection error (the one we sent or the server
// sent), searched through the errors `e` wraps; nothing for any other failure.
std::optional<ErrorCode> error_code(const Error& e);

// stream_error: "stream error: stream ID <id>; <code's name>", then "; <detail>" when there is one.
Error stream_error(std::uint32_t id, ErrorCode code, std::string_view detail = {});
// connection_error: "connection error: <code's name>; <reason>".
Error connection_error(ErrorCode code, std::string_view reason);
// connection_error around the failure that caused it (a header block that does not decode).
Error connection_error(ErrorCode code, Error cause);
// goaway_then_closed: the server sent `goaway` and then closed the connection: "http2: server sent
// GOAWAY and closed the connection; LastStreamID=<n>, ErrCode=<name>, debug=<quoted debug data>".
Error goaway_then_closed(const GoAwayFrame& goaway);

// no_new_streams: the connection takes no new stream (full, going away or closed), or its GOAWAY left
// the stream out. Marked retry_elsewhere: the request goes on another connection.
Error no_new_streams();
// connection_closed: we closed the connection (idle, or its owner let go).
Error connection_closed();
// unknown_stream: a caller asked about a stream the session does not hold.
Error unknown_stream(std::uint32_t id);
// beyond_declared_length: DATA went past the response's Content-Length.
Error beyond_declared_length();
// hpack_error: "hpack: " + reason, a header block that cannot be decoded.
Error hpack_error(std::string_view reason);

// invalid_header_name, invalid_header_value: a request field that cannot go out.
Error invalid_header_name(std::string_view name);
Error invalid_header_value(std::string_view name, std::string_view value);

}  // namespace http::h2
