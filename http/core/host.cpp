/*
 * Turns host names into their wire forms. to_ascii sends non-ASCII names through libidn2's lookup
 * conversion. host_line_value and dial_target apply it only to the name part, leaving ports and
 * bracketed IPv6 literals as they are, and default_port supplies the port when an address gives
 * none.
 */
#include "http/core/host.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace http {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string to_ascii(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  std::string in(name);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  // On failure the input comes back unchanged; on success libidn2 allocated out, which is copied
  // and then released with idn2_free.
  if (rc != IDN2_OK || out == nullptr) return in;
  std::string result(out);
  idn2_free(out);
  return result;
}

std::string host_line_value(std::string_view host) {
  // Example: "example.com:8080/x" is cut to "example.com:8080", then split at the last colon into
  // "example.com" and ":8080", and only the first part is converted.
  if (std::size_t cut = host.find_first_of(" /"); cut != std::string_view::npos) host = host.substr(0, cut);
  if (!host.empty() && host.front() == '[') {
    // A bracketed literal loses its zone: "[fe80::1%25en0]:80" is written "[fe80::1]:80".
    std::size_t close = host.find(']');
    std::size_t pct = host.find('%');
    if (close != std::string_view::npos && pct != std::string_view::npos && pct < close)
      return std::string(host.substr(0, pct)) + std::string(host.substr(close));
    return std::string(host);
  }
  std::string_view name = host, port;
  // An unbracketed value with several colons is split at the last one, so everything before it
  // counts as the name.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  return to_ascii(name) + std::string(port);
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

std::string dial_target(const Url& url) {
  std::string host = to_ascii(url.hostname());
  std::string port = url.port();
  if (port.empty()) port = default_port(url.scheme);
  // A host holding a colon is bracketed again: "::1" with no port under https gives "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace http
