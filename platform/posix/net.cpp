/*
 * Resolves host names to 16-byte addresses and reads or sets a few socket and interface properties
 * through the POSIX calls. An IPv4 result is stored in the IPv4-mapped IPv6 form, ten zero bytes
 * then two 0xff bytes then the four IPv4 bytes, which is exactly the prefix is_v4 checks for. An
 * IPv6 result that carries a scope gets that scope as a zone name from interface_name.
 */
#include "platform/net.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace platform {

bool IpAddress::is_v4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only the 12-byte prefix is compared, so an IPv6 address whose own first 12 bytes match that
  // prefix also counts as IPv4.
  return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

LookupResult lookup(std::string_view host) {
  LookupResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // A single socket type keeps getaddrinfo from returning each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // A name that does not exist is a result of its own, with no text; every other failure keeps
    // the resolver's or the system's message.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      result.status = LookupResult::Status::kNotFound;
    } else {
      result.status = LookupResult::Status::kFailed;
      result.text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    }
    return result;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.bytes[10] = a.bytes[11] = 0xff;
      std::memcpy(&a.bytes[12], &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      // A zone is attached only for a non-zero scope; an index with no interface name falls back
      // to its decimal form, for example scope 3 gives "3".
      if (sin6->sin6_scope_id != 0) {
        a.zone = interface_name(sin6->sin6_scope_id);
        if (a.zone.empty()) a.zone = std::to_string(sin6->sin6_scope_id);
      }
    } else {
      // Any family other than IPv4 or IPv6 makes the whole result kOtherFamily with no addresses,
      // even when earlier entries were usable; the list is still freed below.
      result.status = LookupResult::Status::kOtherFamily;
      result.addresses.clear();
      break;
    }
    result.addresses.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return result;
}

std::string system_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = ::strerror_r(error, buf, sizeof buf);
  if (text == nullptr || *text == '\0') return "system error #" + std::to_string(error);
  return text;
}

std::uint32_t interface_index(std::string_view name) {
  std::string n(name);
  return ::if_nametoindex(n.c_str());
}

std::string interface_name(std::uint32_t index) {
  char buf[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(index, buf) == nullptr) return {};
  return buf;
}

}  // namespace platform

#include <fcntl.h>
#include <netinet/tcp.h>

#include <cerrno>

namespace platform {

int set_no_inherit(int socket) {
  int flags = ::fcntl(socket, F_GETFD);
  // Either fcntl failing returns that call's errno, and the descriptor flags are left as they
  // were.
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
  return 0;
}

void set_keepalive_timing(int socket, long long milliseconds) {
  // Whole seconds, rounded up, become both the idle time and the probe interval: 1500 ms gives 2,
  // 1000 ms gives 1, and 0 gives 0.
  int seconds = static_cast<int>((milliseconds + 999) / 1000);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace platform
