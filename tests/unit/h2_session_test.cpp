// The HTTP/2 session core: against a real server (libnghttp2 in memory) for the ordinary exchanges,
// and against scripted servers (raw frames) for every failure a server can cause.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/h2/errors.h"
#include "http/core/coding.h"
#include "http/h2/session.h"
#include "tests/unit/support/h2_peer.h"

namespace http::h2 {
namespace {

using test::literal_block;
using test::NgServer;
using test::pump;

Request first_request() {
  Request r;
  r.authority = "example.com";
  return r;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// read_body reads a stream to its end or error, pumping the server between reads; a read that can
// make no progress at all (a stalled window) ends it with a test failure.
std::string read_body(Session& c, NgServer& server, std::uint32_t id, Error* error, std::size_t chunk = 4096) {
  std::string body;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    EXPECT_TRUE(pump(c, server));
    std::optional<ReadResult> r = c.read(id, buf);
    if (!r) {
      ADD_FAILURE() << "stalled after " << body.size() << " bytes";
      return body;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), r->bytes);
    if (r->error) {
      *error = r->error;
      return body;
    }
  }
}

TEST(H2Session, StartIsThe64BytesOfTheConnectionStart) {
  Session c;
  const Bytes out = c.take_output();
  const Bytes want = {
      'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n',
      '\r', '\n',
      // SETTINGS: 18 bytes, no flags, stream 0
      0, 0, 18, 4, 0, 0, 0, 0, 0,
      0, 2, 0, 0, 0, 0,          // ENABLE_PUSH 0
      0, 4, 0, 0x40, 0, 0,       // INITIAL_WINDOW_SIZE 4,194,304
      0, 6, 0, 0xa0, 0, 0,       // MAX_HEADER_LIST_SIZE 10,485,760
      // WINDOW_UPDATE 1,073,741,824 on stream 0
      0, 0, 4, 8, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.size(), 64u);
  EXPECT_FALSE(c.has_output());
}

TEST(H2Session, RealServerServesSmallPaddedAndGzipLabelledResponses) {
  NgServer server([](const HeaderList& req) {
    NgServer::Response r;
    const std::string& path = req[2].value;
    if (path == "/gzip") r.header = {{"content-encoding", "gzip"}, {"content-length", "5"}};
    if (path == "/GZIP") r.header = {{"content-encoding", "GZIP"}};
    if (path == "/padded") r.padding = 200;
    r.body = path == "/empty" ? "" : "<title>" + path + "</title>\n";
    if (path == "/gzip") r.body = std::string("\x1f\x8b\x08\x00\x00", 5);
    return r;
  });
  Session c;
  for (bool slow : {false, true}) {
    for (std::string path : {"/", "/gzip", "/GZIP", "/padded", "/empty"}) {
      Request req = first_request();
      req.path = path;
      Result<std::uint32_t> id = c.open_stream(req);
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(pump(c, server, slow));
      auto head = c.response_head(*id);
      ASSERT_TRUE(head && head->ok()) << path;
      EXPECT_EQ((*head)->status, 200);
      EXPECT_EQ(undoes_gzip((*head)->asked_gzip, (*head)->header, CodingMatch::kExact), path == "/gzip") << path;
      Error end;
      std::string body = read_body(c, server, *id, &end);
      EXPECT_EQ(end.code(), Code::kEof) << end.message();
      if (path == "/gzip") EXPECT_EQ(body, std::string("\x1f\x8b\x08\x00\x00", 5));
      else if (path == "/empty") EXPECT_EQ(body, "");
      else EXPECT_EQ(body, "<title>" + path + "</title>\n");
      c.close_stream(*id);
    }
  }
  // Streams 1, 3, 5, …; the header list of each request in the stated order.
  ASSERT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(server.requests()[0], (HeaderList{{":authority", "example.com"}, {":method", "GET"}, {":path", "/"},
                                              {":scheme", "https"}, {"accept-encoding", "gzip"},
                                              {"user-agent", "Errand/2.0"}}));
  EXPECT_TRUE(server.resets().empty());  // streams read to their end are not reset
  EXPECT_EQ(c.active_streams(), 0u);
  EXPECT_EQ(c.held_streams(), 0u);
  // The padding went back at once (reads alone return no connection window this early).
  EXPECT_GE(server.window_updates[0], 2 * 201u);
}

TEST(H2Session, LargeBodyBeyondEveryWindowArrivesWhole) {
  const std::string big = pattern(9 * 1024 * 1024 + 123);  // over twice the stream window
  NgServer server([&](const HeaderList&) {
    NgServer::Response r;
    r.header = {{"content-length", std::to_string(big.size())}};
    r.body = big;
    return r;
  });
  Session c;
  Result<std::uint32_t> id = c.open_stream(first_request());
  ASSERT_TRUE(id.ok());
  Error end;
  std::string body = read_body(c, server, *id, &end, 100000);
  EXPECT_EQ(end.code(), Code::kEof) << end.message();
  EXPECT_TRUE(body == big) << body.size();
}

TEST(H2Session, LaterHopCarriesRefererAndSplitsALargeBlock) {
  NgServer server([](const HeaderList&) { return NgServer::Response{}; });
  Session c;
  Request hop = first_request();
  hop.header.add("Referer", "http://example.com/");
  Result<std::uint32_t> one = c.open_stream(hop);
  Request big = first_request();
  big.header.add("X-Long", pattern(40000));  // a block over two frame limits: HEADERS + 2 CONTINUATION
  big.header.add("User-Agent", "mine");
  big.header.add("User-Agent", "second");
  big.header.add("Connection", "close");
  Result<std::uint32_t> two = c.open_stream(big);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(*two, 3u);
  ASSERT_TRUE(pump(c, server));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0], (HeaderList{{":authority", "example.com"}, {":method", "GET"}, {":path", "/"},
                                              {":scheme", "https"}, {"referer", "http://example.com/"},
                                              {"accept-encoding", "gzip"}, {"user-agent", "Errand/2.0"}}));
  EXPECT_EQ(server.requests()[1], (HeaderList{{":authority", "example.com"}, {":method", "GET"}, {":path", "/"},
                                              {":scheme", "https"}, {"x-long", pattern(40000)},
                                              {"user-agent", "mine"}, {"accept-encoding", "gzip"}}));
}

TEST(H2Session, RequestFieldsAreValidated) {
  struct Case {
    std::string name, value, text;
  };
  for (const Case& k : std::vector<Case>{
           {"Bad Name", "v", "invalid HTTP header name \"Bad Name\""},
           {"X-Ok", "line\nbreak", "invalid HTTP header value \"line\\nbreak\" for header \"X-Ok\""},
           {"", "v", "invalid HTTP header name \"\""}}) {
    Session c;
    Request r = first_request();
    r.header.add(k.name, k.value);
    Result<std::uint32_t> id = c.open_stream(r);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), k.text);
  }
}

// The texts no exchange with a server shows, and what each failure tells the transport.
TEST(H2Errors, TextsAndKinds) {
  struct Case {
    Error e;
    std::string text;
    bool retry_elsewhere;
    std::optional<ErrorCode> code;
  } cases[] = {
      {no_new_streams(), "errand: HTTP/2 connection takes no new streams", true, std::nullopt},
      {connection_closed(), "errand: HTTP/2 connection closed", false, std::nullopt},
      {unknown_stream(7), "http2: unknown stream 7", false, std::nullopt},
      {stream_error(3, ErrorCode::kRefusedStream), "stream error: stream ID 3; REFUSED_STREAM", false,
       ErrorCode::kRefusedStream},
      {connection_error(ErrorCode::kProtocolError, "why"), "connection error: PROTOCOL_ERROR; why", false,
       ErrorCode::kProtocolError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.retry_elsewhere(), c.retry_elsewhere) << c.text;
    EXPECT_EQ(error_code(c.e), c.code) << c.text;
  }
}

TEST(H2Session, RequestFailsWhenTheHostCannotBeConverted) {
  Request r;
  r.authority = "bad\xff.example";
  Session s;
  Result<std::uint32_t> id = s.open_stream(r);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "idna: invalid label \"bad\\xff\"");
}

// A scripted server: it writes raw frames, and reads what the client sent as frames.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = c_.take_output();
    ASSERT_EQ(start_.size(), 64u);
  }
  void server_says(const Bytes& bytes) {
    for (std::uint8_t b : bytes) c_.receive(ByteSpan(&b, 1));  // one byte at a time throughout
  }
  void settings(std::vector<Setting> s = {}) {
    Bytes b;
    write_settings(s, b);
    server_says(b);
  }
  std::vector<Frame> client_sent() {
    FrameReader reader;
    reader.feed(c_.take_output());
    std::vector<Frame> frames;
    while (auto f = reader.next()) frames.push_back(std::get<Frame>(*f));
    return frames;
  }
  std::uint32_t open(const Request& request = first_request()) {
    Result<std::uint32_t> id = c_.open_stream(request);
    EXPECT_TRUE(id.ok());
    client_sent();
    return id.ok() ? *id : 0;
  }
  void head(std::uint32_t id, HeaderList fields, bool end_stream = false, std::string status = "200") {
    fields.insert(fields.begin(), {":status", std::move(status)});
    Bytes b;
    write_headers(id, literal_block(fields), end_stream, kDefaultMaxFrameSize, b);
    server_says(b);
  }
  void data(std::uint32_t id, std::string_view text, bool end_stream = false) {
    Bytes b;
    write_data(id, as_bytes(text), end_stream, b);
    server_says(b);
  }
  // read_all: the body so far, and the error that ended it (empty while it goes on).
  std::pair<std::string, Error> read_all(std::uint32_t id) {
    std::string body;
    std::vector<std::byte> buf(7);  // small reads: the end must come after every byte
    for (;;) {
      std::optional<ReadResult> r = c_.read(id, buf);
      if (!r) return {body, {}};
      body.append(reinterpret_cast<const char*>(buf.data()), r->bytes);
      if (r->error) return {body, r->error};
    }
  }
  template <class T>
  static std::vector<T> of_kind(const std::vector<Frame>& frames) {
    std::vector<T> out;
    for (const Frame& f : frames)
      if (auto* t = std::get_if<T>(&f)) out.push_back(*t);
    return out;
  }

  std::vector<std::string> log_;
  Session c_{[this](std::string_view line) { log_.emplace_back(line); }};
  Bytes start_;
};

TEST_F(Scripted, FirstFrameMustBeSettings) {
  std::uint32_t id = open();
  Bytes ping;
  write_ping(false, {}, ping);
  server_says(ping);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "protocol error: received PingFrame before a SETTINGS frame");
  auto sent = client_sent();
  ASSERT_EQ(sent.size(), 1u);  // the GOAWAY alone: the PING is not answered
  const auto& g = std::get<GoAwayFrame>(sent[0]);
  EXPECT_EQ(g.last_stream_id, 0u);
  EXPECT_EQ(g.code, 1u);
  EXPECT_EQ(c_.state(), Session::State::kClosed);
  auto h = c_.response_head(id);
  ASSERT_TRUE(h && !h->ok());
  EXPECT_FALSE(c_.can_open_stream());
  c_.receive(ping);  // a closed session takes nothing more
  EXPECT_FALSE(c_.has_output());
}

TEST_F(Scripted, SettingsAreAppliedAndAcknowledgedAndPingsAnswered) {
  std::uint32_t id = open();
  settings({{3, 1}, {4, 1000}, {5, 20000}, {1, 0}});
  Bytes b;
  write_ping(false, {9, 8, 7, 6, 5, 4, 3, 2}, b);
  write_settings_ack(b);
  server_says(b);
  auto sent = client_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::get<SettingsFrame>(sent[0]).ack);
  EXPECT_TRUE(std::get<PingFrame>(sent[1]).ack);
  EXPECT_EQ(std::get<PingFrame>(sent[1]).data[0], 9);
  EXPECT_EQ(c_.max_frame_size(), 20000u);
  EXPECT_EQ(c_.stream_send_window(id), 1000);
  EXPECT_FALSE(c_.can_open_stream());  // MAX_CONCURRENT_STREAMS 1, one open
  Result<std::uint32_t> refused = c_.open_stream(first_request());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().retry_elsewhere());
  settings({{4, 5000}});  // the shift moves the open stream's window by the difference
  EXPECT_EQ(c_.stream_send_window(id), 5000);
  Bytes ack;
  write_settings_ack(ack);
  server_says(ack);  // a second ACK: we sent one SETTINGS only
  auto last = client_sent();
  ASSERT_FALSE(of_kind<GoAwayFrame>(last).empty());
  EXPECT_EQ(of_kind<GoAwayFrame>(last)[0].code, 1u);
}

TEST_F(Scripted, ServerResetsNameTheCode) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  for (const Case& k : std::vector<Case>{{7, "stream error: stream ID %d; REFUSED_STREAM"},
                                         {0, "stream error: stream ID %d; NO_ERROR"},
                                         {0x1f, "stream error: stream ID %d; unknown error code 0x1f"}}) {
    if (c_.state() == Session::State::kAwaitingSettings) settings();
    std::uint32_t id = open();
    head(id, {});
    data(id, "before");
    Bytes rst;
    write_rst_stream(id, k.code, rst);
    server_says(rst);
    auto [body, err] = read_all(id);
    EXPECT_EQ(body, "before");  // what came before the reset is still read first
    std::string want = k.text;
    want.replace(want.find("%d"), 2, std::to_string(id));
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(error_code(err), static_cast<ErrorCode>(k.code));
    c_.close_stream(id);
    EXPECT_TRUE(of_kind<RstStreamFrame>(client_sent()).empty());  // no reset of a stream the server reset
  }
}

TEST_F(Scripted, GoAwayThenCloseNamesTheGoAway) {
  settings();
  std::uint32_t one = open();
  std::uint32_t three = open();
  head(one, {});
  data(one, "part");
  Bytes g;
  write_goaway(1, 0xb, as_bytes("calm \"down\"\n\xff"), g);
  server_says(g);
  EXPECT_FALSE(c_.can_open_stream());
  // Stream 3 never reached the server: it fails at once, to go elsewhere.
  auto h3 = c_.response_head(three);
  ASSERT_TRUE(h3 && !h3->ok());
  EXPECT_TRUE(h3->error().retry_elsewhere());
  c_.end(eof());
  auto [body, err] = read_all(one);
  EXPECT_EQ(body, "part");
  EXPECT_EQ(err.message(),
            "http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=ENHANCE_YOUR_CALM, "
            "debug=\"calm \\\"down\\\"\\n\\xff\"");
  EXPECT_EQ(error_code(err), ErrorCode::kEnhanceYourCalm);
  EXPECT_FALSE(err.retry_elsewhere());  // stream 1 reached the server
}

TEST_F(Scripted, ConnectionEndWithoutGoAwayIsUnexpectedEof) {
  settings();
  std::uint32_t waiting = open();
  std::uint32_t reading = open();
  head(reading, {});
  data(reading, "abc");
  c_.end(eof());
  EXPECT_EQ(c_.response_head(waiting)->error().message(), "unexpected EOF");
  auto [body, err] = read_all(reading);
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(err.message(), "unexpected EOF");
}

TEST_F(Scripted, ContentLengthIsHeldWhenThereIsExactlyOneNumericField) {
  settings();
  // Short: the stream ends before the declared length.
  std::uint32_t a = open();
  head(a, {{"content-length", "10"}});
  data(a, "12345", true);
  auto [body_a, err_a] = read_all(a);
  EXPECT_EQ(body_a, "12345");
  EXPECT_EQ(err_a.message(), "unexpected EOF");
  // Long: more data than declared; the stream is reset with PROTOCOL_ERROR.
  std::uint32_t b = open();
  head(b, {{"content-length", "3"}});
  data(b, "12345");
  auto [body_b, err_b] = read_all(b);
  EXPECT_EQ(body_b, "123");
  EXPECT_EQ(err_b.message(), "errand: server replied with more than declared Content-Length; truncated");
  auto rst = of_kind<RstStreamFrame>(client_sent());
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].stream_id, b);
  EXPECT_EQ(rst[0].code, 1u);
  // Not held: two fields, or a value that is no number.
  for (HeaderList fields : {HeaderList{{"content-length", "3"}, {"content-length", "3"}},
                            HeaderList{{"content-length", "3x"}}}) {
    std::uint32_t id = open();
    head(id, fields);
    data(id, "12345", true);
    auto [body, err] = read_all(id);
    EXPECT_EQ(body, "12345");
    EXPECT_EQ(err.code(), Code::kEof);
  }
}

// Where the stream ends, by status, declared length and the frame that carries END_STREAM.
TEST_F(Scripted, EndOfStreamShortOfTheDeclaredLength) {
  struct Case {
    const char* why;
    std::string status;
    std::optional<std::string> length;
    bool head_request;
    std::optional<std::string> data;  // none: the head itself ends the stream
    std::string text;                 // how the body ends; empty: its end
  } cases[] = {
      {"head ends a 200 of 4 bytes", "200", "4", false, std::nullopt, "unexpected EOF"},
      {"head ends a 204 of 4 bytes", "204", "4", false, std::nullopt, "unexpected EOF"},
      {"head ends a 200 of 0 bytes", "200", "0", false, std::nullopt, ""},
      {"head ends a 200 without length", "200", std::nullopt, false, std::nullopt, ""},
      // A 304 and a HEAD's response name the length of a body they do not carry.
      {"head ends a 304 of 4 bytes", "304", "4", false, std::nullopt, ""},
      {"head ends a HEAD's 200 of 4 bytes", "200", "4", true, std::nullopt, ""},
      {"empty DATA ends a 200 of 4 bytes", "200", "4", false, "", "unexpected EOF"},
      {"DATA ends a 304 of 4 bytes after 2", "304", "4", false, "12", "unexpected EOF"},
      {"DATA ends a 200 at its 4 bytes", "200", "4", false, "1234", ""},
  };
  settings();
  for (const Case& k : cases) {
    Request req = first_request();
    if (k.head_request) req.method = "HEAD";
    std::uint32_t id = open(req);
    HeaderList fields;
    if (k.length) fields.push_back({"content-length", *k.length});
    head(id, fields, !k.data, k.status);
    if (k.data) data(id, *k.data, true);
    auto h = c_.response_head(id);
    ASSERT_TRUE(h && h->ok()) << k.why;  // the head is handed out; the body read fails
    EXPECT_EQ((*h)->status, std::stoi(k.status)) << k.why;
    auto [body, err] = read_all(id);
    EXPECT_EQ(body, k.data.value_or("")) << k.why;
    if (k.text.empty()) EXPECT_EQ(err.code(), Code::kEof) << k.why << ": " << err.message();
    else EXPECT_EQ(err.message(), k.text) << k.why;
    c_.close_stream(id);
  }
}

TEST_F(Scripted, InterimResponsesAreSkippedAndTrailersAreNotBody) {
  settings();
  std::uint32_t id = open();
  Bytes b;
  write_headers(id, literal_block({{":status", "103"}, {"link", "</a>"}}), false, kDefaultMaxFrameSize, b);
  server_says(b);
  EXPECT_FALSE(c_.response_head(id));
  head(id, {{"x-a", "1"}});
  data(id, "body");
  Bytes t;
  write_headers(id, literal_block({{"x-trailer", "t"}}), true, kDefaultMaxFrameSize, t);
  server_says(t);
  auto h = c_.response_head(id);
  ASSERT_TRUE(h && h->ok());
  EXPECT_EQ((*h)->status, 200);
  EXPECT_EQ((*h)->header.get("x-a"), "1");
  auto [body, err] = read_all(id);
  EXPECT_EQ(body, "body");
  EXPECT_EQ(err.code(), Code::kEof);
}

TEST_F(Scripted, HugeHeaderListFailsTheStreamOnly) {
  settings();
  std::uint32_t id = open();
  // 11 fields of 1 MB each, in a HEADERS frame and CONTINUATION frames.
  HeaderList fields = {{":status", "200"}};
  for (int i = 0; i < 11; ++i) fields.push_back({"x-" + std::to_string(i), std::string(1 << 20, 'v')});
  Bytes b;
  write_headers(id, literal_block(fields), false, kDefaultMaxFrameSize, b);
  c_.receive(b);
  auto h = c_.response_head(id);
  ASSERT_TRUE(h && !h->ok());
  EXPECT_EQ(h->error().message(), "errand: server response headers exceeded 10485760 bytes; aborted");
  auto rst = of_kind<RstStreamFrame>(client_sent());
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(c_.state(), Session::State::kOpen);  // the connection goes on
  std::uint32_t next = open();
  head(next, {}, true);
  EXPECT_TRUE(c_.response_head(next)->ok());
}

TEST_F(Scripted, WindowOverflowsAreFlowControlErrors) {
  settings();
  std::uint32_t id = open();
  Bytes b;
  write_window_update(id, 0x7fffffff, b);  // 65,535 + 2^31 - 1: past the largest window
  server_says(b);
  auto rst = of_kind<RstStreamFrame>(client_sent());
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].code, 3u);
  EXPECT_EQ(c_.response_head(id)->error().message(), "stream error: stream ID 1; FLOW_CONTROL_ERROR; stream window overflow");
  EXPECT_EQ(error_code(c_.response_head(id)->error()), ErrorCode::kFlowControlError);
  Bytes conn;
  write_window_update(0, 0x7fffffff, conn);
  server_says(conn);
  auto g = of_kind<GoAwayFrame>(client_sent());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].code, 3u);
  EXPECT_EQ(c_.state(), Session::State::kClosed);
}

TEST_F(Scripted, InitialWindowShiftPastTheLimitIsAFlowControlError) {
  settings();
  std::uint32_t id = open();
  Bytes b;
  write_window_update(id, 0x7fffffff - 65535, b);  // the stream's window is now the largest there is
  server_says(b);
  settings({{4, 65536}});
  auto g = of_kind<GoAwayFrame>(client_sent());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].code, 3u);
}

TEST_F(Scripted, ReadsReturnWindowByTheTwoRules) {
  settings();
  std::uint32_t id = open();
  head(id, {});
  data(id, std::string(5000, 'x'));
  std::vector<std::byte> buf(100);
  ASSERT_TRUE(c_.read(id, buf));
  // 100 read: window 4,189,304 + 4,900 unread is still above the low mark: nothing goes out.
  EXPECT_TRUE(client_sent().empty());
  std::vector<std::byte> rest(6000);
  ASSERT_EQ(c_.read(id, rest)->bytes, 4900u);
  auto wu = of_kind<WindowUpdateFrame>(client_sent());
  ASSERT_EQ(wu.size(), 1u);
  EXPECT_EQ(wu[0].stream_id, id);
  EXPECT_EQ(wu[0].increment, 5000u);
  // Padding comes back at once, the connection's first.
  Bytes padded;
  write_data(id, as_bytes("abc"), false, padded, std::uint8_t{9});
  server_says(padded);
  wu = of_kind<WindowUpdateFrame>(client_sent());
  ASSERT_EQ(wu.size(), 2u);
  EXPECT_EQ(wu[0].stream_id, 0u);
  EXPECT_EQ(wu[0].increment, 10u);
  EXPECT_EQ(wu[1].stream_id, id);
  EXPECT_EQ(wu[1].increment, 10u);
}

// The stream's window after a read that leaves `unread` bytes, by what happened to the stream first.
TEST_F(Scripted, StreamWindowReturnedByStreamStateAndUnreadBytes) {
  enum class Then { kNothing, kEndStream, kEndShortOfLength, kServerReset, kCancelled };
  struct Case {
    const char* why;
    Then then;
    std::size_t unread;
    std::optional<std::uint32_t> increment;  // the stream's WINDOW_UPDATE, if one goes out
  } cases[] = {
      {"open, bytes left", Then::kNothing, 100, 4900},
      {"open, all read", Then::kNothing, 0, 5000},
      // The server ended the stream: it still takes window back while reads bring no error.
      {"ended, bytes left", Then::kEndStream, 100, 4900},
      {"ended, all read: the end comes with the bytes", Then::kEndStream, 0, std::nullopt},
      {"ended short of its length, bytes left", Then::kEndShortOfLength, 100, 4900},
      {"ended short of its length, all read: the error comes", Then::kEndShortOfLength, 0, std::nullopt},
      // Nothing may follow a reset on the stream.
      {"reset by the server, bytes left", Then::kServerReset, 100, std::nullopt},
      {"reset by the server, all read", Then::kServerReset, 0, std::nullopt},
      {"cancelled by us, bytes left", Then::kCancelled, 100, std::nullopt},
  };
  settings();
  for (const Case& k : cases) {
    std::uint32_t id = open();
    HeaderList fields;
    if (k.then == Then::kEndShortOfLength) fields.push_back({"content-length", "6000"});
    head(id, fields);
    data(id, std::string(5000, 'x'), k.then == Then::kEndStream || k.then == Then::kEndShortOfLength);
    if (k.then == Then::kServerReset) {
      Bytes rst;
      write_rst_stream(id, 0, rst);
      server_says(rst);
    }
    if (k.then == Then::kCancelled) c_.cancel(id, Error::text("errand: request canceled"));
    client_sent();
    std::vector<std::byte> buf(5000 - k.unread);
    auto r = c_.read(id, buf);
    ASSERT_TRUE(r) << k.why;
    EXPECT_EQ(r->bytes, buf.size()) << k.why;
    std::optional<std::uint32_t> increment;
    for (const auto& w : of_kind<WindowUpdateFrame>(client_sent()))
      if (w.stream_id == id) increment = w.increment;
    EXPECT_EQ(increment, k.increment) << k.why;
    c_.close_stream(id);
  }
}

TEST_F(Scripted, ConnectionWindowIsLiftedOnceBelowHalf) {
  settings();
  // 32 streams of 4,194,304 bytes each: 128 MiB at a time, read, and so on past the low mark.
  const std::int64_t start = c_.connection_receive_window();
  EXPECT_EQ(start, 65535 + 1073741824);
  const Bytes chunk(16384, 'z');
  std::vector<std::byte> buf(1 << 20);
  std::uint32_t id = open();
  head(id, {});
  std::int64_t received = 0;
  bool lifted = false;
  while (!lifted && received < 600 * 1024 * 1024) {
    Bytes frames;
    for (int i = 0; i < 64; ++i) write_data(id, chunk, false, frames);
    c_.receive(frames);
    received += 64 * 16384;
    while (auto r = c_.read(id, buf)) {
      if (r->bytes == 0) break;
    }
    for (const auto& w : of_kind<WindowUpdateFrame>(client_sent())) {
      if (w.stream_id != 0) continue;
      lifted = true;
      EXPECT_EQ(c_.connection_receive_window(), 1073741824);
      EXPECT_EQ(received, start - (1073741824 - static_cast<std::int64_t>(w.increment)));
      EXPECT_LT(start - received, 536870912);
      EXPECT_GE(start - received + 64 * 16384, 536870912);
    }
  }
  EXPECT_TRUE(lifted);
}

TEST_F(Scripted, CancelAndEarlyCloseResetTheStreamAndReturnUnreadWindow) {
  settings();
  std::uint32_t id = open();
  head(id, {});
  data(id, "0123456789");
  c_.cancel(id, Error::text("errand: request canceled"));
  c_.cancel(id, Error::text("errand: request canceled"));  // once per stream
  auto rst = of_kind<RstStreamFrame>(client_sent());
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].code, 8u);
  std::vector<std::byte> four(4);
  auto r = c_.read(id, four);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 4u);  // buffered bytes first
  data(id, "late");        // in flight when we reset: its window comes back at once
  auto late = of_kind<WindowUpdateFrame>(client_sent());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].increment, 4u);
  c_.close_stream(id);
  auto sent = client_sent();
  rst = of_kind<RstStreamFrame>(sent);
  ASSERT_EQ(rst.size(), 1u);  // reset again on close, and the 6 unread bytes returned
  EXPECT_EQ(rst[0].code, 8u);
  auto wu = of_kind<WindowUpdateFrame>(sent);
  ASSERT_EQ(wu.size(), 1u);
  EXPECT_EQ(wu[0].stream_id, 0u);
  EXPECT_EQ(wu[0].increment, 6u);
  EXPECT_EQ(c_.held_streams(), 0u);
}

TEST_F(Scripted, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* why;
    std::function<Bytes(std::uint32_t)> frames;
    std::uint32_t code;
    std::string text;  // what the open stream fails with
  };
  const std::vector<Case> cases = {
      {"PUSH_PROMISE", [](std::uint32_t id) { Bytes b; write_push_promise(id, 2, Bytes{0x88}, b); return b; }, 1,
       "connection error: PROTOCOL_ERROR; PUSH_PROMISE after push was disabled"},
      {"HEADERS on an idle stream", [](std::uint32_t) { Bytes b; write_headers(5, Bytes{0x88}, true, 16384, b); return b; }, 1,
       "connection error: PROTOCOL_ERROR; HEADERS on a stream we never opened"},
      {"DATA on an idle stream", [](std::uint32_t) { Bytes b; write_data(9, Bytes{1}, true, b); return b; }, 1,
       "connection error: PROTOCOL_ERROR; DATA on a stream we never opened"},
      {"a frame inside a header block", [](std::uint32_t id) {
         Bytes b;
         write_frame_header({1, 1, 0, id}, b);  // HEADERS without END_HEADERS
         b.push_back(0x88);
         write_ping(false, {}, b);
         return b;
       }, 1, "connection error: PROTOCOL_ERROR; frame inside a header block"},
      {"a bad HPACK block", [](std::uint32_t id) { Bytes b; write_headers(id, Bytes{0x80}, true, 16384, b); return b; }, 9,
       "connection error: COMPRESSION_ERROR; hpack: invalid index 0"},
      {"a frame over the size limit", [](std::uint32_t id) { Bytes b; write_data(id, Bytes(16385), false, b); return b; }, 6,
       "connection error: FRAME_SIZE_ERROR; frame larger than MAX_FRAME_SIZE"},
      // DATA is taken as it arrives: its padding is judged on the frame's first payload byte.
      {"DATA padding past the payload", [](std::uint32_t id) {
         Bytes b;
         write_frame_header({5, 0, flags::kPadded, id}, b);
         b.insert(b.end(), {5, 'a', 'b', 'c', 'd'});
         return b;
       }, 1, "connection error: PROTOCOL_ERROR; DATA frame padding too long"},
      {"padded DATA without its pad length", [](std::uint32_t id) {
         Bytes b;
         write_frame_header({0, 0, flags::kPadded, id}, b);
         return b;
       }, 1, "connection error: PROTOCOL_ERROR; DATA frame padding too long"},
  };
  for (const Case& k : cases) {
    Session c;
    c.take_output();
    Bytes s;
    write_settings({}, s);
    c.receive(s);
    Result<std::uint32_t> id = c.open_stream(first_request());
    ASSERT_TRUE(id.ok());
    c.take_output();
    c.receive(k.frames(*id));
    FrameReader reader;
    reader.feed(c.take_output());
    std::optional<std::uint32_t> code;
    while (auto f = reader.next())
      if (auto* g = std::get_if<GoAwayFrame>(&std::get<Frame>(*f))) code = g->code;
    ASSERT_TRUE(code) << k.why;
    EXPECT_EQ(*code, k.code) << k.why;
    EXPECT_EQ(c.state(), Session::State::kClosed) << k.why << ": " << name(c.state());
    auto h = c.response_head(*id);
    ASSERT_TRUE(h && !h->ok()) << k.why;
    EXPECT_EQ(h->error().message(), k.text) << k.why;
    EXPECT_EQ(error_code(h->error()), static_cast<ErrorCode>(k.code)) << k.why;  // the code the GOAWAY sent
  }
}

TEST_F(Scripted, ContinuedResponseHeaderBlock) {
  settings();
  std::uint32_t id = open();
  Bytes block = literal_block({{":status", "301"}, {"location", "https://example.com/next"}});
  Bytes b;
  write_frame_header({3, 1, 0, id}, b);
  b.insert(b.end(), block.begin(), block.begin() + 3);
  write_continuation(id, ByteSpan(block).subspan(3, 5), false, b);
  write_continuation(id, ByteSpan(block).subspan(8), true, b);
  server_says(b);
  auto h = c_.response_head(id);
  ASSERT_TRUE(h && h->ok());
  EXPECT_EQ((*h)->status, 301);
  EXPECT_EQ((*h)->header.get("location"), "https://example.com/next");
}

// A read that waits offers its room: DATA goes straight there, but never ahead of bytes already
// buffered, and what does not fit is buffered for the next read.
TEST_F(Scripted, DataGoesStraightIntoAWaitingRoom) {
  settings();
  std::uint32_t id = open();
  head(id, {});
  data(id, "abc");
  std::vector<std::byte> room(10);
  c_.offer_room(id, room);
  Bytes padded;
  write_data(id, as_bytes("defgh"), false, padded, std::uint8_t{3});
  server_says(padded);
  data(id, "ijklm");
  auto r = c_.read(id, room);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), r->bytes), "abcdefghij");

  std::vector<std::byte> four(4, std::byte{'-'});
  ASSERT_TRUE(c_.read(id, four));  // "klm" drains the buffer
  c_.offer_room(id, four);
  data(id, "wxyz12", true);
  // Placed before any read: the room holds the bytes already.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(four.data()), 4), "wxyz");
  r = c_.read(id, four);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 4u);
  EXPECT_FALSE(r->error);
  auto [rest, err] = read_all(id);
  EXPECT_EQ(rest, "12");
  EXPECT_EQ(err.code(), Code::kEof);

  // A withdrawn room takes nothing more.
  std::uint32_t other = open();
  head(other, {});
  std::vector<std::byte> gone(8, std::byte{'-'});
  c_.offer_room(other, gone);
  c_.withdraw_room(other);
  data(other, "late", true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gone.data()), 8), "--------");
  auto [late, late_err] = read_all(other);
  EXPECT_EQ(late, "late");
}

// A DATA frame's payload is taken as it arrives: a stream let go or reset while its frame is still
// arriving gets the rest of the frame's window back, as a whole frame after the reset would.
TEST_F(Scripted, AFrameCutByCloseOrCancelReturnsAllItsWindow) {
  settings();
  for (bool cancel : {false, true}) {
    std::uint32_t id = open();
    head(id, {});
    Bytes frame;
    write_data(id, as_bytes(pattern(100)), false, frame);
    server_says(Bytes(frame.begin(), frame.begin() + 9 + 40));
    if (cancel) c_.cancel(id, Error::text("errand: request canceled"));
    else c_.close_stream(id);
    std::uint64_t returned = 0;
    for (const auto& wu : of_kind<WindowUpdateFrame>(client_sent())) returned += wu.stream_id == 0 ? wu.increment : 0;
    EXPECT_EQ(returned, cancel ? 0u : 40u) << "cancel " << cancel;  // a cancelled stream's bytes stay to be read
    server_says(Bytes(frame.begin() + 9 + 40, frame.end()));
    for (const auto& wu : of_kind<WindowUpdateFrame>(client_sent())) returned += wu.stream_id == 0 ? wu.increment : 0;
    EXPECT_EQ(returned, cancel ? 60u : 100u) << "cancel " << cancel;
    if (cancel) {
      auto [body, err] = read_all(id);
      EXPECT_EQ(body, pattern(40));
      EXPECT_EQ(err.message(), "errand: request canceled");
      c_.close_stream(id);
    }
  }
}

}  // namespace
}  // namespace http::h2
