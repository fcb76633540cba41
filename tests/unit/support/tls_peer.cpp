/*
 * Test-side TLS helpers on OpenSSL. make_cert creates keys and X.509 certificates, self-signed or
 * issued by another TestCert, as objects plus DER and PEM, and write_pem_file and write_key_file
 * put them into a per-process temp directory. ServerPeer wraps an OpenSSL server configured from
 * ServerOptions. It runs either over two memory BIOs (put bytes in, step, take bytes out) or as a
 * blocking server on a socket through serve_socket and echo_socket. pump shuttles bytes between an
 * http::tls::Client and a ServerPeer until both go quiet, and trust_all accepts every chain.
 */
#include "tests/unit/support/tls_peer.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tls_test {
namespace {

using http::tls::PkeyPtr;
using http::tls::X509Ptr;

// Both RSA keys are function-local statics, generated on first use and kept for the process. kRsa
// and kRsaCa get distinct keys, so a leaf and its CA never share one.
EVP_PKEY* shared_key(KeyKind kind) {
  // RSA keys are slow to make: one per role for the whole test run.
  static EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  static EVP_PKEY* rsa_ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  switch (kind) {
    case KeyKind::kRsa: return rsa;
    case KeyKind::kRsaCa: return rsa_ca;
    default: return nullptr;
  }
}

// For the RSA kinds, the shared key gets an extra reference before wrapping, so freeing the
// PkeyPtr drops only that reference and the static stays valid. The EC and Ed25519 kinds get a
// fresh key on each call.
PkeyPtr new_key(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
    case KeyKind::kRsaCa: {
      EVP_PKEY* k = shared_key(kind);
      EVP_PKEY_up_ref(k);
      return PkeyPtr(k);
    }
    case KeyKind::kEcP256: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::kEcP384: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case KeyKind::kEd25519: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

// Parses OpenSSL's config-string syntax, such as "critical,CA:TRUE", with issuer and subject set
// in the context, and throws on a value it cannot parse. X509_add_ext stores its own copy, so the
// local extension is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// ALPN server callback that walks the client's length-prefixed names for one equal to the wanted
// protocol. For in = 02 "h2" 08 "http/1.1" and want "http/1.1", i visits 0 then 3, matches at 3,
// and points out into the client's buffer. Returning NOACK lets the handshake go on without ALPN.
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  auto* want = static_cast<std::string*>(arg);
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (std::string(reinterpret_cast<const char*>(in + i + 1), n) == *want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Hands out the prebuilt wire list. The pointer targets the ServerPeer's npn_wire_ member, so it
// stays valid as long as the peer does.
int npn_advertise(SSL*, const unsigned char** out, unsigned int* outlen, void* arg) {
  auto* wire = static_cast<Bytes*>(arg);
  *out = wire->data();
  *outlen = static_cast<unsigned>(wire->size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TestCert make_cert(const CertFields& fields) {
  TestCert out;
  out.key = new_key(fields.key);
  X509Ptr cert(X509_new());
  // The value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // A function-local counter, so every certificate made in the process gets a different serial.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are seconds relative to now. The default not_before of -3600 starts validity an hour
  // in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.not_after);
  X509_set_pubkey(cert.get(), out.key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!fields.cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(fields.cn.c_str()), -1,
                               -1, 0);
  // Without an issuer, the certificate names itself as issuer and, further down, signs with its
  // own key.
  X509* issuer = fields.issuer ? fields.issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  // CA certificates get only basic constraints and key usage. dns, ips and server_auth take effect
  // for leaves alone.
  if (fields.ca) {
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& d : fields.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : fields.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) add_ext(cert.get(), issuer, NID_subject_alt_name, san);
    if (fields.server_auth) add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signer = fields.issuer ? fields.issuer->key.get() : out.key.get();
  // Ed25519 signs the message itself, so X509_sign takes no digest for it. Every other key uses
  // SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (!X509_sign(cert.get(), signer, md)) throw std::runtime_error("cannot sign test certificate");
  // Given a null pointer, i2d_X509 allocates the DER buffer itself. The bytes are copied into der,
  // then the buffer is freed.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert.get());
  char* data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(mem, &data);
  out.pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  out.cert = std::move(cert);
  return out;
}

std::string write_pem_file(const std::string& name, const std::vector<const TestCert*>& certs) {
  // One directory per test process, removed when the process ends.
  static struct TempDir {
    // The process id in the name keeps test binaries that run at once apart. Errors from
    // remove_all are ignored so the destructor cannot throw.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tls_test." + std::to_string(getpid()));
    ~TempDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  // Runs on every call, so the directory exists even if something removed it. std::ofstream
  // truncates an existing file of the same name, and an empty certs list leaves an empty file.
  std::filesystem::create_directories(dir.path);
  auto path = dir.path / name;
  std::ofstream f(path);
  for (const TestCert* c : certs) f << c->pem;
  return path.string();
}

std::string write_key_file(const std::string& name, const TestCert& cert) {
  // With no certificates, write_pem_file only creates or truncates the file and returns its path.
  // The key is then written there unencrypted.
  std::string path = write_pem_file(name, {});
  BIO* f = BIO_new_file(path.c_str(), "w");
  PEM_write_bio_PrivateKey(f, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(f);
  return path;
}

// alpn_ and ocsp_ are copied into members because the callbacks receive pointers to them, and
// copying ServerPeer is deleted so those pointers stay put. All context settings come before
// SSL_new, since the SSL object takes its settings from the context.
ServerPeer::ServerPeer(const ServerOptions& o) : alpn_(o.alpn), ocsp_(o.ocsp_response) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, o.min_version);
  SSL_CTX_set_max_proto_version(ctx_, o.max_version);
  if (!SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str())) throw std::runtime_error("cipher list " + o.ciphers);
  if (!o.groups.empty() && !SSL_CTX_set1_groups_list(ctx_, o.groups.c_str()))
    throw std::runtime_error("groups " + o.groups);
  // The first chain entry is the leaf, served with its own key. chain.at(0) throws on an empty
  // chain.
  SSL_CTX_use_certificate(ctx_, o.chain.at(0)->cert.get());
  SSL_CTX_use_PrivateKey(ctx_, o.chain.at(0)->key.get());
  for (std::size_t i = 1; i < o.chain.size(); ++i) {
    // SSL_CTX_add_extra_chain_cert takes ownership of the certificate, so a reference is added
    // first and the TestCert keeps its own.
    X509_up_ref(o.chain[i]->cert.get());
    SSL_CTX_add_extra_chain_cert(ctx_, o.chain[i]->cert.get());
  }
  if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, alpn_select, &alpn_);
  if (!o.npn.empty()) {
    for (const auto& p : o.npn) {
      // NPN wire format is each name after a length byte, e.g. {"h2","http/1.1"} becomes 02 "h2"
      // 08 "http/1.1".
      npn_wire_.push_back(static_cast<std::uint8_t>(p.size()));
      npn_wire_.insert(npn_wire_.end(), p.begin(), p.end());
    }
    SSL_CTX_set_next_protos_advertised_cb(ctx_, npn_advertise, &npn_wire_);
  }
  // The client is asked for a certificate, but the callback returns 1 for whatever it sends.
  if (o.request_certificate) SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  if (o.max_fragment) SSL_CTX_set_max_send_fragment(ctx_, o.max_fragment);
  if (!ocsp_.empty()) {
    SSL_CTX_set_tlsext_status_arg(ctx_, &ocsp_);
    // OpenSSL takes ownership of the OCSP response it is handed, so each handshake gets a fresh
    // copy of ocsp_.
    SSL_CTX_set_tlsext_status_cb(ctx_, +[](SSL* ssl, void* arg) {
      auto* resp = static_cast<Bytes*>(arg);
      auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(resp->data(), resp->size()));
      SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(resp->size()));
      return SSL_TLSEXT_ERR_OK;
    });
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // in_ holds the bytes put() writes, and out_ collects what the server writes. SSL_set_bio gives
  // both to ssl_, so SSL_free in the destructor releases them.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  SSL_set_msg_callback_arg(ssl_, &alerts_);
  SSL_set_msg_callback(ssl_, [](int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    auto* b = static_cast<const unsigned char*>(buf);
    // Logs only alerts read from the client (write_p 0) that are exactly two bytes. A fatal (2)
    // bad_certificate (42) is stored as 2 * 256 + 42 = 554.
    if (!write_p && content_type == SSL3_RT_ALERT && len == 2) static_cast<std::vector<int>*>(arg)->push_back(b[0] * 256 + b[1]);
  });
}

ServerPeer::~ServerPeer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void ServerPeer::put(ByteSpan from_client) {
  if (!from_client.empty()) BIO_write(in_, from_client.data(), static_cast<int>(from_client.size()));
}

void ServerPeer::step() {
  if (!SSL_is_init_finished(ssl_)) {
    // Errors are cleared so a stalled or failed handshake leaves nothing on OpenSSL's error queue.
    // The method returns until the handshake is done, then drains every decrypted byte into
    // received_.
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl_)) return;
  }
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      received_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Only a zero return caused by the client's close_notify sets the flag. Any other stop, such
    // as running out of input, just ends this step.
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) close_notify_ = true;
    ERR_clear_error();
    return;
  }
}

Bytes ServerPeer::take() {
  // Sized to the pending count, so one call takes everything the server has produced so far. The
  // result is empty when nothing is pending.
  Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
  if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
  return out;
}

bool ServerPeer::handshake_done() const { return SSL_is_init_finished(ssl_); }

int ServerPeer::write(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }

std::string ServerPeer::serve_socket(int fd, std::string_view reply) {
  // SSL_set_fd replaces the memory BIOs with the socket, so put, step and take no longer reach
  // this connection.
  SSL_set_fd(ssl_, fd);
  // A failed handshake returns an empty string and sends no reply.
  if (SSL_accept(ssl_) != 1) {
    ERR_clear_error();
    return {};
  }
  char buf[4096];
  // Only one read is made, so the result is at most 4096 bytes and holds just what that read
  // returned.
  int n = SSL_read(ssl_, buf, sizeof buf);
  std::string got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  SSL_write(ssl_, reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(ssl_);
  ERR_clear_error();
  return got;
}

void ServerPeer::echo_socket(int fd, std::size_t total) {
  SSL_set_fd(ssl_, fd);
  if (SSL_accept(ssl_) == 1) {
    char buf[16384];
    // The loop stops early on a failed or zero read or a short write. done counts echoed bytes, so
    // the last read may carry it past total.
    for (std::size_t done = 0; done < total;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl_, buf, n) != n) break;
      done += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl_);
  }
  ERR_clear_error();
}

std::string ServerPeer::npn_selected() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // With no protocol negotiated, p stays null and len 0, which gives an empty string.
  SSL_get0_next_proto_negotiated(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

void pump(http::tls::Client& client, ServerPeer& server, bool one_byte, std::size_t* client_bytes) {
  // Each round moves the client's output to the server, lets the server work, and feeds its answer
  // back. It returns once a round moved nothing either way and the client has nothing queued. The
  // 100-round cap bounds a conversation that never goes quiet.
  for (int round = 0; round < 100; ++round) {
    Bytes to_server = client.take_output();
    if (client_bytes) *client_bytes += to_server.size();
    server.put(to_server);
    server.step();
    Bytes to_client = server.take();
    if (one_byte) {
      // Feeding one byte at a time makes the client resume records and messages split at every
      // byte.
      for (std::uint8_t b : to_client) client.feed(ByteSpan(&b, 1));
    } else if (!to_client.empty()) {
      client.feed(to_client);
    }
    if (to_server.empty() && to_client.empty() && !client.has_output()) return;
  }
}

http::tls::ChainStatus trust_all(X509*, std::span<X509* const>, std::vector<http::tls::X509Ptr>*) { return http::tls::ChainStatus::kTrusted; }

}  // namespace tls_test
