#include "platform/trust.h"

#include <sys/stat.h>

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

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// A set-user-ID run takes no trust store from its caller, as libcrypto's own default paths do.
const char* env_or_null(const char* name) { return ::secure_getenv(name); }
std::string env_or_empty(const char* name) {
  const char* v = env_or_null(name);
  return v ? v : "";
}

struct SystemStore {
  std::mutex mu;
  std::unique_ptr<X509_STORE, StoreFree> store;
  std::string made_for;  // the trust-store variables it was made for
  std::string bundle;    // a bundle not read into it yet; empty once read
};

SystemStore& state() {
  static SystemStore* s = new SystemStore;  // never destroyed: a verification may run at exit
  return *s;
}

void read_bundle(X509_STORE* store, std::string* bundle) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup) X509_LOOKUP_load_file(lookup, bundle->c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();  // a missing bundle is not a failure of the store
  bundle->clear();
}

// The store, with a reference for the caller, made once and made again only when the trust-store
// variables change. Roots are looked up by subject in the hashed directory, one file read when a
// chain asks for its issuer. The bundle file, which the system builds from the same roots, is parsed
// whole at once only when no directory is there; otherwise not before a chain fails without it
// (`with_bundle`), so a user's bundle or an empty directory still serves.
X509_STORE* system_store(bool with_bundle, bool* bundle_pending) {
  SystemStore& s = state();
  std::lock_guard lock(s.mu);
  std::string key = env_or_empty(X509_get_default_cert_file_env()) + '\n' + env_or_empty(X509_get_default_cert_dir_env());
  if (!s.store || key != s.made_for) {
    s.store.reset(X509_STORE_new());
    TrustSources from = trust_sources(env_or_null(X509_get_default_cert_file_env()),
                                      env_or_null(X509_get_default_cert_dir_env()),
                                      X509_get_default_cert_file(), X509_get_default_cert_dir());
    s.bundle = from.file;
    X509_LOOKUP* lookup = nullptr;
    if (s.store && !from.dirs.empty() && (lookup = X509_STORE_add_lookup(s.store.get(), X509_LOOKUP_hash_dir())))
      X509_LOOKUP_add_dir(lookup, from.dirs.c_str(), X509_FILETYPE_PEM);
    if (s.store && from.file_at_once) read_bundle(s.store.get(), &s.bundle);
    ERR_clear_error();
    s.made_for = key;
  }
  if (!s.store) return nullptr;
  if (with_bundle && !s.bundle.empty()) read_bundle(s.store.get(), &s.bundle);
  *bundle_pending = !s.bundle.empty();
  X509_STORE_up_ref(s.store.get());
  return s.store.get();
}

int collect_errors(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
    errors->push_back(X509_STORE_CTX_get_error(ctx));
  }
  return 1;  // go on, so that every fault of the chain is seen
}

// judge: the chain built and its verdict against `store`; `chain` receives the built chain with a
// reference each.
ChainTrust judge(X509_STORE* store, X509* leaf, std::span<X509* const> intermediates, std::vector<X509*>* chain) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : intermediates) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::vector<int> errors;
  bool ran = false;
  if (ctx && untrusted && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_STORE_CTX_set_app_data(ctx, &errors);
    X509_STORE_CTX_set_verify_cb(ctx, collect_errors);
    ran = X509_verify_cert(ctx) >= 0;
    STACK_OF(X509)* built = ran ? X509_STORE_CTX_get0_chain(ctx) : nullptr;
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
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

}  // namespace

TrustSources trust_sources(const char* env_file, const char* env_dir, std::string_view default_file,
                           std::string_view default_dir) {
  TrustSources from;
  from.dirs = env_dir ? env_dir : std::string(default_dir);
  from.file = env_file ? env_file : std::string(default_file);
  bool any_dir = false;
  for (std::size_t at = 0; at <= from.dirs.size() && !any_dir;) {
    std::size_t end = from.dirs.find(':', at);
    if (end == std::string::npos) end = from.dirs.size();
    struct stat st;
    any_dir = end > at && ::stat(from.dirs.substr(at, end - at).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    at = end + 1;
  }
  if (!any_dir) from.dirs.clear();
  from.file_at_once = !any_dir;
  return from;
}

ChainTrust verify_server_chain(X509* leaf, std::span<X509* const> intermediates, std::vector<X509*>* chain) {
  bool bundle_pending = false;
  std::unique_ptr<X509_STORE, StoreFree> store(system_store(false, &bundle_pending));
  if (!store) return ChainTrust::kUntrusted;
  std::vector<X509*> built;
  ChainTrust trust = judge(store.get(), leaf, intermediates, &built);
  if (trust != ChainTrust::kTrusted && bundle_pending) {
    // Judged again with every root the system has: the answer is the whole store's.
    for (X509* c : built) X509_free(c);
    built.clear();
    store.reset(system_store(true, &bundle_pending));
    trust = store ? judge(store.get(), leaf, intermediates, &built) : ChainTrust::kUntrusted;
  }
  if (chain) chain->insert(chain->end(), built.begin(), built.end());
  else
    for (X509* c : built) X509_free(c);
  return trust;
}

}  // namespace platform
