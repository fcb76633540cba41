#pragma once
// The system trust store: builds and judges a server's certificate chain as the system's chain engine
// and its TLS-server policy do, apart from the host name, which the caller checks itself.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;

namespace platform {

enum class ChainTrust : std::uint8_t {
  kTrusted,
  kExpired,    // the chain's one fault: a certificate not valid at this time
  kUntrusted,  // any other fault, or several
};

// verify_server_chain: the chain from `leaf` to a trust anchor of the system store, with
// `intermediates` as the certificates it may use on the way, for the usage "TLS server". The store
// honours SSL_CERT_FILE and SSL_CERT_DIR. When `chain` is given and the chain was built, it receives
// the chain from the leaf to the anchor, each certificate with a reference the caller releases.
ChainTrust verify_server_chain(X509* leaf, std::span<X509* const> intermediates, std::vector<X509*>* chain = nullptr);

// Where the store takes its roots from.
struct TrustSources {
  std::string dirs;           // hashed directories (':'-separated), looked up by subject; empty: none
  std::string file;           // the bundle file
  bool file_at_once = false;  // parse the bundle when the store is made, else only for a chain that
                              // the directories cannot anchor
};
// trust_sources: SSL_CERT_DIR (or the default directory) and SSL_CERT_FILE (or the default bundle);
// the bundle at once only when none of the directories is there. `env_file` and `env_dir` are null
// when unset.
TrustSources trust_sources(const char* env_file, const char* env_dir, std::string_view default_file,
                           std::string_view default_dir);

}  // namespace platform
