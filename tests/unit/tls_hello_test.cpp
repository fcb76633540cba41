// The ClientHello on the wire, byte for byte, and the SNI name rules.

#include <gtest/gtest.h>

#include "http/tls/client.h"
#include "http/tls/hello.h"
#include "tests/unit/support/tls_peer.h"

namespace tls_test {
namespace {

// Skips every character that is not a hex digit, so spacing is free, and an odd last digit is
// dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The first record the client sends, with its 32 random bytes replaced by zeros.
Bytes first_record(const std::string& host, bool protocols) {
  http::tls::Client client({host, protocols, trust_all});
  // start() returns an error, which is falsy on success.
  EXPECT_FALSE(client.start());
  Bytes out = client.take_output();
  EXPECT_GE(out.size(), 43u);
  // 5 header bytes, 4 handshake header bytes and 2 version bytes come before the 32 random bytes
  // at offsets 11 to 42.
  std::fill(out.begin() + 11, out.begin() + 43, 0);
  return out;
}

// The version, the zeroed random, an empty session ID, 0x20 = 32 bytes of cipher list (16 suites),
// then one compression method, null.
const char* kHead = "03 03" " 0000000000000000000000000000000000000000000000000000000000000000" " 00"
                    " 0020 cca8 cca9 c02f c030 c02b c02c c013 c009 c014 c00a 009c 009d 002f 0035 c012 000a"
                    " 01 00";
const char* kStatus = "0005 0005 01 0000 0000";
const char* kMiddle = "000a 000a 0008 001d 0017 0018 0019"
                      " 000b 0002 01 00"
                      " 000d 000e 000c 0401 0403 0501 0503 0201 0203"
                      " ff01 0001 00";
// A list of 12 bytes: "h2" with its length byte is 3, and "http/1.1" with its length byte is 9.
const char* kAlpn = "0010 000e 000c 02 6832 08 687474702f312e31";
const char* kSct = "0012 0000";

// Record length 0x00af = 175 is the handshake length 0xab = 171 plus its 4-byte header. Dropping
// server_name (4 + 2 + 1 + 2 + 11 = 20 bytes) gives 155. Dropping the empty NPN (4 bytes) and ALPN
// (4 + 14 = 18 bytes) gives 175 - 22 = 153 = 0x99.
TEST(ClientHello, ExactBytes) {
  struct Case {
    std::string host;
    bool protocols;
    std::string expected;
  } cases[] = {
      {"example.com", true,
       std::string("16 0301 00af 01 0000ab ") + kHead + " 0062 3374 0000 0000 0010 000e 00 000b 6578616d706c652e636f6d " +
           kStatus + " " + kMiddle + " " + kAlpn + " " + kSct},
      // A trailing dot leaves the name; the letter case stays.
      {"Example.COM.", true,
       std::string("16 0301 00af 01 0000ab ") + kHead + " 0062 3374 0000 0000 0010 000e 00 000b 4578616d706c652e434f4d " +
           kStatus + " " + kMiddle + " " + kAlpn + " " + kSct},
      // An IP literal: no server_name extension, 155 bytes.
      {"192.0.2.1", true,
       std::string("16 0301 009b 01 000097 ") + kHead + " 004e 3374 0000 " + kStatus + " " + kMiddle + " " + kAlpn + " " + kSct},
      // HTTP/2 off: neither next-protocol nor ALPN, 142 + n bytes.
      {"example.com", false,
       std::string("16 0301 0099 01 000095 ") + kHead + " 004c 0000 0010 000e 00 000b 6578616d706c652e636f6d " + kStatus +
           " " + kMiddle + " " + kSct},
  };
  for (const Case& c : cases) EXPECT_EQ(first_record(c.host, c.protocols), hex(c.expected)) << c.host;
}

// Both records keep the random at offsets 11 to 42, which must differ between two clients.
TEST(ClientHello, RandomIsFreshEachTime) {
  http::tls::Client a({"example.com", true, trust_all}), b({"example.com", true, trust_all});
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  Bytes x = a.take_output(), y = b.take_output();
  EXPECT_NE(Bytes(x.begin() + 11, x.begin() + 43), Bytes(y.begin() + 11, y.begin() + 43));
}

// Trailing dots go and letter case stays. IP literals, bracketed or bare, with or without a zone,
// give no name, and so does the empty string.
TEST(ClientHello, SniName) {
  struct Case {
    std::string server_name;
    std::optional<std::string> sni;
  } cases[] = {
      {"example.com", "example.com"},
      {"example.com...", "example.com"},
      {"WWW.Example.com", "WWW.Example.com"},
      {"192.0.2.1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"::1", std::nullopt},
      {"[fe80::1%eth0]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"%abc", "%abc"},
      {"01.2.3.4", std::nullopt},  // a literal: leading zeros read as decimal, as the dialer reads them
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::tls::sni_name(c.server_name), c.sni) << c.server_name;
}

}  // namespace
}  // namespace tls_test
