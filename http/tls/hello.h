#pragma once
// The ClientHello: the fixed suites, groups, signature pairs and extensions, in their order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/core/bytes.h"

namespace http::tls {

// Handshake message types.
inline constexpr std::uint8_t kHelloRequest = 0;
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kServerKeyExchange = 12;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kServerHelloDone = 14;
inline constexpr std::uint8_t kClientKeyExchange = 16;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kCertificateStatus = 22;
inline constexpr std::uint8_t kNextProtocol = 67;

// Extension types.
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtStatusRequest = 5;
inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtPointFormats = 11;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 13;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSct = 18;
inline constexpr std::uint16_t kExtNextProtocol = 13172;
inline constexpr std::uint16_t kExtRenegotiationInfo = 65281;

// The protocols offered, in order, when HTTP/2 is on.
inline constexpr std::array<std::string_view, 2> kOfferedProtocols = {"h2", "http/1.1"};

// Signature pairs (hash, signature) offered, in order.
struct SignaturePair {
  std::uint8_t hash;
  std::uint8_t sig;
};
inline constexpr std::uint8_t kSigRsa = 1;
inline constexpr std::uint8_t kSigEcdsa = 3;
inline constexpr std::array<SignaturePair, 6> kSignaturePairs = {{{4, 1}, {4, 3}, {5, 1}, {5, 3}, {2, 1}, {2, 3}}};
inline constexpr std::array<std::uint16_t, 4> kGroups = {29, 23, 24, 25};

// sni_name: the name the server_name extension carries for this server name, or nothing for an IP
// literal (zone and brackets allowed) or an empty name.
std::optional<std::string> sni_name(std::string_view server_name);

// client_hello: the whole handshake message (4-byte header included).
Bytes client_hello(std::span<const std::uint8_t, 32> random, std::string_view server_name, bool offer_protocols);

}  // namespace http::tls
