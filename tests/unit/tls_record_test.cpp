// Record sizes the client writes: small first application-data records that grow, then full ones.

#include <gtest/gtest.h>

#include "http/tls/client.h"
#include "tests/unit/support/tls_peer.h"

namespace tls_test {
namespace {

// The plaintext sizes of the application-data records in `out`, given the per-record overhead.
std::vector<std::size_t> app_sizes(const Bytes& out, std::size_t overhead) {
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at + 5 <= out.size();) {
    std::size_t len = static_cast<std::size_t>(out[at + 3] << 8 | out[at + 4]);
    if (out[at] == 23) sizes.push_back(len - overhead);
    at += 5 + len;
  }
  return sizes;
}

struct Connected {
  explicit Connected(const std::string& cipher, int version = TLS1_2_VERSION)
      : server({.chain = {&cert()}, .ciphers = cipher + ":@SECLEVEL=0", .min_version = version, .max_version = version}),
        client({"example.com", true, trust_all}) {
    EXPECT_FALSE(client.start());
    pump(client, server, false, &handshake_bytes);
    EXPECT_TRUE(client.handshake_done()) << client.error().message();
  }
  static const TestCert& cert() {
    static TestCert c = make_cert({.key = KeyKind::kRsa});
    return c;
  }
  std::size_t handshake_bytes = 0;
  ServerPeer server;
  http::tls::Client client;
};

TEST(RecordSizes, GrowByTheBaseThenBoost) {
  struct Case {
    const char* cipher;
    std::size_t overhead;  // explicit nonce and tag
    std::size_t base;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", 8 + 16, 1203 - 8 - 16},
      {"ECDHE-RSA-CHACHA20-POLY1305", 16, 1203 - 16},
  };
  for (const Case& c : cases) {
    Connected conn(c.cipher);
    std::string data(200000, 'd');
    ASSERT_FALSE(conn.client.write(http::as_bytes(data)));
    Bytes out = conn.client.take_output();
    std::vector<std::size_t> sizes = app_sizes(out, c.overhead);
    // The k-th record may carry k times the base until 131072 bytes went out, handshake included.
    std::size_t sent = conn.handshake_bytes, total = 0;
    for (std::size_t k = 1; k <= sizes.size(); ++k) {
      std::size_t limit = sent >= 131072 ? 16384 : std::min<std::size_t>(k * c.base, 16384);
      EXPECT_EQ(sizes[k - 1], std::min(limit, data.size() - total)) << c.cipher << " record " << k;
      total += sizes[k - 1];
      sent += 5 + sizes[k - 1] + c.overhead;
    }
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(sizes[0], c.base);
    EXPECT_EQ(sizes[1], 2 * c.base);
    EXPECT_GT(sizes.size(), 10u);
    conn.server.put(out);
    conn.server.step();
    EXPECT_EQ(conn.server.received(), data);
  }
}

TEST(RecordSizes, CbcBaseLeavesRoomForMacAndPadding) {
  // 1203 less the IV (16 bytes from TLS 1.1 on, none in TLS 1.0), rounded down to blocks, less 1 and
  // the 20-byte MAC: with MAC and padding the first record's ciphertext fills those blocks exactly.
  struct Case {
    int version;
    std::size_t first_record;  // fragment length of the first application-data record
  } cases[] = {{TLS1_2_VERSION, 16 + 1184}, {TLS1_1_VERSION, 16 + 1184}, {TLS1_VERSION, 1200}};
  for (const Case& c : cases) {
    Connected conn("ECDHE-RSA-AES128-SHA", c.version);
    std::string data(5000, 'c');
    ASSERT_FALSE(conn.client.write(http::as_bytes(data)));
    Bytes out = conn.client.take_output();
    std::vector<std::size_t> lens = app_sizes(out, 0);
    ASSERT_GE(lens.size(), 2u);
    EXPECT_EQ(lens[0], c.first_record) << c.version;
    conn.server.put(out);
    conn.server.step();
    EXPECT_EQ(conn.server.received(), data);
  }
}

TEST(RecordSizes, FullRecordsFromThe1002nd) {
  Connected conn("ECDHE-RSA-AES128-GCM-SHA256");
  for (int i = 0; i < 1001; ++i) ASSERT_FALSE(conn.client.write(http::as_bytes("x")));
  conn.client.take_output();
  std::string data(20000, 'y');
  ASSERT_FALSE(conn.client.write(http::as_bytes(data)));
  std::vector<std::size_t> sizes = app_sizes(conn.client.take_output(), 24);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 16384u);
}

}  // namespace
}  // namespace tls_test
