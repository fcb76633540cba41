/*
 * Parses and writes HTTP/2 frames. FrameReader buffers incoming bytes, reads the fixed header
 * (24-bit length, type, flags, 32-bit stream id) and, once a whole payload is there, hands it to
 * parse_frame, which clears the reserved stream-id bit and checks each frame type in
 * parse_payload. A failed check yields a Fault: a connection fault carries stream id 0, a stream
 * fault names its stream. A connection fault, or a frame longer than max_frame_size_, ends the
 * reader: it drops its buffer and returns nothing afterwards. The write_ functions append encoded
 * frames to a Bytes buffer, with write_headers splitting a block over HEADERS and CONTINUATION
 * frames.
 */
#include "http/h2/frame.h"

#include <cstdio>
#include <utility>

namespace http::h2 {
namespace {

constexpr std::uint32_t kStreamIdMask = 0x7fffffff;  // the top bit of a stream id is reserved
// The reason of a priority that names its own stream, in HEADERS (a connection error) or PRIORITY.
constexpr const char* kSelfDependency = "stream depends on itself";

// Stream id 0 is what marks a fault as a connection fault; FrameReader::next tests it to stop
// reading.
Fault connection_fault(ErrorCode code, std::string reason) { return {code, 0, std::move(reason)}; }
Fault stream_fault(ErrorCode code, std::uint32_t id, std::string reason) { return {code, id, std::move(reason)}; }

// strip_padding removes the pad-length byte and the padding of a PADDED frame.
bool strip_padding(const FrameHeader& h, ByteReader& r) {
  if (!(h.flags & flags::kPadded)) return true;
  std::uint8_t pad;
  if (!r.u8(&pad)) return false;
  // The pad length may not exceed what follows it; e.g. a 10-byte payload with pad 3 leaves 9
  // bytes after the pad byte and keeps the first 6.
  if (pad > r.remaining()) return false;
  r = ByteReader(r.rest().first(r.remaining() - pad));
  return true;
}

// Reads 5 bytes, the top bit of the first 32 being the exclusive flag; callers make sure 5 bytes
// are there, so the reads' results are not checked.
Priority read_priority(ByteReader& r) {
  std::uint32_t dep = 0;
  std::uint8_t weight = 0;
  r.u32(&dep);
  r.u8(&weight);
  return {dep & kStreamIdMask, (dep & 0x80000000u) != 0, weight};
}

Bytes copy(ByteSpan s) { return Bytes(s.begin(), s.end()); }

std::variant<Frame, Fault> parse_payload(const FrameHeader& h, ByteSpan payload) {
  ByteReader r(payload);
  const std::uint32_t id = h.stream_id;
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "DATA frame on stream 0");
      if (!strip_padding(h, r)) return connection_fault(ErrorCode::kProtocolError, "DATA frame padding too long");
      // The frame keeps h.length, the full payload length with padding, next to the data without
      // it.
      return DataFrame{id, (h.flags & flags::kEndStream) != 0, copy(r.rest()), h.length};
    }
    case FrameType::kHeaders: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "HEADERS frame on stream 0");
      if (!strip_padding(h, r)) return connection_fault(ErrorCode::kProtocolError, "HEADERS frame padding too long");
      std::optional<Priority> prio;
      if (h.flags & flags::kPriority) {
        // The priority fields come after the padding is stripped and need 5 bytes.
        if (r.remaining() < 5) return connection_fault(ErrorCode::kFrameSizeError, "HEADERS frame too short");
        prio = read_priority(r);
        // A connection error rather than the stream's alone: the block it carries would go undecoded
        // and leave the header table out of step.
        if (prio->dependency == id) return connection_fault(ErrorCode::kProtocolError, kSelfDependency);
      }
      return HeadersFrame{id, (h.flags & flags::kEndStream) != 0, (h.flags & flags::kEndHeaders) != 0, prio,
                          copy(r.rest())};
    }
    case FrameType::kPriority: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "PRIORITY frame on stream 0");
      // A PRIORITY frame of the wrong length is a stream fault, while a wrong-length RST_STREAM
      // below is a connection fault.
      if (h.length != 5) return stream_fault(ErrorCode::kFrameSizeError, id, "PRIORITY frame of wrong length");
      Priority p = read_priority(r);
      if (p.dependency == id) return stream_fault(ErrorCode::kProtocolError, id, kSelfDependency);
      return PriorityFrame{id, p};
    }
    case FrameType::kRstStream: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "RST_STREAM frame on stream 0");
      if (h.length != 4) return connection_fault(ErrorCode::kFrameSizeError, "RST_STREAM frame of wrong length");
      std::uint32_t code = 0;
      r.u32(&code);
      return RstStreamFrame{id, code};
    }
    case FrameType::kSettings: {
      if (id != 0) return connection_fault(ErrorCode::kProtocolError, "SETTINGS frame on a stream");
      const bool ack = (h.flags & flags::kAck) != 0;
      if (ack && h.length != 0) return connection_fault(ErrorCode::kFrameSizeError, "SETTINGS ACK with a payload");
      // Each setting is 6 bytes (u16 id, u32 value); e.g. 18 bytes hold 3 settings and 10 bytes
      // fail.
      if (h.length % 6 != 0) return connection_fault(ErrorCode::kFrameSizeError, "SETTINGS frame of wrong length");
      SettingsFrame f{ack, {}};
      while (!r.empty()) {
        Setting s{};
        r.u16(&s.id);
        r.u32(&s.value);
        // Only these three ids are range-checked; any other id, unknown ones included, is kept and
        // passed on.
        switch (static_cast<SettingId>(s.id)) {
          case SettingId::kEnablePush:
            if (s.value > 1) return connection_fault(ErrorCode::kProtocolError, "invalid ENABLE_PUSH setting");
            break;
          case SettingId::kInitialWindowSize:
            if (s.value > kMaxWindowSize)
              return connection_fault(ErrorCode::kFlowControlError, "INITIAL_WINDOW_SIZE setting too large");
            break;
          case SettingId::kMaxFrameSize:
            if (s.value < kDefaultMaxFrameSize || s.value > kMaxFrameSizeLimit)
              return connection_fault(ErrorCode::kProtocolError, "invalid MAX_FRAME_SIZE setting");
            break;
          default:
            break;
        }
        f.settings.push_back(s);
      }
      return f;
    }
    case FrameType::kPushPromise: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "PUSH_PROMISE frame on stream 0");
      if (!strip_padding(h, r))
        return connection_fault(ErrorCode::kProtocolError, "PUSH_PROMISE frame padding too long");
      std::uint32_t promised;
      // The promised stream id needs 4 bytes after the padding.
      if (!r.u32(&promised)) return connection_fault(ErrorCode::kFrameSizeError, "PUSH_PROMISE frame too short");
      return PushPromiseFrame{id, (h.flags & flags::kEndHeaders) != 0, promised & kStreamIdMask, copy(r.rest())};
    }
    case FrameType::kPing: {
      if (id != 0) return connection_fault(ErrorCode::kProtocolError, "PING frame on a stream");
      if (h.length != 8) return connection_fault(ErrorCode::kFrameSizeError, "PING frame of wrong length");
      PingFrame f{(h.flags & flags::kAck) != 0, {}};
      // The length check above guarantees the 8 bytes copied here.
      for (std::uint8_t& b : f.data) r.u8(&b);
      return f;
    }
    case FrameType::kGoAway: {
      if (id != 0) return connection_fault(ErrorCode::kProtocolError, "GOAWAY frame on a stream");
      std::uint32_t last = 0;
      std::uint32_t code = 0;
      // GOAWAY needs 8 bytes for the last stream id and the code; whatever follows is debug data.
      if (!r.u32(&last) || !r.u32(&code)) return connection_fault(ErrorCode::kFrameSizeError, "GOAWAY frame too short");
      return GoAwayFrame{last & kStreamIdMask, code, copy(r.rest())};
    }
    case FrameType::kWindowUpdate: {
      if (h.length != 4) return connection_fault(ErrorCode::kFrameSizeError, "WINDOW_UPDATE frame of wrong length");
      std::uint32_t inc = 0;
      r.u32(&inc);
      // The reserved bit is cleared before the zero test, so an increment of 0x80000000 counts as
      // 0.
      inc &= kStreamIdMask;
      // A zero increment is a connection fault on stream 0 and a stream fault on any other stream.
      if (inc == 0) {
        if (id == 0) return connection_fault(ErrorCode::kProtocolError, "WINDOW_UPDATE with increment 0");
        return stream_fault(ErrorCode::kProtocolError, id, "WINDOW_UPDATE with increment 0");
      }
      return WindowUpdateFrame{id, inc};
    }
    case FrameType::kContinuation: {
      if (id == 0) return connection_fault(ErrorCode::kProtocolError, "CONTINUATION frame on stream 0");
      // CONTINUATION has no padding or priority; its whole payload is block fragment.
      return ContinuationFrame{id, (h.flags & flags::kEndHeaders) != 0, copy(r.rest())};
    }
  }
  // Types outside the switch become UnknownFrame, their payload dropped.
  return UnknownFrame{h.type, id};
}

}  // namespace

// Codes 0 to 13 index the table; others are formatted in hex, e.g. 0x1f gives "unknown error code
// 0x1f".
std::string error_code_name(std::uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",  "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(kNames)) return std::string(kNames[code]);
  char buf[40];
  std::snprintf(buf, sizeof buf, "unknown error code 0x%x", code);
  return buf;
}

std::string_view frame_kind_name(const Frame& frame) {
  static constexpr std::string_view kNames[] = {
      "DataFrame", "HeadersFrame", "PriorityFrame", "RSTStreamFrame", "SettingsFrame", "PushPromiseFrame",
      "PingFrame", "GoAwayFrame",  "WindowUpdateFrame", "ContinuationFrame", "UnknownFrame"};
  // The names follow the order of Frame's alternatives, since the variant's index picks one.
  return kNames[frame.index()];
}

std::optional<FrameHeader> read_frame_header(ByteSpan bytes) {
  ByteReader r(bytes);
  FrameHeader h;
  // Too few bytes for a whole header give nothing, and FrameReader waits for more.
  if (!r.u24(&h.length) || !r.u8(&h.type) || !r.u8(&h.flags) || !r.u32(&h.stream_id)) return std::nullopt;
  return h;
}

std::variant<Frame, Fault> parse_frame(const FrameHeader& header, ByteSpan payload) {
  FrameHeader h = header;
  // Clearing the reserved bit first makes every check below see the 31-bit id.
  h.stream_id &= kStreamIdMask;
  return parse_payload(h, payload);
}

void FrameReader::feed(ByteSpan bytes) {
  // Once spent, input is ignored.
  if (spent_) return;
  // A buffer read to its end is cleared before appending, so it does not grow with bytes already
  // parsed.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::variant<Frame, Fault>> FrameReader::next() {
  if (spent_) return std::nullopt;
  const ByteSpan rest = ByteSpan(buffer_).subspan(offset_);
  const std::optional<FrameHeader> header = read_frame_header(rest);
  if (!header) return std::nullopt;
  const FrameHeader& h = *header;
  // Checked on the header alone, so an oversized frame fails without its payload ever being
  // buffered.
  if (h.length > max_frame_size_) {
    spent_ = true;
    buffer_.clear();
    offset_ = 0;
    return std::variant<Frame, Fault>(connection_fault(ErrorCode::kFrameSizeError, "frame larger than MAX_FRAME_SIZE"));
  }
  // The header has been read, so rest holds at least its size; wait until the whole payload is
  // there too.
  if (rest.size() - kFrameHeaderSize < h.length) return std::nullopt;
  std::variant<Frame, Fault> result = parse_frame(h, rest.subspan(kFrameHeaderSize, h.length));
  offset_ += kFrameHeaderSize + h.length;
  // A stream fault lets reading go on with the next frame; a connection fault ends the reader.
  if (const Fault* f = std::get_if<Fault>(&result); f && f->stream_id == 0) {
    spent_ = true;
    buffer_.clear();
    offset_ = 0;
    return result;
  }
  // Drop consumed bytes once they are the larger part, so the buffer stays bounded by a frame or two.
  if (offset_ > buffer_.size() / 2) {
    // e.g. offset_ 70 of 100 buffered bytes erases those 70 and leaves 30.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(offset_));
    offset_ = 0;
  }
  return result;
}

void write_frame_header(const FrameHeader& h, Bytes& out) {
  ByteWriter w(out);
  w.u24(h.length);
  w.u8(h.type);
  w.u8(h.flags);
  w.u32(h.stream_id);
}

namespace {

void write_padded(FrameType type, std::uint8_t fl, std::uint32_t id, ByteSpan prefix, ByteSpan body,
                  std::optional<std::uint8_t> pad, Bytes& out) {
  // Length is prefix plus body, plus the pad length byte and the padding; e.g. a 10-byte body with
  // pad 5 gives 16.
  std::uint32_t len = static_cast<std::uint32_t>(prefix.size() + body.size());
  if (pad) {
    fl |= flags::kPadded;
    len += 1 + *pad;
  }
  write_frame_header({len, static_cast<std::uint8_t>(type), fl, id}, out);
  if (pad) out.push_back(*pad);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  // The padding is written as zero bytes.
  if (pad) out.insert(out.end(), *pad, 0);
}

Bytes priority_bytes(const Priority& p) {
  Bytes b;
  ByteWriter w(b);
  // The dependency is masked to 31 bits and the exclusive flag set in the top bit.
  w.u32((p.dependency & kStreamIdMask) | (p.exclusive ? 0x80000000u : 0));
  w.u8(p.weight);
  return b;
}

}  // namespace

void write_data(std::uint32_t id, ByteSpan data, bool end_stream, Bytes& out, std::optional<std::uint8_t> pad) {
  write_padded(FrameType::kData, end_stream ? flags::kEndStream : 0, id, {}, data, pad, out);
}

void write_headers(std::uint32_t id, ByteSpan block, bool end_stream, std::uint32_t max_frame_size, Bytes& out,
                   std::optional<std::uint8_t> pad, std::optional<Priority> priority) {
  Bytes prefix;
  if (priority) prefix = priority_bytes(*priority);
  // Overhead is the priority prefix plus the pad length byte and padding; e.g. max 16384, priority
  // and pad 10 leave 16384-16=16368 for the first fragment.
  const std::size_t overhead = prefix.size() + (pad ? 1u + *pad : 0u);
  // When the overhead reaches the frame size, the HEADERS frame carries no block and all of it
  // goes into CONTINUATION frames.
  const std::size_t room = max_frame_size > overhead ? max_frame_size - overhead : 0;
  const std::size_t first = std::min(block.size(), room);
  std::uint8_t fl = end_stream ? flags::kEndStream : 0;
  if (priority) fl |= flags::kPriority;
  // END_HEADERS goes on HEADERS only when the whole block fits; otherwise the last CONTINUATION
  // carries it.
  if (first == block.size()) fl |= flags::kEndHeaders;
  write_padded(FrameType::kHeaders, fl, id, prefix, block.first(first), pad, out);
  for (std::size_t at = first; at < block.size();) {
    // CONTINUATION frames have no prefix or padding, so each takes up to max_frame_size bytes of
    // the block.
    const std::size_t n = std::min<std::size_t>(block.size() - at, max_frame_size);
    write_continuation(id, block.subspan(at, n), at + n == block.size(), out);
    at += n;
  }
}

void write_priority(std::uint32_t id, const Priority& p, Bytes& out) {
  Bytes b = priority_bytes(p);
  write_frame_header({5, static_cast<std::uint8_t>(FrameType::kPriority), 0, id}, out);
  out.insert(out.end(), b.begin(), b.end());
}

void write_rst_stream(std::uint32_t id, std::uint32_t code, Bytes& out) {
  write_frame_header({4, static_cast<std::uint8_t>(FrameType::kRstStream), 0, id}, out);
  ByteWriter(out).u32(code);
}
void write_rst_stream(std::uint32_t id, ErrorCode code, Bytes& out) {
  write_rst_stream(id, static_cast<std::uint32_t>(code), out);
}

void write_settings(const std::vector<Setting>& settings, Bytes& out) {
  // 6 bytes per setting, always on stream 0 and without ACK.
  write_frame_header({static_cast<std::uint32_t>(6 * settings.size()), static_cast<std::uint8_t>(FrameType::kSettings),
                      0, 0},
                     out);
  ByteWriter w(out);
  for (const Setting& s : settings) {
    w.u16(s.id);
    w.u32(s.value);
  }
}

void write_settings_ack(Bytes& out) {
  write_frame_header({0, static_cast<std::uint8_t>(FrameType::kSettings), flags::kAck, 0}, out);
}

void write_push_promise(std::uint32_t id, std::uint32_t promised_id, ByteSpan block, Bytes& out) {
  // Always END_HEADERS and no padding: the whole block must fit in this one frame.
  write_frame_header({static_cast<std::uint32_t>(4 + block.size()), static_cast<std::uint8_t>(FrameType::kPushPromise),
                      flags::kEndHeaders, id},
                     out);
  ByteWriter w(out);
  w.u32(promised_id & kStreamIdMask);
  w.bytes(block);
}

void write_ping(bool ack, const std::array<std::uint8_t, 8>& data, Bytes& out) {
  write_frame_header({8, static_cast<std::uint8_t>(FrameType::kPing), ack ? flags::kAck : std::uint8_t{0}, 0}, out);
  out.insert(out.end(), data.begin(), data.end());
}

void write_goaway(std::uint32_t last_stream_id, std::uint32_t code, ByteSpan debug, Bytes& out) {
  write_frame_header({static_cast<std::uint32_t>(8 + debug.size()), static_cast<std::uint8_t>(FrameType::kGoAway), 0, 0},
                     out);
  ByteWriter w(out);
  w.u32(last_stream_id & kStreamIdMask);
  w.u32(code);
  w.bytes(debug);
}

void write_window_update(std::uint32_t id, std::uint32_t increment, Bytes& out) {
  write_frame_header({4, static_cast<std::uint8_t>(FrameType::kWindowUpdate), 0, id}, out);
  // The increment is masked to 31 bits, the top bit being reserved.
  ByteWriter(out).u32(increment & kStreamIdMask);
}

void write_continuation(std::uint32_t id, ByteSpan fragment, bool end_headers, Bytes& out) {
  write_frame_header({static_cast<std::uint32_t>(fragment.size()), static_cast<std::uint8_t>(FrameType::kContinuation),
                      end_headers ? flags::kEndHeaders : std::uint8_t{0}, id},
                     out);
  out.insert(out.end(), fragment.begin(), fragment.end());
}

}  // namespace http::h2
