// A random source that fails, at the two places a client draws from it besides the key exchange: the
// ClientHello's random and the explicit IV of each CBC record it seals. The failure is made in the test
// alone, by putting a refusing method in front of libcrypto's own generator.

// The method interface is the one way to stand in for the generator without a provider of our own.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "http/tls/alert.h"
#include "tests/unit/support/tls_script.h"

namespace tls_test {
namespace {

using http::tls::Alert;
using http::tls::Client;

// FailingRandom: while it lives, requests for n bytes that `refuse(n)` picks fail; the others are served
// by libcrypto's generator.
class FailingRandom {
 public:
  explicit FailingRandom(std::function<bool(int)> refuse) {
    refuse_ = std::move(refuse);
    method_ = *RAND_OpenSSL();
    method_.bytes = &bytes;
    method_.pseudorand = &bytes;
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() {
    RAND_set_rand_method(nullptr);
    refuse_ = nullptr;
  }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  static int bytes(unsigned char* out, int n) {
    if (refuse_(n)) {
      ERR_clear_error();
      ERR_raise(ERR_LIB_RAND, RAND_R_GENERATE_ERROR);
      return 0;
    }
    return RAND_OpenSSL()->bytes(out, n);
  }
  static inline std::function<bool(int)> refuse_;
  RAND_METHOD method_;
};

// record_types: the content type of each record in `out`.
std::vector<int> record_types(const Bytes& out) {
  std::vector<int> types;
  http::ByteReader r(out);
  std::uint8_t type;
  std::uint16_t version;
  http::ByteReader payload(ByteSpan{});
  while (r.u8(&type) && r.u16(&version) && r.prefixed(2, &payload)) types.push_back(type);
  return types;
}

TEST(TlsRandomFailure, StartFailsWithItsAlertQueued) {
  Client client({"example.com", true, trust_all});
  http::Error e;
  {
    FailingRandom refuse_all([](int) { return true; });
    e = client.start();
  }
  EXPECT_EQ(e.message(), "tls: short read from Rand: generate error");
  EXPECT_EQ(client.state(), Client::State::kFailed) << name(client.state());
  EXPECT_EQ(http::tls::alert_sent(e), Alert::kInternalError);
  EXPECT_EQ(client.take_output(), (Bytes{21, 3, 1, 0, 2, 2, 80}));  // the alert, and no ClientHello
  EXPECT_EQ(client.feed(Bytes{22}).message(), e.message());  // the failure sticks
}

TEST(TlsRandomFailure, KeyExchangeThatCannotDrawEndsWithInternalError) {
  static const TestCert cert = make_cert({.key = KeyKind::kRsa});
  constexpr int kFatalInternalError = 2 * 256 + 80;
  struct Case {
    const char* what;
    std::uint16_t suite;
    std::uint16_t group;  // 0: the plain RSA key exchange
    std::function<bool(int)> refuse;
  } cases[] = {
      // Our ECDHE key is all that the server's flight makes the client draw.
      {"x25519 key", 0xC02F, 29, [](int) { return true; }},
      {"P-256 key", 0xC02F, 23, [](int) { return true; }},
      // The premaster secret's 46 bytes are drawn; the encryption's padding is refused.
      {"RSA padding", 0x002F, 0, [](int n) { return n != 46; }},
  };
  for (const Case& c : cases) {
    Scripted s;
    Bytes flight = concat({server_hello({.suite = c.suite}, s.server_random), certificate_message({&cert})});
    if (c.group != 0) {
      Bytes point = c.group == 29 ? x25519_public() : ec_public("P-256");
      flight = concat({flight, handshake(12, ske_body(s, c.group, point, cert.key.get(), 4, 1))});
    }
    flight = concat({flight, handshake(14, {})});
    http::Error e;
    {
      FailingRandom refuse(c.refuse);
      e = s.feed(record(22, 0x0303, flight));
    }
    EXPECT_EQ(e.message(), "tls: short read from Rand: generate error") << c.what;
    EXPECT_EQ(http::tls::alert_sent(e), Alert::kInternalError) << c.what;
    EXPECT_EQ(s.sent_alert(), kFatalInternalError) << c.what;
    EXPECT_EQ(s.client.state(), Client::State::kFailed) << c.what;
  }
}

TEST(TlsRandomFailure, ARecordThatCannotBeSealedEndsTheHandshake) {
  static const TestCert cert = make_cert({.key = KeyKind::kRsa});
  // With NPN the NextProtocol message is the first record sealed, else the Finished message.
  for (bool npn : {false, true}) {
    Scripted s;
    HelloFields hello{.suite = 0x002F};  // AES-128-CBC: each record sealed draws a 16-byte IV in TLS 1.2
    if (npn) hello.extensions = concat({hello.extensions, extension(13172, Bytes{2, 'h', '2'})});
    Bytes flight = concat({server_hello(hello, s.server_random), certificate_message({&cert}), handshake(14, {})});
    http::Error e;
    {
      FailingRandom refuse_iv([](int n) { return n == 16; });  // the premaster secret and RSA padding differ
      e = s.feed(record(22, 0x0303, flight));
    }
    EXPECT_EQ(e.message(), "local error: tls: internal error") << npn;
    EXPECT_EQ(s.client.state(), Client::State::kFailed) << name(s.client.state());
    EXPECT_EQ(http::tls::alert_sent(s.client.error()), std::nullopt) << npn;  // no record can be sealed now
    // Out went the ClientKeyExchange and the ChangeCipherSpec; nothing sealed follows them.
    EXPECT_EQ(record_types(s.client.take_output()), (std::vector<int>{22, 20})) << npn;
    EXPECT_EQ(s.feed(record(20, 0x0303, Bytes{1})).message(), e.message()) << npn;
  }
}

}  // namespace
}  // namespace tls_test
