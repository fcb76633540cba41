// Failures a real server will not produce, from scripted server bytes: the exact text and the alert
// the client sends for each.

#include <functional>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "http/tls/alert.h"
#include "http/tls/record.h"
#include "tests/unit/support/tls_script.h"

namespace tls_test {
namespace {

// Alerts are compared as level * 256 + description, and 2 is the fatal level, so kFatal + n is a
// fatal alert with description n; warnings use level 1 and so start at 256.
constexpr int kFatal = 2 * 256;

// This is a function-local static, so the RSA key is generated once, on first use, and shared by
// every case. The returned reference stays valid for the life of the program, which lets lambdas
// capture it by reference.
const TestCert& rsa_cert() {
  static TestCert c = make_cert({.key = KeyKind::kRsa});
  return c;
}
// Like rsa_cert, this is made once and shared, but with a P-256 key.
const TestCert& ec_cert() {
  static TestCert c = make_cert({.key = KeyKind::kEcP256});
  return c;
}

// Copies the characters as they are, with no terminator.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One scripted failure. server builds the bytes from the Scripted it is given, text is the
// expected error message (empty means no error), and alert is the alert the client should send
// (nullopt means none). protocols goes to Scripted's constructor; the unrequested NPN and ALPN
// cases turn it off.
struct Case {
  const char* what;
  std::function<Bytes(Scripted&)> server;
  std::string text;
  std::optional<int> alert;
  bool protocols = true;
};

// Each case runs twice on a fresh Scripted: once fed whole and once one byte at a time. The
// message and the alert must not depend on how the bytes arrive.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (bool one_byte : {false, true}) {
      Scripted s(c.protocols);
      // The script is built only after the Scripted exists, because hello_record reads that
      // instance's server_random.
      Bytes bytes = c.server(s);
      s.feed(bytes, one_byte);
      EXPECT_EQ(s.client.error().message(), c.text) << c.what;
      EXPECT_EQ(s.sent_alert(), c.alert) << c.what;
    }
  }
}

// A ServerHello from fields and the script's random, carried in one handshake record (type 22) at
// record version 0x0303.
Bytes hello_record(Scripted& s, HelloFields fields) { return record(22, 0x0303, server_hello(fields, s.server_random)); }

TEST(TlsFailure, RecordsAndAlerts) {
  // A record header is type, two version bytes, then two length bytes, so the oversized case
  // announces 0x4801 = 18433. The long handshake case announces type 11 with the 24-bit length
  // 0x010001 = 65537. The warning case sends level 1 and then a valid hello, and expects no error
  // at all. An alert body of three bytes is rejected as an unexpected message.
  run({
      {"plain HTTP", [](Scripted&) { return text_bytes("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       "tls: first record does not look like a TLS handshake", kFatal + 10},
      {"application data first", [](Scripted&) { return record(23, 0x0303, text_bytes("hi")); },
       "tls: first record does not look like a TLS handshake", kFatal + 10},
      {"version 0x1000", [](Scripted&) { return record(22, 0x1000, text_bytes("hi")); },
       "tls: first record does not look like a TLS handshake", kFatal + 10},
      {"SSLv2", [](Scripted&) { return Bytes{0x80, 0x2e, 0x04, 0x00, 0x02, 0x00}; },
       "tls: unsupported SSLv2 handshake received", kFatal + 70},
      {"oversized", [](Scripted&) { return Bytes{22, 3, 3, 0x48, 0x01}; },
       "tls: oversized record received with length 18433", kFatal + 22},
      {"fatal alert", [](Scripted&) { return record(21, 0x0303, Bytes{2, 40}); }, "remote error: tls: handshake failure",
       std::nullopt},
      {"fatal alert without a name", [](Scripted&) { return record(21, 0x0303, Bytes{2, 7}); },
       "remote error: tls: alert(7)", std::nullopt},
      {"close_notify in the handshake", [](Scripted&) { return record(21, 0x0303, Bytes{1, 0}); }, "EOF",
       std::nullopt},
      {"warning alert is ignored",
       [](Scripted& s) { return concat({record(21, 0x0303, Bytes{1, 90}), hello_record(s, {})}); }, "", std::nullopt},
      {"alert of three bytes", [](Scripted&) { return record(21, 0x0303, Bytes{2, 40, 0}); },
       "local error: tls: unexpected message", kFatal + 10},
      {"handshake message too long", [](Scripted&) { return record(22, 0x0303, Bytes{11, 1, 0, 1}); },
       "tls: handshake message of length 65537 bytes exceeds maximum of 65536 bytes", kFatal + 80},
      {"certificate first", [](Scripted&) { return record(22, 0x0303, certificate_message({&rsa_cert()})); },
       "tls: received unexpected handshake message of type Certificate when waiting for ServerHello", kFatal + 10},
      {"record version changes",
       [](Scripted& s) { return concat({hello_record(s, {}), record(22, 0x0301, certificate_message({&rsa_cert()}))}); },
       "tls: received record with version 301 when expecting version 303", kFatal + 70},
  });
}

TEST(TlsFailure, ServerHello) {
  // Captures fields by value, because run calls the returned script after this lambda has
  // returned.
  auto hello = [](HelloFields fields) { return [fields](Scripted& s) { return hello_record(s, fields); }; };
  // The NPN body is one length-prefixed name.
  Bytes npn = extension(13172, Bytes{2, 'h', '2'});
  // The ALPN body is a two-byte list length (3), then one name with a one-byte length (2).
  Bytes alpn = extension(16, Bytes{0, 3, 2, 'h', '2'});
  // With protocols on, the client offers both NPN and ALPN, so each one alone is requested and
  // only both together fail. The renegotiation body 01 00 holds one byte of data where an initial
  // handshake needs zero. The truncated hello ends after its version and one byte of random.
  run({
      {"SSL 3.0", hello({.version = 0x0300}), "tls: server selected unsupported protocol version 300", kFatal + 70},
      {"suite not offered", hello({.suite = 0x0005}), "tls: server chose an unconfigured cipher suite", kFatal + 40},
      {"known suite never offered", hello({.suite = 0xC027}), "tls: server chose an unconfigured cipher suite",
       kFatal + 40},
      {"AEAD suite in TLS 1.0", hello({.version = 0x0301, .suite = 0xC02F}),
       "tls: server chose an unconfigured cipher suite", kFatal + 40},
      {"compression", hello({.compression = 1}), "tls: server selected unsupported compression format", kFatal + 10},
      {"renegotiation info not empty", hello({.extensions = {0xff, 0x01, 0x00, 0x02, 0x01, 0x00}}),
       "tls: initial handshake had non-empty renegotiation extension", kFatal + 40},
      {"unrequested NPN", hello({.extensions = npn}), "tls: server advertised unrequested NPN extension", kFatal + 40,
       false},
      {"unrequested ALPN", hello({.extensions = alpn}), "tls: server advertised unrequested ALPN extension",
       kFatal + 40, false},
      {"both answers", hello({.extensions = concat({npn, alpn})}), "tls: server advertised both NPN and ALPN extensions",
       kFatal + 40},
      {"truncated", [](Scripted&) { return record(22, 0x0303, handshake(2, Bytes{3, 3, 1})); },
       "local error: tls: error decoding message", kFatal + 50},
  });
}

// The answer's list length is 7, holding one name of length 6 that the client never offered. The
// client still records it and marks it mutual.
TEST(TlsFailure, AlpnAnswerIsTakenUnchecked) {
  Scripted s;
  s.feed(hello_record(s, {.extensions = extension(16, Bytes{0, 7, 6, 's', 'p', 'd', 'y', '/', '1'})}));
  EXPECT_FALSE(s.client.error());
  EXPECT_EQ(s.client.connection().protocol, "spdy/1");
  EXPECT_TRUE(s.client.connection().protocol_mutual);
}

// A ServerHello version of 0x0304 is accepted and recorded as 0x0303.
TEST(TlsFailure, VersionAbove12IsTakenAs12) {
  Scripted s;
  s.feed(hello_record(s, {.version = 0x0304}));
  EXPECT_FALSE(s.client.error());
  EXPECT_EQ(s.client.connection().version, 0x0303);
}

// ServerHello for `suite`, then the certificate, then whatever the case adds.
Bytes up_to_certificate(Scripted& s, std::uint16_t suite, const TestCert& cert, Bytes more = {}) {
  // Only the suite is set; every other hello field keeps its default.
  HelloFields fields{.suite = suite};
  // ServerHello, Certificate and any extra messages share one handshake record, so the client must
  // split several messages out of a single record.
  return record(22, 0x0303, concat({server_hello(fields, s.server_random), certificate_message({&cert}), more}));
}

TEST(TlsFailure, CertificateAndKeyExchange) {
  Bytes point = x25519_public();
  // A 65-byte uncompressed point (prefix 4) whose coordinates are all 0x11; the last case expects
  // it to be rejected as off the curve.
  Bytes p256_bad(65, 0x11);
  p256_bad[0] = 4;
  // Appends a ServerKeyExchange (handshake type 12) after the certificate. cert is captured by
  // reference, which holds because every TestCert used here is static.
  auto ske = [&](std::uint16_t suite, const TestCert& cert, std::function<Bytes(Scripted&)> body) {
    return [=, &cert](Scripted& s) { return up_to_certificate(s, suite, cert, handshake(12, body(s))); };
  };
  // The signing key can differ from the leaf's key, which is how the mismatched-signature cases
  // are built.
  auto signed_by = [&](const TestCert& cert, std::uint16_t group, Bytes pt, std::uint8_t hash, std::uint8_t sig) {
    return [=, &cert](Scripted& s) { return ske_body(s, group, pt, cert.key.get(), hash, sig); };
  };
  // An ECDSA-signed exchange whose signature is replaced.
  auto with_ecdsa_sig = [&](Bytes der) {
    // Keeps the server parameters and the two-byte hash and signature pair, then puts der in place
    // of the signature.
    return [=](Scripted& s) {
      Bytes body = ske_body(s, 29, point, ec_cert().key.get(), 4, 3);
      // The parameters are one curve-type byte, a two-byte group, a one-byte length and the point.
      // For a 32-byte point that is 36 bytes, so the body is cut to 38.
      std::size_t params = 4 + point.size();
      body.resize(params + 2);
      // The signature length goes out big-endian, high byte first.
      body.push_back(static_cast<std::uint8_t>(der.size() >> 8));
      body.push_back(static_cast<std::uint8_t>(der.size()));
      body.insert(body.end(), der.begin(), der.end());
      return body;
    };
  };
  // Static so that the captureless lambda below can refer to it.
  static TestCert ed = make_cert({.key = KeyKind::kEd25519});
  // The ECDSA signatures are DER SEQUENCEs of two INTEGERs r and s. 02 01 00 is zero. 02 01 80 is
  // a one-byte INTEGER with its top bit set, which is negative. The three passing cases expect no
  // error, because the client then waits for ServerHelloDone.
  run({
      {"empty certificate list",
       [](Scripted& s) {
         // A Certificate message whose three-byte list length is zero.
         return record(22, 0x0303, concat({server_hello({}, s.server_random), handshake(11, Bytes{0, 0, 0})}));
       },
       "tls: received unexpected handshake message of type Certificate when waiting for Certificate", kFatal + 10},
      {"certificate not parsable",
       [](Scripted& s) {
         // A list of 5 bytes holding one entry of length 2, the DER 30 00, which is an empty
         // SEQUENCE.
         return record(22, 0x0303, concat({server_hello({}, s.server_random), handshake(11, Bytes{0, 0, 5, 0, 0, 2, 0x30, 0x00})}));
       },
       "tls: failed to parse certificate from server: " + [] {
         // Runs the same bytes through OpenSSL's d2i_X509 first, so that
         // http::tls::libcrypto_reason gives the reason text this OpenSSL produces. X509_free
         // accepts the null that a failed parse returns.
         const unsigned char der[] = {0x30, 0x00};
         const unsigned char* p = der;
         X509* x = d2i_X509(nullptr, &p, 2);
         X509_free(x);
         return http::tls::libcrypto_reason();
       }(),
       kFatal + 42},
      {"Ed25519 leaf", [](Scripted& s) { return up_to_certificate(s, 0xC02F, ed); },
       "tls: server's certificate contains an unsupported type of public key: ED25519", kFatal + 43},
      {"ServerKeyExchange in plain RSA", ske(0x009C, rsa_cert(), signed_by(rsa_cert(), 29, point, 4, 1)),
       "tls: unexpected ServerKeyExchange", kFatal + 10},
      {"no ServerKeyExchange for ECDHE", [](Scripted& s) { return up_to_certificate(s, 0xC02F, rsa_cert(), handshake(14, {})); },
       "tls: missing ServerKeyExchange message", kFatal + 80},
      {"unknown group", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 22, point, 4, 1)),
       "tls: server selected unsupported curve", kFatal + 10},
      {"explicit curve form", ske(0xC02F, rsa_cert(), [](Scripted&) { return Bytes{1, 0, 29, 0}; }),
       "tls: server selected unsupported curve", kFatal + 10},
      {"short X25519 value", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 29, Bytes(31, 9), 4, 1)),
       "tls: bad X25519 public value", kFatal + 10},
      {"pair not offered", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 29, point, 6, 1)),
       "tls: unsupported hash function used by peer", kFatal + 10},
      {"ECDSA signature for an RSA suite", ske(0xC02F, rsa_cert(), signed_by(ec_cert(), 29, point, 4, 3)),
       "tls: invalid ServerKeyExchange message", kFatal + 10},
      {"truncated exchange", ske(0xC02F, rsa_cert(), [&](Scripted&) { return Bytes{3, 0, 29, 32}; }),
       "tls: invalid ServerKeyExchange message", kFatal + 10},
      {"ECDHE-RSA with an EC key", ske(0xC02F, ec_cert(), signed_by(ec_cert(), 29, point, 4, 1)),
       "tls: ECDHE RSA requires a RSA server public key", kFatal + 10},
      {"ECDHE-ECDSA with an RSA key", ske(0xC02B, rsa_cert(), signed_by(rsa_cert(), 29, point, 4, 3)),
       "tls: ECDHE ECDSA requires a ECDSA server public key", kFatal + 10},
      {"RSA signature wrong", ske(0xC02F, rsa_cert(), [&](Scripted& s) {
         // A correct signature with its last bit flipped.
         Bytes b = ske_body(s, 29, point, rsa_cert().key.get(), 4, 1);
         b.back() ^= 1;
         return b;
       }),
       "tls: RSA signature verification failed", kFatal + 10},
      {"ECDSA r is zero", ske(0xC02B, ec_cert(), with_ecdsa_sig({0x30, 6, 2, 1, 0, 2, 1, 1})),
       "tls: ECDSA signature contained zero or negative values", kFatal + 10},
      {"ECDSA s is negative", ske(0xC02B, ec_cert(), with_ecdsa_sig({0x30, 6, 2, 1, 1, 2, 1, 0x80})),
       "tls: ECDSA signature contained zero or negative values", kFatal + 10},
      {"ECDSA signature wrong", ske(0xC02B, ec_cert(), with_ecdsa_sig({0x30, 6, 2, 1, 1, 2, 1, 1})),
       "tls: ECDSA verification failure", kFatal + 10},
      // Well-formed exchanges pass: the client then waits for ServerHelloDone.
      {"SHA-384 with RSA on P-384", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 24, ec_public("P-384"), 5, 1)), "",
       std::nullopt},
      {"SHA-1 with ECDSA on P-521", ske(0xC02B, ec_cert(), signed_by(ec_cert(), 25, ec_public("P-521"), 2, 3)), "",
       std::nullopt},
      {"SHA-1 with RSA on P-256", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 23, ec_public("P-256"), 2, 1)), "",
       std::nullopt},
      {"P-256 point not on the curve", ske(0xC02F, rsa_cert(), signed_by(rsa_cert(), 23, p256_bad, 4, 1)),
       "tls: invalid ServerKeyExchange message", kFatal + 10},
  });
}

// After an RSA key exchange with a script: what the client makes of the server's protected records.
class Protected : public testing::Test {
 protected:
  // The server's CCS and one protected record carrying `fragment`.
  std::string finish_with(Scripted& s, ByteSpan fragment) {
    // A ChangeCipherSpec record (type 20, body 1) followed by one handshake record carrying
    // fragment. The error message is empty if nothing failed.
    s.feed(concat({record(20, 0x0303, Bytes{1}), record(22, 0x0303, fragment)}));
    return s.client.error().message();
  }
  // A Finished message (type 20) with 12 zero bytes of verify data, 16 bytes with its header,
  // which does not match the transcript.
  static Bytes bad_finished() { return handshake(20, Bytes(12, 0)); }
};

TEST_F(Protected, AeadRecords) {
  struct Case {
    const char* what;
    std::size_t size;  // the plaintext sealed
    bool flip;
    std::string text;
  } cases[] = {
      {"finished with wrong verify data", 0, false, "tls: server's Finished message was incorrect"},
      {"bit flipped", 0, true, "local error: tls: bad record MAC"},
      {"plaintext too long", 16385, false, "local error: tls: record overflow"},
  };
  for (const Case& c : cases) {
    Scripted s;
    // Carries the handshake up to the server's ChangeCipherSpec and returns the server's keys, or
    // nullopt with the reason left in client.error().
    std::optional<ScriptKeys> keys = rsa_exchange(s, 0x009C, rsa_cert());
    ASSERT_TRUE(keys) << s.client.error().message();
    // Seals with the server's own key and IV, so the records differ from a real server's only
    // where a case spoils them.
    auto seal = http::tls::RecordCipher::make(*http::tls::find_suite(0x009C), 0x0303, {}, keys->server_key,
                                              keys->server_iv, true);
    // A size of 0 seals the bad Finished. Otherwise zeros are sealed; 16385 is one byte above the
    // 16384-byte plaintext limit.
    Bytes plain = c.size ? Bytes(c.size, 0) : bad_finished();
    Bytes fragment;
    ASSERT_TRUE(seal->seal(22, 0x0303, plain, fragment));
    // One bit inside the sealed bytes, which the authentication check must catch.
    if (c.flip) fragment[10] ^= 1;
    EXPECT_EQ(finish_with(s, fragment), c.text) << c.what;
  }
}

// A CBC record made by hand (AES-128-CBC, HMAC-SHA1, TLS 1.2), with any padding and any fault.
Bytes cbc_record(const ScriptKeys& k, ByteSpan plain, std::size_t pad, const std::function<void(Bytes&)>& spoil) {
  // The MAC pseudo-header: an eight-byte sequence number of zero (the first protected record),
  // type 22, version 3 3 and the plaintext length.
  std::uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 22, 3, 3, static_cast<std::uint8_t>(plain.size() >> 8),
                             static_cast<std::uint8_t>(plain.size())};
  Bytes mac_input = concat({ByteSpan(header, 13), plain});
  std::uint8_t mac[20];
  unsigned mac_len = 0;
  // HMAC-SHA1 gives 20 bytes. The return value and mac_len are not checked.
  HMAC(EVP_sha1(), k.server_mac.data(), static_cast<int>(k.server_mac.size()), mac_input.data(), mac_input.size(), mac,
       &mac_len);
  Bytes body = concat({plain, ByteSpan(mac, 20)});
  // pad + 1 bytes, each equal to pad, with the last one giving the padding length. For the 16-byte
  // Finished, 16 + 20 = 36, and pad 11 makes 48 bytes, three AES blocks; pad 251 makes 288,
  // eighteen blocks.
  body.insert(body.end(), pad + 1, static_cast<std::uint8_t>(pad));
  // The spoiling happens before encryption, so the client meets it only after decrypting.
  spoil(body);
  // A fixed explicit IV, sent in clear as the first 16 bytes of the fragment.
  Bytes iv(16, 0x5a);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.server_key.data(), iv.data());
  // The body is already a whole number of blocks, and EVP's own padding would add another block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(body.size());
  int n = 0;
  // One update covers everything, because with padding off and aligned input no final call is
  // needed.
  EVP_EncryptUpdate(ctx, out.data(), &n, body.data(), static_cast<int>(body.size()));
  EVP_CIPHER_CTX_free(ctx);
  return concat({iv, out});
}

TEST_F(Protected, CbcPaddingAndMacFailAlike) {
  const Bytes fin = bad_finished();  // 16 bytes: with the MAC, 36 before padding
  // In the 48-byte body the MAC is at bytes 16 to 35 and the padding starts at 36. Byte 40 lies in
  // the 252-byte padding, and size - 2 is the padding byte just before the length byte. Setting
  // the last byte to 200 claims more padding than the 48 bytes hold. Setting the last 32 bytes to
  // 31 makes valid-looking padding that leaves 16 bytes, too few for the 20-byte MAC.
  struct Case {
    const char* what;
    std::size_t pad;
    std::function<void(Bytes&)> spoil;
    std::string text;
  } cases[] = {
      {"least padding", 11, [](Bytes&) {}, "tls: server's Finished message was incorrect"},
      {"most padding", 251, [](Bytes&) {}, "tls: server's Finished message was incorrect"},
      {"a padding byte wrong", 251, [](Bytes& b) { b[40] ^= 1; }, "local error: tls: bad record MAC"},
      {"last padding byte wrong", 11, [](Bytes& b) { b[b.size() - 2] ^= 1; }, "local error: tls: bad record MAC"},
      {"MAC wrong", 11, [](Bytes& b) { b[20] ^= 1; }, "local error: tls: bad record MAC"},
      {"padding longer than the record", 11, [](Bytes& b) { b.back() = 200; }, "local error: tls: bad record MAC"},
      {"padding claims the MAC", 11, [](Bytes& b) { std::fill(b.end() - 32, b.end(), 31); },
       "local error: tls: bad record MAC"},
  };
  for (const Case& c : cases) {
    Scripted s;
    std::optional<ScriptKeys> keys = rsa_exchange(s, 0x002F, rsa_cert());
    ASSERT_TRUE(keys) << s.client.error().message();
    EXPECT_EQ(finish_with(s, cbc_record(*keys, fin, c.pad, c.spoil)), c.text) << c.what;
    // Every padding or MAC fault must give the same text and the same alert as a bad MAC. Only the
    // intact records reach the Finished check, which fails with a handshake failure instead.
    EXPECT_EQ(http::tls::alert_sent(s.client.error()),
              c.text.find("MAC") != std::string::npos ? http::tls::Alert::kBadRecordMac : http::tls::Alert::kHandshakeFailure)
        << c.what;
  }
}

// After a valid hello, input that ends between records is a plain EOF. A tail shorter than a
// record header also ends as plain EOF. A header announcing 10 bytes with only one of them present
// is an unexpected EOF.
TEST(TlsFailure, EndOfInput) {
  struct Case {
    Bytes tail;
    std::string text;
  } cases[] = {
      {{}, "EOF"},
      {{22, 3}, "EOF"},
      {{22, 3, 3, 0, 10, 1}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.feed(concat({hello_record(s, {}), c.tail}));
    EXPECT_EQ(s.client.end_of_input().message(), c.text);
  }
}

// A valid ServerHello record followed by more.
Bytes hello_then(Scripted& s, Bytes more) { return concat({hello_record(s, {}), more}); }

// The mark must survive http::Error::wrap adding a prefix.
TEST(TlsFailure, HttpHeaderIsMarked) {
  Scripted s;
  s.feed(text_bytes("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(http::tls::is_http_response(s.client.error()));
  EXPECT_TRUE(http::tls::is_http_response(http::Error::wrap(http::Code::kFetch, "Get https://example.com/: ", s.client.error())));
  Scripted t;
  // An application data record after the hello is a protocol error, not an HTTP reply, so it is
  // not marked.
  t.feed(hello_then(t, record(23, 0x0303, Bytes{1})));
  EXPECT_FALSE(http::tls::is_http_response(t.client.error()));
  EXPECT_EQ(t.client.error().message(), "local error: tls: unexpected message");
}

}  // namespace
}  // namespace tls_test
