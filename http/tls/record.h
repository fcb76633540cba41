#pragma once
// Record protection for one direction of a connection: AEAD (AES-GCM, ChaCha20-Poly1305) and
// CBC with HMAC-SHA1 (AES, 3DES), with the record's sequence number.

#include <cstdint>
#include <memory>

#include "http/core/bytes.h"
#include "http/tls/suite.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace http::tls {

inline constexpr std::uint8_t kRecordChangeCipherSpec = 20;
inline constexpr std::uint8_t kRecordAlert = 21;
inline constexpr std::uint8_t kRecordHandshake = 22;
inline constexpr std::uint8_t kRecordApplicationData = 23;

inline constexpr std::size_t kRecordHeaderLen = 5;
// The most plaintext a record carries.
inline constexpr std::size_t kMaxPlaintext = 16384;
// The most a received record's length field may say: plaintext plus the largest expansion allowed.
inline constexpr std::size_t kMaxCiphertext = 16384 + 2048;

class RecordCipher {
 public:
  // make: the protection of `suite` in `version` with the given keys; nullptr when libcrypto fails.
  static std::unique_ptr<RecordCipher> make(const Suite& suite, std::uint16_t version, ByteSpan mac_key,
                                            ByteSpan key, ByteSpan iv, bool encrypt);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // seal appends the protected fragment of one record (header not included) to `out`. False when
  // libcrypto or the random source fails.
  bool seal(std::uint8_t type, std::uint16_t version, ByteSpan plain, Bytes& out);
  // open checks and decrypts one record's fragment in place; on success `plain` points into
  // `fragment`. False for any fault, without telling which: a bad MAC and bad padding look alike.
  // With `out` (room for fragment.size() bytes, apart from the fragment) the data goes there
  // instead, and `plain` points into it; on failure that room is wiped.
  bool open(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment, ByteSpan* plain,
            std::uint8_t* out = nullptr);

  // The bytes a record carries before its data (explicit nonce or IV) and the most it adds after.
  std::size_t explicit_nonce_len() const { return explicit_len_; }
  const Suite& suite() const { return suite_; }

 private:
  explicit RecordCipher(const Suite& suite);
  bool open_aead(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment, ByteSpan* plain,
                 std::uint8_t* out);
  bool open_cbc(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment, ByteSpan* plain);
  void nonce(std::uint8_t* out, ByteSpan explicit_part) const;
  void mac_header(std::uint8_t* out, std::uint8_t type, std::uint16_t version, std::size_t len) const;

  const Suite& suite_;
  std::size_t explicit_len_ = 0;
  std::uint64_t seq_ = 0;
  Bytes fixed_iv_;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_MAC_CTX* scratch_mac_ = nullptr;  // hashes filler so the MAC work does not tell the padding length
};

// max_app_payload: the most data the k-th application-data record (k from 1) may carry when
// `bytes_sent` bytes went out before it; records start small so the first bytes arrive soon.
std::size_t max_app_payload(const RecordCipher* cipher, std::uint16_t version, std::uint64_t k,
                            std::uint64_t bytes_sent);

}  // namespace http::tls
