// Authorities: splitting host and port, IP literals, the two host conversions and the forms built from
// them (Host line, target address, TLS server name).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/core/authority.h"

namespace http {
namespace {

// The non-ASCII names the tables use, spelled out in UTF-8.
const std::string kBuecher = "b\xc3\xbc" "cher";      // "bücher"
// The sharp s is the letter on which the transitional lookup (to "ss") and plain Punycode (to
// "xn--fa-hia") part ways in the tables below.
const std::string kFass = "fa\xc3\x9f";                 // "faß"
const std::string kUe = "\xc3\xbc";                     // "ü"

// A port is what follows the last ":" when that rest is all digits or empty; brackets count only
// when the text opens with "[" and the "]" is followed by nothing or by ":port". Otherwise the
// whole text is the host, as "[::1" and "[::1]x:80" show.
TEST(SplitHostPort, OneRuleForEveryAuthority) {
  struct Case {
    std::string in, host, port;
    bool has_port, bracketed;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com", "", false, false},
           {"example.com:8080", "example.com", "8080", true, false},
           {"example.com:", "example.com", "", true, false},  // a bare ":" is an empty port
           {"h:x", "h:x", "", false, false},                 // only digits make a port
           {"[::1]", "::1", "", false, true},                // the last ":" is the address's own
           {"[::1]:443", "::1", "443", true, true},
           {"[fe80::1%en0]:80", "fe80::1%en0", "80", true, true},
           {"[::1", "[::1", "", false, false},     // no "]": neither a port nor brackets
           {"[::1]x:80", "[::1]x:80", "", false, false},  // the port must follow the "]"
           {":8080", "", "8080", true, false},
           {"", "", "", false, false},
       }) {
    // All four fields are checked, so an empty port that was written ("example.com:") is told
    // apart from a missing one only by has_port.
    HostPort hp = split_host_port(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(hp.has_port, c.has_port) << c.in;
    EXPECT_EQ(hp.bracketed, c.bracketed) << c.in;
  }
}

// The URL's own accessors give the same split, with the zone's "%25" decoded to "%" and the
// brackets dropped.
TEST(SplitHostPort, UrlHostnameAndPortFollowIt) {
  Result<Url> u = parse_url("http://[fe80::1%25en0]:8080/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->hostname(), "fe80::1%en0");
  EXPECT_EQ(u->port(), "8080");
  u = parse_url("http://[::1]/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->hostname(), "::1");
  // With no port written the port is empty, not the scheme's default.
  EXPECT_EQ(u->port(), "");
}

// The 16 bytes of a literal as hexadecimal, for compact tables.
std::string hex(const IpLiteral& ip) {
  // Two digits per byte, high half first: byte 0xc0 becomes "c0", so 16 bytes give 32 characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : ip.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Dotted IPv4 is stored as an IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes, then the
// four fields. Each field is read as decimal whatever its leading zeros, so "010" is 0x0a.
TEST(ParseIp, Ipv4FieldsAreDecimalWithLeadingZeros) {
  struct Case {
    std::string in;
    std::optional<std::string> bytes;  // nothing: not a literal
  };
  const std::string mapped = "00000000000000000000ffff";
  // Refused: a field over 255, three or five fields, an empty field, a trailing dot, hexadecimal,
  // a space, a sign, and a field too long to fit, which must not wrap around into a valid value.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1", mapped + "c0000201"},
           {"010.0.0.1", mapped + "0a000001"},  // ten, not eight
           {"0001.02.003.255", mapped + "010203ff"},
           {"0.0.0.0", mapped + "00000000"},
           {"256.0.0.1", std::nullopt},
           {"1.2.3", std::nullopt},
           {"1.2.3.4.5", std::nullopt},
           {"1..2.3", std::nullopt},
           {"1.2.3.4.", std::nullopt},
           {"0x7f.0.0.1", std::nullopt},
           {" 1.2.3.4", std::nullopt},
           {"1.2.3.-4", std::nullopt},
           {"99999999999999999999.1.1.1", std::nullopt},
           {"1.2.3.4%en0", std::nullopt},  // only IPv6 carries a zone
           {"", std::nullopt},
           {"example.com", std::nullopt},
       }) {
    std::optional<IpLiteral> ip = parse_ip(c.in, Zone::kAllowed);
    ASSERT_EQ(ip.has_value(), c.bytes.has_value()) << c.in;
    if (!ip) continue;
    EXPECT_TRUE(ip->v4) << c.in;
    EXPECT_EQ(hex(*ip), *c.bytes) << c.in;
  }
}

TEST(ParseIp, Ipv6TextForms) {
  struct Case {
    std::string in;
    std::optional<std::string> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"::", "00000000000000000000000000000000"},
           {"::1", "00000000000000000000000000000001"},
           {"2001:DB8::1", "20010db8000000000000000000000001"},
           {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
           {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
           {"1::", "00010000000000000000000000000000"},
           {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201"},
           {"::ffff:010.0.0.1", "00000000000000000000ffff0a000001"},  // the IPv4 rule in the tail too
           {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
           {"1:2:3:4:5:6:7:8:9", std::nullopt},
           {"1:2:3:4:5:6:7", std::nullopt},
           {"1:2:3:4:5:6:7:8::", std::nullopt},
           {"1::2::3", std::nullopt},
           {":1:2:3:4:5:6:7", std::nullopt},
           {"1:2:3:4:5:6:7:", std::nullopt},
           {":::", std::nullopt},
           {"12345::", std::nullopt},
           {"g::", std::nullopt},
           {"1.2.3.4::", std::nullopt},  // a dotted part only at the end
           {"::1.2.3.4:1", std::nullopt},
           {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
           {"[::1]", std::nullopt},
       }) {
    // Without a second argument zones are refused, which the next test checks.
    std::optional<IpLiteral> ip = parse_ip(c.in);
    ASSERT_EQ(ip.has_value(), c.bytes.has_value()) << c.in;
    if (!ip) continue;
    EXPECT_FALSE(ip->v4) << c.in;
    EXPECT_FALSE(ip->has_zone) << c.in;
    EXPECT_EQ(hex(*ip), *c.bytes) << c.in;
  }
  EXPECT_TRUE(parse_ip("::")->unspecified());
  EXPECT_TRUE(parse_ip("0.0.0.0")->unspecified());
  EXPECT_FALSE(parse_ip("::1")->unspecified());
  EXPECT_FALSE(parse_ip("::ffff:0.0.0.1")->unspecified());
}

TEST(ParseIp, ZonesOnlyWhereAllowed) {
  struct Case {
    std::string in, zone;
  };
  // The zone is everything after the first "%". It may be empty or contain further "%"; the
  // address bytes come only from the part before it.
  for (const Case& c : std::vector<Case>{
           {"fe80::1%en0", "en0"},
           {"fe80::1%3", "3"},
           {"fe80::1%", ""},
           {"fe80::1%a%b", "a%b"},  // the zone is all that follows the first "%"
       }) {
    std::optional<IpLiteral> ip = parse_ip(c.in, Zone::kAllowed);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_TRUE(ip->has_zone) << c.in;
    EXPECT_EQ(ip->zone, c.zone) << c.in;
    EXPECT_EQ(hex(*ip), "fe800000000000000000000000000001") << c.in;
    EXPECT_FALSE(parse_ip(c.in).has_value()) << c.in;  // refused by default
  }
  // A zone does not rescue an address that is bad before the "%".
  EXPECT_FALSE(parse_ip("fe80::g%en0", Zone::kAllowed).has_value());
}

// idna_to_ascii makes a lookup conversion: non-ASCII labels are case-mapped, ß becomes ss, and a
// label is Punycoded only if it still needs it. A name that is ASCII already is left alone, case
// included. Underscores, misplaced hyphens, bidi breaks or bad UTF-8 give back the whole input
// unchanged, while DNS length limits and empty labels are not checked.
TEST(IdnaToAscii, LookupRulesWithoutDnsLengths) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // Seventy bytes, longer than the 63 that DNS allows for a label, to show no length check
  // applies.
  const std::string long_label(70, 'a');
  for (const Case& c : std::vector<Case>{
           {"Punycode per label", kBuecher + ".example", "xn--bcher-kva.example"},
           {"transitional: sharp s becomes ss", kFass + ".de", "fass.de"},
           {"mapping lowers the case", "B\xc3\x9c" "CHER.Example", "xn--bcher-kva.example"},
           {"ideographic full stop separates labels", kBuecher + "\xe3\x80\x82" "example", "xn--bcher-kva.example"},
           {"trailing dot kept", kBuecher + ".example.", "xn--bcher-kva.example."},
           {"ASCII name untouched, case included", "EXAMPLE.com", "EXAMPLE.com"},
           {"label past 63 bytes accepted", long_label + kUe + ".example",
            "xn--" + long_label + "-tih.example"},
           {"empty label accepted", "a.." + kUe, "a..xn--tda"},
           {"STD3: underscore refused, name kept", "a_b." + kUe, "a_b." + kUe},
           {"leading hyphen refused, name kept", kUe + ".-bad", kUe + ".-bad"},
           {"hyphens in places 3 and 4 refused", "ab--" + kUe + ".de", "ab--" + kUe + ".de"},
           {"bidi rule: a left-to-right label with Hebrew", "a\xd7\xa9.com", "a\xd7\xa9.com"},
           {"not UTF-8, name kept", "b\xff" "cher", "b\xff" "cher"},
           {"a port is no part of a name", kUe + ":80", kUe + ":80"},
       }) {
    EXPECT_EQ(idna_to_ascii(c.in), c.want) << c.what;
  }
  // More output than twice the input: the converter's buffer grows.
  std::string many, want;
  // Each "ü." is 3 input bytes and 8 output bytes, so the 301-byte input gives 801 bytes, more
  // than twice its size.
  for (int i = 0; i < 100; ++i) {
    many += kUe + ".";
    want += "xn--tda.";
  }
  EXPECT_EQ(idna_to_ascii(many + "x"), want + "x");
}

// punycode_authority encodes only the host part and keeps any port. It applies no mapping, no
// transitional rule and no validation, so case and ß survive. Unlike idna_to_ascii it fails on bad
// UTF-8 instead of returning the name.
TEST(PunycodeAuthority, PlainPunycodeForTheHostOnly) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com"},
           {kBuecher + ".example", "xn--bcher-kva.example"},
           {"B\xc3\xbc" "cher.example:8443", "xn--Bcher-kva.example:8443"},  // no mapping: case kept
           {kFass + ".de", "xn--fa-hia.de"},                                 // no transitional mapping
           {"a_" + kUe + ".de", "xn--a_-yka.de"},                             // no validation either
           {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.jp", "xn--wgv71a119e.jp"},
           {"\xf0\x9f\x98\x80.example", "xn--e28h.example"},
       }) {
    Result<std::string> got = punycode_authority(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Each is invalid UTF-8 in its own way: a byte that never occurs, a sequence cut short, an
  // encoded surrogate and an overlong form.
  for (std::string bad : {"\xff.example", "a\xc3", "\xed\xa0\x80.x", "\xc0\xaf.x"})
    EXPECT_FALSE(punycode_authority(bad).ok()) << bad;
  // The error names the failing label alone, without the port or the other labels, and writes the
  // byte as an escape.
  EXPECT_EQ(punycode_authority("bad\xff.example:80").error().message(), "idna: invalid label \"bad\\xff\"");
}

// host_line_value uses the lookup conversion, so ß becomes ss, and a failed conversion keeps the
// name. The port stays as written; the text is cut at a "/" or a space; an IPv6 zone is dropped
// and the brackets are kept.
TEST(HostLineValue, NameConvertedPortAsWrittenZoneDropped) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com"},
           {"Example.COM:80", "Example.COM:80"},
           {kBuecher + ".example:8080", "xn--bcher-kva.example:8080"},
           {kFass + ".de", "fass.de"},
           {"a_" + kUe + ".de", "a_" + kUe + ".de"},  // a failed conversion sends the name as it stood
           {"example.com/path", "example.com"},
           {"example.com rest", "example.com"},
           {"[fe80::1%en0]:80", "[fe80::1]:80"},
           {"[fe80::1%en0]", "[fe80::1]"},
           {"[::1]:443", "[::1]:443"},
       }) {
    EXPECT_EQ(host_line_value(c.in), c.want) << c.in;
  }
}

// target_address is host:port, with the scheme's default when the port is missing or empty. The
// host gets the lookup conversion, and an IPv6 host is bracketed with its zone decoded. A scheme
// that has no default leaves a bare ":".
TEST(TargetAddress, HostAndPortWithTheSchemesDefault) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.com/", "example.com:80"},
           {"https://example.com/", "example.com:443"},
           {"socks5://proxy.example", "proxy.example:1080"},
           {"ftp://example.com/", "example.com:"},  // no default: a bare ":"
           {"http://example.com:8080/", "example.com:8080"},
           {"http://example.com:/", "example.com:80"},  // an empty port takes the default
           {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
           {"https://[fe80::1%25en0]:8443/", "[fe80::1%en0]:8443"},
           {"http://" + kBuecher + ".example/", "xn--bcher-kva.example:80"},
           {"http://" + kFass + ".de/", "fass.de:80"},
           {"http://:8080/", ":8080"},
       }) {
    Result<Url> u = parse_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(target_address(*u), c.want) << c.url;
  }
  // Only lower-case scheme names have defaults.
  EXPECT_EQ(default_port("HTTP"), "");  // schemes come lower-cased from the parser
}

// tls_server_name keeps everything before the last ":", so IPv6 brackets, a zone and a trailing
// dot stay in the name.
TEST(TlsServerName, TheTargetAddressCutAtItsLastColon) {
  struct Case {
    std::string target, want;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com:443", "example.com"},
           {"example.com.:8443", "example.com."},
           {"192.0.2.1:443", "192.0.2.1"},
           {"[2001:db8::1]:443", "[2001:db8::1]"},
           {"[fe80::1%en0]:443", "[fe80::1%en0]"},
           {"xn--bcher-kva.example:443", "xn--bcher-kva.example"},
       }) {
    EXPECT_EQ(tls_server_name(c.target), c.want) << c.target;
  }
  // Brackets made by target_address come back out of tls_server_name untouched.
  Result<Url> u = parse_url("https://[2001:db8::1]/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(tls_server_name(target_address(*u)), "[2001:db8::1]");
}

}  // namespace
}  // namespace http
