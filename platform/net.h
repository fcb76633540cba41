#pragma once
// Name look-up and system error texts, as the client's dialer needs them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// IpAddress: an IPv4 address (held in its IPv4-mapped IPv6 form) or an IPv6 address with its zone.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::string zone;  // interface name, or its decimal index when no name is known
  bool is_v4() const;
};

struct LookupResult {
  enum class Status { kOk, kNotFound, kFailed, kOtherFamily };
  Status status = Status::kOk;
  std::string text;  // for kFailed: the system's text for the failure
  std::vector<IpAddress> addresses;  // in the order the resolver gave them
};

// lookup asks the system resolver for the stream addresses of `host`. It blocks; the caller runs it on
// a task of its own. "No such name" and "no data" answers are kNotFound.
LookupResult lookup(std::string_view host);

// system_text: the operating system's message for an error number.
std::string system_text(int error);

// interface_index: the index of the named network interface, or 0 when none has that name.
std::uint32_t interface_index(std::string_view name);
// interface_name: the name of the interface with this index, or empty.
std::string interface_name(std::uint32_t index);

}  // namespace platform

namespace platform {
// set_no_inherit: the socket is not passed on to child processes. Returns 0 or the system's error
// number.
int set_no_inherit(int socket);

// set_keepalive_timing: keep-alive idle time and probe interval of a connected socket, in
// milliseconds (a fraction of a second counts as a whole one). Failures are ignored.
void set_keepalive_timing(int socket, long long milliseconds);
}  // namespace platform
