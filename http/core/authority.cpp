#include "http/core/authority.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

#include "http/core/ascii.h"

namespace http {
namespace {

// ---- IP literals ----

constexpr std::size_t kIpv6Bytes = 16;

// read_ipv4: four decimal fields of 0 to 255 into out[0..3]; leading zeros are read as decimal.
bool read_ipv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0) return false;
    unsigned v = 0;
    for (char c : s.substr(0, end)) {
      if (!is_digit(c)) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 255) return false;  // also keeps a long run of digits from overflowing
    }
    out[i] = static_cast<std::uint8_t>(v);
    s = i < 3 ? s.substr(end + 1) : std::string_view{};
  }
  return true;
}

// read_groups: hexadecimal groups of 1 to 4 digits separated by ":" (an empty text is no group), the
// last one a dotted IPv4 address when `v4_tail` allows it. The bytes go to out, their count to *n.
bool read_groups(std::string_view s, bool v4_tail, std::uint8_t* out, std::size_t* n) {
  *n = 0;
  if (s.empty()) return true;
  for (;;) {
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && v4_tail && group.find('.') != std::string_view::npos) {
      if (*n + 4 > kIpv6Bytes || !read_ipv4(group, out + *n)) return false;
      *n += 4;
      return true;
    }
    if (group.empty() || group.size() > 4 || *n + 2 > kIpv6Bytes) return false;
    unsigned v = 0;
    for (char c : group) {
      const int d = hex_value(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[(*n)++] = static_cast<std::uint8_t>(v >> 8);
    out[(*n)++] = static_cast<std::uint8_t>(v);
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

// read_ipv6: an IPv6 address in text form, without zone.
bool read_ipv6(std::string_view s, std::array<std::uint8_t, 16>* out) {
  const std::size_t gap = s.find("::");
  std::string_view head = s, tail;
  if (gap != std::string_view::npos) {
    head = s.substr(0, gap);
    tail = s.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return false;
  }
  std::uint8_t front[kIpv6Bytes], back[kIpv6Bytes];
  std::size_t nf = 0, nb = 0;
  // Only the last group of the address may be a dotted IPv4 address.
  if (!read_groups(head, gap == std::string_view::npos, front, &nf)) return false;
  if (gap == std::string_view::npos) {
    if (nf != kIpv6Bytes) return false;
  } else {
    if (!read_groups(tail, true, back, &nb)) return false;
    if (nf + nb > kIpv6Bytes - 2) return false;  // "::" stands for one zero group at least
  }
  out->fill(0);
  std::copy(front, front + nf, out->begin());
  std::copy(back, back + nb, out->end() - static_cast<std::ptrdiff_t>(nb));
  return true;
}

// ---- IDNA ----

// Names longer than this are not converted: far past what any resolver takes, and the converter
// counts in 32-bit lengths.
constexpr std::size_t kMaxIdnaName = 64 * 1024;

// The failures of the DNS length checks, which the lookup rules leave out.
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// The UTS #46 converter, made once: transitional processing is its default. Null when the library
// cannot make one (its data missing); then no name converts.
const UIDNA* uts46() {
  static const UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return converter;
}

// to_ascii_uts46: the converted name, or nothing when the conversion fails.
std::optional<std::string> to_ascii_uts46(std::string_view name) {
  const UIDNA* converter = uts46();
  if (converter == nullptr || name.size() > kMaxIdnaName) return std::nullopt;
  // Mapping can lengthen a name, and Punycode adds to each label: start with room to spare and grow
  // once to the size the converter asks for.
  std::string out(name.size() * 2 + 64, '\0');
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(converter, name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDnsLengthErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// ---- Punycode (RFC 3492) ----

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
// Deltas past this would overflow the 32-bit arithmetic of the algorithm.
constexpr std::uint64_t kMaxDelta = 0xffffffffu;

Error invalid_label(std::string_view label) { return Error::text("idna: invalid label " + quote(label)); }

bool decode_utf8(std::string_view s, std::vector<std::uint32_t>* out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out->push_back(cp);
    i += n;
  }
  return true;
}

std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTmin + 1) * delta / (delta + kSkew));
}

char digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::string bracketed(std::string_view host) { return "[" + std::string(host) + "]"; }

}  // namespace

// ---- splitting ----

HostPort split_host_port(std::string_view authority) {
  HostPort out;
  out.host = authority;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && all_digits(authority.substr(colon + 1)) &&
      (authority.front() != '[' || (colon > 0 && authority[colon - 1] == ']'))) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
    out.has_port = true;
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out = host.find(':') == std::string_view::npos ? std::string(host) : bracketed(host);
  out += ':';
  out += port;
  return out;
}

// ---- IP literals ----

bool IpLiteral::unspecified() const {
  return std::all_of(bytes.begin() + (v4 ? 12 : 0), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<IpLiteral> parse_ip(std::string_view text, Zone zone) {
  IpLiteral ip;
  if (text.find(':') == std::string_view::npos) {
    if (!read_ipv4(text, ip.bytes.data() + 12)) return std::nullopt;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    ip.v4 = true;
    return ip;
  }
  if (const std::size_t pct = text.find('%'); pct != std::string_view::npos && zone == Zone::kAllowed) {
    ip.has_zone = true;
    ip.zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
  }
  if (!read_ipv6(text, &ip.bytes)) return std::nullopt;
  return ip;
}

// ---- conversions ----

std::string idna_to_ascii(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  std::optional<std::string> converted = to_ascii_uts46(name);
  return converted ? std::move(*converted) : std::string(name);
}

Result<std::string> punycode_encode(std::string_view label) {
  std::vector<std::uint32_t> cps;
  if (!decode_utf8(label, &cps)) return invalid_label(label);
  std::string out;
  for (std::uint32_t c : cps)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < cps.size()) {
    std::uint64_t m = UINT64_MAX;
    for (std::uint32_t c : cps)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    if (delta > kMaxDelta) return invalid_label(label);
    n = m;
    for (std::uint32_t c : cps) {
      if (c < n && ++delta > kMaxDelta) return invalid_label(label);
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> punycode_authority(std::string_view authority) {
  if (is_ascii(authority)) return std::string(authority);
  const HostPort hp = split_host_port(authority);
  std::string host;
  for (std::string_view rest = hp.host;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (is_ascii(label)) {
      host.append(label);
    } else {
      Result<std::string> coded = punycode_encode(label);
      if (!coded) return coded.error();
      host += "xn--";
      host += *coded;
    }
    if (dot == std::string_view::npos) break;
    host.push_back('.');
    rest.remove_prefix(dot + 1);
  }
  std::string out = hp.bracketed ? bracketed(host) : host;
  if (hp.has_port) out += ":" + std::string(hp.port);
  return out;
}

// ---- the forms ----

std::string host_line_value(std::string_view host) {
  host = host.substr(0, host.find_first_of(" /"));
  const HostPort hp = split_host_port(host);
  // A bracketed literal loses its zone: "[fe80::1%en0]:80" is written "[fe80::1]:80".
  std::string out = hp.bracketed ? bracketed(hp.host.substr(0, hp.host.find('%'))) : idna_to_ascii(hp.host);
  if (hp.has_port) out += ":" + std::string(hp.port);
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

std::string target_address(const Url& url) {
  const HostPort hp = split_host_port(url.host);
  return join_host_port(idna_to_ascii(hp.host), hp.port.empty() ? default_port(url.scheme) : hp.port);
}

std::string tls_server_name(std::string_view target_address) {
  const HostPort hp = split_host_port(target_address);
  return hp.bracketed ? bracketed(hp.host) : std::string(hp.host);
}

}  // namespace http
