/*
 * Hand-built TLS 1.2 server messages for scripted tests. record, handshake and extension wrap a
 * payload in its type and length header, and server_hello and certificate_message build on them.
 * Scripted starts a Client and keeps its ClientHello random, which ske_body signs over and
 * rsa_exchange uses for key derivation. rsa_exchange plays the server far enough to decrypt the
 * client's premaster secret and derive the same key block as the client.
 */
#include "tests/unit/support/tls_script.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "http/tls/crypto.h"
#include "http/tls/suite.h"

namespace tls_test {

using http::ByteWriter;

// Type, version, two-byte length, then the payload. A TLS 1.2 handshake payload of 18 bytes gets
// 22, 03 03, 00 12.
Bytes record(std::uint8_t type, std::uint16_t version, ByteSpan payload) {
  Bytes out;
  ByteWriter w(out);
  w.u8(type);
  w.u16(version);
  w.u16(static_cast<std::uint16_t>(payload.size()));
  w.bytes(payload);
  return out;
}

// A type byte and a three-byte body length, then the body.
Bytes handshake(std::uint8_t type, ByteSpan body) {
  Bytes out;
  ByteWriter w(out);
  w.u8(type);
  w.u24(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return out;
}

Bytes extension(std::uint16_t type, ByteSpan data) {
  Bytes out;
  ByteWriter w(out);
  w.u16(type);
  w.u16(static_cast<std::uint16_t>(data.size()));
  w.bytes(data);
  return out;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// After version and random, a zero byte gives an empty session id, and the extensions carry a
// two-byte length. The result is wrapped as handshake type 2.
Bytes server_hello(const HelloFields& fields, ByteSpan random) {
  Bytes body;
  ByteWriter w(body);
  w.u16(fields.version);
  w.bytes(random);
  w.u8(0);
  w.u16(fields.suite);
  w.u8(fields.compression);
  w.u16(static_cast<std::uint16_t>(fields.extensions.size()));
  w.bytes(fields.extensions);
  return handshake(2, body);
}

Bytes certificate_message(const std::vector<const TestCert*>& chain) {
  Bytes body;
  ByteWriter w(body);
  // The whole list carries a three-byte length that close_prefixed fills in after the entries.
  // Each entry has its own three-byte length before its DER.
  std::size_t list = w.open_prefixed(3);
  for (const TestCert* c : chain) {
    w.u24(static_cast<std::uint32_t>(c->der.size()));
    w.bytes(c->der);
  }
  w.close_prefixed(list, 3);
  return handshake(11, body);
}

Scripted::Scripted(bool protocols, std::string host) : client({std::move(host), protocols, trust_all}) {
  client.start();
  // Taking the hello now means later take_output calls see only the client's answers.
  Bytes hello = client.take_output();
  // The random sits at bytes 11 to 42: 5 bytes of record header, 4 of handshake header and 2 of
  // version come before its 32 bytes.
  client_random.assign(hello.begin() + 11, hello.begin() + 43);
}

http::Error Scripted::feed(ByteSpan bytes, bool one_byte) {
  if (!one_byte) return client.feed(bytes);
  http::Error e;
  // Only the error of the last one-byte feed is returned.
  for (std::uint8_t b : bytes) e = client.feed(ByteSpan(&b, 1));
  return e;
}

std::optional<int> Scripted::sent_alert() {
  Bytes out = client.take_output();
  http::ByteReader r(out);
  std::optional<int> alert;
  // Walks every record in the output and keeps the last 2-byte payload of type 21. A record cut
  // short ends the walk.
  while (!r.empty()) {
    std::uint8_t type;
    std::uint16_t version;
    http::ByteReader payload(ByteSpan{});
    if (!r.u8(&type) || !r.u16(&version) || !r.prefixed(2, &payload)) break;
    if (type == 21 && payload.remaining() == 2) alert = payload.rest()[0] * 256 + payload.rest()[1];
  }
  return alert;
}

Bytes x25519_public() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes pub(32);
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

// The first call, with a null buffer, only reports the encoded length (65 for an uncompressed
// P-256 point). The second call fills the buffer.
Bytes ec_public(const char* curve) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", nullptr, 0, &n);
  Bytes pub(n);
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", pub.data(), n, &n);
  EVP_PKEY_free(k);
  return pub;
}

Bytes ske_body(const Scripted& s, std::uint16_t group, ByteSpan point, EVP_PKEY* key, std::uint8_t hash,
               std::uint8_t sig) {
  Bytes params;
  ByteWriter p(params);
  // Curve type 3 (named curve), the group, then the point after its one-byte length.
  p.u8(3);
  p.u16(group);
  p.u8(static_cast<std::uint8_t>(point.size()));
  p.bytes(point);
  // The signature covers client random, server random, then these params, in that order.
  Bytes signed_data = concat({s.client_random, s.server_random, params});
  // Hash 5 selects SHA-384 and 2 selects SHA-1. Any other value signs with SHA-256, though the
  // given byte is still written out.
  const char* md = hash == 5 ? "SHA384" : hash == 2 ? "SHA1" : "SHA256";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr);
  // The first call with a null buffer gets the size, and the second call signs.
  EVP_DigestSign(ctx, nullptr, &n, signed_data.data(), signed_data.size());
  Bytes signature(n);
  EVP_DigestSign(ctx, signature.data(), &n, signed_data.data(), signed_data.size());
  signature.resize(n);
  EVP_MD_CTX_free(ctx);
  Bytes body = params;
  ByteWriter w(body);
  w.u8(hash);
  w.u8(sig);
  w.u16(static_cast<std::uint16_t>(signature.size()));
  w.bytes(signature);
  return body;
}

std::optional<ScriptKeys> rsa_exchange(Scripted& s, std::uint16_t suite_id, const TestCert& cert) {
  const http::tls::Suite* suite = http::tls::find_suite(suite_id);
  HelloFields hello{.suite = suite_id};
  Bytes flight = concat({server_hello(hello, s.server_random), certificate_message({&cert}), handshake(14, {})});
  if (s.feed(record(22, 0x0303, flight))) return std::nullopt;
  Bytes out = s.client.take_output();
  // The first record holds the ClientKeyExchange: type, length, then the encrypted secret.
  if (out.size() < 11 || out[0] != 22 || out[5] != 16) return std::nullopt;
  // Bytes 9 and 10 are the two-byte length of the encrypted secret, right after the 5-byte record
  // header and the 4-byte handshake header.
  std::size_t len = static_cast<std::size_t>(out[9] << 8 | out[10]);
  Bytes encrypted(out.begin() + 11, out.begin() + 11 + static_cast<std::ptrdiff_t>(len));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, cert.key.get(), nullptr);
  Bytes pre_master(512);
  std::size_t n = pre_master.size();
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  int ok = EVP_PKEY_decrypt(ctx, pre_master.data(), &n, encrypted.data(), encrypted.size());
  EVP_PKEY_CTX_free(ctx);
  // An RSA premaster secret must be 48 bytes. Any other length, or a failed decrypt, ends the
  // exchange with nullopt.
  if (ok != 1 || n != 48) return std::nullopt;
  pre_master.resize(n);
  Bytes master(48);
  // The master secret uses the client random first, while the key expansion below puts the server
  // random first.
  http::tls::prf(0x0303, suite->prf_hash, pre_master, "master secret", concat({s.client_random, s.server_random}),
                 master);
  const std::size_t mac = suite->mac_len, key = suite->key_len, iv = suite->fixed_iv_len;
  // The key block holds MAC keys, then encryption keys, then fixed IVs, each client before server,
  // so its size is twice their sum. take slices it in that order.
  Bytes block(2 * (mac + key + iv));
  http::tls::prf(0x0303, suite->prf_hash, master, "key expansion", concat({s.server_random, s.client_random}), block);
  auto take = [&, at = std::size_t{0}](std::size_t k) mutable {
    Bytes b(block.begin() + static_cast<std::ptrdiff_t>(at), block.begin() + static_cast<std::ptrdiff_t>(at + k));
    at += k;
    return b;
  };
  ScriptKeys keys;
  keys.client_mac = take(mac);
  keys.server_mac = take(mac);
  keys.client_key = take(key);
  keys.server_key = take(key);
  keys.client_iv = take(iv);
  keys.server_iv = take(iv);
  return keys;
}

}  // namespace tls_test
