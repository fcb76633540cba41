// A server's certificate chain through the real trust code: the TLS stream's verdict of the system
// store and the host-name check. The store holds one fixed test root and nothing else,
// the time is fixed, and so is the host name (one of a few, picked by a byte after the chain).
//
// Input: certificates as DER, each after a two-byte big-endian length; a byte left over picks the host.
// A chain the check accepts must run from the leaf to that root: anything else is trusted wrongly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "http/conn/tls_stream.h"
#include "http/tls/cert.h"
#include "platform/trust.h"
#include "tests/fuzz/fixtures.h"

namespace {

using namespace http;

// The most certificates taken from one input: more only repeats what a chain of this length reaches.
constexpr std::size_t kMaxCertificates = 8;
// 2030-01-01T00:00:00Z: inside the fixtures' validity, so that only a certificate made to be out of
// date is.
constexpr time_t kCheckTime = 1893456000;
constexpr const char* kHosts[] = {"example.com", "www.example.com", "192.0.2.1", "[2001:db8::1]", "EXAMPLE.com."};

X509* root = nullptr;

// The store reads SSL_CERT_FILE and SSL_CERT_DIR: a file with the root alone and an empty directory,
// so that no certificate of this machine takes part.
void use_test_store() {
  char dir[] = "/tmp/fuzz_cert_chain.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string file = std::string(dir) + "/root.pem";
  const std::string empty = std::string(dir) + "/certs";
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f || std::fputs(fuzz_fixtures::kRootCert, f) < 0 || std::fclose(f) != 0) std::abort();
  if (mkdir(empty.c_str(), 0700) != 0) std::abort();
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", empty.c_str(), 1);
  BIO* mem = BIO_new_mem_buf(fuzz_fixtures::kRootCert, -1);
  root = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr);
  BIO_free(mem);
  if (!root) std::abort();
  // The store reads the file once, when it is made: one check makes it, and the files can go.
  (void)platform::verify_server_chain(root, {});
  if (std::remove(file.c_str()) != 0 || rmdir(empty.c_str()) != 0 || rmdir(dir) != 0) std::abort();
}

// Every chain check starts from libcrypto's "default" parameters: the same with a time set is the time
// of every check.
void fix_time() {
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  if (!param || X509_VERIFY_PARAM_set1(param, X509_VERIFY_PARAM_lookup("default")) != 1 ||
      X509_VERIFY_PARAM_set1_name(param, "default") != 1)
    std::abort();
  X509_VERIFY_PARAM_set_time(param, kCheckTime);
  if (X509_VERIFY_PARAM_add0_table(param) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  use_test_store();
  fix_time();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader r(ByteSpan(data, size));
  std::vector<tls::X509Ptr> certs;
  while (certs.size() < kMaxCertificates && r.remaining() >= 2) {
    ByteReader one(ByteSpan{});
    if (!r.prefixed(2, &one)) break;
    // As the client does: a certificate that does not parse ends the handshake before any check.
    Result<tls::X509Ptr> cert = tls::parse_certificate(one.rest());
    if (!cert) return 0;
    certs.push_back(std::move(cert).value());
  }
  if (certs.empty()) return 0;
  std::uint8_t pick = 0;
  const char* host = r.u8(&pick) ? kHosts[pick % std::size(kHosts)] : kHosts[0];

  std::vector<X509*> others;
  for (std::size_t i = 1; i < certs.size(); ++i) others.push_back(certs[i].get());
  std::vector<tls::X509Ptr> chain;
  Error e = tls::verify_server_certificate(system_chain_verdict, certs[0].get(), others, host, &chain);
  if (!e && (chain.empty() || X509_cmp(chain.front().get(), certs[0].get()) != 0 ||
             X509_cmp(chain.back().get(), root) != 0))
    std::abort();  // accepted without a chain from the leaf to the one root trusted
  return 0;
}
