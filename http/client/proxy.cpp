#include "http/client/proxy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "http/core/ascii.h"
#include "http/core/authority.h"
#include "http/core/utf8.h"
#include "platform/env.h"

namespace http {
namespace {

// written_port: the port of a host as the port checks read it: what follows "]:" in a bracketed host,
// else what follows the first ":". Unlike Url::port() it keeps a port that is not all digits, which the
// parser lets through for a host without brackets, so that the checks can refuse it.
std::string_view written_port(std::string_view host) {
  std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return {};
  if (std::size_t close = host.find("]:"); close != std::string_view::npos) return host.substr(close + 2);
  if (host.find(']') != std::string_view::npos) return {};
  return host.substr(colon + 1);
}

// split_host: the host of "host:port" or "[host]:port"; nothing when the text is not of that form
// (no port, a stray bracket, a colon in a host without brackets).
std::optional<std::string_view> split_host(std::string_view target) {
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;
  if (target.front() == '[') {
    std::size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = target.substr(1, close - 1);
    open_from = 1;
    close_from = close + 1;
  } else {
    host = target.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (target.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (target.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

bool is_loopback_literal(std::string_view host) {
  std::optional<IpLiteral> ip = parse_ip(host);
  if (!ip) return false;
  const auto& b = ip->bytes;  // IPv4 is held in its IPv4-mapped form
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) return b[12] == 127;
  return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b.back() == 1;
}

// is_space: the characters of Unicode's White_Space property.
bool is_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// trim_space: `s` without white space at either end. A byte that begins no well-formed sequence is
// not white space and ends the trimming.
std::string_view trim_space(std::string_view s) {
  char32_t c;
  std::size_t n;
  while (!s.empty() && (n = utf8_sequence(s, 0, &c)) != 0 && is_space(c)) s.remove_prefix(n);
  while (!s.empty()) {
    // The last sequence begins at most 4 bytes from the end, at a byte that is not a continuation.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    n = utf8_sequence(s, start, &c);
    if (n != s.size() - start || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// lower: `s` with every letter in lower case by Unicode's simple case mapping; a byte that begins no
// well-formed sequence becomes U+FFFD.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = utf8_sequence(s, i, &c);
    if (n == 0) {
      c = kReplacementChar;
      n = 1;
    }
    i += n;
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    UBool error = false;
    U8_APPEND(encoded, size, U8_MAX_LENGTH, u_tolower(static_cast<UChar32>(c)), error);
    if (!error) out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return out;
}

// cut_port: `s` without its port, which is there when the last ":" comes after the last "]".
std::string_view cut_port(std::string_view s) {
  std::size_t colon = s.rfind(':');
  std::size_t close = s.rfind(']');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    return s.substr(0, colon);
  return s;
}

// hide_password: a proxy value with the password shown as kPasswordMark, the authority read both
// after a "//" and, as the choice does when it puts "http://" in front, from the value's start.
std::string hide_password(std::string_view value) {
  std::string once = redact_raw(value);
  return redact_raw("//" + once).substr(2);
}

// address_error: "invalid proxy address %q: %v" for a value that parsed neither alone nor with
// "http://" in front; `first` is the error of the parse of the value alone.
Error address_error(std::string_view value, const Error& first) {
  std::string hidden = hide_password(value);
  const UrlInput* input = first.find<UrlInput>();
  std::string failed = input ? hide_password(input->raw) : hidden;
  Error reason = first.inner();
  // A bad escape in the password would show its bytes in the reason: when hiding the password makes
  // the fault go away, the password was at fault and the escape is hidden too.
  if (hidden != value && reason.message().starts_with("invalid URL escape ")) {
    auto again = parse_url(hidden);
    if (again.ok() || again.error().inner().message() != reason.message())
      reason = Error::text("invalid URL escape " + quote(kPasswordMark));
  }
  Error shown = Error::wrap(Code::kParse, "parse " + failed + ": ", reason);
  return Error::wrap(Code::kText, "invalid proxy address " + quote(hidden) + ": ", shown);
}

// parse_proxy: the proxy address a non-empty value names.
Result<Url> parse_proxy(std::string_view value) {
  auto alone = parse_url(value);
  if (alone && (alone->scheme == "http" || alone->scheme == "https" || alone->scheme == "socks5")) return alone;
  auto with_http = parse_url("http://" + std::string(value));
  if (with_http) return with_http;
  if (!alone) return address_error(value, alone.error());
  // Another scheme that parsed stands as it is, and is spoken to like an HTTP proxy.
  return alone;
}

// list_value: the first non-empty value among the names.
std::string list_value(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto v = platform::getenv_fold(name); v && !v->empty()) return *v;
  return {};
}

}  // namespace

const std::string& SystemProxyEnvironment::Cached::get(std::initializer_list<std::string_view> names) {
  std::call_once(once, [&] { value = list_value(names); });
  return value;
}

std::string SystemProxyEnvironment::https_list() { return https_.get({"HTTPS_PROXY", "https_proxy"}); }
std::string SystemProxyEnvironment::http_list() { return http_.get({"HTTP_PROXY", "http_proxy"}); }
std::string SystemProxyEnvironment::no_proxy_list() { return no_proxy_.get({"NO_PROXY", "no_proxy"}); }

bool SystemProxyEnvironment::in_cgi() {
  auto v = platform::getenv_fold("REQUEST_METHOD");
  return v && !v->empty();
}

ProxyEnvironment& process_proxy_environment() {
  static SystemProxyEnvironment env;
  return env;
}

bool use_proxy(std::string_view target, ProxyEnvironment& env) {
  std::optional<std::string_view> host = split_host(target);
  if (!host) return false;
  if (*host == "localhost" || is_loopback_literal(*host)) return false;
  std::string list = env.no_proxy_list();
  if (list == "*") return false;
  std::string compare = lower(trim_space(target));
  std::string_view addr = cut_port(compare);
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t comma = std::min(list.find(',', from), list.size());
    std::string entry_text = lower(trim_space(std::string_view(list).substr(from, comma - from)));
    from = comma + 1;
    std::string_view entry = cut_port(entry_text);
    if (entry.empty()) continue;
    if (addr == entry) return false;
    if (entry.front() == '.' && (addr.ends_with(entry) || addr == entry.substr(1))) return false;
    if (entry.front() != '.' && addr.size() > entry.size() && addr.ends_with(entry) &&
        addr[addr.size() - entry.size() - 1] == '.')
      return false;
  }
  return true;
}

Result<std::optional<ProxyAddress>> choose_proxy(const Url& request, ProxyEnvironment& env) {
  if (std::string_view port = written_port(request.host); !all_digits(port))
    return Error::text("invalid URL port " + quote(port));
  std::string value;
  if (request.scheme == "https") value = env.https_list();
  if (value.empty()) {
    value = env.http_list();
    if (!value.empty() && env.in_cgi()) return Error::text(std::string(kClientPrefix) + std::string(kCgiProxyRefusal));
  }
  if (value.empty() || !use_proxy(target_address(request), env)) return std::optional<ProxyAddress>();
  auto url = parse_proxy(value);
  if (!url) return url.error();
  if (std::string_view port = written_port(url->host); !all_digits(port))
    return Error::text("invalid proxy URL port " + quote(port));
  std::string canonical = target_address(*url);
  return std::optional<ProxyAddress>(ProxyAddress{std::move(*url), std::move(canonical)});
}

ProxyHop proxy_hop(const ProxyAddress& proxy) {
  return ProxyHop{proxy.url.scheme, proxy.url.text(), proxy.canonical, proxy.url.has_user, proxy.url.username,
                  proxy.url.password.value_or("")};
}

}  // namespace http
