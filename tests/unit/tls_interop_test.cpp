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
using http::Error;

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

// Application data received into the core's own buffer and opened, where it fits, straight into a
// room of the caller: whatever the room, the cut of the bytes and the reads between the cuts, the
// data comes out whole and in order.
TEST(InteropReceive, RoomsAndCutsKeepTheDataInOrder) {
  struct SuiteUnder {
    const char* openssl_name;
    int version;
  } suites[] = {{"ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION},
                {"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION},
                {"ECDHE-RSA-AES128-SHA", TLS1_2_VERSION},
                {"ECDHE-RSA-AES128-SHA:@SECLEVEL=0", TLS1_VERSION}};
  struct Way {
    std::size_t room;   // the caller's room on each receive
    std::size_t piece;  // the bytes received at a time
    bool read_between;  // read() after each piece, or only at the end
  } ways[] = {
      {0, 1 << 20, true},       // no room: everything waits for read()
      {1000, 1 << 20, true},    // room for no whole record
      {20000, 1 << 20, true},   // room for one record at a time
      {1 << 20, 1 << 20, true}, // room for everything
      {1 << 20, 7000, true},    // records cut across receives
      {1 << 20, 1, true},       // one byte at a time
      {20000, 40000, false},    // data waiting for read(): later data may not jump ahead of it
  };
  std::string reply(70000, 0);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i * 7 % 26);
  for (const SuiteUnder& su : suites) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(su.openssl_name) + " v" + std::to_string(su.version & 0xff) + " room " +
                   std::to_string(w.room) + " piece " + std::to_string(w.piece) + (w.read_between ? "" : " unread"));
      ServerPeer server({.chain = {&rsa_cert()},
                         .ciphers = su.openssl_name,
                         .min_version = su.version,
                         .max_version = su.version});
      Client client(config());
      ASSERT_FALSE(client.start());
      pump(client, server);
      ASSERT_TRUE(client.handshake_done()) << client.error().message();
      ASSERT_EQ(server.write(reply), static_cast<int>(reply.size()));
      SSL_shutdown(server.ssl());
      Bytes wire = server.take();

      std::string got, room(w.room, '\xee');
      std::size_t placed_total = 0;
      for (std::size_t at = 0; at < wire.size(); at += w.piece) {
        const std::size_t n = std::min(w.piece, wire.size() - at);
        std::span<std::uint8_t> space = client.input_space(n);
        ASSERT_GE(space.size(), n);
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        std::size_t placed = 99;
        ASSERT_FALSE(client.received(n, std::span(reinterpret_cast<std::uint8_t*>(room.data()), room.size()), &placed));
        ASSERT_LE(placed, room.size());
        got.append(room, 0, placed);
        placed_total += placed;
        if (w.read_between) got += read_all(client);
      }
      got += read_all(client);
      EXPECT_EQ(got, reply);
      EXPECT_TRUE(client.peer_closed());
      // Whether the records went straight to the room follows from the room alone.
      if (w.room < 16384) {
        EXPECT_EQ(placed_total, 0u);
      } else if (w.read_between) {
        EXPECT_GT(placed_total, 0u);
      }
      if (w.room >= (1 << 20) && w.read_between) {
        EXPECT_EQ(placed_total, reply.size());
      }
    }
  }
}

// A record that fails its check after good ones: the good data stands, the failure is the record
// MAC's, and nothing of the bad record's plaintext is left in the room.
TEST(InteropReceive, BadRecordInTheRoomIsWiped) {
  for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-SHA"}) {
    SCOPED_TRACE(suite);
    ServerPeer server({.chain = {&rsa_cert()}, .ciphers = suite});
    Client client(config());
    ASSERT_FALSE(client.start());
    pump(client, server);
    ASSERT_TRUE(client.handshake_done()) << client.error().message();
    server.write(std::string(100, 'A'));
    Bytes first = server.take();
    server.write(std::string(100, 'B'));
    Bytes second = server.take();
    second.back() ^= 1;  // the tag, or the last CBC block
    Bytes wire = first;
    wire.insert(wire.end(), second.begin(), second.end());

    std::span<std::uint8_t> space = client.input_space(wire.size());
    std::copy(wire.begin(), wire.end(), space.begin());
    std::string room(4096, '\xee');
    std::size_t placed = 0;
    Error err = client.received(wire.size(), std::span(reinterpret_cast<std::uint8_t*>(room.data()), room.size()), &placed);
    EXPECT_EQ(err.message(), "local error: tls: bad record MAC");
    EXPECT_EQ(room.substr(0, placed), std::string(100, 'A'));
    EXPECT_EQ(room.find('B'), std::string::npos);
    EXPECT_EQ(client.readable(), 0u);
  }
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
