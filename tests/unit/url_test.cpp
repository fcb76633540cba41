/*
 * Checks parse_url and resolve_reference from the outside. Parsed URLs are checked through scheme,
 * host, request_target and text. Failures must carry a message of the form "parse <raw>: <reason>"
 * together with Code::kParse. Reference resolution is checked against a base carrying userinfo,
 * and then against the standard example table. Each loop tags its expectations with the input so a
 * failing case names itself.
 */
#include "http/core/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// The scheme comes out lowercased. The host keeps its port, even an empty one as in
// "example.com:", and brackets around IPv6. Userinfo leaves host but stays in text, and an empty
// query "?" survives in both target and text.
TEST(Url, ParsesAndWritesBack) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* target;
    const char* text;
  } cases[] = {
      {"http://example.com/", "http", "example.com", "/", "http://example.com/"},
      {"HTTPS://example.com", "https", "example.com", "/", "https://example.com"},
      {"http://example.com:8080/a%20b?x=1#frag", "http", "example.com:8080", "/a%20b?x=1",
       "http://example.com:8080/a%20b?x=1#frag"},
      {"http://u:p@h/", "http", "h", "/", "http://u:p@h/"},
      {"http://h/a?", "http", "h", "/a?", "http://h/a?"},
      {"http://[::1]:80/", "http", "[::1]:80", "/", "http://[::1]:80/"},
      {"http://example.com:/", "http", "example.com:", "/", "http://example.com:/"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    // The target is path plus query without the fragment, and an empty path becomes "/" here while
    // text still writes none.
    EXPECT_EQ(u->request_target(), c.target) << c.raw;
    EXPECT_EQ(u->text(), c.text) << c.raw;
  }
}

// In the last case the quoted input has lost its fragment, whereas the "#%zz" case quotes the
// whole input.
TEST(Url, ReportsTheStatedReasons) {
  struct Case {
    const char* raw;
    const char* message;
  } cases[] = {
      {"example.com/", nullptr},  // no scheme is no error: the fetch rejects it later
      {":foo", "parse :foo: missing protocol scheme"},
      {"1a:b", "parse 1a:b: first path segment in URL cannot contain colon"},
      {"http://a b.com/", "parse http://a b.com/: invalid character \" \" in host name"},
      {"http://[::1/", "parse http://[::1/: missing ']' in host"},
      {"http://[::1]x/", "parse http://[::1]x/: invalid port \"x\" after host"},
      {"http://h/%zz", "parse http://h/%zz: invalid URL escape \"%zz\""},
      {"http://h/%4", "parse http://h/%4: invalid URL escape \"%4\""},
      {"http://h%41/", "parse http://h%41/: invalid URL escape \"%41\""},
      {"http://u{@h/", "parse http://u{@h/: url: invalid userinfo"},
      {"http://h/#%zz", "parse http://h/#%zz: invalid URL escape \"%zz\""},
      {"http://a b/#x", "parse http://a b/: invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.raw);
    // A null message means the input must parse.
    if (c.message == nullptr) {
      EXPECT_TRUE(u) << c.raw;
    } else {
      // ASSERT stops the case before error() is read from a success.
      ASSERT_FALSE(u) << c.raw;
      EXPECT_EQ(u.error().message(), c.message);
      EXPECT_EQ(u.error().code(), Code::kParse);
    }
  }
}

// A reference without an authority keeps the base's userinfo, while "//g" replaces the whole
// authority. For example "../g" first drops the last segment "d;p" of /b/c/d;p, then ".." removes
// c, giving /b/g.
TEST(Url, ResolvesReferences) {
  auto base = parse_url("http://u@a/b/c/d;p?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://u@a/b/c/g"},         {"./g", "http://u@a/b/c/g"},     {"g/", "http://u@a/b/c/g/"},
      {"/g", "http://u@a/g"},            {"//g", "http://g"},             {"?y", "http://u@a/b/c/d;p?y"},
      {"#s", "http://u@a/b/c/d;p?q#s"},  {"", "http://u@a/b/c/d;p?q#f"}, {"../g", "http://u@a/b/g"},
      {"../../../g", "http://u@a/g"},    {"g/..", "http://u@a/b/c/"},     {"https://x/y", "https://x/y"},
      {"/a/./b/../c", "http://u@a/a/c"},
  };
  for (const auto& c : cases) {
    auto ref = parse_url(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(resolve_reference(*base, *ref).text(), c.want) << c.ref;
  }
}

TEST(Url, ResolvesTheReferenceExamplesOfRfc3986) {
  // Section 5.4: the normal examples, then the abnormal ones (strict parsing: "http:g" stays).
  auto base = parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // Dot segments cannot climb above the root, so "../../../../g" still lands on /g. Dots inside a
  // query or fragment are left as written.
  const char* cases[][2] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  // Each row decomposes into the reference text and the expected resolved text.
  for (const auto& [ref_text, want] : cases) {
    auto ref = parse_url(ref_text);
    ASSERT_TRUE(ref) << ref_text;
    EXPECT_EQ(resolve_reference(*base, *ref).text(), want) << ref_text;
  }
}

}  // namespace
}  // namespace http
