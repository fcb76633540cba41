/*
 * Builds each HTTP/1.x failure as a text Error, with server bytes put through quote or quote_cut,
 * so that every caller reports the same words for the same fault.
 */
#include "http/h1/errors.h"

#include <string>

namespace http::h1 {

Error malformed_response(std::string_view line) { return Error::text("malformed HTTP response " + quote(line)); }

Error malformed_status_code(std::string_view status) {
  return Error::text("malformed HTTP status code " + quote(status));
}

Error malformed_version(std::string_view proto) { return Error::text("malformed HTTP version " + quote(proto)); }

Error malformed_header_line(std::string_view line) {
  return Error::text("malformed MIME header line: " + quote_cut(line));
}

Error malformed_trailer_line(std::string_view line) {
  return Error::text("malformed MIME header line: " + std::string(line));
}

Error malformed_initial_line(std::string_view line) {
  return Error::text("malformed MIME header initial line: " + quote_cut(line));
}

Error connection_broken(Error failure) {
  // The failure is handed whole to Error::wrap, after the client prefix and the fixed words.
  return Error::wrap(Code::kText, std::string(kClientPrefix) + "HTTP/1.x transport connection broken: ", std::move(failure));
}

Error unsupported_transfer_encoding(std::string_view coding) {
  return Error::text("unsupported transfer encoding " + quote_cut(coding));
}

Error chunked_named_twice() { return Error::text("chunked transfer encoding named more than once"); }

Error bad_content_length(std::string_view value) { return Error::text("bad Content-Length " + quote_cut(value)); }

// Both field values are shown, each quoted and cut on its own.
Error conflicting_content_lengths(std::string_view first, std::string_view other) {
  return Error::text("conflicting Content-Length values " + quote_cut(first) + " and " + quote_cut(other));
}

// The words name a header line, though chunked.cpp raises this for an overlong chunk-size line.
Error chunk_line_too_long() { return Error::text("header line too long"); }

Error invalid_chunk_length_byte() { return Error::text("invalid byte in chunk length"); }

Error chunk_length_too_large() { return Error::text("http chunk length too large"); }

Error malformed_chunked() { return Error::text("malformed chunked encoding"); }

// These two carry an "http: " prefix that the other texts here lack.
Error eof_reading_trailer() { return Error::text("http: unexpected EOF reading trailer"); }

Error trailer_too_long() { return Error::text("http: suspiciously long trailer after chunked body"); }

}  // namespace http::h1
