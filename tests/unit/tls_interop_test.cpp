// The client core against OpenSSL's server, in-process: every suite and version OpenSSL serves,
// both key types, the four groups, protocol negotiation, renegotiation and the end of the stream.

#include <gtest/gtest.h>

#include "http/tls/alert.h"
#include "http/tls/client.h"
#include "tests/unit/support/tls_peer.h"

namespace tls_test {
namespace {

using http::tls::Client;
using http::tls::ClientConfig;

const TestCert& rsa_cert() {
  static TestCert c = make_cert({.key = KeyKind::kRsa});
  return c;
}
const TestCert& ec_cert() {
  static TestCert c = make_cert({.key = KeyKind::kEcP256});
  return c;
}
const TestCert& ec384_cert() {
  static TestCert c = make_cert({.key = KeyKind::kEcP384});
  return c;
}

ClientConfig config(bool protocols = true) { return {"example.com", protocols, trust_all}; }

std::string read_all(Client& c) {
  std::string s(c.readable(), '\0');
  c.read(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

struct SuiteCase {
  const char* openssl_name;
  int version;
  const TestCert& (*cert)();
  const char* groups;
  std::uint16_t suite;
};

class Interop : public testing::TestWithParam<SuiteCase> {};

TEST_P(Interop, HandshakesAndCarriesDataBothWays) {
  const SuiteCase& c = GetParam();
  for (bool one_byte : {false, true}) {
    ServerPeer server({.chain = {&c.cert()},
                       .ciphers = std::string(c.openssl_name) + ":@SECLEVEL=0",
                       .min_version = c.version,
                       .max_version = c.version,
                       .groups = c.groups});
    Client client(config());
    ASSERT_FALSE(client.start());
    pump(client, server, one_byte);
    ASSERT_TRUE(client.handshake_done()) << client.error().message();
    ASSERT_TRUE(server.handshake_done());
    EXPECT_EQ(client.connection().version, c.version);
    EXPECT_EQ(client.connection().cipher_suite, c.suite);
    EXPECT_TRUE(client.connection().secure_renegotiation);

    // Client to server: more than a few records, so the growing record sizes are exercised.
    std::string request(40000, 'q');
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(client.write(http::as_bytes(request)));
    pump(client, server, one_byte);
    EXPECT_EQ(server.received(), request);

    std::string reply(20000, 'r');
    ASSERT_EQ(server.write(reply), static_cast<int>(reply.size()));
    pump(client, server, one_byte);
    EXPECT_EQ(read_all(client), reply);
    EXPECT_FALSE(client.error()) << client.error().message();
  }
}

const TestCert& rsa() { return rsa_cert(); }
const TestCert& ec() { return ec_cert(); }
const TestCert& ec384() { return ec384_cert(); }

INSTANTIATE_TEST_SUITE_P(
    Suites, Interop,
    testing::Values(
        SuiteCase{"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, rsa, "X25519", 0xCCA8},
        SuiteCase{"ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, ec, "X25519", 0xCCA9},
        SuiteCase{"ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, rsa, "P-256", 0xC02F},
        SuiteCase{"ECDHE-RSA-AES256-GCM-SHA384", TLS1_2_VERSION, rsa, "P-384", 0xC030},
        SuiteCase{"ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, ec, "P-521", 0xC02B},
        SuiteCase{"ECDHE-ECDSA-AES256-GCM-SHA384", TLS1_2_VERSION, ec384, "X25519", 0xC02C},
        SuiteCase{"ECDHE-RSA-AES128-SHA", TLS1_2_VERSION, rsa, "X25519", 0xC013},
        SuiteCase{"ECDHE-ECDSA-AES128-SHA", TLS1_2_VERSION, ec, "P-256", 0xC009},
        SuiteCase{"ECDHE-RSA-AES256-SHA", TLS1_2_VERSION, rsa, "P-384", 0xC014},
        SuiteCase{"ECDHE-ECDSA-AES256-SHA", TLS1_2_VERSION, ec, "X25519", 0xC00A},
        SuiteCase{"AES128-GCM-SHA256", TLS1_2_VERSION, rsa, "", 0x009C},
        SuiteCase{"AES256-GCM-SHA384", TLS1_2_VERSION, rsa, "", 0x009D},
        SuiteCase{"AES128-SHA", TLS1_2_VERSION, rsa, "", 0x002F},
        SuiteCase{"AES256-SHA", TLS1_2_VERSION, rsa, "", 0x0035},
        SuiteCase{"ECDHE-RSA-AES128-SHA", TLS1_1_VERSION, rsa, "X25519", 0xC013},
        SuiteCase{"ECDHE-ECDSA-AES256-SHA", TLS1_1_VERSION, ec, "P-256", 0xC00A},
        SuiteCase{"AES256-SHA", TLS1_1_VERSION, rsa, "", 0x0035},
        SuiteCase{"ECDHE-RSA-AES256-SHA", TLS1_VERSION, rsa, "P-384", 0xC014},
        SuiteCase{"ECDHE-ECDSA-AES128-SHA", TLS1_VERSION, ec, "X25519", 0xC009},
        SuiteCase{"AES128-SHA", TLS1_VERSION, rsa, "", 0x002F}),
    [](const testing::TestParamInfo<SuiteCase>& info) {
      std::string name = info.param.openssl_name;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name + "_v" + std::to_string(info.param.version & 0xff) + "_" + std::to_string(info.index);
    });

TEST(InteropProtocols, AlpnNpnAndNone) {
  struct Case {
    const char* alpn;
    std::vector<std::string> npn;
    bool offer;
    const char* protocol;
    bool mutual;
  } cases[] = {
      {"h2", {}, true, "h2", true},
      {"http/1.1", {}, true, "http/1.1", true},
      {"", {}, true, "", false},
      {"", {"spdy/3", "http/1.1", "h2"}, true, "http/1.1", true},
      {"", {"spdy/3"}, true, "h2", false},
      {"h2", {}, false, "", false},  // HTTP/2 off: nothing offered, nothing answered
  };
  for (const Case& c : cases) {
    ServerPeer server({.chain = {&rsa_cert()}, .alpn = c.alpn, .npn = c.npn});
    Client client(config(c.offer));
    ASSERT_FALSE(client.start());
    pump(client, server);
    ASSERT_TRUE(client.handshake_done()) << client.error().message();
    EXPECT_EQ(client.connection().protocol, c.protocol) << c.alpn;
    EXPECT_EQ(client.connection().protocol_mutual, c.mutual) << c.alpn;
    if (!c.npn.empty()) {
      EXPECT_EQ(server.npn_selected(), c.protocol);
    }
    // Data still flows after a NextProtocol message was part of the transcript.
    ASSERT_FALSE(client.write(http::as_bytes("x")));
    pump(client, server);
    EXPECT_EQ(server.received(), "x");
  }
}

TEST(InteropHandshake, CertificateRequestGetsAnEmptyCertificate) {
  ServerPeer server({.chain = {&rsa_cert()}, .request_certificate = true});
  Client client(config());
  ASSERT_FALSE(client.start());
  pump(client, server);
  ASSERT_TRUE(client.handshake_done()) << client.error().message();
  EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
}

TEST(InteropHandshake, MessagesSplitAcrossRecords) {
  // A chain of two certificates in 512-byte records: the Certificate message spans several.
  static TestCert ca = make_cert({.cn = "Split Root", .ca = true, .key = KeyKind::kRsaCa});
  static TestCert leaf = make_cert({.key = KeyKind::kRsa, .issuer = &ca});
  ServerPeer server({.chain = {&leaf, &ca}, .alpn = "h2", .max_fragment = 512});
  Client client(config());
  ASSERT_FALSE(client.start());
  pump(client, server);
  ASSERT_TRUE(client.handshake_done()) << client.error().message();
  EXPECT_EQ(client.connection().certificates.size(), 2u);
  std::string reply(3000, 'z');
  server.write(reply);
  pump(client, server);
  EXPECT_EQ(read_all(client), reply);
}

TEST(InteropHandshake, StapledOcspResponseIsKeptUnchecked) {
  Bytes response = {0x30, 0x03, 0x0a, 0x01, 0x06};  // not even a valid response: kept as it is
  ServerPeer server({.chain = {&rsa_cert()}, .ocsp_response = response});
  Client client(config());
  ASSERT_FALSE(client.start());
  pump(client, server, true);
  ASSERT_TRUE(client.handshake_done()) << client.error().message();
  EXPECT_EQ(client.connection().ocsp_response, response);
}

TEST(InteropStream, CloseNotifyEndsTheStreamAfterTheData) {
  ServerPeer server({.chain = {&ec_cert()}});
  Client client(config());
  ASSERT_FALSE(client.start());
  pump(client, server);
  ASSERT_TRUE(client.handshake_done());
  server.write("last words");
  SSL_shutdown(server.ssl());
  pump(client, server);
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(read_all(client), "last words");
  EXPECT_EQ(client.end_of_input().code(), http::Code::kEof);

  client.close_notify();
  pump(client, server);
  EXPECT_TRUE(server.saw_close_notify());
}

TEST(InteropStream, RenegotiationIsRefusedWithAWarning) {
  ServerPeer server({.chain = {&rsa_cert()}, .ciphers = "ECDHE-RSA-AES128-GCM-SHA256"});
  Client client(config());
  ASSERT_FALSE(client.start());
  pump(client, server);
  ASSERT_TRUE(client.handshake_done());
  ASSERT_EQ(SSL_renegotiate(server.ssl()), 1);
  SSL_do_handshake(server.ssl());
  client.feed(server.take());
  EXPECT_EQ(client.error().message(), "local error: tls: no renegotiation");
  // The server reads a warning no_renegotiation alert, sealed.
  Bytes out = client.take_output();
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0], 21);
  server.put(out);
  server.step();
  EXPECT_EQ(server.alerts(), std::vector<int>{1 * 256 + 100});
}

}  // namespace
}  // namespace tls_test
