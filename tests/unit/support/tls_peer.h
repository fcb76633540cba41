#pragma once
// Test peers for the TLS client: certificates made on the spot with libcrypto, and an OpenSSL (libssl)
// server run in-process over memory buffers, so the client's core can talk to a real implementation.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "http/core/bytes.h"
#include "http/tls/client.h"

namespace tls_test {

using http::Bytes;
using http::ByteSpan;

enum class KeyKind { kRsa, kRsaCa, kEcP256, kEcP384, kEd25519 };

struct TestCert {
  http::tls::X509Ptr cert;
  http::tls::PkeyPtr key;
  Bytes der;
  std::string pem;
};

struct CertFields {
  std::string cn = "example.com";
  std::vector<std::string> dns = {"example.com"};  // empty: no subject-alternative-name extension
  std::vector<std::string> ips;
  long not_before = -3600;  // seconds from now
  long not_after = 30L * 86400;
  bool ca = false;
  KeyKind key = KeyKind::kRsa;
  const TestCert* issuer = nullptr;  // nullptr: self-signed
  bool server_auth = true;           // extended key usage serverAuth (leaves only)
};

TestCert make_cert(const CertFields& fields);

// A test CA written to a PEM file, for SSL_CERT_FILE.
std::string write_pem_file(const std::string& name, const std::vector<const TestCert*>& certs);

// The certificate's private key written to a PEM file.
std::string write_key_file(const std::string& name, const TestCert& cert);

struct ServerOptions {
  std::vector<const TestCert*> chain;  // leaf first; the leaf's key signs
  std::string ciphers = "ALL:@SECLEVEL=0";
  int min_version = TLS1_VERSION;
  int max_version = TLS1_2_VERSION;
  std::string groups;               // empty: OpenSSL's default
  std::string alpn;                 // the protocol the server picks from the client's list, if offered
  std::vector<std::string> npn;     // protocols the server advertises by NPN
  bool request_certificate = false;
  unsigned max_fragment = 0;        // cut records to this many bytes (OpenSSL's least is 512)
  Bytes ocsp_response;              // stapled when not empty
};

class ServerPeer {
 public:
  explicit ServerPeer(const ServerOptions& options);
  ~ServerPeer();
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  // put: bytes from the client. step: lets the server work (handshake, then reads into received()).
  void put(ByteSpan from_client);
  void step();
  Bytes take();
  bool handshake_done() const;
  int write(std::string_view data);
  // serve_socket: a blocking server on a connected socket: the handshake, one read, `reply`, then
  // close_notify. Returns what it read.
  std::string serve_socket(int fd, std::string_view reply);
  // echo_socket: a blocking server that sends back everything it reads until `total` bytes, then
  // close_notify.
  void echo_socket(int fd, std::size_t total);
  SSL* ssl() const { return ssl_; }
  const std::string& received() const { return received_; }
  bool saw_close_notify() const { return close_notify_; }
  std::string npn_selected() const;
  // The alerts the server read, as level * 256 + description.
  const std::vector<int>& alerts() const { return alerts_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string received_;
  bool close_notify_ = false;
  std::string alpn_;
  Bytes npn_wire_;
  Bytes ocsp_;
  std::vector<int> alerts_;
};

// pump moves bytes both ways until neither side has more to say. With `one_byte`, the client is fed
// one byte at a time.
// `client_bytes`, when given, adds up what the client sent.
void pump(http::tls::Client& client, ServerPeer& server, bool one_byte = false, std::size_t* client_bytes = nullptr);

// trust_all: a chain verdict that accepts every chain (the name check still runs).
http::tls::ChainStatus trust_all(X509*, std::span<X509* const>, std::vector<http::tls::X509Ptr>*);

}  // namespace tls_test
