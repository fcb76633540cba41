#include "http/h1/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace http::h1 {
namespace {

struct Outcome {
  std::string body;
  std::size_t consumed = 0;
  bool done = false;
  std::string error;  // decode's error, else at_eof's once the input ran out
};

// Decode feeds `input` in pieces of `step` bytes (0: whole) with `room` bytes of output per call.
Outcome Decode(std::string_view input, std::size_t step, std::size_t room) {
  ChunkedDecoder d;
  Outcome o;
  std::vector<std::uint8_t> out(room);
  ByteSpan rest = as_bytes(input);
  for (int stalls = 0; stalls < 3;) {
    ByteSpan piece = step == 0 ? rest : rest.first(std::min(step, rest.size()));
    ChunkResult r = d.decode(piece, out);
    EXPECT_LE(r.consumed, piece.size());
    EXPECT_LE(r.produced, out.size());
    o.body.append(reinterpret_cast<const char*>(out.data()), r.produced);
    o.consumed += r.consumed;
    rest = rest.subspan(r.consumed);
    if (r.error) {
      o.error = r.error.message();
      return o;
    }
    if (r.done) {
      o.done = true;
      EXPECT_FALSE(d.at_eof());
      return o;
    }
    stalls = (r.consumed == 0 && r.produced == 0) ? stalls + 1 : 0;
  }
  EXPECT_TRUE(rest.empty()) << "stalled with input left";
  o.error = d.at_eof().message();
  return o;
}

// Every way of feeding must reach the same outcome.
void ExpectSame(const std::string& input, const Outcome& want) {
  for (std::size_t step : {0, 1, 2, 7})
    for (std::size_t room : {1, 3, 4096}) {
      Outcome o = Decode(input, step, room);
      EXPECT_EQ(o.error, want.error) << testing::PrintToString(input) << " step " << step << " room " << room;
      EXPECT_EQ(o.done, want.done) << testing::PrintToString(input) << " step " << step << " room " << room;
      if (want.done) {
        EXPECT_EQ(o.body, want.body) << testing::PrintToString(input) << " step " << step << " room " << room;
        EXPECT_EQ(o.consumed, want.consumed) << testing::PrintToString(input) << " step " << step;
      }
    }
}

TEST(Chunked, DecodesAndStopsAtTheEnd) {
  const std::string ext(4091, 'e');  // makes a size line of 4,095 bytes with its CR LF
  struct Case {
    std::string input, body;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"0\r\n\r\n", ""},
      {"\r\n\r\n", ""},  // an empty size is 0
      {"a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij"},
      {"5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"5 \t\r\nhello\r\n0\t \r\n\r\n", "hello"},  // blanks before the line end
      {"5\nhello\r\n0\n\r\n", "hello"},             // size lines may end in a bare LF
      {"0000000000000005\r\nhello\r\n0\r\n\r\n", "hello"},
      {"1;" + ext + "\r\nx\r\n0\r\n\r\n", "x"},
      {"3\r\n\r\n\n\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "\r\n\n"},
      {"0\r\nA:\r\n\r\n", ""},
      {"0\r\n" + std::string("X: ") + std::string(4096 - 3 - 4, 'v') + "\r\n\r\n", ""},  // trailer of 4,096 bytes
  };
  for (const auto& c : cases) ExpectSame(c.input + "HTTP/1.1 200 OK\r\n", {c.body, c.input.size(), true, ""});
}

TEST(Chunked, EveryFailureHasItsText) {
  const std::string eof = "unexpected EOF";
  const std::string eof_trailer = "http: unexpected EOF reading trailer";
  const std::string long_trailer = "http: suspiciously long trailer after chunked body";
  struct Case {
    std::string input, error;
  } cases[] = {
      // Where the input ends.
      {"", eof},
      {"5", eof},
      {"5\r", eof},
      {"5\r\nhel", eof_trailer},
      {"5\r\nhello", eof_trailer},
      {"5\r\nhello\r", eof},
      {"5\r\nhelloX", eof},  // one byte after the data is not yet a fault
      {"5\r\nhello\r\n", eof},
      {"5\r\nhello\r\n0", eof},
      {"0\r\n", eof_trailer},
      {"0\r\n\r", eof_trailer},
      {"0\r\nX", eof_trailer},
      {"0\r\nX:", long_trailer},
      {"0\r\nA: b\r\n", long_trailer},
      {"0\r\nA: b\r\n\r", long_trailer},
      {"0\r\nA: b\n\n", long_trailer},  // the trailer ends with CR LF CR LF only
      // Bytes after data.
      {"5\r\nhelloXY", "malformed chunked encoding"},
      {"5\r\nhello\rX0\r\n\r\n", "malformed chunked encoding"},
      {"5\r\nhello\n\r0\r\n\r\n", "malformed chunked encoding"},
      {"5\r\nhello\n0\r\n\r\n", "malformed chunked encoding"},
      // Size lines.
      {"g\r\n", "invalid byte in chunk length"},
      {"5 ;ext\r\nhello\r\n0\r\n\r\n", "invalid byte in chunk length"},
      {" 5\r\nhello\r\n0\r\n\r\n", "invalid byte in chunk length"},
      {"0x5\r\nhello\r\n0\r\n\r\n", "invalid byte in chunk length"},
      {"-1\r\n", "invalid byte in chunk length"},
      {"5\r2\r\n", "invalid byte in chunk length"},
      {"00000000000000005\r\n", "http chunk length too large"},
      {"0000000000000000z\r\n", "invalid byte in chunk length"},
      {"00000000000000000z\r\n", "http chunk length too large"},
      {"1;" + std::string(4092, 'e') + "\r\nx\r\n0\r\n\r\n", "header line too long"},  // 4,096 with its LF
      {std::string(4095, '0'), eof},
      {std::string(4096, '0'), "header line too long"},
      {std::string(5000, '0') + "\r\n", "header line too long"},
      // Trailers.
      {"0\r\nNoColon\r\n\r\n", "malformed MIME header line: NoColon"},
      {"0\r\nA: b\r\nbad line\r\n\r\n", "malformed MIME header line: bad line"},
      // The trailer line's text is fixed: its bytes as they came, unquoted.
      {"0\r\n\x1b[2J\r\n\r\n", "malformed MIME header line: \x1b[2J"},
      {"0\r\nX: " + std::string(4096 - 3 - 4 + 1, 'v') + "\r\n\r\n", long_trailer},
      {"0\r\nX: " + std::string(10000, 'v'), long_trailer},
  };
  for (const auto& c : cases) ExpectSame(c.input, {"", 0, false, c.error});
}

TEST(Chunked, EndOfInputKindIsUnexpectedEof) {
  ChunkedDecoder d;
  std::uint8_t out[8];
  (void)d.decode(as_bytes("5\r\nhel"), out);
  EXPECT_EQ(d.at_eof().code(), Code::kText);
  ChunkedDecoder line;
  (void)line.decode(as_bytes("5"), out);
  EXPECT_EQ(line.at_eof().code(), Code::kUnexpectedEof);
}

TEST(Chunked, CopiesLargeChunksWhole) {
  std::string data(1 << 20, 'd');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string input = "100000\r\n" + data + "\r\n0\r\n\r\n";
  std::vector<std::uint8_t> out(data.size());
  ChunkedDecoder d;
  ChunkResult r = d.decode(as_bytes(input), out);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.consumed, input.size());
  ASSERT_EQ(r.produced, data.size());
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
}

// In place: each piece lands in a room and is decoded there, the data moving to the room's front, as a
// body read into the caller's buffer does it. Data of every chunk, between framing of every kind, must
// come out whole and in order whatever the split.
TEST(Chunked, StripsTheFramingInPlace) {
  std::string data(70000, 'd');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string input = "3;x=y\r\n" + data.substr(0, 3) + "\r\n1\nX\r\n" + "10000 \r\n" + data.substr(0, 65536) +
                            "\r\n0\r\nA: b\r\n\r\nHTTP/1.1";
  const std::string want = data.substr(0, 3) + "X" + data.substr(0, 65536);
  for (std::size_t step : {1, 2, 7, 4096, 100000}) {
    ChunkedDecoder d;
    std::string body;
    std::vector<std::uint8_t> room(step);
    std::size_t at = 0;
    ChunkResult r;
    while (!r.done && at < input.size()) {
      const std::size_t n = std::min(step, input.size() - at);
      std::memcpy(room.data(), input.data() + at, n);
      r = d.decode(ByteSpan(room.data(), n), room);
      ASSERT_FALSE(r.error) << r.error.message();
      body.append(reinterpret_cast<const char*>(room.data()), r.produced);
      at += r.consumed;
    }
    EXPECT_TRUE(r.done) << "step " << step;
    EXPECT_EQ(at, input.size() - 8) << "step " << step;  // the next response's bytes are left
    EXPECT_TRUE(body == want) << "step " << step;
  }
}

}  // namespace
}  // namespace http::h1
