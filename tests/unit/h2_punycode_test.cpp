// Plain Punycode for the :authority of a request.

#include <gtest/gtest.h>

#include "http/h2/punycode.h"
#include "http/h2/session.h"

namespace http::h2 {
namespace {

// ASCII labels pass unchanged, non-ASCII labels get the xn-- form, and a trailing port such as
// :8443 is copied as it stands.
TEST(H2Punycode, LabelsAndAuthorities) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com"},
           {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
           {"B\xc3\xbc" "cher.example:8443", "xn--Bcher-kva.example:8443"},  // no mapping: case kept
           {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.jp", "xn--wgv71a119e.jp"},
           {"\xc3\xa9", "xn--9ca"},
           {"\xf0\x9f\x98\x80.example", "xn--e28h.example"},
       }) {
    Result<std::string> got = ascii_authority(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Each of these inputs is malformed UTF-8 somewhere in a label, and each must be rejected rather
  // than converted.
  for (std::string bad : {"\xff.example", "a\xc3", "\xed\xa0\x80.x", "\xc0\xaf.x"}) {
    EXPECT_FALSE(ascii_authority(bad).ok()) << bad;
  }
}

TEST(H2Punycode, RequestFailsWhenTheHostCannotBeConverted) {
  Request r;
  r.authority = "bad\xff.example";
  Session s;
  // open_stream converts the authority itself, so an unconvertible host fails the request with the
  // idna error. The message names only the failing label, with its raw byte escaped.
  Result<std::uint32_t> id = s.open_stream(r);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "idna: invalid label \"bad\\xff\"");
}

}  // namespace
}  // namespace http::h2
