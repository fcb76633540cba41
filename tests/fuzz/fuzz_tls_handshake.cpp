// The TLS client past the server's key exchange. A scripted server answers the ClientHello with a
// valid ServerHello, Certificate (a fixed test certificate) and ServerKeyExchange signed with the
// certificate's fixed key, so every input gets past the signature; the input then plays the rest of
// the server's side: ServerHelloDone, ChangeCipherSpec, Finished, protected records, alerts, raw
// bytes, in any order. The script keeps the server's half of the keys (it reads the client's key
// exchange and Finished), so what the input asks to protect or to finish is protected and finished as
// a real server would, and application data, alerts and handshake messages reach the connected client.
//
// libcrypto's random source is replaced by a fixed sequence, restarted for every input: the client's
// random, its key share and the padding it draws are the same for the same input, so the signed key
// exchange of each configuration is made once and the run repeats exactly.
//
// Input: two bytes pick the suite, version, group, signature hash and protocol extension; then steps,
// each a byte (mod 8) and its operands:
//   0 raw: u16 length, bytes fed to the client as they are
//   1 record: type, u16 length, payload, in a record (protected once the server sent its CCS)
//   2 handshake: type, u16 length, body, as a handshake message in a record (and in the transcript)
//   3 ServerHelloDone   4 ChangeCipherSpec   5 Finished (correct for the transcript so far)
//   6 piece size: one byte, the size of the pieces the client is fed (0: whole)
//   7 client: one byte: read, write, close_notify or the end of the input

// The method interface is the one way to stand in for the generator without a provider of our own.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "http/tls/client.h"
#include "http/tls/hello.h"
#include "tests/fuzz/fixtures.h"
#include "tests/unit/support/tls_script.h"

namespace {

using namespace http;
using tls::Client;
using tls_test::handshake;

// The random source: a fixed sequence (splitmix64), restarted for each input.
std::uint64_t rand_state = 0;
int fixed_bytes(unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint64_t z = (rand_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
int always_ready() { return 1; }
RAND_METHOD fixed_method;

struct Fixed {
  tls::X509Ptr rsa_cert, ec_cert;
  tls::PkeyPtr rsa_key, ec_key;
  Bytes rsa_der, ec_der;
  tls::PkeyPtr x25519, p256;  // the server's key shares
};
Fixed* fixed = nullptr;

tls::X509Ptr load_cert(const char* pem) {
  BIO* mem = BIO_new_mem_buf(pem, -1);
  tls::X509Ptr c(PEM_read_bio_X509(mem, nullptr, nullptr, nullptr));
  BIO_free(mem);
  if (!c) std::abort();
  return c;
}

tls::PkeyPtr load_key(const char* pem) {
  BIO* mem = BIO_new_mem_buf(pem, -1);
  tls::PkeyPtr k(PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr));
  BIO_free(mem);
  if (!k) std::abort();
  return k;
}

Bytes der_of(X509* c) {
  unsigned char* der = nullptr;
  int n = i2d_X509(c, &der);
  if (n <= 0) std::abort();
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes public_value(EVP_PKEY* k) {
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) != 1) std::abort();
  Bytes out(n);
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n) != 1) std::abort();
  return out;
}

// What one input picked of the server's answer.
struct Config {
  const tls::Suite* suite;
  std::uint16_t version;
  std::uint16_t group;
  std::uint8_t hash;      // TLS 1.2's signature hash
  std::uint8_t protocol;  // 0 none, 1 ALPN h2, 2 NPN, 3 ALPN http/1.1 with a stapled OCSP response
};

Config pick(std::uint8_t a, std::uint8_t b) {
  static const std::vector<const tls::Suite*> ecdhe = [] {
    std::vector<const tls::Suite*> v;
    for (const tls::Suite& s : tls::kSuites)
      if (s.kx != tls::KeyExchange::kRsa) v.push_back(&s);
    return v;
  }();
  Config c;
  c.suite = ecdhe[a % ecdhe.size()];
  static constexpr std::uint16_t kVersions[] = {tls::kTls12, tls::kTls11, tls::kTls10, tls::kTls12};
  c.version = c.suite->tls12_only ? tls::kTls12 : kVersions[b & 3];
  c.group = (b & 4) ? tls::kSecp256r1 : tls::kX25519;
  static constexpr std::uint8_t kHashes[] = {4, 5, 2, 4};
  c.hash = kHashes[(b >> 3) & 3];
  c.protocol = (b >> 5) & 3;
  return c;
}

const Bytes kServerRandom(32, 0x5A);

Bytes sign(const Config& c, EVP_PKEY* key, ByteSpan data) {
  const bool rsa = c.suite->kx == tls::KeyExchange::kEcdheRsa;
  Bytes sig(1024);
  std::size_t n = sig.size();
  if (rsa && c.version < tls::kTls12) {
    // TLS 1.0 and 1.1: the bare MD5 and SHA-1 digests, without an algorithm identifier.
    Bytes d = tls::digest("MD5-SHA1", data);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5_sha1()) > 0 &&
              EVP_PKEY_sign(ctx, sig.data(), &n, d.data(), d.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) std::abort();
  } else {
    const char* md = c.version < tls::kTls12 ? "SHA1" : c.hash == 5 ? "SHA384" : c.hash == 2 ? "SHA1" : "SHA256";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) std::abort();
  }
  sig.resize(n);
  return sig;
}

// The flight up to the key exchange, for the client's random: the signature is the costly part, and
// the same input always brings the same random.
const Bytes& server_flight(const Config& c, ByteSpan client_random) {
  static std::map<std::string, Bytes> made;
  std::string key = std::to_string(c.suite->id) + '/' + std::to_string(c.version) + '/' + std::to_string(c.group) +
                    '/' + std::to_string(c.hash) + '/' + std::to_string(c.protocol) + '/' +
                    std::string(as_text(client_random));
  auto it = made.find(key);
  if (it != made.end()) return it->second;

  const bool rsa = c.suite->kx == tls::KeyExchange::kEcdheRsa;
  Bytes flight;
  {
    Bytes exts;
    ByteWriter e(exts);
    e.u16(tls::kExtRenegotiationInfo);
    e.u16(1);
    e.u8(0);
    if (c.protocol == 1 || c.protocol == 3) {
      const std::string_view p = c.protocol == 1 ? "h2" : "http/1.1";
      e.u16(tls::kExtAlpn);
      e.u16(static_cast<std::uint16_t>(p.size() + 3));
      e.u16(static_cast<std::uint16_t>(p.size() + 1));
      e.u8(static_cast<std::uint8_t>(p.size()));
      e.text(p);
    }
    if (c.protocol == 2) {
      const std::string_view list = "\x08http/1.1\x02h2";
      e.u16(tls::kExtNextProtocol);
      e.u16(static_cast<std::uint16_t>(list.size()));
      e.text(list);
    }
    if (c.protocol == 3) {
      e.u16(tls::kExtStatusRequest);
      e.u16(0);
    }
    Bytes m = tls_test::server_hello({.version = c.version, .suite = c.suite->id, .extensions = exts}, kServerRandom);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  {
    const Bytes& der = rsa ? fixed->rsa_der : fixed->ec_der;
    Bytes body;
    ByteWriter w(body);
    w.u24(static_cast<std::uint32_t>(der.size() + 3));
    w.u24(static_cast<std::uint32_t>(der.size()));
    w.bytes(der);
    Bytes m = handshake(tls::kCertificate, body);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  if (c.protocol == 3) {
    const std::uint8_t status[] = {1, 0, 0, 4, 0x30, 0x02, 0x0a, 0x00};  // an OCSP response, kept unread
    Bytes m = handshake(tls::kCertificateStatus, status);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  {
    Bytes params;
    ByteWriter p(params);
    p.u8(3);
    p.u16(c.group);
    Bytes point = public_value(c.group == tls::kX25519 ? fixed->x25519.get() : fixed->p256.get());
    p.u8(static_cast<std::uint8_t>(point.size()));
    p.bytes(point);
    Bytes signed_data(client_random.begin(), client_random.end());
    signed_data.insert(signed_data.end(), kServerRandom.begin(), kServerRandom.end());
    signed_data.insert(signed_data.end(), params.begin(), params.end());
    Bytes sig = sign(c, rsa ? fixed->rsa_key.get() : fixed->ec_key.get(), signed_data);
    Bytes body = params;
    ByteWriter w(body);
    if (c.version >= tls::kTls12) {
      w.u8(c.hash);
      w.u8(rsa ? tls::kSigRsa : tls::kSigEcdsa);
    }
    w.u16(static_cast<std::uint16_t>(sig.size()));
    w.bytes(sig);
    Bytes m = handshake(tls::kServerKeyExchange, body);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  return made.emplace(std::move(key), std::move(flight)).first->second;
}

// The server's half of one connection: its transcript, its keys once the client sent its share, and
// the protection of each direction.
class Server {
 public:
  Server(Client& client, const Config& c, ByteSpan client_random)
      : client_(client), c_(c), client_random_(client_random.begin(), client_random.end()) {}

  Bytes transcript;
  std::size_t piece = 0;  // 0: whole

  // send: a record of `type` to the client, protected once our CCS went out.
  void send(std::uint8_t type, ByteSpan payload) {
    Bytes rec = {type, static_cast<std::uint8_t>(c_.version >> 8), static_cast<std::uint8_t>(c_.version), 0, 0};
    if (write_on_ && write_) {
      if (!write_->seal(type, c_.version, payload, rec)) std::abort();
    } else {
      rec.insert(rec.end(), payload.begin(), payload.end());
    }
    const std::size_t len = rec.size() - tls::kRecordHeaderLen;
    rec[3] = static_cast<std::uint8_t>(len >> 8);
    rec[4] = static_cast<std::uint8_t>(len);
    feed(rec);
  }

  void send_handshake(std::uint8_t type, ByteSpan body) {
    Bytes m = handshake(type, body);
    transcript.insert(transcript.end(), m.begin(), m.end());
    send(tls::kRecordHandshake, m);
  }

  void change_cipher_spec() {
    const std::uint8_t one[] = {1};
    send(tls::kRecordChangeCipherSpec, one);
    write_on_ = true;
  }

  void finished() {
    std::uint8_t verify[12] = {};
    if (!master_.empty()) {
      Bytes hash = tls::digest(c_.version >= tls::kTls12 ? c_.suite->prf_hash : "MD5-SHA1", transcript);
      if (!tls::prf(c_.version, c_.suite->prf_hash, master_, "server finished", hash, verify)) std::abort();
    }
    send_handshake(tls::kFinished, verify);
  }

  void feed(ByteSpan bytes) {
    const std::size_t n = piece == 0 ? bytes.size() + 1 : piece;
    while (!bytes.empty() && client_.state() != Client::State::kFailed) {
      ByteSpan chunk = bytes.first(std::min(n, bytes.size()));
      bytes = bytes.subspan(chunk.size());
      (void)client_.feed(chunk);
      take_client_output();
    }
  }

  // take_client_output: the client's records, opened once its CCS went out; its handshake messages
  // join the transcript, and its key share makes the keys.
  void take_client_output() {
    Bytes out = client_.take_output();
    ByteReader r(out);
    std::uint8_t type;
    std::uint16_t version;
    ByteReader payload(ByteSpan{});
    while (r.u8(&type) && r.u16(&version) && r.prefixed(2, &payload)) {
      Bytes fragment(payload.rest().begin(), payload.rest().end());
      ByteSpan plain = fragment;
      if (client_ccs_) {
        if (!read_ || !read_->open(type, version, fragment, &plain)) std::abort();  // our keys are the client's
      }
      if (type == tls::kRecordChangeCipherSpec) client_ccs_ = true;
      if (type != tls::kRecordHandshake) continue;
      hs_.insert(hs_.end(), plain.begin(), plain.end());
      while (hs_.size() >= 4) {
        const std::size_t len = static_cast<std::size_t>(hs_[1] << 16 | hs_[2] << 8 | hs_[3]);
        if (hs_.size() < 4 + len) break;
        Bytes m(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        transcript.insert(transcript.end(), m.begin(), m.end());
        if (m[0] == tls::kClientKeyExchange) make_keys(ByteSpan(m).subspan(4));
      }
    }
  }

 private:
  void make_keys(ByteSpan body) {
    ByteReader r(body), point(ByteSpan{});
    if (!r.prefixed(1, &point)) std::abort();
    EVP_PKEY* ours = c_.group == tls::kX25519 ? fixed->x25519.get() : fixed->p256.get();
    EVP_PKEY* theirs = nullptr;
    if (c_.group == tls::kX25519) {
      theirs = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, point.rest().data(), point.remaining());
    } else {
      theirs = EVP_PKEY_new();
      if (theirs && (EVP_PKEY_copy_parameters(theirs, ours) != 1 ||
                     EVP_PKEY_set1_encoded_public_key(theirs, point.rest().data(), point.remaining()) != 1)) {
        EVP_PKEY_free(theirs);
        theirs = nullptr;
      }
    }
    if (!theirs) std::abort();  // the client's own share
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
    Bytes pre(128);
    std::size_t n = pre.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, theirs) > 0 &&
                    EVP_PKEY_derive(ctx, pre.data(), &n) > 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(theirs);
    if (!ok) std::abort();
    pre.resize(n);

    const tls::Suite& s = *c_.suite;
    Bytes seed = client_random_;
    seed.insert(seed.end(), kServerRandom.begin(), kServerRandom.end());
    master_.resize(48);
    Bytes block(2 * (s.mac_len + s.key_len + s.fixed_iv_len));
    Bytes expansion(kServerRandom.begin(), kServerRandom.end());
    expansion.insert(expansion.end(), client_random_.begin(), client_random_.end());
    if (!tls::prf(c_.version, s.prf_hash, pre, "master secret", seed, master_) ||
        !tls::prf(c_.version, s.prf_hash, master_, "key expansion", expansion, block))
      std::abort();
    ByteSpan b(block);
    const std::size_t mac = s.mac_len, key = s.key_len, iv = s.fixed_iv_len;
    read_ = tls::RecordCipher::make(s, c_.version, b.subspan(0, mac), b.subspan(2 * mac, key),
                                    b.subspan(2 * (mac + key), iv), false);
    write_ = tls::RecordCipher::make(s, c_.version, b.subspan(mac, mac), b.subspan(2 * mac + key, key),
                                     b.subspan(2 * (mac + key) + iv, iv), true);
    if (!read_ || !write_) std::abort();
  }

  Client& client_;
  Config c_;
  Bytes client_random_;
  Bytes hs_;
  Bytes master_;
  std::unique_ptr<tls::RecordCipher> read_, write_;
  bool write_on_ = false, client_ccs_ = false;
};

// client_hello_of: the ClientHello message in the client's first output, and its random.
bool client_hello_of(const Bytes& out, Bytes* message, Bytes* random) {
  if (out.size() < tls::kRecordHeaderLen + 4 + 2 + 32) return false;
  message->assign(out.begin() + tls::kRecordHeaderLen, out.end());
  random->assign(message->begin() + 6, message->begin() + 38);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixed_method = *RAND_OpenSSL();
  fixed_method.bytes = fixed_bytes;
  fixed_method.pseudorand = fixed_bytes;
  fixed_method.status = always_ready;
  RAND_set_rand_method(&fixed_method);
  fixed = new Fixed;
  fixed->rsa_cert = load_cert(fuzz_fixtures::kRsaLeafCert);
  fixed->ec_cert = load_cert(fuzz_fixtures::kEcLeafCert);
  fixed->rsa_key = load_key(fuzz_fixtures::kRsaLeafKey);
  fixed->ec_key = load_key(fuzz_fixtures::kEcLeafKey);
  fixed->rsa_der = der_of(fixed->rsa_cert.get());
  fixed->ec_der = der_of(fixed->ec_cert.get());
  fixed->x25519.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  fixed->p256.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!fixed->x25519 || !fixed->p256) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  rand_state = 0;
  const Config c = pick(data[0], data[1]);
  Client client({"example.com", true, tls_test::trust_all});
  if (client.start()) std::abort();
  Bytes hello, client_random;
  if (!client_hello_of(client.take_output(), &hello, &client_random)) std::abort();

  Server server(client, c, client_random);
  server.transcript = hello;
  const Bytes& flight = server_flight(c, client_random);
  server.transcript.insert(server.transcript.end(), flight.begin(), flight.end());
  server.send(tls::kRecordHandshake, flight);
  // The script's own flight must pass, or no input reaches what follows it.
  if (client.state() != Client::State::kReadCertificateRequest) std::abort();

  ByteReader in(ByteSpan(data + 2, size - 2));
  std::uint8_t op;
  while (in.u8(&op) && client.state() != Client::State::kFailed) {
    auto operand = [&](ByteSpan* out) {
      std::uint16_t len = 0;
      (void)in.u16(&len);
      *out = in.rest().first(std::min<std::size_t>(len, in.remaining()));
      (void)in.skip(out->size());
    };
    std::uint8_t type = 0;
    ByteSpan bytes;
    switch (op % 8) {
      case 0:
        operand(&bytes);
        server.feed(bytes);
        break;
      case 1:
        (void)in.u8(&type);
        operand(&bytes);
        server.send(type, bytes);
        break;
      case 2:
        (void)in.u8(&type);
        operand(&bytes);
        server.send_handshake(type, bytes);
        break;
      case 3: server.send_handshake(tls::kServerHelloDone, {}); break;
      case 4: server.change_cipher_spec(); break;
      case 5: server.finished(); break;
      case 6:
        (void)in.u8(&type);
        server.piece = type;
        break;
      default: {
        (void)in.u8(&type);
        std::uint8_t buf[512];
        switch (type % 4) {
          case 0:
            while (client.read(buf) > 0) {
            }
            break;
          case 1: (void)client.write(as_bytes("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")); break;
          case 2: client.close_notify(); break;
          default: (void)client.end_of_input(); break;
        }
        server.take_client_output();
      }
    }
  }
  return 0;
}
