#pragma once
// The head of an HTTP/1.1 request as it goes on the wire.

#include <string>
#include <string_view>

#include "http/core/header.h"

namespace http::h1 {

// kUserAgent: the User-Agent value when the request brings none of its own.
inline constexpr std::string_view kUserAgent = "Errand/1.1";

// write_request_head writes the request line, Host, User-Agent (the request's own first value instead
// of ours; an empty one leaves the line out), "Content-Length: 0" for a POST or PUT (requests carry no
// body), the request's own fields, then the connection-layer fields, each group sorted by name in byte
// order with one line per value, and the empty line. Values have CR and LF turned into blanks and
// blanks, tabs, CRs and LFs trimmed at both ends. Host, User-Agent, Content-Length, Transfer-Encoding
// and Trailer among the request's own fields are not written as such. `host` must be clean already.
std::string write_request_head(std::string_view method, std::string_view target, std::string_view host,
                               const Header& own, const Header& connection);

}  // namespace http::h1
