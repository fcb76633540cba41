// HTTP/2 frames: what the writers make reads back the same through the reader, fed whole and one byte
// at a time; every framing rule that a server can break gives the right kind of fault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/h2/frame.h"

namespace http::h2 {
namespace {

// Collects every frame or fault the reader yields for `wire`. In slow mode each byte is fed and
// drained on its own, so the reader must rebuild frames whose header or payload is split across
// feeds.
std::vector<std::variant<Frame, Fault>> read_all(const Bytes& wire, bool one_byte_at_a_time) {
  FrameReader reader;
  std::vector<std::variant<Frame, Fault>> got;
  // Pulls until next() returns nothing, meaning the reader needs more bytes; draining after each
  // feed keeps the items in wire order.
  auto drain = [&] {
    while (auto f = reader.next()) got.push_back(std::move(*f));
  };
  if (one_byte_at_a_time) {
    for (std::uint8_t b : wire) {
      reader.feed(ByteSpan(&b, 1));
      drain();
    }
  } else {
    reader.feed(wire);
    drain();
  }
  // After the last item the reader must hold no partial bytes; a wire that ended inside a frame
  // would fail here.
  EXPECT_EQ(reader.buffered(), 0u);
  return got;
}

// One frame of each type, plus one of an unknown type, is written back to back into one buffer and
// read twice, whole and then byte by byte; both runs must give 12 frames and no fault.
TEST(H2Frames, EveryTypeReadsBackWhatWasWritten) {
  const Bytes data(100, 'd');
  Bytes wire;
  write_data(1, data, true, wire, std::uint8_t{7});
  // Pad length 2 and a priority of dependency 1, exclusive, weight 200; the 3-byte block fits one
  // frame, so END_HEADERS is set.
  write_headers(3, Bytes{1, 2, 3}, false, kDefaultMaxFrameSize, wire, std::uint8_t{2}, Priority{1, true, 200});
  write_priority(5, Priority{3, false, 9}, wire);
  write_rst_stream(7, 0x1234u, wire);
  write_settings({{4, 65535}, {5, 16384}, {0x99, 1}}, wire);
  write_settings_ack(wire);
  write_push_promise(1, 2, Bytes{9}, wire);
  write_ping(true, {1, 2, 3, 4, 5, 6, 7, 8}, wire);
  write_goaway(9, 11, as_bytes("bye \"now\""), wire);
  write_window_update(0, 0x7fffffff, wire);
  write_continuation(3, Bytes{4, 5}, true, wire);
  // The fields are length 3, type 0xfa, flags 0xff, stream 1; the three zero bytes after it are
  // its payload, which the reader must skip exactly to end with nothing buffered.
  write_frame_header({3, 0xfa, 0xff, 1}, wire);  // a type nobody knows
  wire.insert(wire.end(), {0, 0, 0});

  for (bool slow : {false, true}) {
    auto got = read_all(wire, slow);
    ASSERT_EQ(got.size(), 12u);
    // On a fault, its reason is printed to show why the frame was rejected.
    for (auto& g : got) ASSERT_TRUE(std::holds_alternative<Frame>(g)) << std::get<Fault>(g).reason;
    auto frame = [&](std::size_t i) -> const Frame& { return std::get<Frame>(got[i]); };

    const auto& d = std::get<DataFrame>(frame(0));
    EXPECT_EQ(d.stream_id, 1u);
    EXPECT_TRUE(d.end_stream);
    EXPECT_EQ(d.data, data);
    // 108 = 100 data bytes + 1 pad-length byte + 7 padding bytes, so flow control counts the whole
    // payload, not just the data.
    EXPECT_EQ(d.flow_length, 108u);  // data, pad length byte and 7 bytes of padding
    const auto& h = std::get<HeadersFrame>(frame(1));
    EXPECT_EQ(h.fragment, (Bytes{1, 2, 3}));
    EXPECT_TRUE(h.end_headers);
    EXPECT_FALSE(h.end_stream);
    ASSERT_TRUE(h.priority);
    EXPECT_EQ(h.priority->dependency, 1u);
    EXPECT_TRUE(h.priority->exclusive);
    EXPECT_EQ(h.priority->weight, 200);
    EXPECT_EQ(std::get<PriorityFrame>(frame(2)).priority.dependency, 3u);
    EXPECT_EQ(std::get<RstStreamFrame>(frame(3)).code, 0x1234u);
    const auto& s = std::get<SettingsFrame>(frame(4));
    EXPECT_FALSE(s.ack);
    EXPECT_EQ(s.settings, (std::vector<Setting>{{4, 65535}, {5, 16384}, {0x99, 1}}));
    EXPECT_TRUE(std::get<SettingsFrame>(frame(5)).ack);
    EXPECT_EQ(std::get<PushPromiseFrame>(frame(6)).promised_id, 2u);
    EXPECT_TRUE(std::get<PingFrame>(frame(7)).ack);
    EXPECT_EQ(std::get<PingFrame>(frame(7)).data[7], 8);
    const auto& g = std::get<GoAwayFrame>(frame(8));
    EXPECT_EQ(g.last_stream_id, 9u);
    EXPECT_EQ(g.code, 11u);
    EXPECT_EQ(as_text(g.debug), "bye \"now\"");
    EXPECT_EQ(std::get<WindowUpdateFrame>(frame(9)).increment, 0x7fffffffu);
    EXPECT_TRUE(std::get<ContinuationFrame>(frame(10)).end_headers);
    EXPECT_EQ(frame_kind_name(frame(11)), "UnknownFrame");
  }
}

// A 40000-byte block over a 16384-byte limit splits into 16384 in HEADERS, 16384 in the first
// CONTINUATION and 7232 in the second. END_STREAM stays on HEADERS; END_HEADERS is set only on the
// last CONTINUATION.
TEST(H2Frames, HeaderBlockSplitsAtTheFrameLimit) {
  Bytes block(40000);
  // Each byte holds its index mod 256, so a lost, repeated or shifted piece changes the joined
  // block.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  Bytes wire;
  write_headers(1, block, true, kDefaultMaxFrameSize, wire);
  auto got = read_all(wire, false);
  ASSERT_EQ(got.size(), 3u);
  const auto& h = std::get<HeadersFrame>(std::get<Frame>(got[0]));
  EXPECT_EQ(h.fragment.size(), 16384u);
  EXPECT_TRUE(h.end_stream);
  EXPECT_FALSE(h.end_headers);
  const auto& c1 = std::get<ContinuationFrame>(std::get<Frame>(got[1]));
  const auto& c2 = std::get<ContinuationFrame>(std::get<Frame>(got[2]));
  EXPECT_FALSE(c1.end_headers);
  EXPECT_TRUE(c2.end_headers);
  Bytes joined = h.fragment;
  joined.insert(joined.end(), c1.fragment.begin(), c1.fragment.end());
  joined.insert(joined.end(), c2.fragment.begin(), c2.fragment.end());
  EXPECT_EQ(joined, block);
}

// Calls parse_frame directly with a header and payload. The header fields are length, type, flags
// and stream. An expected stream of 0 means a connection error; a nonzero id means the fault is
// limited to that stream.
TEST(H2Frames, BrokenFramingRulesAreFaults) {
  struct Case {
    const char* why;
    FrameHeader header;
    Bytes payload;
    ErrorCode code;
    std::uint32_t stream;  // 0: a connection error
  };
  // SETTINGS payloads are a 2-byte id and a 4-byte value. {0,4,0x80,0,0,0} is INITIAL_WINDOW_SIZE
  // set to 0x80000000 = 2^31; {0,5,0,0,0x3f,0xff} is MAX_FRAME_SIZE 16383; {0,5,1,0,0,0} is 2^24.
  // In "DATA padding as long as the payload", pad length 2 leaves only one byte after it.
  const std::vector<Case> cases = {
      {"DATA on stream 0", {1, 0, 0, 0}, {0}, ErrorCode::kProtocolError, 0},
      {"DATA padding as long as the payload", {2, 0, flags::kPadded, 1}, {2, 0}, ErrorCode::kProtocolError, 0},
      {"DATA padded without the pad length", {0, 0, flags::kPadded, 1}, {}, ErrorCode::kProtocolError, 0},
      {"HEADERS on stream 0", {1, 1, 0, 0}, {0}, ErrorCode::kProtocolError, 0},
      {"HEADERS priority cut short", {3, 1, flags::kPriority, 1}, {0, 0, 0}, ErrorCode::kFrameSizeError, 0},
      {"PRIORITY of 4 bytes", {4, 2, 0, 3}, {0, 0, 0, 1}, ErrorCode::kFrameSizeError, 3},
      {"PRIORITY on itself", {5, 2, 0, 3}, {0, 0, 0, 3, 0}, ErrorCode::kProtocolError, 3},
      {"RST_STREAM on stream 0", {4, 3, 0, 0}, {0, 0, 0, 8}, ErrorCode::kProtocolError, 0},
      {"RST_STREAM of 3 bytes", {3, 3, 0, 1}, {0, 0, 8}, ErrorCode::kFrameSizeError, 0},
      {"SETTINGS on a stream", {0, 4, 0, 1}, {}, ErrorCode::kProtocolError, 0},
      {"SETTINGS of 5 bytes", {5, 4, 0, 0}, {0, 4, 0, 0, 0}, ErrorCode::kFrameSizeError, 0},
      {"SETTINGS ACK with payload", {6, 4, flags::kAck, 0}, {0, 4, 0, 0, 0, 1}, ErrorCode::kFrameSizeError, 0},
      {"ENABLE_PUSH 2", {6, 4, 0, 0}, {0, 2, 0, 0, 0, 2}, ErrorCode::kProtocolError, 0},
      {"INITIAL_WINDOW_SIZE 2^31", {6, 4, 0, 0}, {0, 4, 0x80, 0, 0, 0}, ErrorCode::kFlowControlError, 0},
      {"MAX_FRAME_SIZE below 16,384", {6, 4, 0, 0}, {0, 5, 0, 0, 0x3f, 0xff}, ErrorCode::kProtocolError, 0},
      {"MAX_FRAME_SIZE above 2^24-1", {6, 4, 0, 0}, {0, 5, 1, 0, 0, 0}, ErrorCode::kProtocolError, 0},
      {"PUSH_PROMISE without promised id", {2, 5, 0, 1}, {0, 0}, ErrorCode::kFrameSizeError, 0},
      {"PING of 7 bytes", {7, 6, 0, 0}, Bytes(7), ErrorCode::kFrameSizeError, 0},
      {"PING on a stream", {8, 6, 0, 1}, Bytes(8), ErrorCode::kProtocolError, 0},
      {"GOAWAY of 7 bytes", {7, 7, 0, 0}, Bytes(7), ErrorCode::kFrameSizeError, 0},
      {"GOAWAY on a stream", {8, 7, 0, 1}, Bytes(8), ErrorCode::kProtocolError, 0},
      {"WINDOW_UPDATE of 5 bytes", {5, 8, 0, 0}, Bytes(5), ErrorCode::kFrameSizeError, 0},
      {"WINDOW_UPDATE of 0 on the connection", {4, 8, 0, 0}, Bytes(4), ErrorCode::kProtocolError, 0},
      {"WINDOW_UPDATE of 0 on a stream", {4, 8, 0, 5}, Bytes(4), ErrorCode::kProtocolError, 5},
      {"CONTINUATION on stream 0", {0, 9, 0, 0}, {}, ErrorCode::kProtocolError, 0},
  };
  for (const Case& c : cases) {
    auto got = parse_frame(c.header, c.payload);
    ASSERT_TRUE(std::holds_alternative<Fault>(got)) << c.why;
    const Fault& f = std::get<Fault>(got);
    EXPECT_EQ(f.code, c.code) << c.why;
    // For example, a 4-byte PRIORITY on stream 3 is a FRAME_SIZE_ERROR for stream 3 alone, while a
    // 3-byte RST_STREAM ends the connection.
    EXPECT_EQ(f.stream_id, c.stream) << c.why;
  }
}

// A DATA frame of 16385 bytes is one byte over the 16384 default limit. The reader reports it as a
// FRAME_SIZE_ERROR on stream 0, a connection error, even though the frame itself is on stream 1.
TEST(H2Frames, FrameOverTheSizeLimitIsAConnectionError) {
  Bytes wire;
  write_data(1, Bytes(16385), false, wire);
  auto got = read_all(wire, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<Fault>(got[0]).code, ErrorCode::kFrameSizeError);
  EXPECT_EQ(std::get<Fault>(got[0]).stream_id, 0u);
}

// Codes 0 to 13 have names; any other value is printed as lowercase hexadecimal without leading
// zeros, so 14 gives "0xe".
TEST(H2Frames, ErrorCodeNames) {
  EXPECT_EQ(error_code_name(0), "NO_ERROR");
  EXPECT_EQ(error_code_name(8), "CANCEL");
  EXPECT_EQ(error_code_name(13), "HTTP_1_1_REQUIRED");
  EXPECT_EQ(error_code_name(14), "unknown error code 0xe");
  EXPECT_EQ(error_code_name(0xdeadbeef), "unknown error code 0xdeadbeef");
}

}  // namespace
}  // namespace http::h2
