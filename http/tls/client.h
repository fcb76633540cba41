#pragma once
// Client: the TLS 1.0-1.2 client connection as a protocol core. Bytes from the server go in through
// feed(), bytes for the server come out of take_output(); application data goes in through write()
// and comes out of read(). No I/O: the engine moves the bytes.
//
// A failure is sticky: the alert that goes with it (if any) is queued in the output first, so the
// driver flushes the output and then reports the error.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/core/bytes.h"
#include "http/core/error.h"
#include "http/tls/alert.h"
#include "http/tls/cert.h"
#include "http/tls/crypto.h"
#include "http/tls/record.h"
#include "http/tls/suite.h"

namespace http::tls {

// The largest handshake message accepted: bounds what a server can make the client buffer.
inline constexpr std::size_t kMaxHandshakeMessage = 65536;

struct ClientConfig {
  std::string server_name;       // SNI and the name the certificate must match
  bool offer_protocols = true;   // NPN and ALPN with "h2" and "http/1.1"
  ChainVerifier verify_chain;    // the trust store's verdict on the server's chain
};

// What the handshake settled, kept for the connection's life.
struct ConnectionState {
  std::uint16_t version = 0;
  std::uint16_t cipher_suite = 0;
  std::string protocol;          // "h2", "http/1.1", or empty when none was chosen
  bool protocol_mutual = false;  // the server's ALPN answer, or an NPN list entry the client offered
  bool secure_renegotiation = false;
  std::vector<X509Ptr> certificates;
  std::vector<X509Ptr> verified_chain;  // leaf first, up to the trust anchor
  Bytes ocsp_response;
  Bytes scts;                    // the server's signed_certificate_timestamp list, raw
};

class Client {
 public:
  enum class State : std::uint8_t {
    kStart,
    kReadServerHello,
    kReadCertificate,
    kReadCertificateStatus,
    kReadKeyExchange,
    kReadCertificateRequest,
    kReadServerHelloDone,
    kReadChangeCipherSpec,
    kReadFinished,
    kConnected,
    kClosed,  // close_notify received
    kFailed,
  };

  explicit Client(ClientConfig config);
  ~Client();

  // start queues the ClientHello. Fails only when the random source fails; the internal_error alert
  // is then queued instead.
  Error start();
  // feed takes bytes from the server and works through every complete record in hand. Returns the
  // connection's error (sticky) once it has failed.
  Error feed(ByteSpan bytes);
  // input_space: free room of at least `at_least` bytes at the end of the received bytes, for the
  // driver to receive into without a copy; received(n) then takes the first n bytes of it as feed
  // would. The room is valid until the next call on the client.
  std::span<std::uint8_t> input_space(std::size_t at_least);
  Error received(std::size_t n);
  // received with a room: application data opened while nothing waits for read() and while the
  // rest of `room` can hold its record goes straight into `room`, saving a copy; *placed counts
  // those bytes, which come before anything read() gives later.
  Error received(std::size_t n, std::span<std::uint8_t> room, std::size_t* placed);
  // end_of_input: the server closed the transport. Returns "EOF" at a record boundary, "unexpected
  // EOF" inside a record, or the earlier failure.
  Error end_of_input();

  // take_output: the bytes to send, in order; the client's buffer is emptied.
  Bytes take_output();
  bool has_output() const { return !out_.empty(); }

  // write seals application data into records (after the handshake).
  Error write(ByteSpan data);
  // read moves received application data into `into`; returns the count moved.
  std::size_t read(std::span<std::uint8_t> into);
  std::size_t readable() const { return readable_; }
  // close_notify queues the warning alert that ends the stream in order.
  void close_notify();

  State state() const { return state_; }
  bool handshake_done() const { return state_ == State::kConnected || state_ == State::kClosed; }
  bool peer_closed() const { return state_ == State::kClosed; }
  const Error& error() const { return error_; }
  const ConnectionState& connection() const { return conn_; }
  X509* leaf() const { return conn_.certificates.empty() ? nullptr : conn_.certificates[0].get(); }
  const std::string& server_name() const { return config_.server_name; }

 private:
  Error process_records();
  Error on_record(std::uint8_t type, ByteSpan data);
  Error on_alert(ByteSpan data);
  Error on_change_cipher_spec(ByteSpan data);
  Error on_handshake_data(ByteSpan data);
  Error on_handshake_message(std::uint8_t type, ByteSpan body, ByteSpan whole);

  Error do_read_server_hello(ByteSpan body);
  Error do_read_certificate(ByteSpan body);
  Error do_read_certificate_status(ByteSpan body);
  Error do_read_server_key_exchange(ByteSpan body);
  Error do_read_certificate_request(ByteSpan body);
  Error do_read_server_hello_done();
  Error do_read_finished(ByteSpan body);
  Error send_client_flight();

  // fail: the one way into kFailed. The first failure sticks; its alert, if it has one, is queued.
  Error fail(Error e);
  // enter: the one way to move on. It never leaves kFailed, so no step taken after a failure can
  // hide it.
  void enter(State next);
  // fill_random: `out` from the random source, or the failure (with internal_error).
  Error fill_random(std::span<std::uint8_t> out);
  Error unexpected_message(std::uint8_t got, std::uint8_t wanted);
  void send_alert(Alert a);
  // write_record queues `data` in records of `type`; a record that cannot be sealed fails the
  // connection and is not queued.
  [[nodiscard]] Error write_record(std::uint8_t type, ByteSpan data);
  [[nodiscard]] Error write_handshake(ByteSpan message);
  Bytes transcript_hash() const;
  bool derive_keys();

  ClientConfig config_;
  State state_ = State::kStart;
  Error error_;
  ConnectionState conn_;
  const Suite* suite_ = nullptr;
  bool have_version_ = false;  // records must carry conn_.version from now on
  bool first_record_ = true;
  bool offered_npn_ = false, server_npn_ = false;
  bool ocsp_acked_ = false;
  bool cert_requested_ = false;

  std::array<std::uint8_t, 32> client_random_{}, server_random_{};
  Bytes transcript_;
  Bytes hs_buf_;               // handshake bytes not yet a whole message
  // Received bytes: [in_begin_, in_pos_) holds the opened application data not yet read (the spans
  // in app_, decrypted in place, among spent record headers), [in_pos_, in_end_) bytes not yet a
  // whole record. Bytes before in_begin_ are spent.
  struct Span {
    std::size_t at, len;
  };
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_cap_ = 0, in_begin_ = 0, in_pos_ = 0, in_end_ = 0;
  std::vector<Span> app_;
  std::size_t app_next_ = 0;  // the first span of app_ with bytes left
  std::size_t readable_ = 0;
  std::span<std::uint8_t> room_;  // the caller's room during received(), and what it holds so far
  std::size_t placed_ = 0;
  Bytes out_;

  // Key exchange.
  Bytes ecdh_public_, pre_master_;
  bool have_key_exchange_ = false;
  Bytes master_;
  std::unique_ptr<RecordCipher> read_cipher_, write_cipher_, pending_read_, write_cipher_pending_;

  std::uint64_t app_records_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
};

// name: the state's printable name, e.g. "read_server_hello".
const char* name(Client::State s);

}  // namespace http::tls
