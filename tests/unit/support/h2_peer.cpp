/*
 * NgServer wraps an nghttp2 server session fed in memory. A request is answered when its HEADERS
 * frame ends the stream: the handler builds the response, and the body is served from a per-stream
 * buffer with optional padding. Resets, GOAWAYs, window updates and ping acks are recorded for
 * tests to check. pump shuttles bytes between a client Session and the server until both fall
 * quiet, and literal_block builds raw HPACK literal fields.
 */
#include "tests/unit/support/h2_peer.h"

#include <cstring>

namespace http::h2::test {

NgServer::NgServer(Handler respond, std::vector<nghttp2_settings_entry> settings) : respond_(std::move(respond)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &NgServer::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &NgServer::on_frame_recv);
  nghttp2_session_callbacks_set_select_padding_callback(cbs, &NgServer::select_padding);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // The settings are queued at construction, so the first output() carries the server's SETTINGS
  // frame.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

NgServer::~NgServer() { nghttp2_session_del(session_); }

bool NgServer::receive(ByteSpan bytes) {
  ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  // True only when nghttp2 took every byte; a negative error code or a short count gives false.
  return n == static_cast<ssize_t>(bytes.size());
}

Bytes NgServer::output() {
  Bytes out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    // Zero means nothing more is queued and a negative value is an error; both end the loop.
    if (n <= 0) break;
    out.insert(out.end(), data, data + n);
  }
  return out;
}

Bytes NgServer::go_away_frame() const {
  const auto last = static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(session_));
  // Hand-built frame header: 24-bit length 8, type, flags 0, stream 0; the last processed stream
  // id follows big-endian, then error code 0.
  Bytes frame = {0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0};  // 8 bytes of payload, stream 0
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(last >> shift));
  frame.insert(frame.end(), 4, 0);  // NO_ERROR
  return frame;
}

void NgServer::ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

int NgServer::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* s = static_cast<NgServer*>(self);
  s->partial_[frame->hd.stream_id].push_back(
      {std::string(reinterpret_cast<const char*>(name), namelen), std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int NgServer::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* s = static_cast<NgServer*>(self);
  const std::int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_RST_STREAM) s->resets_.push_back({id, frame->rst_stream.error_code});
  // A GOAWAY is recorded among the resets under stream 0.
  if (frame->hd.type == NGHTTP2_GOAWAY) s->resets_.push_back({0, frame->goaway.error_code});
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) s->window_updates[id] += frame->window_update.window_size_increment;
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++s->ping_acks_;
  // Only HEADERS with END_STREAM completes a request, so a request whose stream ends on a DATA
  // frame is never answered here.
  if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  HeaderList request = std::move(s->partial_[id]);
  s->partial_.erase(id);
  s->requests_.push_back(request);
  Response r = s->respond_(request);
  if (r.go_away_instead) {
    // Last stream id is the previous client stream, since client streams step by 2: a request on
    // stream 3 gives 1, marking stream 3 unprocessed.
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
    return 0;
  }
  // storage and the static name keep the strings alive while nva points into them through the
  // submit call.
  std::vector<std::string> storage;
  storage.push_back(std::to_string(r.status));
  std::vector<nghttp2_nv> nva;
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string status = ":status";
  nva.push_back(nv(status, storage[0]));
  for (const HeaderField& f : r.header) nva.push_back(nv(f.name, f.value));
  // read_body and select_padding find this body by stream id; its read offset starts at 0.
  s->bodies_[id] = Body{std::move(r.body), 0, r.padding};
  nghttp2_data_provider provider{};
  provider.read_callback = &NgServer::read_body;
  // With an empty body no data provider is passed, so the response's HEADERS frame ends the
  // stream.
  const bool has_body = !s->bodies_[id].data.empty();
  nghttp2_submit_response(session, id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  return 0;
}

ssize_t NgServer::read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* self) {
  Body& b = static_cast<NgServer*>(self)->bodies_[id];
  // For example, a 20000-byte body read with length 16384 gives 16384 bytes, then 3616 with the
  // EOF flag.
  const std::size_t n = std::min(length, b.data.size() - b.at);
  std::memcpy(buf, b.data.data() + b.at, n);
  b.at += n;
  if (b.at == b.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t NgServer::select_padding(nghttp2_session*, const nghttp2_frame* frame, size_t max_payloadlen, void* self) {
  auto* s = static_cast<NgServer*>(self);
  // Returning the frame's own length adds no padding.
  if (frame->hd.type != NGHTTP2_DATA) return static_cast<ssize_t>(frame->hd.length);
  const std::size_t pad = s->bodies_[frame->hd.stream_id].padding;
  // For example, a 100-byte DATA frame with padding 10 grows to 110, capped at max_payloadlen.
  return static_cast<ssize_t>(std::min(frame->hd.length + pad, max_payloadlen));
}

bool pump(Session& client, NgServer& server, bool one_byte_at_a_time) {
  for (;;) {
    Bytes up = client.take_output();
    // Returns false as soon as the server rejects the client's bytes.
    if (!up.empty() && !server.receive(up)) return false;
    Bytes down = server.output();
    // Returns true once a round has nothing to send either way.
    if (up.empty() && down.empty()) return true;
    if (one_byte_at_a_time) {
      // Feeding single bytes tests the client's frame parser at every split point.
      for (std::uint8_t b : down) client.receive(ByteSpan(&b, 1));
    } else {
      client.receive(down);
    }
  }
}

Bytes literal_block(const HeaderList& fields) {
  Bytes out;
  for (const HeaderField& f : fields) {
    // 0x00 is HPACK's literal field without indexing and with a new name; each length uses a 7-bit
    // prefix and the strings go out raw.
    out.push_back(0x00);
    encode_integer(f.name.size(), 7, 0, out);
    out.insert(out.end(), f.name.begin(), f.name.end());
    encode_integer(f.value.size(), 7, 0, out);
    out.insert(out.end(), f.value.begin(), f.value.end());
  }
  return out;
}

}  // namespace http::h2::test
