/*
 * Seals and opens TLS 1.0 to 1.2 records with AEAD (GCM, ChaCha20-Poly1305) or CBC with HMAC-SHA1,
 * and sizes the application records a sender emits. A RecordCipher from make owns one direction's
 * cipher context, its MAC contexts, the fixed IV and the sequence number. Each successful seal and
 * every open puts the current sequence number into the MAC or AEAD header (and the nonce) and then
 * advances it, so records must pass through in wire order. CBC opening checks padding and MAC
 * without branching on their contents, and max_app_payload lets records grow from one small
 * segment to full size.
 */
#include "http/tls/record.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace http::tls {
namespace {

// The first application-data records stay near one TCP segment so the first bytes arrive soon.
constexpr std::size_t kFirstRecordBudget = 1203;
// Once this much has been sent (handshake included), or after this many small records, records are full.
constexpr std::uint64_t kBoostAfterBytes = 131072;
constexpr std::uint64_t kBoostAfterRecords = 1001;
// The most padding a CBC record can carry, with its length byte.
constexpr std::size_t kMaxCbcPadding = 256;

// Maps the suite's bulk cipher to its libcrypto implementation; a value outside the switch gives
// nullptr, which makes EVP_CipherInit_ex fail in make.
const EVP_CIPHER* cipher_of(Bulk bulk) {
  switch (bulk) {
    case Bulk::kAes128Gcm: return EVP_aes_128_gcm();
    case Bulk::kAes256Gcm: return EVP_aes_256_gcm();
    case Bulk::kChaCha20Poly1305: return EVP_chacha20_poly1305();
    case Bulk::kAes128Cbc: return EVP_aes_128_cbc();
    case Bulk::kAes256Cbc: return EVP_aes_256_cbc();
    case Bulk::kTripleDesCbc: return EVP_des_ede3_cbc();
  }
  return nullptr;
}

// Constant-time masks: all ones when the condition holds, else zero. Values stay far below 2^63.
std::uint64_t ct_lt(std::uint64_t a, std::uint64_t b) { return 0 - ((a - b) >> 63); }
std::uint64_t ct_le(std::uint64_t a, std::uint64_t b) { return ~ct_lt(b, a); }
// x | -x has its top bit set exactly when x is nonzero, so the mask is all ones only when a == b.
std::uint64_t ct_eq(std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = a ^ b;
  return ~(0 - ((x | (0 - x)) >> 63));
}

// Big-endian, the byte order of sequence numbers in the MAC header and nonces.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

RecordCipher::RecordCipher(const Suite& suite) : suite_(suite) {}

// The libcrypto free functions accept null, so a cipher that make abandoned part way is released
// in full.
RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
  EVP_MAC_CTX_free(scratch_mac_);
}

// Any failure returns nullptr, and the partly built cipher is freed by its unique_ptr. For CBC,
// the cipher's own padding is turned off because the record layer adds TLS padding itself, and two
// HMAC-SHA1 contexts get the same key: mac_ for the real MAC and scratch_mac_ for open_cbc's
// filler hashing.
std::unique_ptr<RecordCipher> RecordCipher::make(const Suite& suite, std::uint16_t version, ByteSpan mac_key,
                                                 ByteSpan key, ByteSpan iv, bool encrypt) {
  std::unique_ptr<RecordCipher> c(new RecordCipher(suite));
  c->fixed_iv_.assign(iv.begin(), iv.end());
  c->cipher_ = EVP_CIPHER_CTX_new();
  if (!c->cipher_) return nullptr;
  // TLS 1.0 chains CBC records: the key block's IV starts the chain and the context carries it on.
  const std::uint8_t* first_iv = (!suite.aead && version == kTls10) ? iv.data() : nullptr;
  if (EVP_CipherInit_ex(c->cipher_, cipher_of(suite.bulk), nullptr, key.data(), first_iv, encrypt ? 1 : 0) != 1)
    return nullptr;
  if (suite.aead) {
    // ChaCha20-Poly1305 builds its nonce from the sequence number alone, so no explicit nonce goes
    // on the wire; GCM sends kGcmExplicitNonceLen bytes.
    c->explicit_len_ = suite.bulk == Bulk::kChaCha20Poly1305 ? 0 : kGcmExplicitNonceLen;
    return c;
  }
  EVP_CIPHER_CTX_set_padding(c->cipher_, 0);
  // From TLS 1.1 on, each CBC record starts with a block-sized IV; TLS 1.0 sends none.
  c->explicit_len_ = version >= kTls11 ? suite.block_len : 0;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!hmac) return nullptr;
  c->mac_ = EVP_MAC_CTX_new(hmac);
  c->scratch_mac_ = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                         OSSL_PARAM_construct_end()};
  if (!c->mac_ || !c->scratch_mac_ || EVP_MAC_init(c->mac_, mac_key.data(), mac_key.size(), params) != 1 ||
      EVP_MAC_init(c->scratch_mac_, mac_key.data(), mac_key.size(), params) != 1)
    return nullptr;
  return c;
}

// For ChaCha20-Poly1305 with seq_ = 1, the 12-byte sequence block ends in 01, so only the fixed
// IV's last byte changes (xor 1); for GCM the nonce is the fixed IV followed by the explicit part
// carried in the record.
void RecordCipher::nonce(std::uint8_t* out, ByteSpan explicit_part) const {
  if (suite_.bulk == Bulk::kChaCha20Poly1305) {
    // The 64-bit sequence number, left-padded to 12 bytes, xor the fixed IV.
    std::uint8_t seq[12] = {};
    put_u64(seq + 4, seq_);
    for (int i = 0; i < 12; ++i) out[i] = fixed_iv_[i] ^ seq[i];
    return;
  }
  std::copy(fixed_iv_.begin(), fixed_iv_.end(), out);
  std::copy(explicit_part.begin(), explicit_part.end(), out + fixed_iv_.size());
}

// The 13-byte additional data: sequence number (8 bytes), type, version (2) and plaintext length
// (2).
void RecordCipher::mac_header(std::uint8_t* out, std::uint8_t type, std::uint16_t version, std::size_t len) const {
  put_u64(out, seq_);
  out[8] = type;
  out[9] = static_cast<std::uint8_t>(version >> 8);
  out[10] = static_cast<std::uint8_t>(version);
  out[11] = static_cast<std::uint8_t>(len >> 8);
  out[12] = static_cast<std::uint8_t>(len);
}

// Appends the record body to `out` and advances seq_ only on success; a failure can return after
// `out` has already grown.
bool RecordCipher::seal(std::uint8_t type, std::uint16_t version, ByteSpan plain, Bytes& out) {
  std::uint8_t header[13];
  mac_header(header, type, version, plain.size());
  int n = 0;
  if (suite_.aead) {
    std::uint8_t explicit_part[kGcmExplicitNonceLen];
    // The explicit GCM nonce is the sequence number itself, so it differs for every record sealed
    // under one key.
    put_u64(explicit_part, seq_);
    std::uint8_t iv[12];
    nonce(iv, ByteSpan(explicit_part, explicit_len_));
    out.insert(out.end(), explicit_part, explicit_part + explicit_len_);
    std::size_t at = out.size();
    out.resize(at + plain.size() + kAeadTagLen);
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, nullptr, &n, header, sizeof header) != 1 ||
        (!plain.empty() &&
         EVP_EncryptUpdate(cipher_, out.data() + at, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(cipher_, out.data() + at + plain.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out.data() + at + plain.size()) != 1)
      return false;
    ++seq_;
    return true;
  }
  const std::size_t block = suite_.block_len;
  Bytes body(plain.begin(), plain.end());
  std::size_t mac_at = body.size();
  body.resize(mac_at + suite_.mac_len);
  std::size_t mac_len = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, header, sizeof header) != 1 ||
      EVP_MAC_update(mac_, plain.data(), plain.size()) != 1 ||
      EVP_MAC_final(mac_, body.data() + mac_at, &mac_len, suite_.mac_len) != 1)
    return false;
  // The padding makes data, MAC, padding and length byte a whole number of blocks: with a 16-byte
  // block and 120 bytes of data and MAC, (16 - 121 % 16) % 16 = 7, and 8 bytes of value 7 bring
  // the body to 128.
  std::size_t pad = (block - (body.size() + 1) % block) % block;
  body.insert(body.end(), pad + 1, static_cast<std::uint8_t>(pad));
  // TLS 1.1 and later: a fresh random IV for each record, sent ahead of the ciphertext; without it
  // the context continues the CBC chain from the previous record.
  if (explicit_len_) {
    std::uint8_t iv[16];
    if (RAND_bytes(iv, static_cast<int>(block)) != 1) return false;
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1) return false;
    out.insert(out.end(), iv, iv + block);
  }
  std::size_t at = out.size();
  out.resize(at + body.size());
  if (EVP_EncryptUpdate(cipher_, out.data() + at, &n, body.data(), static_cast<int>(body.size())) != 1) return false;
  ++seq_;
  return true;
}

bool RecordCipher::open(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment,
                        ByteSpan* plain, std::uint8_t* out) {
  bool ok;
  if (suite_.aead) {
    ok = open_aead(type, version, fragment, plain, out);
  } else {
    ok = open_cbc(type, version, fragment, plain);
    if (ok && out) {
      std::memcpy(out, plain->data(), plain->size());
      *plain = ByteSpan(out, plain->size());
    }
  }
  // Data that failed its check is not left where the caller reads.
  if (!ok && out) OPENSSL_cleanse(out, fragment.size());
  // The sequence number advances on failure too, and the errors a failed check queued are dropped.
  ++seq_;
  ERR_clear_error();
  return ok;
}

bool RecordCipher::open_aead(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment,
                             ByteSpan* plain, std::uint8_t* out) {
  if (fragment.size() < explicit_len_ + kAeadTagLen) return false;
  const std::size_t n = fragment.size() - explicit_len_ - kAeadTagLen;
  std::uint8_t iv[12];
  nonce(iv, ByteSpan(fragment.data(), explicit_len_));
  std::uint8_t header[13];
  mac_header(header, type, version, n);
  std::uint8_t* data = fragment.data() + explicit_len_;
  // With no `out`, the fragment is decrypted in place.
  std::uint8_t* to = out ? out : data;
  int len = 0;
  if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(cipher_, nullptr, &len, header, sizeof header) != 1 ||
      (n && EVP_DecryptUpdate(cipher_, to, &len, data, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, data + n) != 1 ||
      EVP_DecryptFinal_ex(cipher_, to + n, &len) != 1)
    return false;
  *plain = ByteSpan(to, n);
  return true;
}

bool RecordCipher::open_cbc(std::uint8_t type, std::uint16_t version, std::span<std::uint8_t> fragment,
                            ByteSpan* plain) {
  const std::size_t block = suite_.block_len, mac = suite_.mac_len;
  // Lengths are public: a fragment that cannot hold whole blocks and a MAC fails at once.
  if (fragment.size() % block != 0 || fragment.size() < explicit_len_ + block) return false;
  std::uint8_t* body = fragment.data() + explicit_len_;
  const std::size_t n = fragment.size() - explicit_len_;
  if (n < mac + 1) return false;
  int len = 0;
  // With an explicit IV, the fragment's first block is that IV, and the rest is decrypted in
  // place.
  if (explicit_len_ && EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, fragment.data()) != 1) return false;
  if (EVP_DecryptUpdate(cipher_, body, &len, body, static_cast<int>(n)) != 1) return false;

  // Padding and MAC are checked together, with no branch on secret data: the MAC is computed over
  // the length the padding claims, filler evens out the hashing, and one flag carries both results.
  const std::uint64_t pad = body[n - 1];
  // good starts as whether the claimed padding and the MAC fit in the record; each of up to 256
  // trailing bytes then clears it if it lies within the padding and differs from the padding
  // value. With n = 48, a 20-byte MAC and pad = 3, 24 <= 48 holds and bytes 44 to 47 must all be
  // 3.
  std::uint64_t good = ct_le(pad + 1 + mac, n);
  const std::size_t to_check = std::min(kMaxCbcPadding, n);
  for (std::size_t i = 0; i < to_check; ++i) {
    std::uint64_t in_pad = ct_le(i, pad);
    good &= ~in_pad | ct_eq(body[n - 1 - i], pad);
  }
  const std::size_t most = n - mac - 1;
  // When good is zero the padding counts as 0, so a bad record still runs the same MAC computation
  // and fails only at the end.
  const std::size_t data_len = most - static_cast<std::size_t>(pad & good);

  std::uint8_t header[13];
  mac_header(header, type, version, data_len);
  std::uint8_t computed[EVP_MAX_MD_SIZE];
  std::size_t out_len = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, header, sizeof header) != 1 ||
      EVP_MAC_update(mac_, body, data_len) != 1 || EVP_MAC_final(mac_, computed, &out_len, sizeof computed) != 1)
    return false;
  // The real MAC covered `most - padding` bytes; hashing the padding's length again elsewhere keeps
  // the bytes hashed in all at `most`, whatever the padding.
  const std::size_t filler = static_cast<std::size_t>(pad & good);
  std::uint8_t scratch[EVP_MAX_MD_SIZE];
  EVP_MAC_init(scratch_mac_, nullptr, 0, nullptr);
  EVP_MAC_update(scratch_mac_, body, filler);
  EVP_MAC_final(scratch_mac_, scratch, &out_len, sizeof scratch);

  // The received MAC sits at a secret offset: gather it by scanning every place it could start.
  std::uint8_t received[EVP_MAX_MD_SIZE] = {};
  // Padding is at most 255 bytes, so the MAC starts no earlier than most - 255. The scan from
  // there to the end copies body[j] into received[j - data_len] for the MAC's positions and,
  // through the masks, nothing else; when j < data_len the subtraction wraps and matches no k.
  const std::size_t window = most - std::min(most, kMaxCbcPadding - 1);
  for (std::size_t j = window; j < n; ++j) {
    std::uint64_t off = j - data_len;
    for (std::size_t k = 0; k < mac; ++k)
      received[k] |= static_cast<std::uint8_t>(body[j] & ct_eq(off, k));
  }
  // One flag decides: padding errors and a MAC mismatch both clear good, and CRYPTO_memcmp
  // compares without stopping at the first difference.
  good &= ct_eq(static_cast<std::uint64_t>(CRYPTO_memcmp(received, computed, mac)), 0);
  *plain = ByteSpan(body, data_len);
  return good != 0;
}

// With no cipher, once kBoostAfterBytes bytes have been sent, or beyond kBoostAfterRecords
// records, the limit is kMaxPlaintext. Otherwise the limit is k times a base that fits one
// kFirstRecordBudget-byte record after its overhead. For TLS 1.0 CBC with a 16-byte block and a
// 20-byte MAC: 1203 rounds down to 1200, and 1200 - 21 = 1179, so k = 2 allows 2358.
std::size_t max_app_payload(const RecordCipher* cipher, std::uint16_t /*version*/, std::uint64_t k,
                            std::uint64_t bytes_sent) {
  if (!cipher || bytes_sent >= kBoostAfterBytes || k > kBoostAfterRecords) return kMaxPlaintext;
  const Suite& s = cipher->suite();
  std::size_t base = kFirstRecordBudget - cipher->explicit_nonce_len();
  if (s.aead) {
    base -= kAeadTagLen;
  } else {
    base = base / s.block_len * s.block_len;
    base -= 1 + s.mac_len;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(base * k, kMaxPlaintext));
}

}  // namespace http::tls
