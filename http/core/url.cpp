/*
 * Parses, prints and resolves addresses. parse_url cuts off the fragment first;
 * parse_without_fragment then splits the scheme, the query, an opaque part or an authority (user
 * information and host), and the path, unescaping each part by the rules of its Mode. Any failure
 * is wrapped as a kParse error whose text hides a password. Printing goes the other way through
 * escape and the same Modes, keeping raw_path while it still decodes to path, so a path is written
 * as it arrived. resolve_reference merges a reference with a base and removes dot segments.
 */
#include "http/core/url.h"

#include <algorithm>
#include <vector>

#include "http/core/ascii.h"
#include "http/core/authority.h"

namespace http {
namespace {

// Each Mode names the part of an address being escaped or unescaped; should_escape and unescape
// choose their rules from it.
enum class Mode { kPath, kUserPassword, kHost, kZone, kFragment, kQueryComponent };

// should_escape: whether byte c must be written as a %-escape in the given part of an address.
bool should_escape(unsigned char c, Mode mode) {
  if (is_alnum(static_cast<char>(c))) return false;
  // Host and zone keep the sub-delimiters, brackets, colon, angle brackets and double quote, so a
  // bracketed IPv6 literal and a ":port" pass through as written.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Reserved characters depend on the part: a path escapes only '?', user information escapes
    // '@', '/', '?' and ':', a query component escapes them all, a fragment none; a host falls out
    // of this switch for '/', '?' and '@' and escapes them.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (should_escape(c, mode)) {
      out += '%';
      // Example: a space (0x20) becomes "%20", its high nibble 2 and low nibble 0 indexing kHex,
      // so escapes use upper-case hex digits.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error escape_error(std::string_view s) {
  // The quoted text shows the '%' and at most the two bytes after it, e.g. "%zz".
  return Error::text("invalid URL escape " + quote(s.substr(0, 3)));
}

// unescape undoes %-escapes; in a host it also refuses characters no host may hold.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // The escape needs two more bytes inside s: "ab%4" fails here because the escape runs past
      // the end.
      if (i + 2 >= s.size()) return escape_error(s.substr(i));
      if (!is_hex_digit(s[i + 1]) || !is_hex_digit(s[i + 2])) return escape_error(s.substr(i));
      // Within a host only non-ASCII bytes and the zone's "%25" may be escaped.
      if (mode == Mode::kHost && hex_value(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return escape_error(s.substr(i));
      // In a zone an escaped byte must be one the host rules keep as it is, a space, or the "%25"
      // that opens the zone: "%41" decodes to 'A', but "%2F" ('/') is refused.
      if (mode == Mode::kZone) {
        int v = hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && should_escape(static_cast<unsigned char>(v), Mode::kHost))
          return escape_error(s.substr(i));
      }
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
      continue;
    }
    // Unescaped ASCII in a host must be a character the host keeps as written; bytes of 0x80 and
    // above pass, so UTF-8 names get through.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && should_escape(c, mode))
      return Error::text("invalid character " + quote(s.substr(i, 1)) + " in host name");
    out += static_cast<char>(c);
  }
  return out;
}

bool valid_userinfo(std::string_view s) {
  // Checked on the raw text before unescaping: '%' is allowed so that escapes get through, and '@'
  // because the authority is split at its last '@'.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alnum(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

// valid_optional_port: empty, or ":" followed by digits only.
bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return all_digits(p.substr(1));
}

Result<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' closes the literal, and only nothing or ":" followed by digits may come after
    // it.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::text("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port)) return Error::text("invalid port " + quote(colon_port) + " after host");
    // An IPv6 zone ("%25" and a name) follows its own escaping rules.
    std::size_t zone = host.substr(0, close).find("%25");
    // Example: "[fe80::1%25en0]:80" is unescaped as "[fe80::1" by host rules, "%25en0" by zone
    // rules (giving "%en0") and "]:80" by host rules, so the stored host is "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Mode::kHost);
      if (!a) return a.error();
      auto b = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!b) return b.error();
      auto c = unescape(host.substr(close), Mode::kHost);
      if (!c) return c.error();
      return *a + *b + *c;
    }
  }
  return unescape(host, Mode::kHost);
}

Error parse_error(std::string_view raw, const Error& reason) {
  // The kParse wrapper carries the raw input as a UrlInput value, readable through find, while its
  // text shows redact_raw's form with any password hidden.
  return Error::wrap(Code::kParse, "parse " + redact_raw(raw) + ": ", reason).with(UrlInput{std::string(raw)});
}

// Splits "scheme:rest"; an empty scheme when there is none.
Result<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::text("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

Error set_path(Url& u, std::string_view p) {
  auto path = unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  std::string escaped = escape(u.path, Mode::kPath);
  // raw_path is kept only when the input differs from the default escaping of the decoded path:
  // "/a%2Fb" decodes to "/a/b", which escapes back to "/a/b", so the original is kept to preserve
  // the escaped slash.
  u.raw_path = (p == escaped) ? std::string() : std::string(p);
  return {};
}

// valid_encoded: whether s is a usable escaped form of a path (only characters that may stand
// unescaped, and %-escapes).
bool valid_encoded(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (should_escape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

Result<Url> parse_without_fragment(std::string_view raw) {
  // Control bytes are refused anywhere in the text before any splitting.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return Error::text(std::string(kUrlPrefix) + "invalid control character in URL");
  Url u;
  // A lone "*" is taken as the path, the asterisk form a request target may take.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = split_scheme(raw);
  if (!split) return split.error();
  auto [scheme, rest] = *split;
  u.scheme = to_lower(scheme);

  // A single trailing '?' with no other '?' sets force_query, so "x?" prints back as "x?";
  // otherwise everything after the first '?' is the raw query, left escaped.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading '/', the rest is opaque, as in "mailto:a@b"; without a scheme, a
  // colon in the first segment is refused because the text would read as a scheme.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos)
      return Error::text("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user information, so "a@b@h" gives user information "a@b" and host
    // "h".
    std::size_t at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return host.error();
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return Error::text(std::string(kUrlPrefix) + "invalid userinfo");
      u.has_user = true;
      // Only the first ':' separates name from password; with no ':' the password stays unset, so
      // "u@h" and "u:@h" remain distinct.
      std::size_t colon = userinfo.find(':');
      auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!name) return name.error();
      u.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return pass.error();
        u.password = std::move(*pass);
      }
    }
  }
  if (Error e = set_path(u, rest)) return e;
  return u;
}

// remove_dot_segments (RFC 3986 section 5.2.4) on an unescaped path.
std::string remove_dot_segments(std::string in) {
  // Example: "/a/b/../c/./d" gives "/a/c/d": "/a" and "/b" move to out, "/../" pops "/b", "/c"
  // moves, "/./" is dropped, then "/d" moves.
  std::string out;
  auto starts = [&](std::string_view p) { return in.compare(0, p.size(), p) == 0; };
  auto pop = [&] {
    std::size_t slash = out.rfind('/');
    // pop drops out's last segment together with its leading slash, or all of out when it has no
    // slash.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (starts("../")) {
      in.erase(0, 3);
    } else if (starts("./") || starts("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts("/../")) {
      in.erase(0, 3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t end = in.find('/', 1);
      if (end == std::string::npos) end = in.size();
      out.append(in, 0, end);
      in.erase(0, end);
    }
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view raw) {
  // The fragment is split off at the first '#' before any other parsing, so a '#' never reaches
  // the other parts; its text is unescaped by fragment rules.
  std::size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto u = parse_without_fragment(before);
  // An error in the main part names only the text before '#', while an error in the fragment names
  // the whole input.
  if (!u) return parse_error(before, u.error());
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag) return parse_error(raw, frag.error());
    u->fragment = std::move(*frag);
  }
  return u;
}

std::string Url::escaped_path() const {
  // raw_path is used only while it is a valid escaped form and still decodes to path; once path
  // changes, the default escaping takes over.
  if (!raw_path.empty() && valid_encoded(raw_path)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // '*' is written as it is, because path escaping would turn it into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string Url::userinfo_text() const {
  std::string s = escape(username, Mode::kUserPassword);
  if (password) s += ":" + escape(*password, Mode::kUserPassword);
  return s;
}

std::string Url::text() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) s += "//";
      if (has_user) s += userinfo_text() + "@";
      if (!host.empty()) s += escape(host, Mode::kHost);
    }
    std::string p = escaped_path();
    // A relative path after a host gets a '/' so that it does not run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) s += '/';
    if (s.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::size_t colon = p.find(':');
      if (colon != std::string::npos && p.substr(0, colon).find('/') == std::string::npos) s += "./";
    }
    s += p;
  }
  if (force_query || !raw_query.empty()) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + escape(fragment, Mode::kFragment);
  return s;
}

// The text after the method in a request line: the escaped path, or "/" when it is empty, plus the
// query; an opaque part starting with "//" gets its scheme in front, and the fragment is never
// included.
std::string Url::request_target() const {
  std::string s = opaque;
  if (s.empty()) {
    s = escaped_path();
    if (s.empty()) s = "/";
  } else if (s.rfind("//", 0) == 0) {
    s = scheme + ":" + s;
  }
  if (force_query || !raw_query.empty()) s += "?" + raw_query;
  return s;
}

std::string Url::hostname() const { return std::string(split_host_port(host).host); }

std::string Url::port() const { return std::string(split_host_port(host).port); }

Url resolve_reference(const Url& base, const Url& ref) {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    // An absolute reference or one with its own authority replaces the base.
    u.path = remove_dot_segments(ref.path);
    u.raw_path.clear();
    return u;
  }
  if (!ref.opaque.empty()) {
    u.username.clear();
    u.password.reset();
    u.has_user = false;
    u.host.clear();
    u.path.clear();
    return u;
  }
  // An empty reference, or one with only a fragment, keeps the base's query, and also the base's
  // fragment when it has none of its own.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = base.raw_query;
    u.force_query = base.force_query;
    if (ref.fragment.empty()) u.fragment = base.fragment;
  }
  u.host = base.host;
  u.has_user = base.has_user;
  u.username = base.username;
  u.password = base.password;
  u.opaque.clear();
  std::string merged;
  if (ref.path.empty()) {
    merged = base.path;
  } else if (ref.path[0] == '/') {
    merged = ref.path;
  } else if (base.path.empty() && !base.host.empty()) {
    merged = "/" + ref.path;
  } else {
    std::size_t slash = base.path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
  }
  u.path = remove_dot_segments(merged);
  u.raw_path.clear();
  return u;
}

std::string Url::redacted() const {
  if (!password) return text();
  Url u = *this;
  u.password.reset();
  std::string s = u.text();
  // The user name ends where the mark goes: right before the "@" that closes the user information.
  std::size_t at = s.find('@', s.find("//") + 2);
  return s.insert(at, ":" + std::string(kPasswordMark));
}

std::string Url::without_user() const {
  Url u = *this;
  u.has_user = false;
  u.username.clear();
  u.password.reset();
  return u.text();
}

// Works on unparsed text, so even input that fails to parse can be shown: in the authority after
// the first "//", the text between the first ':' and the last '@' is replaced by the mark; without
// both, the input comes back unchanged.
std::string redact_raw(std::string_view raw) {
  std::size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.size() - start : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += kPasswordMark;
  out += raw.substr(start + at);
  return out;
}

}  // namespace http
