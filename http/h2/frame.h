#pragma once
// HTTP/2 frames: the 9-byte header, a parser that checks every frame's length, flags and stream id as
// the framing layer requires, and writers for every frame type. A FrameReader cuts a byte stream into
// frames, whatever sizes the bytes arrive in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/core/bytes.h"

namespace http::h2 {

inline constexpr std::size_t kFrameHeaderSize = 9;
// The frame payload limit until a peer announces another; also the least MAX_FRAME_SIZE may be.
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
// The most MAX_FRAME_SIZE may announce (2^24 - 1).
inline constexpr std::uint32_t kMaxFrameSizeLimit = 16777215;
// The largest flow-control window (2^31 - 1).
inline constexpr std::uint32_t kMaxWindowSize = 2147483647;

enum class FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

namespace flags {
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriority = 0x20;
}  // namespace flags

enum class ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHttp11Required = 0xd,
};

// error_code_name: "NO_ERROR" … "HTTP_1_1_REQUIRED", or "unknown error code 0x%x".
std::string error_code_name(std::uint32_t code);

enum class SettingId : std::uint16_t {
  kHeaderTableSize = 1,
  kEnablePush = 2,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};

struct Setting {
  std::uint16_t id;
  std::uint32_t value;
  friend bool operator==(const Setting&, const Setting&) = default;
};

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
};

struct Priority {
  std::uint32_t dependency = 0;
  bool exclusive = false;
  std::uint8_t weight = 15;  // on the wire: weight - 1
};

struct DataFrame {
  std::uint32_t stream_id;
  bool end_stream;
  Bytes data;
  std::uint32_t flow_length;  // the whole payload, padding and pad length included: what flow control counts
};
struct HeadersFrame {
  std::uint32_t stream_id;
  bool end_stream;
  bool end_headers;
  std::optional<Priority> priority;
  Bytes fragment;
};
struct PriorityFrame {
  std::uint32_t stream_id;
  Priority priority;
};
struct RstStreamFrame {
  std::uint32_t stream_id;
  std::uint32_t code;
};
struct SettingsFrame {
  bool ack;
  std::vector<Setting> settings;
};
struct PushPromiseFrame {
  std::uint32_t stream_id;
  bool end_headers;
  std::uint32_t promised_id;
  Bytes fragment;
};
struct PingFrame {
  bool ack;
  std::array<std::uint8_t, 8> data;
};
struct GoAwayFrame {
  std::uint32_t last_stream_id;
  std::uint32_t code;
  Bytes debug;
};
struct WindowUpdateFrame {
  std::uint32_t stream_id;
  std::uint32_t increment;
};
struct ContinuationFrame {
  std::uint32_t stream_id;
  bool end_headers;
  Bytes fragment;
};
// A frame of a type we do not know: ignored, as the framing layer requires.
struct UnknownFrame {
  std::uint8_t type;
  std::uint32_t stream_id;
};

using Frame = std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame, PushPromiseFrame,
                           PingFrame, GoAwayFrame, WindowUpdateFrame, ContinuationFrame, UnknownFrame>;

// frame_kind_name: our name of a frame's kind, as the log line prints it ("DataFrame", …).
std::string_view frame_kind_name(const Frame& frame);

// Fault: a frame that breaks the framing rules. stream_id 0 makes it an error of the whole
// connection (GOAWAY); otherwise it is an error of that stream alone (RST_STREAM).
struct Fault {
  ErrorCode code;
  std::uint32_t stream_id;
  std::string reason;
};

// read_frame_header: the frame header at the start of `bytes`, nothing while fewer than kFrameHeaderSize
// bytes are there.
std::optional<FrameHeader> read_frame_header(ByteSpan bytes);

// parse_frame checks and decodes one frame whose payload is exactly `payload`. The caller has already
// checked the length against its MAX_FRAME_SIZE.
std::variant<Frame, Fault> parse_frame(const FrameHeader& header, ByteSpan payload);

// FrameReader: buffers bytes and hands out whole frames.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_frame_size = kDefaultMaxFrameSize) : max_frame_size_(max_frame_size) {}
  void feed(ByteSpan bytes);
  // next: the next frame, a fault, or nothing when more bytes are needed. After a connection-level
  // fault the reader is spent: it hands out nothing more.
  std::optional<std::variant<Frame, Fault>> next();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::uint32_t max_frame_size_;
  bool spent_ = false;
};

// Writers: each appends one whole frame (or, for a header block, a HEADERS frame and as many
// CONTINUATION frames as the block needs) to `out`. `pad` adds that many bytes of padding (with the
// pad-length byte: pad + 1 bytes in all); it must be at most 255 and fit the frame.
void write_frame_header(const FrameHeader& header, Bytes& out);
void write_data(std::uint32_t stream_id, ByteSpan data, bool end_stream, Bytes& out, std::optional<std::uint8_t> pad = {});
// write_headers splits `block` into frames of at most max_frame_size bytes of payload.
void write_headers(std::uint32_t stream_id, ByteSpan block, bool end_stream, std::uint32_t max_frame_size, Bytes& out,
                   std::optional<std::uint8_t> pad = {}, std::optional<Priority> priority = {});
void write_priority(std::uint32_t stream_id, const Priority& priority, Bytes& out);
void write_rst_stream(std::uint32_t stream_id, ErrorCode code, Bytes& out);
void write_rst_stream(std::uint32_t stream_id, std::uint32_t code, Bytes& out);
void write_settings(const std::vector<Setting>& settings, Bytes& out);
void write_settings_ack(Bytes& out);
void write_push_promise(std::uint32_t stream_id, std::uint32_t promised_id, ByteSpan block, Bytes& out);
void write_ping(bool ack, const std::array<std::uint8_t, 8>& data, Bytes& out);
void write_goaway(std::uint32_t last_stream_id, std::uint32_t code, ByteSpan debug, Bytes& out);
void write_window_update(std::uint32_t stream_id, std::uint32_t increment, Bytes& out);
void write_continuation(std::uint32_t stream_id, ByteSpan fragment, bool end_headers, Bytes& out);

}  // namespace http::h2
