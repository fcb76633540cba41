// The SOCKS5 exchange as a core: every proxy script fed whole and one byte at a time, the greeting by
// the credentials, the connect request by the kind of host, the port texts and the write failures.

#include "http/socks5/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/support/socks5_script.h"

namespace http::socks5 {
namespace {

using namespace std::string_literals;
using socks5_test::Script;

constexpr std::string_view kProxy = "proxy.test:1080";

std::string text(ByteSpan b) { return std::string(as_text(b)); }

Exchange make(std::string host, std::string_view port, Credentials credentials = {}) {
  return Exchange(std::move(host), port, std::string(kProxy), std::move(credentials));
}

// Outcome of a run: the messages written, the states passed through, how it ended.
struct Outcome {
  std::vector<std::string> writes;
  std::vector<std::string> states;
  std::string error;
  bool done = false;
  std::size_t consumed = 0;
};

// Drive runs the exchange against the proxy's bytes `in`, fed `chunk` bytes at a time whatever the
// exchange wants, each read's unconsumed rest offered again; the end of `in` is the proxy's EOF.
Outcome Drive(Exchange& ex, std::string_view in, std::size_t chunk) {
  Outcome o;
  ByteSpan rest = as_bytes(in);
  for (int guard = 0; guard < 10000; ++guard) {
    if (o.states.empty() || o.states.back() != ex.state_name()) o.states.emplace_back(ex.state_name());
    switch (ex.step()) {
      case Step::kWrite:
        o.writes.push_back(text(ex.output()));
        ex.wrote({});
        break;
      case Step::kRead: {
        EXPECT_GE(ex.wanted(), 1u);
        EXPECT_LE(ex.wanted(), kMaxWanted);
        if (rest.empty()) {
          ex.read_failed(eof());
          break;
        }
        ByteSpan piece = rest.first(std::min(chunk, rest.size()));
        std::size_t used = ex.received(piece);
        EXPECT_LE(used, piece.size());
        EXPECT_GT(used, 0u) << "a read state took nothing of " << piece.size() << " bytes";
        o.consumed += used;
        rest = rest.subspan(used);
        break;
      }
      case Step::kDone: o.done = true; return o;
      case Step::kFailed: o.error = ex.error().message(); return o;
    }
  }
  ADD_FAILURE() << "the exchange went round in circles";
  return o;
}

// Every proxy script: the client's messages byte for byte, the outcome's text, the same whole and
// byte by byte.
class Scripts : public ::testing::TestWithParam<Script> {};

TEST_P(Scripts, FedWholeAndByteByByte) {
  const Script& s = GetParam();
  std::string answers;
  std::vector<std::string> expected_writes;
  for (const auto& t : s.turns) {
    answers += t.answer;
    expected_writes.push_back(t.from_client);
  }
  for (std::size_t chunk : {answers.size() + 1, std::size_t{1}, std::size_t{3}}) {
    Exchange ex = make("example.com", "80", s.credentials);
    Outcome o = Drive(ex, answers, chunk);
    EXPECT_EQ(o.writes, expected_writes) << "chunk " << chunk;
    EXPECT_EQ(o.error, socks5_test::failure_text(s, kProxy)) << "chunk " << chunk;
    EXPECT_EQ(o.done, s.failure.empty()) << "chunk " << chunk;
    if (o.done) {
      EXPECT_EQ(o.consumed, answers.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Socks5, Scripts, ::testing::ValuesIn(socks5_test::scripts()),
                         [](const auto& info) { return info.param.name; });

TEST(Socks5Exchange, GreetingOffersPasswordOnlyForCredentialsThatFit) {
  const std::string u255(255, 'u'), p255(255, 'p');
  struct Case {
    Credentials credentials;
    std::string greeting;
  } cases[] = {
      {{"", ""}, "\x05\x01\x00"s},
      {{"", "secret"}, "\x05\x01\x00"s},
      {{"u", ""}, "\x05\x02\x00\x02"s},
      {{u255, p255}, "\x05\x02\x00\x02"s},
      {{u255 + "u", ""}, "\x05\x01\x00"s},
      {{"u", p255 + "p"}, "\x05\x01\x00"s},
  };
  for (const auto& c : cases) {
    Exchange ex = make("example.com", "80", c.credentials);
    ASSERT_EQ(ex.step(), Step::kWrite);
    EXPECT_EQ(text(ex.output()), c.greeting) << c.credentials.user.size() << "/" << c.credentials.password.size();
  }
}

TEST(Socks5Exchange, LongestCredentialsGoOutWithTheirLengths) {
  const std::string u255(255, 'u'), p255(255, 'p');
  Exchange ex = make("example.com", "80", {u255, p255});
  ex.wrote({});
  ASSERT_EQ(ex.received(as_bytes("\x05\x02")), 2u);
  ASSERT_EQ(ex.step(), Step::kWrite);
  EXPECT_EQ(text(ex.output()), "\x01\xff" + u255 + "\xff" + p255);
}

// The connect request after the greeting: the address type by the kind of host, then the port.
TEST(Socks5Exchange, ConnectRequestByHost) {
  struct Case {
    std::string host;
    std::string address;  // address type and address
  } cases[] = {
      {"192.0.2.1", "\x01\xc0\x00\x02\x01"s},
      {"::ffff:192.0.2.1", "\x01\xc0\x00\x02\x01"s},
      {"::ffff:c000:201", "\x01\xc0\x00\x02\x01"s},
      {"2001:db8::1", "\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"},
      {"::1", "\x04"s + std::string(15, '\0') + "\x01"},
      {"example.com", "\x03\x0b" "example.com"s},
      // The dialer's literal rule: a leading zero reads as decimal.
      {"192.0.2.01", "\x01\xc0\x00\x02\x01"s},
      // Not an IP literal: a name, sent as it is.
      {"fe80::1%eth0", "\x03\x0c" "fe80::1%eth0"s},
      {std::string(255, 'n'), "\x03\xff"s + std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    Exchange ex = make(c.host, "443");
    ex.wrote({});
    ASSERT_EQ(ex.received(as_bytes("\x05\x00"s)), 2u);
    ASSERT_EQ(ex.step(), Step::kWrite) << c.host << ": " << ex.error().message();
    EXPECT_EQ(text(ex.output()), "\x05\x01\x00"s + c.address + "\x01\xbb") << c.host;
  }
}

// The name's length is checked where the request is made: after the greeting, before it is written.
TEST(Socks5Exchange, NameTooLongFailsAfterTheGreeting) {
  const std::string name(256, 'n');
  Exchange ex = make(name, "80");
  ASSERT_EQ(ex.step(), Step::kWrite);
  ex.wrote({});
  ex.received(as_bytes("\x05\x00"s));
  ASSERT_EQ(ex.step(), Step::kFailed);
  EXPECT_EQ(ex.error().message(), "proxy: destination hostname too long: " + name);
}

TEST(Socks5Exchange, PortTexts) {
  struct Case {
    std::string port;
    std::string error;  // empty: the request carries `value`
    std::uint16_t value = 0;
  } cases[] = {
      {"1", "", 1},
      {"65535", "", 65535},
      {"+8080", "", 8080},
      {"0", "proxy: port number out of range: 0"},
      {"65536", "proxy: port number out of range: 65536"},
      {"-1", "proxy: port number out of range: -1"},
      {"2147483647", "proxy: port number out of range: 2147483647"},
      {"-2147483648", "proxy: port number out of range: -2147483648"},
      {"2147483648", "proxy: failed to parse port number: 2147483648"},
      {"-2147483649", "proxy: failed to parse port number: -2147483649"},
      {"99999999999999999999999", "proxy: failed to parse port number: 99999999999999999999999"},
      {"", "proxy: failed to parse port number: "},
      {"8o", "proxy: failed to parse port number: 8o"},
      {"+", "proxy: failed to parse port number: +"},
  };
  for (const auto& c : cases) {
    Exchange ex = make("example.com", c.port);
    if (!c.error.empty()) {
      // Nothing is written for a port that fails.
      EXPECT_EQ(ex.step(), Step::kFailed) << c.port;
      EXPECT_EQ(ex.error().message(), c.error);
      continue;
    }
    ex.wrote({});
    ex.received(as_bytes("\x05\x00"s));
    ASSERT_EQ(ex.step(), Step::kWrite) << c.port;
    ByteSpan out = ex.output();
    EXPECT_EQ(out[out.size() - 2] << 8 | out[out.size() - 1], c.value) << c.port;
  }
}

// Each write that fails names its message and carries the stream's error unchanged.
TEST(Socks5Exchange, WriteFailures) {
  const Error broken = Error::leaf(Code::kSys, "write tcp 127.0.0.1:5->127.0.0.1:1080: broken pipe");
  struct Case {
    std::string answers;  // the proxy's bytes before the failing write
    std::string message;
  } cases[] = {
      {"", "greeting"},
      {"\x05\x02", "authentication request"},
      {"\x05\x02\x01\x00"s, "connect request"},
  };
  for (const auto& c : cases) {
    Exchange ex = make("example.com", "80", {"user", "secret"});
    ByteSpan in = as_bytes(c.answers);
    while (ex.step() == Step::kWrite && !in.empty()) {
      ex.wrote({});
      in = in.subspan(ex.received(in));
    }
    ASSERT_EQ(ex.step(), Step::kWrite) << c.message;
    ex.wrote(broken);
    ASSERT_EQ(ex.step(), Step::kFailed);
    EXPECT_EQ(ex.error().message(), "proxy: failed to write " + c.message + " to SOCKS5 proxy at proxy.test:1080: " +
                                        broken.message());
    EXPECT_EQ(ex.error().inner(), broken);
  }
}

// A read failure other than the end is the stream's error, kept whole for the caller's questions.
TEST(Socks5Exchange, ReadFailureCarriesTheStreamError) {
  Exchange ex = make("example.com", "80");
  ex.wrote({});
  ex.received(as_bytes("\x05"));
  ex.read_failed(io_timeout());
  ASSERT_EQ(ex.step(), Step::kFailed);
  EXPECT_EQ(ex.error().message(), "proxy: failed to read greeting from SOCKS5 proxy at proxy.test:1080: i/o timeout");
  EXPECT_TRUE(ex.error().has(Code::kTimeout));
}

// The exchange never takes a byte past the reply, and asks for no more than the reply still owes:
// the whole of a bound address and its port once the type is known.
TEST(Socks5Exchange, StopsAtTheEndOfTheReply) {
  Exchange ex = make("example.com", "80");
  ex.wrote({});
  ex.received(as_bytes("\x05\x00"s));
  ex.wrote({});
  EXPECT_EQ(ex.wanted(), 4u);
  ex.received(as_bytes("\x05\x00\x00\x03"s));
  EXPECT_EQ(ex.wanted(), 1u);  // the name's length comes first
  ex.received(as_bytes("\x06"));
  EXPECT_EQ(ex.wanted(), 8u);
  const std::string rest = "proxy.\x04\x38" "HTTP/1.1 200 OK\r\n"s;
  EXPECT_EQ(ex.received(as_bytes(rest)), 8u);
  EXPECT_EQ(ex.step(), Step::kDone);
  EXPECT_EQ(ex.received(as_bytes(rest)), 0u);
}

TEST(Socks5Exchange, StateNamesOfAPasswordRun) {
  Exchange ex = make("example.com", "80", {"user", "secret"});
  Outcome o = Drive(ex, "\x05\x02\x01\x00\x05\x00\x00\x03\x02" "ab\x00\x50"s, 1);
  EXPECT_TRUE(o.done) << o.error;
  EXPECT_EQ(o.states, (std::vector<std::string>{"write_greeting", "read_method", "write_auth", "read_auth_reply",
                                                "write_connect", "read_reply", "read_domain_length",
                                                "read_bound_address", "read_bound_port", "done"}));
}

// Sound form: a proxy that picks the password method we did not offer gets the credentials only when
// each fits its length byte; else the exchange stops instead of sending a message it would misread.
TEST(Socks5Exchange, PasswordPickedForCredentialsTooLongIsRefused) {
  for (Credentials c : {Credentials{std::string(256, 'u'), "p"}, Credentials{"u", std::string(256, 'p')}}) {
    Exchange ex = make("example.com", "80", c);
    ASSERT_EQ(text(ex.output()), "\x05\x01\x00"s);
    ex.wrote({});
    ex.received(as_bytes("\x05\x02"));
    ASSERT_EQ(ex.step(), Step::kFailed);
    EXPECT_EQ(ex.error().message(), "proxy: SOCKS5 proxy at proxy.test:1080 chose username/password authentication, "
                                    "but the username or password is longer than 255 bytes");
  }
}

}  // namespace
}  // namespace http::socks5
