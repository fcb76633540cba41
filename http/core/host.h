#pragma once
// Host names as they go on the wire: the Host line and the dial target.

#include <string>
#include <string_view>

#include "http/core/url.h"

namespace http {

// to_ascii converts a name holding non-ASCII bytes by the IDNA lookup rules (UTS #46, transitional,
// STD3 rules); an ASCII name, or one that does not convert, comes back as it was.
std::string to_ascii(std::string_view name);

// host_line_value: the Host line's value for `host`: cut at the first blank or "/", the name part
// converted to ASCII (the port stays as written), an IPv6 zone removed from a bracketed literal.
std::string host_line_value(std::string_view host);

// dial_target: "host:port" for a new connection to the address: the host without brackets and port,
// converted to ASCII, put in brackets again when it holds a ":"; the port written or the scheme's
// default (default_port), so a scheme without one leaves a bare ":" at the end.
std::string dial_target(const Url& url);

// default_port: "80" for http, "443" for https, "1080" for socks5, empty for any other scheme.
std::string_view default_port(std::string_view scheme);

}  // namespace http
