/*
 * Builds the fixed ClientHello with ByteWriter and decides which name, if any, goes into
 * server_name. Each length is written by opening a prefix and closing it once its content is
 * known, so nested lists such as the extension block, the SNI name list and the ALPN list must
 * close innermost first. client_hello calls sni_name for the SNI entry and leaves the extension
 * out when it gives nothing.
 */
#include "http/tls/hello.h"

#include "http/core/authority.h"
#include "http/tls/suite.h"

namespace http::tls {

// Brackets and a zone after '%' are stripped only to test for an IP literal; the name returned
// comes from the original text with trailing dots removed. "[fe80::1%eth0]" gives nothing,
// "example.com." gives "example.com", and ".." becomes empty and gives nothing.
std::optional<std::string> sni_name(std::string_view server_name) {
  std::string_view host = server_name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t pct = host.rfind('%');
  // pct > 0 leaves a host that begins with '%' whole.
  if (pct != std::string_view::npos && pct > 0) host = host.substr(0, pct);
  if (parse_ip(host)) return std::nullopt;
  std::string_view name = server_name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Bytes client_hello(std::span<const std::uint8_t, 32> random, std::string_view server_name, bool offer_protocols) {
  Bytes msg;
  ByteWriter w(msg);
  w.u8(kClientHello);
  std::size_t body = w.open_prefixed(3);
  // The legacy version field: TLS 1.2 is the highest offered, and the server's choice comes back
  // in ServerHello.
  w.u16(kTls12);
  w.bytes(random);
  w.u8(0);  // no session to resume
  w.u16(static_cast<std::uint16_t>(kSuites.size() * 2));
  for (const Suite& s : kSuites) w.u16(s.id);
  w.u8(1);
  w.u8(0);  // null compression only

  std::size_t exts = w.open_prefixed(2);
  // Each extension is its type, then a 2-byte length patched after `content` runs, then the bytes
  // `content` writes; the order of the calls below is the order on the wire.
  auto extension = [&](std::uint16_t type, auto&& content) {
    w.u16(type);
    std::size_t at = w.open_prefixed(2);
    content();
    w.close_prefixed(at, 2);
  };
  // NPN, like SCT further down, is requested with an empty body.
  if (offer_protocols) extension(kExtNextProtocol, [] {});
  if (std::optional<std::string> sni = sni_name(server_name)) {
    extension(kExtServerName, [&] {
      std::size_t list = w.open_prefixed(2);
      w.u8(0);  // host_name
      std::size_t name = w.open_prefixed(2);
      w.text(*sni);
      w.close_prefixed(name, 2);
      w.close_prefixed(list, 2);
    });
  }
  extension(kExtStatusRequest, [&] {
    w.u8(1);  // ocsp
    w.u16(0);  // no responder ids
    w.u16(0);  // no request extensions
  });
  extension(kExtSupportedGroups, [&] {
    w.u16(static_cast<std::uint16_t>(kGroups.size() * 2));
    for (std::uint16_t g : kGroups) w.u16(g);
  });
  extension(kExtPointFormats, [&] {
    w.u8(1);
    w.u8(0);  // uncompressed
  });
  extension(kExtSignatureAlgorithms, [&] {
    w.u16(static_cast<std::uint16_t>(kSignaturePairs.size() * 2));
    for (SignaturePair p : kSignaturePairs) {
      w.u8(p.hash);
      w.u8(p.sig);
    }
  });
  // An empty renegotiated_connection: one zero length byte.
  extension(kExtRenegotiationInfo, [&] { w.u8(0); });
  if (offer_protocols) {
    extension(kExtAlpn, [&] {
      std::size_t list = w.open_prefixed(2);
      for (std::string_view p : kOfferedProtocols) {
        w.u8(static_cast<std::uint8_t>(p.size()));
        w.text(p);
      }
      w.close_prefixed(list, 2);
    });
  }
  extension(kExtSct, [] {});
  w.close_prefixed(exts, 2);
  w.close_prefixed(body, 3);
  return msg;
}

}  // namespace http::tls
