#pragma once
// The SOCKS5 proxy's side of the exchange as a table of scripts, shared by the core's tests (bytes fed
// by hand) and the layer's (a proxy on loopback TCP). Every script is for the target kTarget.

#include <string>
#include <string_view>
#include <vector>

#include "http/socks5/exchange.h"

namespace socks5_test {

inline constexpr std::string_view kTarget = "example.com:80";

// Turn: the exact message the client must send, then the proxy's answer to it. After the last turn
// the proxy ends the connection.
struct Turn {
  std::string from_client;
  std::string answer;
};

struct Script {
  std::string name;  // a test-name-safe label
  http::socks5::Credentials credentials;
  std::vector<Turn> turns;
  std::string failure;  // the error text, "{P}" standing for the proxy's address; empty: success
};

// scripts: every failure the exchange can meet on a proxy's answers, and the successes next to them
// (each bound address type, the method choices that go on without credentials).
std::vector<Script> scripts();

// failure_text: the script's failure with the proxy's address put in.
std::string failure_text(const Script& script, std::string_view proxy);

}  // namespace socks5_test
