#pragma once
// Authorities: "host[:port]" split in two, IP literals, the two host conversions (UTS #46 for the Host
// line and every address we connect to; plain Punycode for HTTP/2's :authority), and the forms built
// from them: the Host line value, the target address and the TLS server name. Pure text work: no
// resolver and no socket here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/core/error.h"
#include "http/core/url.h"

namespace http {

// HostPort: an authority split at its port. The views point into the text that was split.
struct HostPort {
  std::string_view host;   // without the square brackets of a bracketed host
  std::string_view port;   // decimal digits only, perhaps none
  bool has_port = false;   // a ":" introduced a port, an empty one included
  bool bracketed = false;  // the host was written in square brackets
};

// split_host_port: the port is what follows the last ":" when only decimal digits (or nothing) follow
// it and, for a host that begins with "[", the ":" comes right after the "]". A host written as
// "[...]" loses its brackets. So "[::1]" is a host without a port, "h:" a host with an empty port,
// and "h:x" the host "h:x" without a port.
HostPort split_host_port(std::string_view authority);

// join_host_port: "host:port", the host in square brackets when it holds a ":".
std::string join_host_port(std::string_view host, std::string_view port);

// IpLiteral: the address an IP literal names, as 16 bytes (an IPv4 address in its IPv4-mapped IPv6
// form), and the zone written behind an IPv6 literal.
struct IpLiteral {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;       // written as four decimal fields
  bool has_zone = false;  // a "%" followed the IPv6 address
  std::string zone;       // what followed the "%", perhaps nothing

  bool unspecified() const;  // "::" or 0.0.0.0
};

// Whether an IPv6 literal may carry "%" and a zone.
enum class Zone { kRefused, kAllowed };

// parse_ip reads an IP literal: IPv4 as exactly four decimal fields of 0 to 255 separated by ".", with
// leading zeros allowed and read as decimal ("010" is ten); IPv6 in the text forms of RFC 4291 section
// 2.2 (hexadecimal groups of either case, one "::", a dotted IPv4 tail read by the IPv4 rule), with
// Zone::kAllowed optionally followed by "%" and a zone (all that follows the first "%"). Nothing for
// any other text.
std::optional<IpLiteral> parse_ip(std::string_view text, Zone zone = Zone::kRefused);

// idna_to_ascii: a name holding a byte outside ASCII converted by the IDNA lookup rules: UTS #46 in
// its transitional form, the STD3 rules and label validation, no check of DNS lengths, Punycode for
// each label. An all-ASCII name, or one that does not convert, comes back as it was.
std::string idna_to_ascii(std::string_view name);

// punycode_encode: the plain Punycode form (RFC 3492) of a UTF-8 label, without the "xn--"; the error
// "idna: invalid label %q" for bytes that are not UTF-8, or a label too long to encode.
Result<std::string> punycode_encode(std::string_view label);

// punycode_authority: the authority with each label of its host that holds a byte outside ASCII turned
// into "xn--" and its plain Punycode (no mapping, no validation, letter case kept); the port stays as
// written. An all-ASCII authority comes back unchanged; a label that cannot be encoded fails it.
Result<std::string> punycode_authority(std::string_view authority);

// host_line_value: the Host line's value for `host` (an override, or the address's host and port as
// written): cut at the first blank or "/", the name converted by idna_to_ascii and the port kept as
// written; a bracketed literal is not converted but loses its zone.
std::string host_line_value(std::string_view host);

// default_port: "80" for "http", "443" for "https", "1080" for "socks5", empty for any other scheme.
std::string_view default_port(std::string_view scheme);

// target_address: the canonical "host:port" that a connection for `url` goes to: the host without
// brackets and port, converted by idna_to_ascii, in brackets again when it holds a ":"; the address's
// own port, else its scheme's default, so a scheme without one ends in a bare ":".
std::string target_address(const Url& url);

// tls_server_name: the TLS server name for a target address: the address cut at its last ":", so an
// IPv6 literal keeps its brackets (and its zone).
std::string tls_server_name(std::string_view target_address);

}  // namespace http
