#pragma once
// Scripted TLS servers: hand-built records and handshake messages for the failures a real server
// will not produce.

#include <optional>
#include <string>
#include <vector>

#include "http/core/bytes.h"
#include "http/tls/client.h"
#include "tests/unit/support/tls_peer.h"

namespace tls_test {

Bytes record(std::uint8_t type, std::uint16_t version, ByteSpan payload);
Bytes handshake(std::uint8_t type, ByteSpan body);
Bytes extension(std::uint16_t type, ByteSpan data);
Bytes concat(std::initializer_list<ByteSpan> parts);

struct HelloFields {
  std::uint16_t version = 0x0303;
  std::uint16_t suite = 0xC02F;
  std::uint8_t compression = 0;
  Bytes extensions = {0xff, 0x01, 0x00, 0x01, 0x00};  // an empty renegotiation_info
};
Bytes server_hello(const HelloFields& fields, ByteSpan random);
Bytes certificate_message(const std::vector<const TestCert*>& chain);

// A client talking to a script: it has sent its ClientHello; the script answers.
class Scripted {
 public:
  explicit Scripted(bool protocols = true, std::string host = "example.com");
  // feed: the server's bytes, whole or one byte at a time.
  http::Error feed(ByteSpan bytes, bool one_byte = false);
  // sent_alert: the plaintext alert (level * 256 + code) among the bytes the client sent since.
  std::optional<int> sent_alert();

  http::tls::Client client;
  Bytes client_random;
  Bytes server_random = Bytes(32, 0x42);
};

// ServerKeyExchange body for ECDHE on `group` with `point`, signed by `key` with (hash, sig) in TLS 1.2.
Bytes ske_body(const Scripted& s, std::uint16_t group, ByteSpan point, EVP_PKEY* key, std::uint8_t hash,
               std::uint8_t sig);
Bytes x25519_public();
// An uncompressed point of a fresh key on the curve named for EVP ("P-256", ...).
Bytes ec_public(const char* curve);

// The keys of an RSA key exchange that a script finished: it answered the ClientHello with the suite,
// the RSA certificate and ServerHelloDone, and read the client's flight.
struct ScriptKeys {
  Bytes client_mac, server_mac, client_key, server_key, client_iv, server_iv;
};
std::optional<ScriptKeys> rsa_exchange(Scripted& s, std::uint16_t suite, const TestCert& cert);

}  // namespace tls_test
