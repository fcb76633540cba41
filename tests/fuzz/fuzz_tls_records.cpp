// Fuzzes what the TLS client reads from a server: record headers, alerts, the handshake messages up to
// the key exchange, and protected records opened by the record layer.
//
// The first input byte picks the way in: feeding a fresh client (whole, or cut into pieces whose
// sizes the second byte picks), or opening the rest as one protected record of each record cipher.

#include <cstddef>
#include <cstdint>

#include "http/tls/client.h"
#include "http/tls/record.h"

namespace {

using namespace http;

tls::ChainStatus trust_all(X509*, std::span<X509* const>, std::vector<tls::X509Ptr>*) { return tls::ChainStatus::kTrusted; }

void feed_client(ByteSpan data, std::size_t piece) {
  tls::Client client({"example.com", true, trust_all});
  if (client.start()) return;
  client.take_output();
  while (!data.empty()) {
    ByteSpan chunk = data.first(std::min(piece, data.size()));
    data = data.subspan(chunk.size());
    if (client.feed(chunk)) break;
  }
  (void)client.end_of_input();
  (void)client.take_output();
}

void open_records(ByteSpan data) {
  static const std::uint8_t key[32] = {1, 2, 3}, iv[16] = {4, 5, 6}, mac[20] = {7, 8, 9};
  for (std::uint16_t id : {0xC02F, 0xCCA8, 0xC013, 0x000A}) {
    const tls::Suite& suite = *tls::find_suite(id);
    for (std::uint16_t version : {tls::kTls10, tls::kTls12}) {
      if (suite.tls12_only && version != tls::kTls12) continue;
      auto cipher = tls::RecordCipher::make(suite, version, ByteSpan(mac, suite.mac_len), ByteSpan(key, suite.key_len),
                                            ByteSpan(iv, suite.fixed_iv_len), false);
      if (!cipher) continue;
      Bytes fragment(data.begin(), data.end());
      ByteSpan plain;
      (void)cipher->open(tls::kRecordApplicationData, version, fragment, &plain);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ByteSpan rest(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0: feed_client(rest, rest.size() + 1); break;
    case 1: feed_client(rest, std::size_t{data[1]} + 1); break;
    default: open_records(rest); break;
  }
  return 0;
}
