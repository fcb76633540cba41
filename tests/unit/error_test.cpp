#include "http/core/error.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Error, WrapsComposeTextAndKeepKinds) {
  Error sys = Error::leaf(Code::kSys, "connectex: Connection refused");
  Error net = Error::wrap(Code::kNet, "dial tcp 127.0.0.1:80: ", sys);
  Error fetch = Error::wrap(Code::kFetch, "Get http://example.com/: ", net);
  EXPECT_EQ(fetch.message(), "Get http://example.com/: dial tcp 127.0.0.1:80: connectex: Connection refused");
  EXPECT_TRUE(fetch.has(Code::kNet));
  EXPECT_TRUE(fetch.has(Code::kSys));
  EXPECT_FALSE(fetch.has(Code::kTimeout));
  EXPECT_EQ(fetch.root().message(), "connectex: Connection refused");
  EXPECT_FALSE(Error{});
}

TEST(Quote, EscapesAsSpecified) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\x01\\x1f\""},
      {"\x7f", "\"\\u007f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {std::string("\0", 1), "\"\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace http
