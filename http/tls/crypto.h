#pragma once
// The handshake's cryptography on libcrypto: random bytes, digests, the PRFs, ECDH, RSA encryption and
// signature checks. Thin wrappers, so that the handshake reads as protocol, not as EVP calls.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/core/bytes.h"
#include "http/core/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace http::tls {

// init_crypto: libcrypto set up without reading its configuration file: the client's TLS is its own,
// and the file's settings serve other programs' TLS stacks. Call it before any other use of libcrypto
// in the process; later calls do nothing.
void init_crypto();

// warm_up: fetches once, and so builds libcrypto's lazy name and algorithm tables for, what a
// handshake uses: the digests, the PRF and HMAC, the AEADs, the key exchange on X25519 and P-256 and
// the RSA and ECDSA signature checks. Thread-safe; a handshake that runs meanwhile builds what it
// needs itself, waiting at most for a table already being built.
void warm_up();

// leave_thread: frees libcrypto's state for the calling thread now. The system would free it only
// after the thread's function returns, so a thread whose end another waits on calls this before it
// signals that end: libcrypto's exit handler must not free its tables under that late cleanup.
void leave_thread();

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* c) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// random_bytes fills `out` from the system's cryptographic generator; on failure the error is
// "tls: short read from Rand: " and the generator's reason.
Error random_bytes(std::span<std::uint8_t> out);
// random_failure_in_queue: that same failure when libcrypto's earliest queued error comes from the
// random source (an encryption's padding draws from it), else nothing.
Error random_failure_in_queue();

// digest: the hash named `name` ("SHA256", "SHA384", "SHA1", "MD5-SHA1") of `data`.
Bytes digest(const char* name, ByteSpan data);

// prf: the TLS PRF of `version`: P_MD5 xor P_SHA1 before TLS 1.2, P_<hash> in TLS 1.2. False when
// libcrypto fails.
bool prf(std::uint16_t version, const char* hash, ByteSpan secret, std::string_view label, ByteSpan seed,
         std::span<std::uint8_t> out);

// Named groups.
inline constexpr std::uint16_t kX25519 = 29;
inline constexpr std::uint16_t kSecp256r1 = 23;
inline constexpr std::uint16_t kSecp384r1 = 24;
inline constexpr std::uint16_t kSecp521r1 = 25;

// ecdh: a fresh key on `group`, its public value and the secret it shares with `peer`. False when the
// peer's value is not a valid point of the group or libcrypto fails; when our own key cannot be made,
// `key_error` holds the random source's failure text (the key is all that it draws).
bool ecdh(std::uint16_t group, ByteSpan peer, Bytes* our_public, Bytes* shared, Error* key_error);

// rsa_encrypt: PKCS #1 v1.5 encryption of `in` to `key`.
bool rsa_encrypt(EVP_PKEY* key, ByteSpan in, Bytes* out);

// verify_rsa: a PKCS #1 v1.5 signature over `data`; `hash` is "MD5-SHA1" (no DigestInfo, TLS 1.0 and
// 1.1) or a hash name.
bool verify_rsa(EVP_PKEY* key, const char* hash, ByteSpan data, ByteSpan sig);
// verify_ecdsa: a DER ECDSA signature over `data` with `hash`.
bool verify_ecdsa(EVP_PKEY* key, const char* hash, ByteSpan data, ByteSpan sig);

// libcrypto_reason: the reason text of libcrypto's latest error, emptying its queue.
std::string libcrypto_reason();

}  // namespace http::tls
