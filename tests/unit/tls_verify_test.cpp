// Certificate checks: the host-name matcher with its texts, chains judged by the system trust store
// (a test CA given through SSL_CERT_FILE or a hashed directory), and where the store takes its roots.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "http/tls/cert.h"
#include "http/tls/client.h"
#include "platform/trust.h"
#include "tests/unit/support/tls_peer.h"

namespace tls_test {
namespace {

using http::tls::check_host_name;
using platform::TrustSources;

// Builds a certificate from `fields` and returns the matcher's message. An empty string means the
// host matched.
std::string name_check(const CertFields& fields, const std::string& host) {
  TestCert c = make_cert(fields);
  return check_host_name(c.cert.get(), host).message();
}

// Names compare case-insensitively and ignore a trailing dot on either side. A wildcard matches
// only as the whole leftmost label and covers exactly one label. Any SAN, even an IP entry alone,
// disables the common name. Expected texts print IPv6 in canonical form, such as
// 2001:db8::1:0:0:1.
TEST(HostName, MatchesAndTexts) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string cn;
    std::string host;
    std::string error;  // empty: the name matches
  } cases[] = {
      {{"example.com"}, {}, "", "example.com", ""},
      {{"example.com"}, {}, "", "EXAMPLE.com", ""},
      {{"Example.COM"}, {}, "", "example.com", ""},
      {{"example.com"}, {}, "", "example.com.", ""},
      {{"example.com."}, {}, "", "example.com", ""},
      {{"*.example.com"}, {}, "", "www.example.com", ""},
      {{"*.example.com"}, {}, "", "example.com", "x509: certificate is valid for *.example.com, not example.com"},
      {{"*.example.com"}, {}, "", "a.b.example.com", "x509: certificate is valid for *.example.com, not a.b.example.com"},
      {{"www.*.com"}, {}, "", "www.example.com", "x509: certificate is valid for www.*.com, not www.example.com"},
      {{"w*.example.com"}, {}, "", "www.example.com", "x509: certificate is valid for w*.example.com, not www.example.com"},
      // The SAN list is used alone when present, however well the common name would match.
      {{"other.org", "www.other.org"}, {}, "example.com", "example.com",
       "x509: certificate is valid for other.org, www.other.org, not example.com"},
      {{}, {"192.0.2.1"}, "example.com", "example.com",
       "x509: certificate is not valid for any names, but wanted to match example.com"},
      {{}, {}, "example.com", "example.com", ""},
      {{}, {}, "example.com", "other.org", "x509: certificate is valid for example.com, not other.org"},
      {{}, {}, "", "example.com", "x509: certificate is not valid for any names, but wanted to match example.com"},
      // IP literals match IP entries only.
      {{"example.com"}, {"192.0.2.1"}, "", "192.0.2.1", ""},
      {{"192.0.2.1"}, {}, "", "192.0.2.1",
       "x509: cannot validate certificate for 192.0.2.1 because it doesn't contain any IP SANs"},
      {{}, {"192.0.2.1", "2001:db8::1"}, "", "192.0.2.2",
       "x509: certificate is valid for 192.0.2.1, 2001:db8::1, not 192.0.2.2"},
      {{}, {"::1"}, "", "[::1]", ""},
      {{}, {"::1"}, "", "[::2]", "x509: certificate is valid for ::1, not ::2"},
      {{}, {"2001:db8:0:0:1:0:0:1"}, "", "::", "x509: certificate is valid for 2001:db8::1:0:0:1, not ::"},
      // Leading zeros read as decimal, as the dialer reads the address it connects to.
      {{}, {"10.0.0.1"}, "", "010.0.0.1", ""},
      {{}, {"10.0.0.1"}, "", "010.0.0.2", "x509: certificate is valid for 10.0.0.1, not 010.0.0.2"},
      {{}, {"192.0.2.1"}, "", "::ffff:192.0.2.1", ""},
      // A certificate names no zone: a literal with one is matched as a name.
      {{}, {"fe80::1"}, "", "[fe80::1%en0]",
       "x509: certificate is not valid for any names, but wanted to match [fe80::1%en0]"},
  };
  for (const Case& c : cases) {
    // Every case uses a P-256 key, so only the names differ between cases.
    CertFields fields{.cn = c.cn, .dns = c.dns, .ips = c.ips, .key = KeyKind::kEcP256};
    EXPECT_EQ(name_check(fields, c.host), c.error) << c.host;
  }
}

// A CA, an intermediate and leaves, trusted through SSL_CERT_FILE with an empty SSL_CERT_DIR.
class Chains : public testing::Test {
 protected:
  // The root and the intermediate are made once, for the whole suite, and stay alive for the whole
  // process. Only the root goes into the PEM file, so the intermediate must be sent along with the
  // leaf.
  static void SetUpTestSuite() {
    ca_ = new TestCert(make_cert({.cn = "Test Root", .ca = true, .key = KeyKind::kRsaCa}));
    mid_ = new TestCert(make_cert({.cn = "Test Intermediate", .ca = true, .key = KeyKind::kEcP256, .issuer = ca_}));
    file_ = write_pem_file("ca.pem", {ca_});
  }
  // The current values are saved first so that TearDown can restore them after this test changes
  // them.
  void SetUp() override {
    saved_file_ = getenv_copy("SSL_CERT_FILE");
    saved_dir_ = getenv_copy("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
    // This directory does not exist, so the bundle is read at once and is the store's only source
    // of roots.
    setenv("SSL_CERT_DIR", (file_ + ".nodir").c_str(), 1);
  }
  void TearDown() override {
    restore("SSL_CERT_FILE", saved_file_);
    restore("SSL_CERT_DIR", saved_dir_);
  }
  // Copies the value, because the pointer returned by getenv may not stay valid after a later
  // setenv.
  static std::optional<std::string> getenv_copy(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // A variable that was unset before the test is unset again, not set to an empty string.
  static void restore(const char* n, const std::optional<std::string>& v) {
    if (v) setenv(n, v->c_str(), 1);
    else unsetenv(n);
  }
  // Adapts platform::verify_server_chain to the callback shape that verify_server_certificate
  // takes. It wraps each certificate of the built chain in an X509Ptr and maps the platform's
  // three verdicts onto ChainStatus one to one.
  static http::tls::ChainStatus system(X509* leaf, std::span<X509* const> others,
                                       std::vector<http::tls::X509Ptr>* chain) {
    std::vector<X509*> built;
    platform::ChainTrust trust = platform::verify_server_chain(leaf, others, &built);
    for (X509* c : built) chain->emplace_back(c);
    switch (trust) {
      case platform::ChainTrust::kTrusted: return http::tls::ChainStatus::kTrusted;
      case platform::ChainTrust::kExpired: return http::tls::ChainStatus::kExpired;
      case platform::ChainTrust::kUntrusted: return http::tls::ChainStatus::kUntrusted;
    }
    // Reached only by a value outside the three enumerators.
    return http::tls::ChainStatus::kUntrusted;
  }

  static TestCert* ca_;
  static TestCert* mid_;
  static std::string file_;
  std::optional<std::string> saved_file_, saved_dir_;
};
TestCert* Chains::ca_;
TestCert* Chains::mid_;
std::string Chains::file_;

// A self-signed expired leaf reports unknown authority, not expiry, so an untrusted chain outranks
// an expired one. A leaf without a usage restriction is accepted.
TEST_F(Chains, SortedIntoTheThreeClasses) {
  const long day = 86400;
  struct Case {
    const char* what;
    CertFields leaf;
    bool send_intermediate;
    std::string host;
    std::string error;
  } cases[] = {
      {"good, intermediate sent", {.key = KeyKind::kEcP256, .issuer = mid_}, true, "example.com", ""},
      {"good, straight from the root", {.key = KeyKind::kRsa, .issuer = ca_}, false, "example.com", ""},
      {"intermediate missing", {.key = KeyKind::kEcP256, .issuer = mid_}, false, "example.com",
       "x509: certificate signed by unknown authority"},
      {"expired", {.not_before = -10 * day, .not_after = -day, .key = KeyKind::kEcP256, .issuer = mid_}, true,
       "example.com", "x509: certificate has expired or is not yet valid"},
      {"not yet valid", {.not_before = day, .not_after = 10 * day, .key = KeyKind::kEcP256, .issuer = ca_}, false,
       "example.com", "x509: certificate has expired or is not yet valid"},
      {"self-signed", {.key = KeyKind::kEcP256}, false, "example.com", "x509: certificate signed by unknown authority"},
      {"self-signed and expired", {.not_before = -10 * day, .not_after = -day, .key = KeyKind::kEcP256}, false,
       "example.com", "x509: certificate signed by unknown authority"},
      {"no usage restriction", {.key = KeyKind::kEcP256, .issuer = ca_, .server_auth = false}, false, "example.com", ""},
      {"wrong host", {.key = KeyKind::kEcP256, .issuer = mid_}, true, "example.org",
       "x509: certificate is valid for example.com, not example.org"},
  };
  for (Case& c : cases) {
    TestCert leaf = make_cert(c.leaf);
    std::vector<X509*> others;
    // The root is never sent; it must come from the store. The intermediate is sent only when the
    // case asks for it.
    if (c.send_intermediate) others.push_back(mid_->cert.get());
    std::vector<http::tls::X509Ptr> chain;
    EXPECT_EQ(http::tls::verify_server_certificate(system, leaf.cert.get(), others, c.host, &chain).message(), c.error)
        << c.what;
    if (c.error.empty()) {
      // Leaf first, the root last.
      ASSERT_EQ(chain.size(), c.leaf.issuer == mid_ ? 3u : 2u) << c.what;
      EXPECT_EQ(X509_cmp(chain.front().get(), leaf.cert.get()), 0) << c.what;
      EXPECT_EQ(X509_cmp(chain.back().get(), ca_->cert.get()), 0) << c.what;
    } else {
      // The chain is filled only on success; it stays empty on every failure, the wrong-host case
      // included.
      EXPECT_TRUE(chain.empty()) << c.what;
    }
  }
}

// The directory serves roots by subject hash; the bundle of SSL_CERT_FILE is read only once a chain
// needs a root the directory lacks.
TEST_F(Chains, RootsFromTheHashedDirectoryThenTheBundle) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(file_).parent_path() / "hashed";
  fs::create_directories(dir);
  char link[32];
  // Names the link by the root's subject hash, as eight hex digits plus ".0", which is the form a
  // hashed certificate directory is searched by.
  std::snprintf(link, sizeof link, "%08lx.0", X509_subject_name_hash(ca_->cert.get()));
  // A link left by an earlier run is removed first, because create_symlink fails when the target
  // path already exists.
  fs::remove(dir / link);
  fs::create_symlink(file_, dir / link);
  // A second root that is not in the directory and is never linked into it, so only the bundle can
  // supply it. Being static, it is made once per process.
  static TestCert* other = new TestCert(make_cert({.cn = "Other Root", .ca = true, .key = KeyKind::kEcP256}));
  TestCert from_dir = make_cert({.key = KeyKind::kEcP256, .issuer = mid_});
  TestCert from_bundle = make_cert({.key = KeyKind::kEcP256, .issuer = other});
  TestCert unknown = make_cert({.key = KeyKind::kEcP256});
  std::vector<X509*> with_mid{mid_->cert.get()};
  auto verify = [&](const TestCert& leaf, std::span<X509* const> others) {
    return http::tls::verify_server_certificate(system, leaf.cert.get(), others, "example.com").message();
  };
  // The bundle is empty while the store is made and the first chain is judged; written afterwards,
  // it serves the next chain only if it was not read before then.
  std::string bundle = write_pem_file("lazy-bundle.pem", {});
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // This leaf anchors in the directory through the sent intermediate, so the still-empty bundle is
  // not needed yet.
  EXPECT_EQ(verify(from_dir, with_mid), "");
  write_pem_file("lazy-bundle.pem", {other});
  // Passes only if the bundle is first read now, after it was rewritten with the other root.
  // Reading it earlier would have cached it empty.
  EXPECT_EQ(verify(from_bundle, {}), "");
  EXPECT_EQ(verify(from_dir, with_mid), "");
  EXPECT_EQ(verify(unknown, {}), "x509: certificate signed by unknown authority");
  // No directory there: the bundle alone, read at once.
  setenv("SSL_CERT_DIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(verify(from_bundle, {}), "");
  // The test root is now in no source, so the chain through the intermediate cannot be anchored.
  EXPECT_EQ(verify(from_dir, with_mid), "x509: certificate signed by unknown authority");
}

// The leaf is made without a usage restriction, then given an extended key usage of client
// authentication only. The test checks that this wrong usage reports the same text as an unknown
// issuer.
TEST_F(Chains, WrongUsageIsUnknownAuthority) {
  CertFields fields{.key = KeyKind::kEcP256, .issuer = ca_, .server_auth = false};
  TestCert leaf = make_cert(fields);
  // A leaf restricted to client authentication.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The root is the issuer and the leaf the subject, so the extension is built in the leaf's
  // context.
  X509V3_set_ctx(&ctx, ca_->cert.get(), leaf.cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "clientAuth");
  X509_add_ext(leaf.cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Adding the extension changes the signed content, so the leaf is signed again with the root's
  // key to keep its signature valid.
  X509_sign(leaf.cert.get(), ca_->key.get(), EVP_sha256());
  EXPECT_EQ(http::tls::verify_server_certificate(system, leaf.cert.get(), {}, "example.com").message(),
            "x509: certificate signed by unknown authority");
}

TEST_F(Chains, HandshakeSendsBadCertificateAndReportsTheText) {
  TestCert leaf = make_cert({.key = KeyKind::kEcP256});  // self-signed
  ServerPeer server({.chain = {&leaf}});
  http::tls::Client client({"example.com", true, system});
  ASSERT_FALSE(client.start());
  pump(client, server);
  EXPECT_EQ(client.error().message(), "x509: certificate signed by unknown authority");
  EXPECT_EQ(http::tls::alert_sent(client.error()), http::tls::Alert::kBadCertificate);
  // 2 * 256 + 42 = 554: the high byte is alert level 2 (fatal) and the low byte is description 42
  // (bad_certificate).
  EXPECT_EQ(server.alerts(), std::vector<int>{2 * 256 + 42});
}

// Where the store takes its roots: the directories by subject; the bundle at once only when no
// directory is there, else only for a chain the directories cannot anchor.
TEST(TrustSources, DirectoryFirstBundleAsFallback) {
  namespace fs = std::filesystem;
  // A scratch directory is made next to wherever write_pem_file puts its files.
  fs::path base = fs::path(write_pem_file("sources.pem", {})).parent_path() / "sources";
  fs::create_directories(base / "certs");
  std::string dir = (base / "certs").string();
  std::string missing = (base / "missing").string();
  std::string a_file = write_pem_file("sources-file.pem", {});
  // A colon-separated list whose first entry is missing. The case below shows the whole list is
  // kept as given when at least one entry exists.
  std::string listed = missing + ":" + dir;
  // This path is only passed through and never opened; the user-named bundle below is chosen
  // without existing either.
  const std::string bundle = "/default/bundle.crt";
  struct Case {
    const char* what;
    const char* env_file;
    const char* env_dir;
    std::string default_dir;
    TrustSources want;
  } cases[] = {
      {"a directory: the bundle only when needed", nullptr, nullptr, dir, {dir, bundle, false}},
      {"a missing directory: the bundle at once", nullptr, nullptr, missing, {"", bundle, true}},
      {"a file where the directory should be", nullptr, nullptr, a_file, {"", bundle, true}},
      {"a bundle the user names", "/mine.pem", nullptr, dir, {dir, "/mine.pem", false}},
      {"SSL_CERT_DIR over the default", nullptr, dir.c_str(), missing, {dir, bundle, false}},
      {"SSL_CERT_DIR a list, one of them there", nullptr, listed.c_str(), missing, {listed, bundle, false}},
      {"SSL_CERT_DIR empty", nullptr, "", dir, {"", bundle, true}},
  };
  for (const Case& c : cases) {
    // Arguments in order: SSL_CERT_FILE, SSL_CERT_DIR, default bundle, default directory. An empty
    // SSL_CERT_DIR yields no directories and does not fall back to the default, unlike an unset
    // one.
    TrustSources got = platform::trust_sources(c.env_file, c.env_dir, bundle, c.default_dir);
    EXPECT_EQ(got.dirs, c.want.dirs) << c.what;
    EXPECT_EQ(got.file, c.want.file) << c.what;
    EXPECT_EQ(got.file_at_once, c.want.file_at_once) << c.what;
  }
}

}  // namespace
}  // namespace tls_test
