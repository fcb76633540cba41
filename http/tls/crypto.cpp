/*
 * Wraps the libcrypto calls the handshake needs behind plain byte spans and booleans. new_key
 * makes our key pairs and peer_key parses the server's public values; ecdh joins the two to
 * produce our public value and the shared secret. rsa_encrypt, verify_rsa and verify_ecdsa take an
 * EVP_PKEY obtained elsewhere. Libcrypto objects are held by unique_ptr aliases whose deleters
 * call the matching free function. Several failing paths empty libcrypto's error queue before
 * returning false, so a later libcrypto_reason sees only newer errors; rsa_encrypt leaves its
 * errors queued.
 */
#include "http/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace http::tls {
namespace {

// One deleter for every libcrypto type used here: overload resolution picks the free function from
// the pointer type, so Owned<T> works for each of them.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* c) const { EVP_KDF_free(c); }
  void operator()(EVP_MD* c) const { EVP_MD_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

// Maps a NIST group id to the curve name that libcrypto's EC key generation and import expect;
// both callers handle X25519 apart, and any other id gives nullptr.
const char* group_name(std::uint16_t group) {
  switch (group) {
    case kSecp256r1: return "P-256";
    case kSecp384r1: return "P-384";
    case kSecp521r1: return "P-521";
    default: return nullptr;
  }
}

// new_key: a fresh key pair on `group`, drawn from the random source.
PkeyPtr new_key(std::uint16_t group) {
  // X25519 has its own key type, while the NIST curves are EC keys named by curve; a failed
  // generation yields an empty pointer.
  return PkeyPtr(group == kX25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group_name(group)));
}

// X25519 values are raw public keys; NIST values are encoded points imported together with the
// group name, and a value libcrypto cannot import as a public key of that group gives an empty
// pointer.
PkeyPtr peer_key(std::uint16_t group, ByteSpan peer) {
  if (group == kX25519)
    return PkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer.data(), peer.size()));
  const char* name = group_name(group);
  if (!name) return nullptr;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(peer.data()),
                                        peer.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return PkeyPtr(key);
}

// The room for our own public value: an uncompressed point of P-521, the largest group we offer.
constexpr std::size_t kLargestPublicValue = 133;

}  // namespace

// OPENSSL_INIT_NO_LOAD_CONFIG keeps the configuration file from being read; once libcrypto is
// initialised, repeated calls change nothing.
void init_crypto() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// Every result is thrown away; the calls only make libcrypto resolve each algorithm once. Failures
// are ignored, and the error queue is emptied at the end so none of them reaches a later
// handshake's error text.
void warm_up() {
  for (const char* name : {"SHA256", "SHA384", "SHA1"}) EVP_MD_free(EVP_MD_fetch(nullptr, name, nullptr));
  EVP_KDF_free(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // The record layer keys its ciphers through the legacy objects, which look the provider's up again.
  const std::uint8_t zeros[32] = {};
  // Each AEAD context is only initialised and freed; no data is encrypted with it.
  for (const EVP_CIPHER* aead : {EVP_aes_128_gcm(), EVP_aes_256_gcm(), EVP_chacha20_poly1305()}) {
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (ctx) EVP_CipherInit_ex(ctx.get(), aead, nullptr, zeros, zeros, 1);
  }
  // Key exchange: a key of each group, agreed with a second one as a handshake does.
  for (std::uint16_t group : {kX25519, kSecp256r1}) {
    // Mirrors a handshake: one freshly made key's public value plays the peer, and ecdh makes a
    // second key to agree with it.
    PkeyPtr key = new_key(group);
    std::uint8_t pub[kLargestPublicValue];
    std::size_t pub_len = 0;
    // The public value goes into a stack buffer sized for the largest group; a key that cannot be
    // made or exported skips that group.
    if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub,
                                                &pub_len) != 1)
      continue;
    Bytes our_public, shared;
    Error key_error;
    ecdh(group, ByteSpan(pub, pub_len), &our_public, &shared, &key_error);
    // A signature that fails: the check's whole path, ECDSA on this key.
    if (group == kSecp256r1) verify_ecdsa(key.get(), "SHA256", ByteSpan(zeros, sizeof zeros), ByteSpan(zeros, 8));
  }
  // RSA keys arrive in certificates, so only the signature and key-management implementations are
  // fetched, without making a key.
  EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "RSA", nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr));
  ERR_clear_error();
}

void leave_thread() { OPENSSL_thread_stop(); }

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void X509Free::operator()(X509* c) const { X509_free(c); }

// ERR_get_error pops the earliest queued error, and ERR_clear_error drops the rest; an empty queue
// or a code with no reason text gives "unknown error".
std::string libcrypto_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* r = code ? ERR_reason_error_string(code) : nullptr;
  return r ? r : "unknown error";
}

namespace {
Error random_source_error() { return Error::leaf(Code::kTls, "tls: short read from Rand: " + libcrypto_reason()); }
}  // namespace

// RAND_bytes takes an int length, hence the cast; on failure the error's reason comes from
// libcrypto's queue, which building it empties.
Error random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  return random_source_error();
}

// ERR_peek_error reads the earliest queued error without removing it; only an error from the RAND
// library maps to the random-source failure, and building that failure empties the queue.
Error random_failure_in_queue() {
  unsigned long code = ERR_peek_error();
  if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_RAND) return {};
  return random_source_error();
}

// The digest is fetched by name on each call, written into a buffer sized for the largest digest
// and trimmed to the length written (32 bytes for SHA256); an unknown name or a failure gives
// empty bytes.
Bytes digest(const char* name, ByteSpan data) {
  Owned<EVP_MD> md(EVP_MD_fetch(nullptr, name, nullptr));
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr) != 1) return {};
  out.resize(n);
  return out;
}

// libcrypto's TLS1-PRF gets the label bytes followed by the seed as its seed.
bool prf(std::uint16_t version, const char* hash, ByteSpan secret, std::string_view label, ByteSpan seed,
         std::span<std::uint8_t> out) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  if (!kdf) return false;
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  Bytes full_seed(label.begin(), label.end());
  full_seed.insert(full_seed.end(), seed.begin(), seed.end());
  // 0x0303 is TLS 1.2, whose PRF uses the suite's hash; for 0x0301 or 0x0302 the digest is
  // MD5-SHA1, which TLS1-PRF runs as the split MD5 and SHA-1 PRF, and `hash` is ignored.
  const char* md = version >= 0x0303 ? hash : "MD5-SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// The peer's value is parsed before our key is made, so a bad server value fails without drawing
// randomness and leaves key_error untouched; only a failure to generate our own key sets
// key_error.
bool ecdh(std::uint16_t group, ByteSpan peer, Bytes* our_public, Bytes* shared, Error* key_error) {
  PkeyPtr theirs = peer_key(group, peer);
  if (!theirs) {
    ERR_clear_error();
    return false;
  }
  PkeyPtr ours = new_key(group);
  if (!ours) {
    *key_error = random_source_error();
    return false;
  }
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
  // The derive runs twice: first without a buffer, to learn the secret's length, then into
  // `shared` sized to that length.
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0) {
    ERR_clear_error();
    return false;
  }
  shared->resize(n);
  if (EVP_PKEY_derive(ctx.get(), shared->data(), &n) <= 0) {
    ERR_clear_error();
    return false;
  }
  shared->resize(n);
  // Our public value is exported the same way, size first and then bytes: the encoded point for
  // NIST groups, the raw key for X25519.
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(ours.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &pub_len) != 1)
    return false;
  our_public->resize(pub_len);
  return EVP_PKEY_get_octet_string_param(ours.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, our_public->data(),
                                         pub_len, &pub_len) == 1;
}

// A size query, then the encryption into `out`. PKCS #1 v1.5 padding draws random bytes, and
// failures leave libcrypto's error queue as it is, so a caller can ask random_failure_in_queue
// whether the random source failed.
bool rsa_encrypt(EVP_PKEY* key, ByteSpan in, Bytes* out) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
    return false;
  out->resize(n);
  if (EVP_PKEY_encrypt(ctx.get(), out->data(), &n, in.data(), in.size()) <= 0) return false;
  out->resize(n);
  return true;
}

bool verify_rsa(EVP_PKEY* key, const char* hash, ByteSpan data, ByteSpan sig) {
  bool ok;
  // The 36-byte MD5 and SHA-1 concatenation is computed first and given to a plain verify with
  // EVP_md5_sha1 as the signature digest, so the padding check compares the bare digest; other
  // hashes go through DigestVerify, which hashes `data` itself.
  if (std::string_view(hash) == "MD5-SHA1") {
    // TLS 1.0 and 1.1 sign the bare MD5 and SHA-1 digests, without an algorithm identifier.
    Bytes d = digest("MD5-SHA1", data);
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()) > 0 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), d.data(), d.size()) == 1;
  } else {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, hash, nullptr, nullptr, key, nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  }
  // A failed check is an ordinary false, so the errors it queued are dropped.
  ERR_clear_error();
  return ok;
}

// ECDSA takes its curve from the key; `sig` is the DER encoding that DigestVerify expects.
bool verify_ecdsa(EVP_PKEY* key, const char* hash, ByteSpan data, ByteSpan sig) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, hash, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace http::tls
