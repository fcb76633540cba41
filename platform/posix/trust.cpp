#include "platform/trust.h"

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

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The store is made once and kept; it is made again only when the trust-store variables change. The
// directory lookup loads a certificate only when a chain asks for its subject; a bundle file is read
// whole when the store is made.
X509_STORE* system_store() {
  static std::mutex mu;
  static std::unique_ptr<X509_STORE, StoreFree> store;
  static std::string made_for;
  std::lock_guard lock(mu);
  std::string key = env_or_empty(X509_get_default_cert_file_env()) + '\n' + env_or_empty(X509_get_default_cert_dir_env());
  if (!store || key != made_for) {
    store.reset(X509_STORE_new());
    if (store) X509_STORE_set_default_paths(store.get());
    ERR_clear_error();  // a missing default file or directory is not a failure of the store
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
