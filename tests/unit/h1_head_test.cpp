/*
 * Drives HeadReader, which parses an HTTP/1.x status line and header fields fed to it in pieces,
 * through splits of several sizes. The tests check the parsed head, the text of each
 * malformed-line error, the errors at end of input, the limit on the head's size, the memory held
 * for many fields, and that no byte past the head's end is taken. ReadHead is the shared driver:
 * it feeds pieces until done or an error, asks at_eof when the input runs out first, and after
 * done moves the head out with take.
 */
#include "http/h1/response_head.h"

#include <gtest/gtest.h>

#include "platform/memory.h"

#include <string>
#include <utility>
#include <vector>

namespace http::h1 {
namespace {

// body and error come from ReadHead's own run; head is filled only once the reader reports done.
struct Outcome {
  std::size_t consumed = 0;
  bool done = false;
  std::string error;  // the feed's error, else at_eof's when the input ran out first
  ResponseHead head;
};

// ReadHead feeds `input` in pieces of `step` bytes (0: whole) and stops at done or an error.
Outcome ReadHead(std::string_view input, std::size_t step) {
  // A fresh reader for each run, since a reader that has finished takes nothing more.
  HeadReader reader;
  Outcome o;
  ByteSpan rest = as_bytes(input);
  while (!rest.empty()) {
    ByteSpan piece = step == 0 ? rest : rest.first(std::min(step, rest.size()));
    FeedResult r = reader.feed(piece);
    EXPECT_LE(r.consumed, piece.size());
    o.consumed += r.consumed;
    if (r.error) {
      o.error = r.error.message();
      return o;
    }
    if (r.done) {
      o.done = true;
      // Once the head is complete, at_eof reports no error, so its message is empty.
      EXPECT_EQ(reader.at_eof().message(), "");
      o.head = reader.take();
      return o;
    }
    // A piece that does not end the head must be taken whole; only the last piece may be cut
    // short, at the head's end.
    EXPECT_EQ(r.consumed, piece.size());
    rest = rest.subspan(r.consumed);
  }
  o.error = reader.at_eof().message();
  return o;
}

// Rows show the reason kept as sent, inner and trailing blanks included, and empty when missing; a
// bare LF ending lines; a value split at the first colon only; and versions of several digits,
// HTTP/12.345 giving major 12 and minor 345.
TEST(HeadReader, ParsesStatusAndFieldsWhateverTheSplit) {
  struct Case {
    std::string head;
    int status;
    std::string reason, proto;
    int major, minor;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n", 200, "OK", "HTTP/1.1", 1, 1,
       {{"Content-Type", "text/html"}, {"Content-Length", "5"}}},
      {"HTTP/1.0 404 Not Found\n\n", 404, "Not Found", "HTTP/1.0", 1, 0, {}},
      {"HTTP/1.1 204\r\n\r\n", 204, "", "HTTP/1.1", 1, 1, {}},
      {"HTTP/1.1 200 \r\n\r\n", 200, "", "HTTP/1.1", 1, 1, {}},
      {"HTTP/1.1 500 Internal  Error \r\n\r\n", 500, "Internal  Error ", "HTTP/1.1", 1, 1, {}},
      // Names as sent, values trimmed of blanks and tabs only, empty values and repeats kept in order.
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH: \t 7 \t\r\nX-Empty:\r\nSet: a\nSet:b\r\n\r\n", 200, "OK", "HTTP/1.1", 1, 1,
       {{"content-LENGTH", "7"}, {"X-Empty", ""}, {"Set", "a"}, {"Set", "b"}}},
      // A folded line joins the field before it behind one blank.
      {"HTTP/1.1 200 OK\r\nX-Long: one\r\n   two\r\n\tthree \r\nY: z\r\n\r\n", 200, "OK", "HTTP/1.1", 1, 1,
       {{"X-Long", "one two three"}, {"Y", "z"}}},
      {"HTTP/12.345 101 Switching\r\nA: b:c\r\n\r\n", 101, "Switching", "HTTP/12.345", 12, 345, {{"A", "b:c"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 3}) {
      // BODY trails each head so consumed must stop exactly at its end: the first row's head
      // leaves BODY untaken whether fed whole, byte by byte or three at a time.
      std::string input = c.head + "BODY";
      Outcome o = ReadHead(input, step);
      SCOPED_TRACE(c.head + " step " + std::to_string(step));
      ASSERT_TRUE(o.done) << o.error;
      EXPECT_EQ(o.consumed, c.head.size());
      EXPECT_EQ(o.head.status, c.status);
      EXPECT_EQ(o.head.reason, c.reason);
      EXPECT_EQ(o.head.proto, c.proto);
      EXPECT_EQ(o.head.major, c.major);
      EXPECT_EQ(o.head.minor, c.minor);
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& f : o.head.header.fields()) got.emplace_back(f.name, f.value);
      EXPECT_EQ(got, c.fields);
    }
  }
}

// A status code must be exactly three digits, and a double blank leaves it empty; the version must
// be HTTP/ then digits, a dot and digits. Control bytes print escaped: ESC as \x1b, BEL as \a, tab
// as \t. A cut that would split é, two bytes starting at kMaxQuotedBytes - 1, keeps only the x's
// before it. A blank or tab starting the first field line is refused as a folded initial line.
TEST(HeadReader, RefusesMalformedLinesWithTheirText) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"\r\n", "malformed HTTP response \"\""},
      {"<html>\x01\n", "malformed HTTP response \"<html>\\x01\""},
      {"HTTP/1.1 20 OK\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 2x0 OK\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1  200 OK\r\n", "malformed HTTP status code \"\""},
      {"HTTX/1.1 200 OK\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/1 200 OK\r\n", "malformed HTTP version \"HTTP/1\""},
      {"HTTP/1.1a 200 OK\r\n", "malformed HTTP version \"HTTP/1.1a\""},
      // The field lines are the server's bytes: quoted, and cut to kMaxQuotedBytes with "..." after.
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed MIME header line: \"NoColon\""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "malformed MIME header line: \"Bad Name: x\""},
      {"HTTP/1.1 200 OK\r\nName : x\r\n\r\n", "malformed MIME header line: \"Name : x\""},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", "malformed MIME header line: \": x\""},
      {"HTTP/1.1 200 OK\r\n\x1b]0;owned\x07\x1b[2J\r\n\r\n",
       "malformed MIME header line: \"\\x1b]0;owned\\a\\x1b[2J\""},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxQuotedBytes, 'x') + "\r\n\r\n",
       "malformed MIME header line: \"" + std::string(kMaxQuotedBytes, 'x') + "\""},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxQuotedBytes + 1, 'x') + "\r\n\r\n",
       "malformed MIME header line: \"" + std::string(kMaxQuotedBytes, 'x') + "\"..."},
      // A cut that would split a character backs off to its first byte.
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxQuotedBytes - 1, 'x') + "\xc3\xa9\r\n\r\n",
       "malformed MIME header line: \"" + std::string(kMaxQuotedBytes - 1, 'x') + "\"..."},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", "malformed MIME header initial line: \" folded: x\""},
      {"HTTP/1.1 200 OK\r\n\t\x1b[0m" + std::string(100000, 'y') + "\r\n\r\n",
       "malformed MIME header initial line: \"\\t\\x1b[0m" + std::string(kMaxQuotedBytes - 5, 'y') + "\"..."},
  };
  for (const auto& c : cases)
    for (std::size_t step : {0, 1}) EXPECT_EQ(ReadHead(c.input, step).error, c.error) << c.input << " step " << step;
}

// Before any byte, end of input is a plain EOF; after any byte it is unexpected, even after a
// whole status line or a head missing only its last LF.
TEST(HeadReader, EndOfInputTellsNothingFromSomething) {
  HeadReader none;
  EXPECT_EQ(none.at_eof().code(), Code::kEof);
  EXPECT_EQ(none.at_eof().message(), "EOF");

  // Each cut is checked twice: byte by byte through ReadHead for the text, and in one feed for the
  // code.
  for (std::string cut : {"H", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r"}) {
    Outcome o = ReadHead(cut, 1);
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.error, "unexpected EOF") << cut;
    HeadReader r;
    (void)r.feed(as_bytes(cut));
    EXPECT_EQ(r.at_eof().code(), Code::kUnexpectedEof);
  }
}

TEST(HeadReader, CountsTheHeadAgainstItsLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string end = "\r\n\r\n";
  // head_of(total) builds a head of exactly total bytes: 17 for the status line, 3 for "X: ", 4
  // for the closing CR LF CR LF, and the rest as the value.
  auto head_of = [&](std::size_t total) {
    return status + "X: " + std::string(total - status.size() - 3 - end.size(), 'a') + end;
  };
  const std::string limit_text = "errand: server response headers exceeded 10485760 bytes; aborted";

  std::string exact = head_of(kMaxHeadBytes);
  ASSERT_EQ(exact.size(), kMaxHeadBytes);
  // A step of 4099 makes pieces that do not line up with the limit, so the check cannot depend on
  // where a piece ends.
  for (std::size_t step : {0, 4099}) {
    Outcome o = ReadHead(exact + "body", step);
    EXPECT_TRUE(o.done) << o.error;
    EXPECT_EQ(o.consumed, kMaxHeadBytes);
    Outcome over = ReadHead(head_of(kMaxHeadBytes + 1), step);
    EXPECT_EQ(over.error, limit_text);
    // A line without an end fails as soon as it passes the limit, not when its LF comes.
    Outcome endless = ReadHead(status + std::string(kMaxHeadBytes, 'b'), step);
    EXPECT_EQ(endless.error, limit_text);
  }
}

TEST(HeadReader, ManyEmptyFieldsCostAboutTheHeadsBytes) {
  // A head just under the limit made of the shortest field lines there are.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Each "a:\r\n" line is 4 bytes; after the 17-byte status line and the final CR LF, this count
  // keeps the head at or under kMaxHeadBytes.
  const std::size_t count = (kMaxHeadBytes - status.size() - 2) / 4;
  std::string head = status;
  // Reserving before bytes_in_use is read keeps the string's own growth out of held.
  head.reserve(kMaxHeadBytes);
  for (std::size_t i = 0; i < count; ++i) head += "a:\r\n";
  head += "\r\n";
  const std::size_t before = platform::bytes_in_use();
  HeadReader reader;
  FeedResult r = reader.feed(as_bytes(head));
  const std::size_t held = platform::bytes_in_use() - before;
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.done);
  // A zero count means the allocator reports nothing, so the memory check cannot run.
  if (held == 0) GTEST_SKIP() << "this allocator keeps no count";
  // The fields are all there, and they hold no more than twice the head's bytes.
  std::size_t seen = 0;
  // Each field must hold name "a" and an empty value; the count of such fields must equal the
  // lines sent.
  for (const auto& f : reader.head().header.fields()) seen += f.name == "a" && f.value.empty();
  EXPECT_EQ(seen, count);
  EXPECT_LE(held, 2 * head.size());
}

TEST(HeadReader, TakesNothingAfterItEnds) {
  HeadReader r;
  // The first head is 19 bytes, 17 for the status line and 2 for the blank line; the second head
  // stays untaken.
  FeedResult first = r.feed(as_bytes("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.consumed, 19u);
  // After done, further input is refused quietly: done again, nothing consumed, and head_bytes
  // still 19.
  FeedResult again = r.feed(as_bytes("more"));
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(r.head_bytes(), 19u);
}

}  // namespace
}  // namespace http::h1
