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

TEST(Error, MarksAreSeenThroughWrapsAndNeverChangeTheMarkedError) {
  Error leaf = Error::text("errand: HTTP/2 connection takes no new streams");
  Error retry = leaf.with_retry_elsewhere();
  Error quiet = Error::wrap(Code::kNet, "read tcp 127.0.0.1:1->127.0.0.1:2: ", eof()).with_nothing_received();
  struct Case {
    const char* what;
    Error e;
    bool retry_elsewhere, nothing_received;
  } cases[] = {
      {"unmarked", leaf, false, false},
      {"retry elsewhere", retry, true, false},
      {"retry elsewhere, wrapped", Error::wrap(Code::kFetch, "Get https://example.com/: ", retry), true, false},
      {"nothing received", quiet, false, true},
      {"nothing received, wrapped", Error::wrap(Code::kLimitNote, "", quiet, " (note)"), false, true},
      {"both", quiet.with_retry_elsewhere(), true, true},
      {"none", Error{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.retry_elsewhere(), c.retry_elsewhere) << c.what;
    EXPECT_EQ(c.e.nothing_received(), c.nothing_received) << c.what;
  }
  // An error is shared (every stream of a closed connection holds the same one): marking makes a copy.
  EXPECT_FALSE(leaf.retry_elsewhere());
  EXPECT_EQ(retry.message(), leaf.message());
  EXPECT_FALSE(retry == leaf);
}

TEST(Error, KindValuesAreFoundNearestFirst) {
  struct Outer {
    int n;
  };
  Error sys = Error::leaf(Code::kSys, "connectex: Connection refused").with(SystemCode{111});
  Error net = Error::wrap(Code::kNet, "dial tcp 127.0.0.1:80: ", sys);
  EXPECT_EQ(net.system_code(), 111);
  EXPECT_EQ(net.message(), "dial tcp 127.0.0.1:80: connectex: Connection refused");
  EXPECT_EQ(Error::wrap(Code::kFetch, "Get x: ", io_timeout()).system_code(), std::nullopt);
  EXPECT_EQ(net.find<Outer>(), nullptr);
  Error outer = net.with(Outer{1});
  ASSERT_NE(outer.find<Outer>(), nullptr);
  EXPECT_EQ(outer.find<Outer>()->n, 1);
  EXPECT_EQ(outer.system_code(), 111);  // a value of another type further in is still found
  Error twice = Error::wrap(Code::kText, "", outer.with(Outer{2})).with(Outer{3});
  EXPECT_EQ(twice.find<Outer>()->n, 3);
  EXPECT_EQ(net.find<Outer>(), nullptr);  // attaching made copies
}

TEST(Quote, EscapesEachClassOfCharacter) {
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
