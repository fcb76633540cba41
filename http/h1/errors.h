#pragma once
// The texts of HTTP/1.x response failures, each composed here once: the head, the body's framing and
// the chunked coding.

#include <string_view>

#include "http/core/error.h"

namespace http::h1 {

// The status line: "malformed HTTP response <line>", "... status code <code>", "... version <proto>",
// each quoted whole, the form a proxy's CONNECT answer must show.
Error malformed_response(std::string_view line);
Error malformed_status_code(std::string_view status);
Error malformed_version(std::string_view proto);
// Server bytes in the texts below are quoted and cut (quote_cut), but for the trailer line's text,
// whose form is fixed: the line as it came, which the trailer's 4,096-byte bound keeps short.
// malformed_header_line: "malformed MIME header line: <line>", a head's field line without a colon or
// without a valid name.
Error malformed_header_line(std::string_view line);
// malformed_trailer_line: the same words and the trailer line unquoted.
Error malformed_trailer_line(std::string_view line);
// malformed_initial_line: a folded line with no field before it to continue.
Error malformed_initial_line(std::string_view line);

// connection_broken: a failure found once part of the request had gone out and the connection was
// torn down: "<prefix>HTTP/1.x transport connection broken: <failure>".
Error connection_broken(Error failure);

// The framing of the body.
Error unsupported_transfer_encoding(std::string_view coding);
Error chunked_named_twice();
Error bad_content_length(std::string_view value);
Error conflicting_content_lengths(std::string_view first, std::string_view other);

// The chunked coding.
Error chunk_line_too_long();       // a chunk-size line of kMaxChunkLine bytes or more
Error invalid_chunk_length_byte();
Error chunk_length_too_large();    // more hex digits than 64 bits hold
Error malformed_chunked();         // no CR LF after a chunk's data
Error eof_reading_trailer();       // the input ended inside or right after a chunk's data
Error trailer_too_long();          // the trailer did not end within kMaxTrailer bytes

}  // namespace http::h1
