#include "http/conn/tls_stream.h"

#include <algorithm>
#include <cstring>


#include "http/conn/scope.h"
#include "platform/env.h"
#include "platform/trust.h"

namespace http {
namespace {

// The least one read from the stream below asks for: the largest record with its header.
constexpr std::size_t kReadChunk = tls::kRecordHeaderLen + tls::kMaxCiphertext;
// The most one read asks for when the caller offers much room: many records per read, so a large
// transfer costs few reads and few hand-overs, while the buffer stays near the processor's cache.
constexpr std::size_t kMaxReadChunk = 256 * 1024;

std::span<const std::byte> as_byte_span(ByteSpan b) {
  return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}

}  // namespace

tls::ChainStatus system_chain_verdict(X509* leaf, std::span<X509* const> others, std::vector<tls::X509Ptr>* chain) {
  std::vector<X509*> built;
  platform::ChainTrust trust = platform::verify_server_chain(leaf, others, &built);
  for (X509* c : built) chain->emplace_back(c);
  switch (trust) {
    case platform::ChainTrust::kTrusted: return tls::ChainStatus::kTrusted;
    case platform::ChainTrust::kExpired: return tls::ChainStatus::kExpired;
    case platform::ChainTrust::kUntrusted: break;
  }
  return tls::ChainStatus::kUntrusted;
}

bool http2_enabled() {
  static const bool enabled = [] {
    std::optional<std::string> v = platform::getenv_exact("PLEASE_DEBUG");
    return !(v && v->find("http2client=0") != std::string::npos);
  }();
  return enabled;
}

Error tls_handshake_timeout() {
  return Error::leaf(Code::kTimeout, std::string(kClientPrefix) + "TLS handshake timeout");
}

TlsStream::TlsStream(StreamPtr inner, tls::ClientConfig config)
    : inner_(std::move(inner)), core_(std::move(config)) {}

TlsStream::~TlsStream() = default;

asio::any_io_executor TlsStream::executor() const { return inner_->executor(); }

void TlsStream::close() { inner_->close(); }

asio::awaitable<void> TlsStream::wait_readable() {
  // What the core already holds can be read at once; else the stream below decides.
  if (core_.readable() || core_.peer_closed() || core_.error() || transport_error_) co_return;
  co_await inner_->wait_readable();
}

asio::awaitable<Error> TlsStream::flush() {
  if (writing_) co_return Error{};  // the writer in progress sends what is queued
  writing_ = true;
  Error err;
  while (!err && core_.has_output()) {
    Bytes out = core_.take_output();
    err = co_await inner_->write(as_byte_span(out));
  }
  writing_ = false;
  co_return err;
}

asio::awaitable<Error> TlsStream::read_more(std::span<std::byte> room, std::size_t* placed) {
  *placed = 0;
  // Received straight into the core's buffer, where the records are opened; with a room, the
  // application data goes on from there straight into it.
  const std::size_t want = std::clamp(room.size() + room.size() / 8, kReadChunk, kMaxReadChunk);
  std::span<std::uint8_t> space = core_.input_space(want);
  space = space.first(std::min(space.size(), kMaxReadChunk));
  ReadResult r = co_await inner_->read_some(std::span<std::byte>(reinterpret_cast<std::byte*>(space.data()), space.size()));
  Error err;
  if (r.bytes)
    err = core_.received(r.bytes, std::span(reinterpret_cast<std::uint8_t*>(room.data()), room.size()), placed);
  if (core_.has_output()) {
    Error w = co_await flush();  // an alert; the failure it reports matters more than a failed send
    (void)w;
  }
  if (err) co_return err;
  if (r.error) {
    if (r.error.code() == Code::kEof) co_return core_.end_of_input();
    transport_error_ = r.error;
  }
  co_return Error{};
}

asio::awaitable<Error> TlsStream::handshake() {
  if (Error e = core_.start()) co_return e;
  for (;;) {
    if (Error e = co_await flush()) co_return e;
    if (core_.handshake_done()) co_return Error{};
    if (transport_error_) co_return transport_error_;
    std::size_t placed = 0;
    if (Error e = co_await read_more({}, &placed)) co_return e;
  }
}

asio::awaitable<ReadResult> TlsStream::read_some(std::span<std::byte> into) {
  auto room = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
  for (;;) {
    if (core_.readable()) co_return ReadResult{core_.read(room), {}};
    if (core_.peer_closed()) co_return ReadResult{0, eof()};
    if (core_.error()) co_return ReadResult{0, core_.error()};
    if (transport_error_) co_return ReadResult{0, transport_error_};
    std::size_t placed = 0;
    Error e = co_await read_more(into, &placed);
    // While the stream below already holds more and the room has space for it, go on: one call
    // then carries what a busy connection has delivered, not one read's worth.
    while (!e && placed && !core_.readable() && !transport_error_ && into.size() - placed >= kReadChunk &&
           inner_->ready() > 0) {
      std::size_t more = 0;
      e = co_await read_more(into.subspan(placed), &more);
      placed += more;
    }
    // A failure after data is reported on the next call: the core and transport_error_ keep it.
    if (placed) co_return ReadResult{placed + core_.read(room.subspan(placed)), {}};
    if (e && !core_.readable()) co_return ReadResult{0, e};
  }
}

asio::awaitable<Error> TlsStream::write(std::span<const std::byte> bytes) {
  if (Error e = core_.write(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) co_return e;
  co_return co_await flush();
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(StreamPtr inner, TlsConfig config) {
  tls::ClientConfig core_config{config.server_name, config.offer_protocols, config.verify_chain};
  if (!core_config.verify_chain) core_config.verify_chain = system_chain_verdict;
  auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(core_config));

  // The handshake's limit is its own: nothing outside can end it early. When it passes, closing the
  // stream ends the handshake's outstanding read or write.
  auto [err, expired] = co_await with_deadline(Clock::now() + config.handshake_limit, nullptr,
                                               [s = stream.get()] { s->close(); }, stream->handshake());
  if (expired) err = tls_handshake_timeout();
  if (!err) err = tls::check_host_name(stream->leaf(), config.server_name);
  if (err) {
    stream->close();
    co_return err;
  }
  co_return std::move(stream);
}

}  // namespace http
