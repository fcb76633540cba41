#pragma once
// The cipher suites the client offers, in the order of its ClientHello, with what each one needs of
// the key exchange and the record protection.

#include <array>
#include <cstddef>
#include <cstdint>

namespace http::tls {

inline constexpr std::uint16_t kTls10 = 0x0301;
inline constexpr std::uint16_t kTls11 = 0x0302;
inline constexpr std::uint16_t kTls12 = 0x0303;

enum class KeyExchange : std::uint8_t { kEcdheRsa, kEcdheEcdsa, kRsa };
enum class Bulk : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305, kAes128Cbc, kAes256Cbc, kTripleDesCbc };

struct Suite {
  std::uint16_t id;
  KeyExchange kx;
  Bulk bulk;
  bool aead;
  std::size_t key_len;
  std::size_t fixed_iv_len;  // AEAD: the implicit part of the nonce; CBC: the block (TLS 1.0's first IV)
  std::size_t mac_len;       // CBC: the HMAC-SHA1 length; AEAD: 0
  std::size_t block_len;     // CBC block; AEAD: 0
  bool tls12_only;
  const char* prf_hash;      // the TLS 1.2 PRF and Finished hash
};

inline constexpr std::array<Suite, 16> kSuites = {{
    {0xCCA8, KeyExchange::kEcdheRsa, Bulk::kChaCha20Poly1305, true, 32, 12, 0, 0, true, "SHA256"},
    {0xCCA9, KeyExchange::kEcdheEcdsa, Bulk::kChaCha20Poly1305, true, 32, 12, 0, 0, true, "SHA256"},
    {0xC02F, KeyExchange::kEcdheRsa, Bulk::kAes128Gcm, true, 16, 4, 0, 0, true, "SHA256"},
    {0xC030, KeyExchange::kEcdheRsa, Bulk::kAes256Gcm, true, 32, 4, 0, 0, true, "SHA384"},
    {0xC02B, KeyExchange::kEcdheEcdsa, Bulk::kAes128Gcm, true, 16, 4, 0, 0, true, "SHA256"},
    {0xC02C, KeyExchange::kEcdheEcdsa, Bulk::kAes256Gcm, true, 32, 4, 0, 0, true, "SHA384"},
    {0xC013, KeyExchange::kEcdheRsa, Bulk::kAes128Cbc, false, 16, 16, 20, 16, false, "SHA256"},
    {0xC009, KeyExchange::kEcdheEcdsa, Bulk::kAes128Cbc, false, 16, 16, 20, 16, false, "SHA256"},
    {0xC014, KeyExchange::kEcdheRsa, Bulk::kAes256Cbc, false, 32, 16, 20, 16, false, "SHA256"},
    {0xC00A, KeyExchange::kEcdheEcdsa, Bulk::kAes256Cbc, false, 32, 16, 20, 16, false, "SHA256"},
    {0x009C, KeyExchange::kRsa, Bulk::kAes128Gcm, true, 16, 4, 0, 0, true, "SHA256"},
    {0x009D, KeyExchange::kRsa, Bulk::kAes256Gcm, true, 32, 4, 0, 0, true, "SHA384"},
    {0x002F, KeyExchange::kRsa, Bulk::kAes128Cbc, false, 16, 16, 20, 16, false, "SHA256"},
    {0x0035, KeyExchange::kRsa, Bulk::kAes256Cbc, false, 32, 16, 20, 16, false, "SHA256"},
    {0xC012, KeyExchange::kEcdheRsa, Bulk::kTripleDesCbc, false, 24, 8, 20, 8, false, "SHA256"},
    {0x000A, KeyExchange::kRsa, Bulk::kTripleDesCbc, false, 24, 8, 20, 8, false, "SHA256"},
}};

// find_suite: the offered suite with this id, or nullptr.
inline const Suite* find_suite(std::uint16_t id) {
  for (const Suite& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// AEAD tag and the explicit nonce that AES-GCM records carry.
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kGcmExplicitNonceLen = 8;

}  // namespace http::tls
