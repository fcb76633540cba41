#pragma once
// Url: a web address parsed into its parts, written out again, and resolved against a base.

#include <optional>
#include <string>
#include <string_view>

#include "http/core/error.h"

namespace http {

struct Url {
  std::string scheme;     // lower case
  std::string opaque;     // the part after "scheme:" when it does not begin with "/"
  bool has_user = false;  // user information present (possibly empty)
  std::string username;   // unescaped
  std::optional<std::string> password;
  std::string host;       // host and optional ":port", as written (escapes undone)
  std::string path;       // unescaped
  std::string raw_path;   // the path as written, when its escaping differs from the default
  bool force_query = false;  // the address ends in a bare "?"
  std::string raw_query;
  std::string fragment;      // unescaped

  // The whole address in text form: scheme, "://", user information, host, escaped path, query,
  // fragment.
  std::string text() const;
  // The path in escaped form.
  std::string escaped_path() const;
  // The request target: the escaped path or "/", then "?" and the query when present.
  std::string request_target() const;
  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, or empty.
  std::string port() const;
  // The user information as written into an address ("name:password" escaped), without the "@".
  std::string userinfo_text() const;
  // text() with a password shown as kPasswordMark: the form for error texts.
  std::string redacted() const;
  // text() without user information and its "@": the form a Referer takes.
  std::string without_user() const;
};

// The mark that stands for a password in any text of ours.
inline constexpr std::string_view kPasswordMark = "***";

// redact_raw: an address as it was written, parsable or not, with the password of its user
// information (the authority's text before its last "@", after the first ":") shown as kPasswordMark.
std::string redact_raw(std::string_view raw);

// parse_url reads an address. Errors have the text "parse <raw>: <reason>" (the raw text cut before
// its "#" when the fault lies before it, a password in it shown as kPasswordMark) and carry UrlInput.
Result<Url> parse_url(std::string_view raw);

// UrlInput: the value a parse error carries: the text that failed as it was given, password included,
// for a caller that must hide more of it than redact_raw does.
struct UrlInput {
  std::string raw;
};

// resolve_reference resolves `ref` against `base` as a URI reference (RFC 3986 section 5.2).
Url resolve_reference(const Url& base, const Url& ref);

// The prefix of the parser's own reasons, as in "url: invalid userinfo".
inline constexpr std::string_view kUrlPrefix = "url: ";

}  // namespace http
