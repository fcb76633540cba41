#pragma once
// The texts of HTTP/1.x response failures, each composed here once: the head, the body's framing and
// the chunked coding.

#include <string_view>

#include "http/core/error.h"

namespace http::h1 {

// The status line: "malformed HTTP response <line>", "... status code <code>", "... version <proto>",
// each quoted.
Error malformed_response(std::string_view line);
Error malformed_status_code(std::string_view status);
Error malformed_version(std::string_view proto);
// malformed_header_line: "malformed MIME header line: <line>", a field line of the head or the trailer
// without a colon (or, in the head, without a valid name).
Error malformed_header_line(std::string_view line);
// malformed_initial_line: a folded line with no field before it to continue.
Error malformed_initial_line(std::string_view line);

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
