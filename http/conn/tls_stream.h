#pragma once
// TlsStream: a TLS client connection over another stream, and a stream itself. tls_connect runs the
// handshake under its own limit, verifies the server's certificate and name, and hands back the
// secure stream with what the handshake settled (version, suite, the protocol the server chose).

#include <chrono>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/core/error.h"
#include "http/conn/stream.h"
#include "http/tls/client.h"

namespace http {

// The limit on one TLS handshake, counted from its start.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};

// http2_enabled: false when the debug variable PLEASE_DEBUG holds "http2client=0" anywhere; the
// variable is read once per process.
bool http2_enabled();

struct TlsConfig {
  std::string server_name;           // see tls_server_name; SNI and the name checked
  bool offer_protocols = http2_enabled();  // offer "h2" and "http/1.1" unless HTTP/2 is switched off
  tls::ChainVerifier verify_chain;   // empty: the system trust store
  std::chrono::steady_clock::duration handshake_limit = kTlsHandshakeLimit;
};

// system_chain_verdict: the system trust store's verdict on a server's chain, the verifier of a config
// that names none.
tls::ChainStatus system_chain_verdict(X509* leaf, std::span<X509* const> others, std::vector<tls::X509Ptr>* chain);

// tls_handshake_timeout: the error of a handshake that outlived its limit.
Error tls_handshake_timeout();

// is_http_response: the failure was a TLS record header that read "HTTP/" (a plain HTTP server).
inline bool is_http_response(const Error& e) { return tls::is_http_response(e); }

class TlsStream : public Stream {
 public:
  TlsStream(StreamPtr inner, tls::ClientConfig config);
  ~TlsStream() override;

  asio::awaitable<ReadResult> read_some(std::span<std::byte> into) override;
  asio::awaitable<Error> write(std::span<const std::byte> bytes) override;
  void close() override;
  asio::awaitable<void> wait_readable() override;
  void cancel_wait() override { inner_->cancel_wait(); }
  asio::any_io_executor executor() const override;

  const tls::ConnectionState& connection() const { return core_.connection(); }
  // negotiated_protocol: "h2", "http/1.1" or empty; protocol_mutual: whether the server's choice was
  // one the client offered (ALPN, or an NPN list entry).
  const std::string& negotiated_protocol() const { return core_.connection().protocol; }
  bool protocol_mutual() const { return core_.connection().protocol_mutual; }

  // handshake drives the core to the end of the handshake (used by tls_connect).
  asio::awaitable<Error> handshake();
  X509* leaf() const { return core_.leaf(); }

 private:
  asio::awaitable<Error> flush();
  // read_more receives once from the stream below and opens the records; application data that fits
  // in `room` is placed there (*placed bytes), the rest waits in the core.
  asio::awaitable<Error> read_more(std::span<std::byte> room, std::size_t* placed);

  StreamPtr inner_;
  tls::Client core_;
  Error transport_error_;  // a failure of the stream below, reported once the data before it is read
  bool writing_ = false;
};

// tls_connect: the handshake over `inner`, under config.handshake_limit, then the host-name check.
// On failure the inner stream is closed and the error carries the exact text of the failure.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(StreamPtr inner, TlsConfig config);

}  // namespace http
