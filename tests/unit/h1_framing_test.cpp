/*
 * Checks how body_framing picks a response body's kind and length from a head, the exact text of
 * each refusal, and how wants_close reads the Connection field against the version. Heads are
 * built directly with Head rather than parsed, so these tests rest only on the header container
 * and the two functions under test. Each test walks a table of cases and tags every failure with
 * the case's description or fields, so a failing row can be found without a debugger.
 */
#include "http/h1/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http::h1 {
namespace {

// Fields are added in the order given, so a repeated name stays two entries; the duplicate
// Content-Length and Transfer-Encoding cases rely on that.
ResponseHead Head(int major, int minor, int status, std::vector<std::pair<std::string, std::string>> fields) {
  ResponseHead h;
  h.major = major;
  h.minor = minor;
  h.status = status;
  for (auto& [name, value] : fields) h.header.add(name, value);
  return h;
}

// The rows fix the order of the rules: on HTTP/1.1 chunked beats Content-Length and even a 204; on
// HTTP/1.0 Transfer-Encoding is ignored, so chunked with length 3 gives kLength 3 and gzip alone
// gives kUntilClose; then 1xx, 204 and 304 are empty whatever their length; then Content-Length;
// and with no framing field the body runs until close at any status.
TEST(BodyFraming, DecidesInOrder) {
  struct Case {
    const char* what;
    ResponseHead head;
    BodyKind kind;
    // Every kind other than kLength expects 0 here, so body_framing must leave the length zero for
    // them.
    std::uint64_t length;
  } cases[] = {
      {"chunked wins over length", Head(1, 1, 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}}),
       BodyKind::kChunked, 0},
      {"chunked any case, trimmed", Head(1, 1, 200, {{"transfer-encoding", " ChUnKeD "}}), BodyKind::kChunked, 0},
      {"chunked even on 204", Head(1, 1, 204, {{"Transfer-Encoding", "chunked"}}), BodyKind::kChunked, 0},
      {"chunked with empty list entries", Head(1, 1, 200, {{"Transfer-Encoding", ", chunked,"}}), BodyKind::kChunked, 0},
      {"HTTP/1.0 ignores chunked", Head(1, 0, 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}),
       BodyKind::kLength, 3},
      {"HTTP/1.0 ignores other codings too", Head(1, 0, 200, {{"Transfer-Encoding", "gzip"}}), BodyKind::kUntilClose, 0},
      {"1xx empty", Head(1, 1, 103, {{"Content-Length", "5"}}), BodyKind::kEmpty, 0},
      {"204 empty", Head(1, 1, 204, {{"Content-Length", "5"}}), BodyKind::kEmpty, 0},
      {"304 empty", Head(1, 1, 304, {}), BodyKind::kEmpty, 0},
      {"length", Head(1, 1, 200, {{"Content-Length", "1234"}}), BodyKind::kLength, 1234},
      {"length zero", Head(1, 1, 200, {{"Content-Length", "0"}}), BodyKind::kLength, 0},
      {"length repeated alike", Head(1, 1, 200, {{"Content-Length", "7"}, {"content-length", " 7"}}), BodyKind::kLength,
       7},
      {"largest length", Head(1, 1, 200, {{"Content-Length", "9223372036854775807"}}), BodyKind::kLength,
       9223372036854775807ull},
      {"until close", Head(1, 1, 200, {}), BodyKind::kUntilClose, 0},
      {"until close on 404", Head(1, 1, 404, {{"Content-Type", "text/html"}}), BodyKind::kUntilClose, 0},
  };
  for (const auto& c : cases) {
    // ASSERT ends the test at the first failing row, printing its description and the error's
    // message.
    Result<Framing> f = body_framing(c.head);
    ASSERT_TRUE(f.ok()) << c.what << ": " << f.error().message();
    EXPECT_EQ(f->kind, c.kind) << c.what;
    EXPECT_EQ(f->length, c.length) << c.what;
  }
}

// Only a single "chunked" is accepted; any other coding, identity included and in either position,
// is refused naming that coding. Equal values in separate fields pass, but "5, 5" in one field is
// refused, and 9223372036854775808 is one past the largest accepted length. Quoted server bytes
// are cut after kMaxQuotedBytes raw bytes with "..." after: ESC [ 2 J counts four bytes, leaving
// kMaxQuotedBytes - 4 of the z's, though ESC prints as four characters.
TEST(BodyFraming, RefusesWhatItCannotFrame) {
  struct Case {
    ResponseHead head;
    std::string error;
  } cases[] = {
      {Head(1, 1, 200, {{"Transfer-Encoding", "gzip, chunked"}}), "unsupported transfer encoding \"gzip\""},
      {Head(1, 1, 200, {{"Transfer-Encoding", "chunked, gzip"}}), "unsupported transfer encoding \"gzip\""},
      {Head(1, 1, 200, {{"Transfer-Encoding", "identity"}}), "unsupported transfer encoding \"identity\""},
      {Head(1, 1, 200, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
       "chunked transfer encoding named more than once"},
      {Head(1, 1, 200, {{"Transfer-Encoding", "chunked,chunked"}}), "chunked transfer encoding named more than once"},
      {Head(1, 1, 200, {{"Content-Length", "-1"}}), "bad Content-Length \"-1\""},
      {Head(1, 1, 200, {{"Content-Length", ""}}), "bad Content-Length \"\""},
      {Head(1, 1, 200, {{"Content-Length", "1 2"}}), "bad Content-Length \"1 2\""},
      {Head(1, 1, 200, {{"Content-Length", "5, 5"}}), "bad Content-Length \"5, 5\""},
      {Head(1, 1, 200, {{"Content-Length", "0x10"}}), "bad Content-Length \"0x10\""},
      {Head(1, 1, 200, {{"Content-Length", "9223372036854775808"}}), "bad Content-Length \"9223372036854775808\""},
      {Head(1, 1, 200, {{"Content-Length", "5"}, {"Content-Length", "6"}}),
       "conflicting Content-Length values \"5\" and \"6\""},
      {Head(1, 1, 200, {{"Content-Length", "5"}, {"Content-Length", "x"}}), "bad Content-Length \"x\""},
      {Head(1, 1, 200, {{"Content-Length", std::string(kMaxQuotedBytes + 1, '7')}}),
       "bad Content-Length \"" + std::string(kMaxQuotedBytes, '7') + "\"..."},
      {Head(1, 1, 200, {{"Transfer-Encoding", "\x1b[2J" + std::string(kMaxQuotedBytes, 'z')}}),
       "unsupported transfer encoding \"\\x1b[2J" + std::string(kMaxQuotedBytes - 4, 'z') + "\"..."},
  };
  for (const auto& c : cases) {
    Result<Framing> f = body_framing(c.head);
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error().message(), c.error);
  }
}

TEST(WantsClose, FollowsConnectionAndVersion) {
  struct Case {
    ResponseHead head;
    bool close;
  } cases[] = {
      {Head(1, 1, 200, {}), false},
      {Head(1, 1, 200, {{"Connection", "close"}}), true},
      {Head(1, 1, 200, {{"connection", "Keep-Alive, CLOSE"}}), true},
      {Head(1, 1, 200, {{"Connection", "upgrade"}, {"Connection", " close "}}), true},
      {Head(1, 1, 200, {{"Connection", "closed"}}), false},
      {Head(1, 0, 200, {}), true},
      {Head(1, 0, 200, {{"Connection", "keep-alive"}}), false},
      {Head(1, 0, 200, {{"Connection", "keep-alive, close"}}), true},
      {Head(0, 9, 200, {{"Connection", "keep-alive"}}), false},
      {Head(0, 9, 200, {}), true},
  };
  for (const auto& c : cases) {
    std::string fields;
    // The head's fields are joined into one line only for the failure message.
    for (const auto& f : c.head.header.fields()) fields += std::string(f.name) + ": " + std::string(f.value) + "; ";
    EXPECT_EQ(wants_close(c.head), c.close) << c.head.major << "." << c.head.minor << " " << fields;
  }
}

}  // namespace
}  // namespace http::h1
