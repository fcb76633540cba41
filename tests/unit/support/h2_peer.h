#pragma once
// Test peers for the HTTP/2 session: a real server (libnghttp2's server session, in memory) and
// helpers for scripted servers that write raw frames.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/core/bytes.h"
#include "http/h2/hpack.h"
#include "http/h2/session.h"

namespace http::h2::test {

// NgServer: an nghttp2 server session. Bytes from our client go in through receive(); the server's
// bytes come out of output(). Each request that ends is answered with `respond(request headers)`.
class NgServer {
 public:
  struct Response {
    int status = 200;
    HeaderList header;
    std::string body;
    std::size_t padding = 0;  // bytes of padding per DATA frame (pad length byte included)
    // No answer: a GOAWAY (NO_ERROR) naming the stream before this one as the last processed, so
    // this request never reached the server's processing.
    bool go_away_instead = false;
  };
  using Handler = std::function<Response(const HeaderList& request)>;

  explicit NgServer(Handler respond, std::vector<nghttp2_settings_entry> settings = {});
  ~NgServer();
  NgServer(const NgServer&) = delete;
  NgServer& operator=(const NgServer&) = delete;

  // receive: false when nghttp2 rejects the bytes (our client broke the protocol).
  bool receive(ByteSpan bytes);
  Bytes output();

  // go_away_frame: a GOAWAY (NO_ERROR) naming the last stream processed so far, for the test to write
  // itself: once nghttp2 has sent a GOAWAY of its own and no stream is open, it reads nothing more.
  Bytes go_away_frame() const;
  // ping queues a PING, whose acknowledgement tells that the client read everything sent before it.
  void ping();
  int ping_acks() const { return ping_acks_; }

  // The requests seen, in order, each as its header list.
  const std::vector<HeaderList>& requests() const { return requests_; }
  // RST_STREAM and GOAWAY codes received from the client, by stream (0 for GOAWAY).
  const std::vector<std::pair<std::int32_t, std::uint32_t>>& resets() const { return resets_; }
  // WINDOW_UPDATE increments received, by stream.
  std::map<std::int32_t, std::uint64_t> window_updates;

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                       void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
  static ssize_t select_padding(nghttp2_session*, const nghttp2_frame*, size_t, void*);

  nghttp2_session* session_ = nullptr;
  Handler respond_;
  std::map<std::int32_t, HeaderList> partial_;
  std::vector<HeaderList> requests_;
  struct Body {
    std::string data;
    std::size_t at = 0;
    std::size_t padding = 0;
  };
  std::map<std::int32_t, Body> bodies_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets_;
  int ping_acks_ = 0;
};

// pump: passes bytes both ways until neither side has anything more to say. False when the server
// rejected the client's bytes.
bool pump(Session& client, NgServer& server, bool one_byte_at_a_time = false);

// literal_block: a header block of literals without indexing, raw strings: readable by any decoder
// and leaving its table untouched.
Bytes literal_block(const HeaderList& fields);

}  // namespace http::h2::test
