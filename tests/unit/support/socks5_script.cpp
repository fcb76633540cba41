/*
 * Builds the table of SOCKS5 proxy scripts. Each row pairs the exact bytes the client must send
 * with the proxy's answers and the expected error text, which is empty for a success. Shared
 * message constants and the helpers with_password and without_password assemble the turns, so most
 * rows differ only in the last connect reply. scripts() lists the fixed cases, then appends one
 * row per reply code from a code table. failure_text puts the proxy's address into a row's
 * expected text before it is compared.
 */
#include "tests/unit/support/socks5_script.h"

namespace socks5_test {
namespace {

using namespace std::string_literals;

// Version 5, offering one method: 0, no authentication.
const std::string kGreeting = "\x05\x01\x00"s;
// Version 5, offering two methods, 0 and 2 (username/password). This is the greeting expected when
// credentials are set.
const std::string kGreetingWithPassword = "\x05\x02\x00\x02"s;
// Version 1 of the sub-negotiation, then the username and password of kUser, each prefixed by its
// length (4 and 6).
const std::string kAuth = "\x01\x04user\x06secret"s;
// CONNECT for kTarget: version 5, command 1, reserved 0, address type 3 (domain), length 11 for
// "example.com", then port 0x0050 = 80 big-endian. The literal is split because "\x0be" would be
// read as one hex escape swallowing the 'e'.
const std::string kConnect = "\x05\x01\x00\x03\x0b" "example.com\x00\x50"s;
const http::socks5::Credentials kUser{"user", "secret"};
// A reply head: success, then the bound address type.
std::string reply_head(char type) { return "\x05\x00\x00"s + type; }
// A complete IPv4 bound address (type 1, then four address bytes) with no port yet, so appending
// two bytes completes a reply.
const std::string kBoundIpv4 = reply_head(1) + "\x7f\x00\x00\x01"s;

// The three turns of a password exchange, the last answered by `reply`.
std::vector<Turn> with_password(std::string reply) {
  // The proxy picks method 2 with "\x05\x02", then accepts the credentials with status 0 in
  // "\x01\x00".
  return {{kGreetingWithPassword, "\x05\x02"s}, {kAuth, "\x01\x00"s}, {kConnect, std::move(reply)}};
}
// The two turns without one.
std::vector<Turn> without_password(std::string reply) { return {{kGreeting, "\x05\x00"s}, {kConnect, std::move(reply)}}; }

// Each prefix ends in ": " so that a row can append the read error. That error is "EOF" when no
// byte came, and "unexpected EOF" when the field was cut short.
const std::string kReadGreeting = "proxy: failed to read greeting from SOCKS5 proxy at {P}: ";
const std::string kReadAuth = "proxy: failed to read authentication reply from SOCKS5 proxy at {P}: ";
const std::string kReadReply = "proxy: failed to read connect reply from SOCKS5 proxy at {P}: ";
const std::string kReadLength = "proxy: failed to read domain length from SOCKS5 proxy at {P}: ";
const std::string kReadAddress = "proxy: failed to read address from SOCKS5 proxy at {P}: ";
const std::string kReadPort = "proxy: failed to read port from SOCKS5 proxy at {P}: ";

}  // namespace

std::vector<Script> scripts() {
  std::vector<Script> s = {
      {"GreetingNothing", {}, {{kGreeting, ""}}, kReadGreeting + "EOF"},
      {"GreetingCut", {}, {{kGreeting, "\x05"}}, kReadGreeting + "unexpected EOF"},
      {"VersionByte", {}, {{kGreeting, "\x04\x00"s}}, "proxy: SOCKS5 proxy at {P} has unexpected version 4"},
      {"NoAcceptableMethod", kUser, {{kGreetingWithPassword, "\x05\xff"}}, "proxy: SOCKS5 proxy at {P} requires authentication"},
      {"AuthReplyNothing", kUser, {{kGreetingWithPassword, "\x05\x02"}, {kAuth, ""}}, kReadAuth + "EOF"},
      {"AuthReplyCut", kUser, {{kGreetingWithPassword, "\x05\x02"}, {kAuth, "\x01"}}, kReadAuth + "unexpected EOF"},
      {"PasswordRejected", kUser, {{kGreetingWithPassword, "\x05\x02"}, {kAuth, "\x01\x01"}},
       "proxy: SOCKS5 proxy at {P} rejected username/password"},
      {"ReplyNothing", {}, without_password(""), kReadReply + "EOF"},
      {"ReplyCut", {}, without_password("\x05\x00\x00"s), kReadReply + "unexpected EOF"},
      {"UnknownAddressType", {}, without_password(reply_head(2)), "proxy: got unknown address type 2 from SOCKS5 proxy at {P}"},
      {"AddressTypeZero", {}, without_password(reply_head(0)), "proxy: got unknown address type 0 from SOCKS5 proxy at {P}"},
      {"DomainLengthNothing", {}, without_password(reply_head(3)), kReadLength + "EOF"},
      {"AddressNothing", {}, without_password(reply_head(1)), kReadAddress + "EOF"},
      {"AddressCut", {}, without_password(reply_head(4) + "\x20\x01"), kReadAddress + "unexpected EOF"},
      {"DomainCut", {}, without_password(reply_head(3) + "\x05" "ab"), kReadAddress + "unexpected EOF"},
      {"PortNothing", {}, without_password(kBoundIpv4), kReadPort + "EOF"},
      {"PortCut", {}, without_password(kBoundIpv4 + "\x01"), kReadPort + "unexpected EOF"},
      // The successes, each bound address type skipped by its own length.
      {"BoundIpv4", {}, without_password(kBoundIpv4 + "\x04\x38"), ""},
      {"BoundIpv6", {}, without_password(reply_head(4) + std::string(16, '\x01') + "\x04\x38"), ""},
      {"BoundName", {}, without_password(reply_head(3) + "\x05proxy\x04\x38"), ""},
      {"BoundEmptyName", {}, without_password(reply_head(3) + "\x00\x04\x38"s), ""},
      // The reply's version and reserved bytes and the password reply's first byte are not checked.
      {"ReplyBytesNotChecked", kUser,
       {{kGreetingWithPassword, "\x05\x02"}, {kAuth, "\x09\x00"s}, {kConnect, "\x00\x00\x07\x01\x7f\x00\x00\x01\x04\x38"s}}, ""},
      {"PasswordAccepted", kUser, with_password(kBoundIpv4 + "\x04\x38"), ""},
      // Method 0 although 2 was offered, or a method never offered: no credentials go out.
      {"NoAuthChosenThoughPasswordOffered", kUser, {{kGreetingWithPassword, "\x05\x00"s}, {kConnect, kBoundIpv4 + "\x04\x38"}}, ""},
      {"OtherMethodChosen", kUser, {{kGreetingWithPassword, "\x05\x01"}, {kConnect, kBoundIpv4 + "\x04\x38"}}, ""},
      // The password method picked though not offered: the (empty) credentials are sent all the same.
      {"PasswordChosenThoughNotOffered", {},
       {{kGreeting, "\x05\x02"}, {"\x01\x00\x00"s, "\x01\x00"s}, {kConnect, kBoundIpv4 + "\x04\x38"}}, ""},
  };
  // The reply table, and the codes past its end.
  const std::pair<int, const char*> codes[] = {
      {1, "general failure"},     {2, "connection forbidden"},  {3, "network unreachable"},
      {4, "host unreachable"},    {5, "connection refused"},    {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {255, "unknown error"},
  };
  // Each code goes in the reply's second byte with IPv4 as the address type and no address bytes,
  // so the expected text shows the code is judged before the address is read. Codes 9 and 255 both
  // map to "unknown error".
  for (auto [code, text] : codes)
    s.push_back({"ReplyCode" + std::to_string(code), {}, without_password("\x05"s + static_cast<char>(code) + "\x00\x01"s),
                 "proxy: SOCKS5 proxy at {P} failed to connect: "s + text});
  return s;
}

// Only the first "{P}" is replaced. A text without one, such as a success's empty text, comes back
// unchanged.
std::string failure_text(const Script& script, std::string_view proxy) {
  std::string out = script.failure;
  if (std::size_t at = out.find("{P}"); at != std::string::npos) out.replace(at, 3, proxy);
  return out;
}

}  // namespace socks5_test
