/*
 * Runs the client side of one HTTP/2 connection as a state machine with no I/O: receive() cuts
 * incoming bytes into frame starts, keeping a partial start in pending_ and streaming DATA
 * payloads through begin_data, take_data, deliver and end_data, while every other frame is parsed
 * whole and dispatched through on_parsed and handle to its handler. Header blocks gather across
 * CONTINUATION frames, are HPACK-decoded and become a stream's ResponseHead, and body bytes land
 * in the stream's buffer or a waiting read's room, from which read() hands them out and returns
 * flow-control window. Every frame we send is appended to out_, which the driver drains with
 * take_output. Failures end in reset_stream for one stream or close_with_goaway for the whole
 * connection; either marks streams failed, and read reports that error only after the stream's
 * buffered bytes.
 */
#include "http/h2/session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/core/ascii.h"
#include "http/core/authority.h"
#include "http/core/coding.h"
#include "http/core/log.h"
#include "http/h2/errors.h"

namespace http::h2 {
namespace {

// The stream ids a client may use end at 2^31 - 1.
constexpr std::uint32_t kMaxStreamId = 0x7fffffff;

// A field value: visible characters, blanks, tabs and bytes from 0x80 up; no other control byte.
bool is_field_value(std::string_view s) {
  // A tab is let through before the control-byte test, which would otherwise refuse it as a byte
  // below 0x20; DEL is the only byte from 0x20 up that is refused.
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Accepts plain digits only, with no sign or blanks; leading zeros pass, so "007" gives 7. On
// failure *out is left as it was. Example: "204" gives 204; "" and "2x4" give false.
bool parse_decimal(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;  // 19 digits always fit 64 bits
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Every field is checked before anything is built, so a bad name or value returns its error with
// nothing encoded. Pseudo-headers come first, in a fixed order that later code indexes into.
Result<HeaderList> build_header_list(const Request& r, bool* asked_gzip) {
  for (const Header::Field& f : r.header.fields()) {
    if (!is_token(f.name)) return invalid_header_name(f.name);
    if (!is_field_value(f.value)) return invalid_header_value(f.name, f.value);
  }
  // A conversion error of the host is returned before any field is added.
  Result<std::string> authority = punycode_authority(r.authority);
  if (!authority) return authority.error();
  HeaderList list;
  list.push_back({":authority", std::move(*authority)});
  list.push_back({":method", r.method.empty() ? "GET" : r.method});
  list.push_back({":path", r.path});
  list.push_back({":scheme", r.scheme});
  bool own_user_agent = false;
  for (const Header::Field& f : r.header.fields()) {
    // Names go out lower-cased; connection-specific fields, Host (carried by :authority) and the
    // caller's Content-Length are left out.
    std::string name = to_lower(f.name);
    if (name == "host" || name == "content-length" || name == "connection" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" || name == "keep-alive")
      continue;
    if (name == "user-agent") {
      // Only the first User-Agent value goes out, and none when it is empty.
      if (own_user_agent) continue;
      own_user_agent = true;
      // An empty first value still marks the agent as the caller's, so the default below is not
      // added either and no User-Agent goes out.
      if (f.value.empty()) continue;
    }
    list.push_back({std::move(name), std::string(f.value)});
  }
  // :method sits at index 1 by the push order above, already GET when the request left the method
  // empty.
  const std::string& method = list[1].value;
  // The stream never carries a body, so these methods get an explicit zero length in place of any
  // Content-Length the caller gave.
  if (method == "PUT" || method == "POST" || method == "PATCH") list.push_back({"content-length", "0"});
  const bool gzip = asks_for_gzip(r.compression, method, r.header);
  if (gzip) list.push_back({"accept-encoding", "gzip"});
  if (!own_user_agent) list.push_back({"user-agent", std::string(kUserAgent)});
  // asked_gzip may be null; open_stream passes it so the stream can record whether gzip was asked
  // for.
  if (asked_gzip) *asked_gzip = gzip;
  return list;
}

// "?" is reached only for a value outside the four enumerators.
const char* name(Session::State s) {
  switch (s) {
    case Session::State::kAwaitingSettings: return "awaiting_settings";
    case Session::State::kOpen: return "open";
    case Session::State::kGoingAway: return "going_away";
    case Session::State::kClosed: return "closed";
  }
  return "?";
}

// The connection start goes out in the order the protocol needs: preface, our SETTINGS, then a
// WINDOW_UPDATE on stream 0. conn_recv_window_ starts at the default window plus that increment,
// and settings_acks_awaited_ starts at 1 for this SETTINGS.
Session::Session(Logger log) : log_(std::move(log)) {
  ByteWriter w(out_);
  w.text(kClientPreface);
  write_settings({{static_cast<std::uint16_t>(SettingId::kEnablePush), 0},
                  {static_cast<std::uint16_t>(SettingId::kInitialWindowSize), kOurInitialWindowSize},
                  {static_cast<std::uint16_t>(SettingId::kMaxHeaderListSize), static_cast<std::uint32_t>(kMaxHeaderListSize)}},
                 out_);
  write_window_update(0, kConnectionWindowIncrement, out_);
}

// Leaves out_ empty, so each byte is handed to the driver exactly once.
Bytes Session::take_output() { return std::exchange(out_, {}); }

// Requests may be opened before the server's SETTINGS arrives; the concurrency limit is then the
// default until the server names its own.
bool Session::can_open_stream() const {
  return (state_ == State::kAwaitingSettings || state_ == State::kOpen) && next_stream_id_ <= kMaxStreamId &&
         active_streams() < peer_max_streams_;
}

// Streams the server ended or failed, and streams we reset, no longer count against the server's
// limit even while the caller still holds them.
std::size_t Session::active_streams() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_)
    if (!s.server_done() && !s.reset_sent) ++n;
  return n;
}

Session::Stream* Session::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
const Session::Stream* Session::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> Session::stream_send_window(std::uint32_t id) const {
  const Stream* s = find(id);
  if (!s) return std::nullopt;
  return s->send_window;
}

Result<std::uint32_t> Session::open_stream(const Request& request) {
  bool asked_gzip = false;
  Result<HeaderList> list = build_header_list(request, &asked_gzip);
  if (!list) return list.error();
  // A validation error is reported ahead of a full or closing connection.
  if (!can_open_stream()) return no_new_streams();
  Bytes block;
  // The block is encoded only once the stream will surely be opened, so every block the encoder
  // produces is sent.
  encoder_.encode(*list, block);
  const std::uint32_t id = next_stream_id_;
  // Client ids are odd: 1, 3, 5 and so on. After 2^31 - 1 the next id is 2^31 + 1, which
  // can_open_stream refuses from then on.
  next_stream_id_ += 2;
  write_headers(id, block, true, peer_max_frame_size_, out_);
  Stream& s = streams_[id];
  s.asked_gzip = asked_gzip;
  s.head_request = (*list)[1].value == "HEAD";
  // The send window starts from the peer's current INITIAL_WINDOW_SIZE, not from the struct's
  // default.
  s.send_window = peer_initial_window_;
  return id;
}

// Each pass takes one of three paths: feed an arriving DATA payload, complete a partial frame
// start, or take a frame start straight from the bytes. Once the connection closes, any remaining
// bytes are ignored.
void Session::receive(ByteSpan bytes) {
  while (state_ != State::kClosed && !bytes.empty()) {
    if (data_in_) {
      bytes = take_data(bytes);
      continue;
    }
    if (!pending_.empty()) {
      // Complete the start received in part; what it needs may grow once its header is there.
      const std::size_t need = frame_need(pending_);
      // Example: pending_ holds 4 bytes and 20 arrive for a SETTINGS frame of length 12. The first
      // pass takes 5, pending_ reaches the header size and frame_need grows to the header size
      // plus 12; the next pass takes 12 more and hands the frame over, leaving 3 bytes for the
      // next frame.
      const std::size_t take = std::min(need - pending_.size(), bytes.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
      bytes = bytes.subspan(take);
      if (pending_.size() < frame_need(pending_)) continue;
      Bytes start = std::exchange(pending_, {});
      on_frame_start(start);
      continue;
    }
    // A start that is whole in the incoming bytes is handed over without being copied.
    const std::size_t need = frame_need(bytes);
    if (bytes.size() < need) {
      pending_.assign(bytes.begin(), bytes.end());
      return;
    }
    on_frame_start(bytes.first(need));
    bytes = bytes.subspan(need);
  }
}

// The mask drops the reserved top bit of the stream id before the test for stream 0.
bool Session::streams_data(const FrameHeader& h) const {
  // Elsewhere (before SETTINGS, inside a header block, on stream 0) a DATA frame is a fault, which the
  // whole frame's parse names.
  return h.type == static_cast<std::uint8_t>(FrameType::kData) && (h.stream_id & kMaxStreamId) != 0 &&
         (state_ == State::kOpen || state_ == State::kGoingAway) && !block_stream_;
}

// Until the header is complete only its size is asked for. A padded DATA frame of length 100 that
// will be streamed needs the header plus 1 byte for the pad length; a SETTINGS frame of length 12
// needs the header plus 12.
std::size_t Session::frame_need(ByteSpan start) const {
  if (start.size() < kFrameHeaderSize) return kFrameHeaderSize;
  const FrameHeader h = *read_frame_header(start);
  // An oversized frame needs only its header, so it is refused without first buffering its
  // payload.
  if (h.length > kDefaultMaxFrameSize) return kFrameHeaderSize;  // refused on its header alone
  if (streams_data(h)) return kFrameHeaderSize + ((h.flags & flags::kPadded) && h.length > 0 ? 1 : 0);
  return kFrameHeaderSize + h.length;
}

// For a streamed DATA frame, flow_length is the whole frame length, because the pad-length byte
// and the padding count against flow control too.
void Session::on_frame_start(ByteSpan bytes) {
  const FrameHeader h = *read_frame_header(bytes);
  // We announce no larger frames than the protocol's first limit.
  if (h.length > kDefaultMaxFrameSize) {
    fail_connection(ErrorCode::kFrameSizeError, "frame larger than MAX_FRAME_SIZE");
    return;
  }
  if (!streams_data(h)) {
    on_parsed(parse_frame(h, bytes.subspan(kFrameHeaderSize)));
    return;
  }
  std::uint32_t size = h.length;
  std::uint32_t pad = 0;
  if (h.flags & flags::kPadded) {
    pad = h.length > 0 ? bytes[kFrameHeaderSize] : 0;
    // Example: with length 10, a pad of 9 leaves 0 data bytes and passes; a pad of 10 leaves no
    // room for the pad-length byte and fails.
    if (h.length == 0 || pad > h.length - 1) {
      fail_connection(ErrorCode::kProtocolError, "DATA frame padding too long");
      return;
    }
    size = h.length - 1 - pad;
  }
  begin_data(h.stream_id & kMaxStreamId, (h.flags & flags::kEndStream) != 0, h.length, size, pad);
  // A DATA frame with no payload and no padding (an empty frame with END_STREAM, say) gets no
  // take_data call, so it is ended here.
  if (data_in_->data_left == 0 && data_in_->pad_left == 0) end_data();
}

void Session::on_parsed(const std::variant<Frame, Fault>& next) {
  if (const Fault* fault = std::get_if<Fault>(&next)) {
    // A fault before SETTINGS, or on stream 0, concerns the connection as a whole.
    if (state_ == State::kAwaitingSettings || fault->stream_id == 0) {
      fail_connection(fault->code, fault->reason);
      return;
    }
    if (block_stream_) {  // a stream's frame where only CONTINUATION may come
      fail_connection(ErrorCode::kProtocolError, "frame inside a header block");
      return;
    }
    // A fault on a stream id we opened costs only that stream; an even id, or one we never used,
    // breaks the connection.
    if (opened_before(fault->stream_id)) {
      reset_stream(fault->stream_id, fault->code, fault->reason);
    } else {
      fail_connection(ErrorCode::kProtocolError, fault->reason);
    }
    return;
  }
  const Frame& frame = std::get<Frame>(next);
  if (state_ == State::kAwaitingSettings) {
    const auto* settings = std::get_if<SettingsFrame>(&frame);
    if (settings == nullptr) {
      std::string line = "protocol error: received ";
      line += frame_kind_name(frame);
      line += " before a SETTINGS frame";
      if (log_) log_(line);
      else log_line(line);
      fail_connection(ErrorCode::kProtocolError, "received a frame before SETTINGS");
      return;
    }
    // The first SETTINGS moves the state to kOpen before it is handled, so its values and its ACK
    // follow as for any later SETTINGS.
    state_ = State::kOpen;
  }
  handle(frame);
}

void Session::handle(const Frame& frame) {
  // Between a HEADERS frame without END_HEADERS and the CONTINUATION that ends its block, no other
  // frame may come.
  if (block_stream_ && !std::holds_alternative<ContinuationFrame>(frame)) {
    fail_connection(ErrorCode::kProtocolError, "frame inside a header block");
    return;
  }
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, DataFrame>) on_data(f);
        else if constexpr (std::is_same_v<T, HeadersFrame>) on_headers_start(f.stream_id, f.end_stream, f.fragment, f.end_headers);
        else if constexpr (std::is_same_v<T, ContinuationFrame>) {
          if (!block_stream_ || *block_stream_ != f.stream_id) {
            fail_connection(ErrorCode::kProtocolError, "CONTINUATION without a header block");
            return;
          }
          // The bound is checked before appending, so a block never holds more than
          // kMaxHeaderBlockSize bytes.
          if (block_.size() + f.fragment.size() > kMaxHeaderBlockSize) {
            fail_connection(ErrorCode::kEnhanceYourCalm, "header block too large");
            return;
          }
          block_.insert(block_.end(), f.fragment.begin(), f.fragment.end());
          if (f.end_headers) {
            Bytes block = std::exchange(block_, {});
            // The id is read and the block state is cleared before decoding, so on_header_block
            // sees the connection outside any header block.
            const std::uint32_t id = *block_stream_;
            block_stream_.reset();
            on_header_block(id, block_end_stream_, block);
          }
        } else if constexpr (std::is_same_v<T, RstStreamFrame>) on_rst_stream(f);
        else if constexpr (std::is_same_v<T, SettingsFrame>) on_settings(f);
        else if constexpr (std::is_same_v<T, PushPromiseFrame>) fail_connection(ErrorCode::kProtocolError, "PUSH_PROMISE after push was disabled");
        else if constexpr (std::is_same_v<T, PingFrame>) on_ping(f);
        else if constexpr (std::is_same_v<T, GoAwayFrame>) on_goaway(f);
        else if constexpr (std::is_same_v<T, WindowUpdateFrame>) on_window_update(f);
        // PRIORITY and unknown frames change nothing for a client.
      },
      frame);
}

// A WINDOW_UPDATE increment of zero is not allowed, so nothing is sent for it.
void Session::return_connection_window(std::uint32_t n) {
  if (n == 0) return;
  conn_recv_window_ += n;
  write_window_update(0, n, out_);
}

// The whole-frame path reuses the streaming steps: with no padding to come and data_left equal to
// the payload size, take_data consumes the payload and calls end_data.
void Session::on_data(const DataFrame& f) {
  // The parse took the padding off already.
  begin_data(f.stream_id, f.end_stream, f.flow_length, static_cast<std::uint32_t>(f.data.size()), 0);
  take_data(f.data);
}

void Session::begin_data(std::uint32_t id, bool end_stream, std::uint32_t flow_length, std::uint32_t size,
                         std::uint32_t padding_to_come) {
  // The frame's bytes pass by whatever is decided here; only a stream that takes them keeps any.
  data_in_ = DataIn{id, size, 0, padding_to_come, 0, end_stream};
  // DATA on an even id, or on one not yet used, is a connection error.
  if (!opened_before(id)) {
    fail_connection(ErrorCode::kProtocolError, "DATA on a stream we never opened");
    return;
  }
  // Every DATA frame is charged to the connection window before the stream is looked at; frames
  // that no stream keeps get the amount back right away.
  conn_recv_window_ -= flow_length;
  if (conn_recv_window_ < 0) {
    fail_connection(ErrorCode::kFlowControlError, "DATA beyond the connection window");
    return;
  }
  Stream* s = find(id);
  if (s == nullptr || s->reset_sent || s->server_done()) {
    // Frames in flight on a stream we reset or let go: nobody reads them, so their window comes back
    // now. On a stream the server had already ended this is a stream error.
    return_connection_window(flow_length);
    if (s != nullptr && s->server_done() && !s->reset_sent)
      reset_stream(id, ErrorCode::kStreamClosed, "DATA after the stream ended");
    // END_STREAM of a refused frame is cleared so that end_data does not end a body.
    data_in_->end_stream = false;
    return;
  }
  if (s->state == StreamState::kAwaitingHeaders) {
    return_connection_window(flow_length);
    reset_stream(id, ErrorCode::kProtocolError, "DATA before the response header");
    data_in_->end_stream = false;
    return;
  }
  s->recv_window -= flow_length;
  if (s->recv_window < 0) {
    return_connection_window(flow_length);
    reset_stream(id, ErrorCode::kFlowControlError, "DATA beyond the stream window");
    data_in_->end_stream = false;
    return;
  }
  // Padding is nobody's to read: its window goes back at once, the connection's first.
  const std::uint32_t padding = flow_length - size;
  // Example: a frame of length 100 with a pad of 9 carries 90 data bytes, so 10 (the pad-length
  // byte plus the padding) go back to both windows at once.
  if (padding > 0) {
    return_connection_window(padding);
    s->recv_window += padding;
    write_window_update(id, padding, out_);
  }
  // Only the bytes up to the declared Content-Length are kept. Example: with 1000 declared and 900
  // already received, a 300-byte frame keeps 100 and drops 200, and end_data then resets the
  // stream.
  std::uint32_t keep = size;
  if (s->head->content_length) {
    const std::uint64_t declared = *s->head->content_length;
    if (s->received + keep > declared) {
      keep = static_cast<std::uint32_t>(declared - s->received);
      data_in_->dropped = size - keep;
    }
  }
  s->received += keep;
  data_in_->keep_left = keep;
}

// The payload comes first, then the padding. Its first keep_left bytes are delivered and the rest
// is skipped. Example: data_left 90, pad_left 9, 50 bytes arrive: 50 are delivered. Then 60
// arrive: 40 are delivered, 9 skipped as padding, end_data runs, and 11 bytes go back to receive
// for the next frame.
ByteSpan Session::take_data(ByteSpan bytes) {
  DataIn& d = *data_in_;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), d.data_left));
  const std::uint32_t keep = std::min(n, d.keep_left);
  if (keep > 0) deliver(d.id, bytes.first(keep));
  d.keep_left -= keep;
  d.data_left -= n;
  bytes = bytes.subspan(n);
  const std::uint32_t pad = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), d.pad_left));
  d.pad_left -= pad;
  bytes = bytes.subspan(pad);
  if (d.data_left == 0 && d.pad_left == 0) end_data();
  return bytes;
}

// A stream released by close_stream while a frame was arriving is not found here, and neither is
// its window.
void Session::deliver(std::uint32_t id, ByteSpan data) {
  Stream* s = find(id);
  if (s == nullptr || s->reset_sent) {
    // Let go or reset while the frame was arriving: nobody reads the rest.
    return_connection_window(static_cast<std::uint32_t>(data.size()));
    return;
  }
  if (s->unread() == 0 && s->placed < s->room.size()) {
    // A read waits and nothing comes before these bytes: they go straight into its room.
    const std::size_t n = std::min(data.size(), s->room.size() - s->placed);
    std::memcpy(s->room.data() + s->placed, data.data(), n);
    s->placed += n;
    data = data.subspan(n);
  }
  // Whatever does not fit in the room is buffered. Example: a room of 64 and 100 bytes: 64 are
  // placed and 36 buffered.
  s->buffer.insert(s->buffer.end(), data.begin(), data.end());
}

void Session::end_data() {
  // data_in_ is cleared first, so receive goes back to parsing frame headers.
  const DataIn d = *std::exchange(data_in_, std::nullopt);
  if (state_ == State::kClosed) return;
  Stream* s = find(d.id);
  if (d.dropped > 0) {
    // The bytes beyond the declared length are dropped unread: return their window now.
    return_connection_window(d.dropped);
    if (s != nullptr && !s->reset_sent) reset_stream(d.id, ErrorCode::kProtocolError, beyond_declared_length());
    return;
  }
  // END_STREAM ends the body only on a stream still receiving one. Refused frames have had the
  // flag cleared in begin_data.
  if (d.end_stream && s != nullptr && !s->reset_sent && s->state == StreamState::kReceivingBody) end_body(*s);
}

void Session::on_headers_start(std::uint32_t id, bool end_stream, ByteSpan fragment, bool end_headers) {
  if (!opened_before(id)) {
    fail_connection(ErrorCode::kProtocolError, "HEADERS on a stream we never opened");
    return;
  }
  // Without END_HEADERS the fragment opens a block that CONTINUATION frames complete in handle;
  // END_STREAM is held until then.
  if (!end_headers) {
    if (fragment.size() > kMaxHeaderBlockSize) {
      fail_connection(ErrorCode::kEnhanceYourCalm, "header block too large");
      return;
    }
    block_stream_ = id;
    block_end_stream_ = end_stream;
    block_.assign(fragment.begin(), fragment.end());
    return;
  }
  on_header_block(id, end_stream, fragment);
}

void Session::on_header_block(std::uint32_t id, bool end_stream, ByteSpan data) {
  // Every block is decoded, even for a stream we let go, so the table stays in step with the server's.
  Result<Decoder::Block> block = decoder_.decode(data);
  if (!block) {
    fail_connection(ErrorCode::kCompressionError, block.error());
    return;
  }
  Stream* s = find(id);
  // Blocks for released or reset streams are dropped after decoding; on a stream the server
  // already ended they also cost a STREAM_CLOSED reset.
  if (s == nullptr || s->reset_sent || s->server_done()) {
    if (s != nullptr && s->server_done() && !s->reset_sent)
      reset_stream(id, ErrorCode::kStreamClosed, "HEADERS after the stream ended");
    return;
  }
  if (block->too_large) {
    reset_stream(id, ErrorCode::kCancel, response_headers_too_large(kMaxHeaderListSize));
    return;
  }
  if (s->state == StreamState::kReceivingBody) {
    // Trailers: they must end the stream and are not part of the body.
    if (!end_stream) {
      reset_stream(id, ErrorCode::kProtocolError, "trailers without END_STREAM");
      return;
    }
    // The trailer fields themselves are dropped; only the end they mark counts.
    end_body(*s);
    return;
  }
  ResponseHead head;
  head.asked_gzip = s->asked_gzip;
  bool regular_seen = false;
  bool status_seen = false;
  for (HeaderField& f : block->fields) {
    if (!f.name.empty() && f.name[0] == ':') {
      // Only :status is accepted, once and ahead of every regular field.
      if (f.name != ":status" || regular_seen || status_seen) {
        reset_stream(id, ErrorCode::kProtocolError, "malformed response pseudo-header");
        return;
      }
      status_seen = true;
      std::uint64_t status = 0;
      // Exactly three digits of at least 100: "200" passes, "99" fails on its length, and "099"
      // fails as 99.
      if (f.value.size() != 3 || !parse_decimal(f.value, &status) || status < 100) {
        reset_stream(id, ErrorCode::kProtocolError, "malformed response status");
        return;
      }
      head.status = static_cast<int>(status);
      continue;
    }
    regular_seen = true;
    head.header.add(f.name, f.value);
  }
  if (!status_seen) {
    reset_stream(id, ErrorCode::kProtocolError, "response without :status");
    return;
  }
  if (head.status < 200) {
    // An interim answer: the real response follows on the same stream.
    if (end_stream) reset_stream(id, ErrorCode::kProtocolError, "1xx response ended the stream");
    // The interim head is not stored, and the stream stays kAwaitingHeaders for the final one.
    return;
  }
  std::vector<std::string_view> lengths = head.header.values("content-length");
  std::uint64_t declared = 0;
  // Several Content-Length fields, or one that is not a plain number, leave the length undeclared
  // instead of failing the stream.
  if (lengths.size() == 1 && parse_decimal(lengths[0], &declared)) head.content_length = declared;
  s->head = std::move(head);
  s->state = StreamState::kReceivingBody;
  if (end_stream) end_body(*s);
}

void Session::end_body(Stream& s) {
  s.server_closed = true;
  // A 304 names the length of the representation it refers to, and a HEAD's response that of the
  // body it leaves out: both are complete without a byte.
  const bool names_other_body = (s.head->status == 304 || s.head_request) && s.received == 0;
  // Example: a GET declaring 5000 that ends after 4000 bytes fails; a HEAD declaring 5000 that
  // ends after 0 bytes ends normally.
  if (s.head->content_length && s.received < *s.head->content_length && !names_other_body) {
    fail_stream(s, unexpected_eof());
    return;
  }
  s.state = StreamState::kEnded;
}

void Session::on_rst_stream(const RstStreamFrame& f) {
  if (!opened_before(f.stream_id)) {
    fail_connection(ErrorCode::kProtocolError, "RST_STREAM on a stream we never opened");
    return;
  }
  Stream* s = find(f.stream_id);
  // A stream already released is not found, and its reset changes nothing.
  if (s == nullptr) return;
  s->server_closed = true;
  s->reset_received = true;
  // A stream already ended, or already reset by us, keeps its outcome; the flags still stop
  // WINDOW_UPDATE frames in read.
  if (s->server_done() || s->reset_sent) return;
  fail_stream(*s, stream_error(f.stream_id, static_cast<ErrorCode>(f.code)));
}

void Session::on_settings(const SettingsFrame& f) {
  if (f.ack) {
    // Only the ACK for the one SETTINGS sent by the constructor is expected.
    if (settings_acks_awaited_ == 0) {
      fail_connection(ErrorCode::kProtocolError, "unexpected SETTINGS ACK");
      return;
    }
    --settings_acks_awaited_;
    return;
  }
  for (const Setting& setting : f.settings) {
    switch (static_cast<SettingId>(setting.id)) {
      case SettingId::kMaxConcurrentStreams:
        peer_max_streams_ = setting.value;
        break;
      case SettingId::kInitialWindowSize: {
        // The change applies to every held stream. Example: 65535 becoming 1048576 adds 983041 to
        // each send window; a smaller value may push windows below zero.
        const std::int64_t delta = static_cast<std::int64_t>(setting.value) - peer_initial_window_;
        peer_initial_window_ = setting.value;
        for (auto& [id, s] : streams_) {
          s.send_window += delta;
          if (s.send_window > kMaxWindowSize) {
            // The return also skips the remaining settings and the ACK.
            fail_connection(ErrorCode::kFlowControlError, "INITIAL_WINDOW_SIZE overflows a stream window");
            return;
          }
        }
        break;
      }
      case SettingId::kMaxFrameSize:
        peer_max_frame_size_ = setting.value;
        break;
      case SettingId::kHeaderTableSize:
        encoder_.set_peer_table_size(setting.value);
        break;
      default:
        break;  // the rest do not concern a client that sends no bodies and accepts no pushes
    }
  }
  // The ACK is queued only after every value in the frame has been applied.
  write_settings_ack(out_);
}

void Session::on_ping(const PingFrame& f) {
  // Only pings without ACK are answered, echoing their data; ACKs of pings are ignored.
  if (!f.ack) write_ping(true, f.data, out_);
}

void Session::on_goaway(const GoAwayFrame& f) {
  // A later GOAWAY replaces an earlier one; end() uses the last one received to explain the close.
  goaway_ = f;
  if (state_ != State::kClosed) state_ = State::kGoingAway;
  // Streams above the last one the server will process never reached it: they may go elsewhere.
  for (auto& [id, s] : streams_)
    if (id > f.last_stream_id && !s.server_done() && !s.reset_sent) fail_stream(s, no_new_streams());
}

// Send windows are tracked for the driver even though no bodies go out.
void Session::on_window_update(const WindowUpdateFrame& f) {
  if (f.stream_id == 0) {
    conn_send_window_ += f.increment;
    if (conn_send_window_ > kMaxWindowSize) fail_connection(ErrorCode::kFlowControlError, "connection window overflow");
    return;
  }
  Stream* s = find(f.stream_id);
  if (s == nullptr || s->reset_sent) return;
  s->send_window += f.increment;
  if (s->send_window > kMaxWindowSize)
    reset_stream(f.stream_id, ErrorCode::kFlowControlError, "stream window overflow");
}

// The buffer is left as it is: read hands out unread bytes before it reports the error.
void Session::fail_stream(Stream& s, const Error& why) {
  s.state = StreamState::kFailed;
  s.error = why;
}

void Session::reset_stream(std::uint32_t id, ErrorCode code, std::string_view detail) {
  reset_stream(id, code, stream_error(id, code, detail));
}

void Session::reset_stream(std::uint32_t id, ErrorCode code, const Error& why) {
  // RST_STREAM is queued even when the id is no longer held, and a stream the server already ended
  // keeps kEnded.
  write_rst_stream(id, code, out_);
  Stream* s = find(id);
  if (s == nullptr) return;
  s->reset_sent = true;
  if (!s->server_done()) fail_stream(*s, why);
}

void Session::fail_connection(ErrorCode code, std::string_view reason) {
  close_with_goaway(code, connection_error(code, reason));
}

void Session::fail_connection(ErrorCode code, const Error& cause) {
  close_with_goaway(code, connection_error(code, cause));
}

// Only the first connection error sends GOAWAY and sets closed_error_. Its last stream id is 0, as
// we accept no streams from the server.
void Session::close_with_goaway(ErrorCode code, const Error& why) {
  if (state_ == State::kClosed) return;
  write_goaway(0, static_cast<std::uint32_t>(code), {}, out_);
  state_ = State::kClosed;
  closed_error_ = why;
  for (auto& [id, s] : streams_)
    if (!s.server_done()) fail_stream(s, closed_error_);
}

void Session::flooded() {
  fail_connection(ErrorCode::kEnhanceYourCalm, "server sends frames that need answers and does not read them");
}

void Session::end(const Error& why) {
  Error err = why;
  // A clean close, or no error at all, becomes an unexpected EOF, or an error naming the server's
  // GOAWAY when one arrived.
  if (!why || why.code() == Code::kEof) {
    err = unexpected_eof();
    if (goaway_) err = goaway_then_closed(*goaway_);
  }
  // A connection already closed keeps its first reason.
  if (state_ != State::kClosed) {
    state_ = State::kClosed;
    closed_error_ = err;
  }
  for (auto& [id, s] : streams_)
    if (!s.server_done()) fail_stream(s, err);
}

std::optional<Result<ResponseHead>> Session::response_head(std::uint32_t id) const {
  const Stream* s = find(id);
  if (s == nullptr) return Result<ResponseHead>(unknown_stream(id));
  // Once a head exists it is returned even if the stream fails later; that failure then shows in
  // read.
  if (s->head) return Result<ResponseHead>(*s->head);
  if (s->state == StreamState::kFailed) return Result<ResponseHead>(s->error);
  return std::nullopt;
}

std::optional<ReadResult> Session::read(std::uint32_t id, std::span<std::byte> into) {
  Stream* s = find(id);
  if (s == nullptr) return ReadResult{0, unknown_stream(id)};
  // Bytes placed in the room come before any buffered: the buffer fills only once the room is full.
  const std::size_t placed = std::exchange(s->placed, 0);
  s->room = {};
  // Precondition: into is the offered room, so into.size() is at least placed.
  const std::size_t copied = std::min(into.size() - placed, s->unread());
  const std::size_t n = placed + copied;
  if (copied > 0) {
    std::memcpy(into.data() + placed, s->buffer.data() + s->read_at, copied);
    s->read_at += copied;
    if (s->read_at == s->buffer.size()) {
      s->buffer.clear();
      s->read_at = 0;
    } else if (s->read_at > s->buffer.size() / 2) {
      s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<long>(s->read_at));
      s->read_at = 0;
    }
  }
  ReadResult result{n, {}};
  if (s->unread() == 0) {
    if (s->state == StreamState::kEnded) result.error = eof();
    else if (s->state == StreamState::kFailed) result.error = s->error;
  }
  // Nothing to hand out and no end yet: the caller waits.
  if (n == 0 && !result.error) return std::nullopt;
  if (n > 0 && state_ != State::kClosed) {
    if (conn_recv_window_ < kConnectionWindowLowMark) {
      // Example: a window of 500,000,000 is below the low mark, so 573,741,824 is added, bringing
      // it back to 1,073,741,824.
      const std::int64_t inc = kConnectionWindowIncrement - conn_recv_window_;
      conn_recv_window_ += inc;
      write_window_update(0, static_cast<std::uint32_t>(inc), out_);
    }
    // Also once the server ended the stream: it may take WINDOW_UPDATE a while after END_STREAM. Not
    // after a reset either way, when no frame on the stream may follow.
    if (!result.error && !s->reset_sent && !s->reset_received) {
      // Unread bytes count as window still held, so buffer and bytes in flight stay within
      // kOurInitialWindowSize. Example: window 4,000,000 with 100,000 unread gives 4,100,000, so
      // 94,304 is added.
      const std::int64_t have = s->recv_window + static_cast<std::int64_t>(s->unread());
      if (have < kStreamWindowLowMark) {
        const std::int64_t inc = kOurInitialWindowSize - have;
        s->recv_window += inc;
        write_window_update(id, static_cast<std::uint32_t>(inc), out_);
      }
    }
  }
  return result;
}

void Session::offer_room(std::uint32_t id, std::span<std::byte> into) {
  // An unknown id is ignored; placed restarts at zero for the new room.
  if (Stream* s = find(id)) {
    s->room = into;
    s->placed = 0;
  }
}

void Session::withdraw_room(std::uint32_t id) {
  if (Stream* s = find(id)) {
    s->room = {};
    s->placed = 0;
  }
}

void Session::cancel(std::uint32_t id, const Error& why) {
  Stream* s = find(id);
  // Only the first cancel acts, and a stream the server ended is left as it is.
  if (s == nullptr || s->server_done() || s->cancel_sent) return;
  s->cancel_sent = true;
  // Once the connection is closed no frame is queued, but the stream still fails with why.
  if (state_ != State::kClosed) {
    write_rst_stream(id, ErrorCode::kCancel, out_);
    s->reset_sent = true;
  }
  fail_stream(*s, why);
}

void Session::close_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (state_ != State::kClosed) {
    // Also after a cancel while the body was read: the server may still be sending on the stream. A
    // cancel while the head was awaited already said all there is to say.
    const bool cancelled_before_head = s.cancel_sent && !s.head;
    if (!s.server_closed && !cancelled_before_head) write_rst_stream(id, ErrorCode::kCancel, out_);
    // Bytes charged to the connection window but never read are returned; once closed, nothing
    // more is sent.
    if (s.unread() > 0) return_connection_window(static_cast<std::uint32_t>(s.unread()));
  }
  // The id stays below next_stream_id_, so late frames on it are treated as frames on a released
  // stream, not as frames on a stream never opened.
  streams_.erase(it);
}

}  // namespace http::h2
