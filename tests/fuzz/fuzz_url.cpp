// Addresses come from the network too (the Location of a redirect): parsing, writing back and
// resolving must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/authority.h"
#include "http/core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http::redact_raw(text);  // raw Locations, parsable or not, are masked before they are shown
  auto base = http::parse_url("http://user@example.com/a/b?q#f");
  auto u = http::parse_url(text);
  if (!u) return 0;
  std::string again = u->text();
  (void)u->request_target();
  (void)http::host_line_value(u->host);
  (void)http::punycode_authority(u->host);
  const std::string target = http::target_address(*u);
  (void)http::tls_server_name(target);
  (void)http::parse_ip(u->hostname(), http::Zone::kAllowed);
  (void)http::resolve_reference(*base, *u).text();
  (void)u->without_user();
  // A password never survives into the form for texts of ours: the user information ends in the mark.
  if (u->password && u->opaque.empty()) {
    std::string shown = u->redacted();
    std::size_t at = shown.find('@', shown.find("//") + 2);
    if (at == std::string::npos || at < 4 || shown.compare(at - 4, 4, ":***") != 0) __builtin_trap();
  }
  // An absolute address we write out, when it reads back, reads back as the same address. (A zone
  // holding bytes that a zone may not hold escaped is written but not read again: that is the
  // parser's rule. A relative path may read back as an authority; only absolute ones are sent.)
  if (u->scheme.empty() || u->host.empty()) return 0;
  auto back = http::parse_url(again);
  if (back && back->text() != again) __builtin_trap();
  return 0;
}
