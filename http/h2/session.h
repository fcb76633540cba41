#pragma once
// Session: the client side of one HTTP/2 connection, with no I/O. Bytes from the server go in through
// receive(); the bytes to send collect in an output buffer that the driver takes and writes in order;
// requests open streams, and each stream's response head and body are read back from here. The
// driver calls everything from one task at a time.
//
// Connection states: kAwaitingSettings (our start sent; the server's first frame must be SETTINGS),
// kOpen, kGoingAway (the server sent GOAWAY: no new streams), kClosed (a connection error or the
// connection's end: every open stream has failed).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/core/bytes.h"
#include "http/core/error.h"
#include "http/core/header.h"
#include "http/h2/frame.h"
#include "http/h2/hpack.h"

namespace http::h2 {

// Our settings, sent in this order in the connection start.
inline constexpr std::uint32_t kOurInitialWindowSize = 4194304;   // per-stream receive window
inline constexpr std::uint32_t kConnectionWindowIncrement = 1073741824;  // added to the connection window at start
// Received data lifts the connection window back to the increment once it falls below half of it.
inline constexpr std::int64_t kConnectionWindowLowMark = 536870912;
// A stream's window plus its unread bytes is topped up to 4,194,304 once below this (4,194,304 - 4,096).
inline constexpr std::int64_t kStreamWindowLowMark = 4190208;
// The protocol's window before any SETTINGS or WINDOW_UPDATE.
inline constexpr std::int64_t kDefaultWindowSize = 65535;
// Streams the server may have open before it says otherwise.
inline constexpr std::uint32_t kDefaultMaxConcurrentStreams = 1000;
// An unfinished header block (HEADERS + CONTINUATION) may not grow past this: it bounds the memory a
// server can make us hold before the block is decoded and the header list limit applies.
inline constexpr std::size_t kMaxHeaderBlockSize = 2 * kMaxHeaderListSize;
// The client connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The product token and version in our User-Agent over HTTP/2.
inline constexpr std::string_view kUserAgent = "Errand/2.0";

// Request: one request as a stream sends it. The body is always empty.
struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // host and port as written; a non-ASCII host goes out in Punycode
  std::string path = "/";  // the request target
  Header header;           // the request's own fields, in any case
  bool compression = true;  // ask for gzip when the rules allow
};

struct ResponseHead {
  int status = 0;
  Header header;  // names in lower case, as they came
  // The declared length, when exactly one Content-Length field held a decimal number.
  std::optional<std::uint64_t> content_length;
  // True when the request asked for gzip: only then may the caller undo a "gzip" coding.
  bool asked_gzip = false;
};


// build_header_list: the header list of a request, in the order it goes out, or the validation error.
Result<HeaderList> build_header_list(const Request& request, bool* asked_gzip = nullptr);

class Session {
 public:
  enum class State { kAwaitingSettings, kOpen, kGoingAway, kClosed };
  using Logger = std::function<void(std::string_view)>;

  // The connection start (64 bytes) is queued at once. `log` receives the log lines; empty: log_line.
  explicit Session(Logger log = {});

  // take_output: every byte queued so far, in order; the driver writes them and flushes.
  Bytes take_output();
  bool has_output() const { return !out_.empty(); }
  std::size_t output_size() const { return out_.size(); }

  // receive: bytes from the server, in pieces of any size.
  void receive(ByteSpan bytes);
  // flooded: the driver's queue of frames to write stayed over its bound: the server sends what needs
  // answers and does not read them. A connection error of ours, ENHANCE_YOUR_CALM.
  void flooded();
  // end: the connection ended: `why` is Code::kEof when the server closed it, else the failure. Every
  // stream still waiting fails; bytes already received are still handed out first.
  void end(const Error& why);

  State state() const { return state_; }
  // can_open_stream: the connection takes a new request (not going away, closed or full).
  bool can_open_stream() const;
  // active_streams: streams the server has not finished with.
  std::size_t active_streams() const;
  // held_streams: streams not yet released by close_stream.
  std::size_t held_streams() const { return streams_.size(); }

  // open_stream queues the request's HEADERS (and CONTINUATION) frames with END_STREAM and returns the
  // stream id, or the validation error, or, when the connection takes no new streams, an error marked
  // retry_elsewhere (as is the error of a stream the server's GOAWAY left out).
  Result<std::uint32_t> open_stream(const Request& request);

  // response_head: nothing while the head is awaited; the head; or the error that ended the stream.
  std::optional<Result<ResponseHead>> response_head(std::uint32_t id) const;
  // read: nothing while no byte, end or error is there. Else the bytes copied into `into` and, once the
  // buffer is drained, the stream's end (Code::kEof) or its error. Returns window to the server. After
  // offer_room, `into` must be the room offered: what DATA placed there counts first.
  std::optional<ReadResult> read(std::uint32_t id, std::span<std::byte> into);
  // offer_room: a read of stream `id` waits with `into`. DATA payload that arrives for the stream while
  // none is buffered goes straight there, sparing the copy through the stream's buffer; the next read
  // hands it out and takes the room back.
  void offer_room(std::uint32_t id, std::span<std::byte> into);
  // withdraw_room: the waiting read went away without reading (its task was torn down): nothing may
  // be placed in its room any more.
  void withdraw_room(std::uint32_t id);
  // cancel: the request was abandoned: RST_STREAM CANCEL once, unless the stream already ended; the
  // stream then fails with `why` after its buffered bytes.
  void cancel(std::uint32_t id, const Error& why);
  // close_stream: the caller is done with the stream (body closed, read to its end or failed). A
  // stream the server has not ended is reset with CANCEL (unless a cancel before the head already
  // reset it), and unread bytes go back to the connection window. The id is forgotten.
  void close_stream(std::uint32_t id);

  // Windows, for tests and the driver's decisions.
  std::int64_t connection_receive_window() const { return conn_recv_window_; }
  std::int64_t connection_send_window() const { return conn_send_window_; }
  std::optional<std::int64_t> stream_send_window(std::uint32_t id) const;
  std::uint32_t max_frame_size() const { return peer_max_frame_size_; }

 private:
  enum class StreamState { kAwaitingHeaders, kReceivingBody, kEnded, kFailed };
  struct Stream {
    StreamState state = StreamState::kAwaitingHeaders;
    bool asked_gzip = false;
    bool head_request = false;  // a HEAD has no body whatever length its response names
    std::optional<ResponseHead> head;
    Bytes buffer;            // body bytes not yet read
    std::size_t read_at = 0;  // start of the unread part of buffer
    std::span<std::byte> room;  // a waiting read's room (offer_room); empty when none waits
    std::size_t placed = 0;     // body bytes already in the room
    Error error;             // why the stream failed
    std::int64_t recv_window = kOurInitialWindowSize;
    std::int64_t send_window = kDefaultWindowSize;
    std::uint64_t received = 0;  // body bytes on the wire, for Content-Length
    bool reset_sent = false;
    bool cancel_sent = false;
    bool server_closed = false;  // the server ended or reset the stream: it sends nothing more
    bool reset_received = false;  // the server reset it: no frame of ours may follow
    std::size_t unread() const { return buffer.size() - read_at; }
    bool server_done() const { return state == StreamState::kEnded || state == StreamState::kFailed; }
  };

  // on_frame_start: a frame's start is whole: its header and all of its payload, or for a DATA frame on
  // an open connection only the header and pad length, its payload then streaming through take_data.
  void on_frame_start(ByteSpan bytes);
  void on_parsed(const std::variant<Frame, Fault>& next);
  void handle(const Frame& frame);
  // frame_need: the bytes of a frame's start that on_frame_start needs, given its first bytes.
  std::size_t frame_need(ByteSpan start) const;
  bool streams_data(const FrameHeader& h) const;
  // A DATA frame is taken in three steps: its header (every check and window count is made there),
  // its payload as it arrives, and its end (END_STREAM, or the reset for bytes past the declared length).
  void on_data(const DataFrame& f);
  void begin_data(std::uint32_t id, bool end_stream, std::uint32_t flow_length, std::uint32_t size,
                  std::uint32_t padding_to_come);
  ByteSpan take_data(ByteSpan bytes);
  void deliver(std::uint32_t id, ByteSpan data);
  void end_data();
  void on_headers_start(std::uint32_t id, bool end_stream, ByteSpan fragment, bool end_headers);
  void on_header_block(std::uint32_t id, bool end_stream, ByteSpan block);
  // end_body: the server ended the stream after its head: the body is complete, or fails with
  // "unexpected EOF" short of its declared length.
  void end_body(Stream& s);
  void on_rst_stream(const RstStreamFrame& f);
  void on_settings(const SettingsFrame& f);
  void on_ping(const PingFrame& f);
  void on_goaway(const GoAwayFrame& f);
  void on_window_update(const WindowUpdateFrame& f);

  // fail_connection: GOAWAY with `code`; every stream fails with the connection error, which names
  // `reason` or wraps `cause`; the session is closed.
  void fail_connection(ErrorCode code, std::string_view reason);
  void fail_connection(ErrorCode code, const Error& cause);
  void close_with_goaway(ErrorCode code, const Error& why);
  // reset_stream: RST_STREAM with `code`; the stream fails with the stream error (or `why`) after its
  // buffered bytes.
  void reset_stream(std::uint32_t id, ErrorCode code, std::string_view detail);
  void reset_stream(std::uint32_t id, ErrorCode code, const Error& why);
  void fail_stream(Stream& s, const Error& why);
  void return_connection_window(std::uint32_t n);
  Stream* find(std::uint32_t id);
  const Stream* find(std::uint32_t id) const;
  // A stream id we opened once, whether or not we still hold it.
  bool opened_before(std::uint32_t id) const { return id % 2 == 1 && id < next_stream_id_; }

  // DataIn: the DATA frame whose payload is arriving.
  struct DataIn {
    std::uint32_t id = 0;
    std::uint32_t data_left = 0;  // payload bytes still to come, padding not counted
    std::uint32_t keep_left = 0;  // of those, the bytes the stream takes (within its declared length)
    std::uint32_t pad_left = 0;   // padding still to come
    std::uint32_t dropped = 0;    // bytes past the declared length: the stream is reset at the end
    bool end_stream = false;
  };

  Logger log_;
  State state_ = State::kAwaitingSettings;
  Bytes out_;
  // The start of a frame received in part, until on_frame_start can take it: at most a frame header
  // and the largest payload we accept.
  Bytes pending_;
  std::optional<DataIn> data_in_;
  Encoder encoder_;
  Decoder decoder_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint32_t next_stream_id_ = 1;

  // An unfinished header block: the stream it belongs to and its bytes so far.
  std::optional<std::uint32_t> block_stream_;
  bool block_end_stream_ = false;
  Bytes block_;

  std::int64_t conn_recv_window_ = kDefaultWindowSize + kConnectionWindowIncrement;
  std::int64_t conn_send_window_ = kDefaultWindowSize;
  std::int64_t peer_initial_window_ = kDefaultWindowSize;
  std::uint32_t peer_max_frame_size_ = kDefaultMaxFrameSize;
  std::uint32_t peer_max_streams_ = kDefaultMaxConcurrentStreams;
  int settings_acks_awaited_ = 1;

  std::optional<GoAwayFrame> goaway_;
  Error closed_error_;  // why the connection closed, for streams that ask after
};

// name: the state's printable name, e.g. "awaiting_settings".
const char* name(Session::State s);

}  // namespace http::h2
