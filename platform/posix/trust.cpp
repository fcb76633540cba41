#include "platform/trust.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform {
namespace {

// The entries read from a trust directory while looking for one hashed link: a directory with none
// among its first this many is taken as not serving, and the bundle is read instead.
constexpr int kMaxEntriesScanned = 4096;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A set-user-ID run takes no trust store from its caller, as libcrypto's own default paths do.
const char* env_or_null(const char* name) { return ::secure_getenv(name); }
std::string env_or_empty(const char* name) {
  const char* v = env_or_null(name);
  return v ? v : "";
}

// A name the subject-hash lookup opens: eight lower-case hex digits, a dot and a sequence number.
bool is_hashed_link_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holds_hashed_link(const std::string& dir) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return false;
  for (int seen = 0; seen < kMaxEntriesScanned; ++seen) {
    const dirent* e = ::readdir(d.get());
    if (!e) return false;
    if (is_hashed_link_name(e->d_name)) return true;
  }
  return false;
}

// The store is made once and kept; it is made again only when the trust-store variables change.
// Roots are looked up by subject in the hashed directory, one file read when a chain asks for its
// issuer; the bundle file, which the system builds from the same roots, is parsed whole only when the
// directory cannot serve, or when SSL_CERT_FILE names a bundle of the user's own.
X509_STORE* system_store() {
  static std::mutex mu;
  static std::unique_ptr<X509_STORE, StoreFree> store;
  static std::string made_for;
  std::lock_guard lock(mu);
  std::string key = env_or_empty(X509_get_default_cert_file_env()) + '\n' + env_or_empty(X509_get_default_cert_dir_env());
  if (!store || key != made_for) {
    store.reset(X509_STORE_new());
    TrustSources from = trust_sources(env_or_null(X509_get_default_cert_file_env()),
                                      env_or_null(X509_get_default_cert_dir_env()),
                                      X509_get_default_cert_file(), X509_get_default_cert_dir());
    X509_LOOKUP* lookup = nullptr;
    if (store && !from.dirs.empty() && (lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())))
      X509_LOOKUP_add_dir(lookup, from.dirs.c_str(), X509_FILETYPE_PEM);
    if (store && !from.file.empty() && (lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file())))
      X509_LOOKUP_load_file(lookup, from.file.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();  // a missing file or directory is not a failure of the store
    made_for = key;
  }
  if (store) X509_STORE_up_ref(store.get());
  return store.get();
}

int collect_errors(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
    errors->push_back(X509_STORE_CTX_get_error(ctx));
  }
  return 1;  // go on, so that every fault of the chain is seen
}

}  // namespace

TrustSources trust_sources(const char* env_file, const char* env_dir, std::string_view default_file,
                           std::string_view default_dir) {
  TrustSources from;
  std::string dirs = env_dir ? env_dir : std::string(default_dir);
  bool serves = false;
  for (std::size_t at = 0; at <= dirs.size() && !serves;) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    serves = end > at && holds_hashed_link(dirs.substr(at, end - at));
    at = end + 1;
  }
  if (serves) from.dirs = dirs;
  if (env_file) from.file = env_file;
  else if (!serves) from.file = default_file;
  return from;
}

ChainTrust verify_server_chain(X509* leaf, std::span<X509* const> intermediates, std::vector<X509*>* chain) {
  std::unique_ptr<X509_STORE, StoreFree> store(system_store());
  if (!store) return ChainTrust::kUntrusted;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : intermediates) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::vector<int> errors;
  bool ran = false;
  if (ctx && untrusted && X509_STORE_CTX_init(ctx, store.get(), leaf, untrusted) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_STORE_CTX_set_app_data(ctx, &errors);
    X509_STORE_CTX_set_verify_cb(ctx, collect_errors);
    ran = X509_verify_cert(ctx) >= 0;
    STACK_OF(X509)* built = ran ? X509_STORE_CTX_get0_chain(ctx) : nullptr;
    for (int i = 0; chain && built && i < sk_X509_num(built); ++i) {
      X509* c = sk_X509_value(built, i);
      X509_up_ref(c);
      chain->push_back(c);
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (!ran) return ChainTrust::kUntrusted;
  if (errors.empty()) return ChainTrust::kTrusted;
  for (int e : errors)
    if (e != X509_V_ERR_CERT_HAS_EXPIRED && e != X509_V_ERR_CERT_NOT_YET_VALID) return ChainTrust::kUntrusted;
  return ChainTrust::kExpired;
}

}  // namespace platform
