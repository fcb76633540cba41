// Record-layer throughput: sealing and opening full 16 KiB records with the client's record cipher,
// beside bare EVP AEAD calls on the same buffers, so the record layer's own cost shows.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "http/tls/record.h"

namespace {

using namespace http;

constexpr std::size_t kRecord = 16384;
const std::uint8_t kKey[32] = {1, 2, 3, 4};
const std::uint8_t kIv[12] = {5, 6, 7, 8};

// Index 0 picks the suite labelled AES-128-GCM, index 1 the ChaCha20-Poly1305 one, matching evp_of
// and the labels below.
const tls::Suite& suite_of(int i) { return *tls::find_suite(i == 0 ? 0xC02F : 0xCCA8); }
// Same index as suite_of, so each bare EVP benchmark runs the algorithm its record-layer
// counterpart runs with the same argument.
const EVP_CIPHER* evp_of(int i) { return i == 0 ? EVP_aes_128_gcm() : EVP_chacha20_poly1305(); }

std::unique_ptr<tls::RecordCipher> make(int i, bool encrypt) {
  const tls::Suite& s = suite_of(i);
  return tls::RecordCipher::make(s, tls::kTls12, {}, ByteSpan(kKey, s.key_len), ByteSpan(kIv, s.fixed_iv_len), encrypt);
}

void BM_RecordSeal(benchmark::State& state) {
  auto cipher = make(static_cast<int>(state.range(0)), true);
  // Plaintext is 16384 bytes of 'a'; out keeps its reserved room across iterations since it is
  // only cleared.
  Bytes plain(kRecord, 0x61), out;
  out.reserve(kRecord + 64);
  for (auto _ : state) {
    out.clear();
    cipher->seal(tls::kRecordApplicationData, tls::kTls12, plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  state.SetLabel(state.range(0) == 0 ? "AES-128-GCM" : "ChaCha20-Poly1305");
}

void BM_RecordOpen(benchmark::State& state) {
  int i = static_cast<int>(state.range(0));
  // Seal enough records in order, then open them in order with a fresh cipher each round.
  constexpr int kBatch = 64;
  auto sealer = make(i, true);
  std::vector<Bytes> sealed(kBatch);
  Bytes plain(kRecord, 0x61);
  for (auto& r : sealed) sealer->seal(tls::kRecordApplicationData, tls::kTls12, plain, r);
  // work is refilled from sealed each round, outside the timed part, so every round opens the
  // records exactly as sealed, whatever open does to its input.
  std::vector<Bytes> work = sealed;
  std::int64_t opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh opener per round starts from the state the sealer started from, so the first record
    // of every round opens.
    auto opener = make(i, false);
    work = sealed;
    state.ResumeTiming();
    for (auto& r : work) {
      ByteSpan out;
      // A failure marks the run as errored but the round still finishes.
      if (!opener->open(tls::kRecordApplicationData, tls::kTls12, r, &out)) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(out.data());
    }
    // Counts records, since iterations count rounds of 64: 10 rounds give 640 records, reported as
    // 640 × 16384 = 10,485,760 bytes.
    opened += kBatch;
  }
  state.SetBytesProcessed(opened * static_cast<std::int64_t>(kRecord));
  state.SetLabel(i == 0 ? "AES-128-GCM" : "ChaCha20-Poly1305");
}

// Opening into a separate room, as received application data goes straight to the reader's buffer.
void BM_RecordOpenInto(benchmark::State& state) {
  int i = static_cast<int>(state.range(0));
  constexpr int kBatch = 64;
  auto sealer = make(i, true);
  std::vector<Bytes> sealed(kBatch);
  Bytes plain(kRecord, 0x61), room(kRecord + 64);
  for (auto& r : sealed) sealer->seal(tls::kRecordApplicationData, tls::kTls12, plain, r);
  std::int64_t opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto opener = make(i, false);
    state.ResumeTiming();
    // Here the records are opened from sealed itself, with no refill, the plaintext going to room.
    for (auto& r : sealed) {
      ByteSpan out;
      if (!opener->open(tls::kRecordApplicationData, tls::kTls12, r, &out, room.data()))
        state.SkipWithError("open failed");
      benchmark::DoNotOptimize(out.data());
    }
    opened += kBatch;
  }
  state.SetBytesProcessed(opened * static_cast<std::int64_t>(kRecord));
  state.SetLabel(i == 0 ? "AES-128-GCM" : "ChaCha20-Poly1305");
}

// The same AEAD work done straight on EVP: key set once, nonce and additional data per record.
void BM_EvpAeadSeal(benchmark::State& state) {
  int i = static_cast<int>(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher and key are set once with no nonce; each pass below sets only the nonce.
  EVP_EncryptInit_ex(ctx, evp_of(i), nullptr, kKey, nullptr);
  // Ciphertext fills the first 16384 bytes and the 16-byte tag goes right after it.
  Bytes plain(kRecord, 0x61), out(kRecord + 16);
  // 13 bytes, the size of TLS 1.2's additional data.
  std::uint8_t aad[13] = {}, nonce[12] = {};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // The last nonce byte takes the low byte of ++seq: 1 on the first pass, 2 on the second.
    nonce[11] = static_cast<std::uint8_t>(++seq);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output buffer makes this update feed additional data only.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kRecord);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  state.SetLabel(i == 0 ? "AES-128-GCM" : "ChaCha20-Poly1305");
}

// Opening straight on EVP: nonce, additional data, data and tag per record, into a separate buffer.
void BM_EvpAeadOpen(benchmark::State& state) {
  int i = static_cast<int>(state.range(0));
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, evp_of(i), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(dec, evp_of(i), nullptr, kKey, nullptr);
  Bytes plain(kRecord, 0x61), sealed(kRecord + 16), out(kRecord);
  std::uint8_t aad[13] = {}, nonce[12] = {};
  int n = 0;
  // One record is sealed before the loop with the nonce every decrypt pass sets again, so the same
  // record opens each time.
  EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof aad);
  EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kRecord);
  for (auto _ : state) {
    // The && chain stops at the first call that fails; the tag is set before Final, which is where
    // it is checked.
    bool ok = EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof aad) == 1 &&
              EVP_DecryptUpdate(dec, out.data(), &n, sealed.data(), static_cast<int>(kRecord)) == 1 &&
              EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kRecord) == 1 &&
              EVP_DecryptFinal_ex(dec, out.data() + kRecord, &n) == 1;
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  state.SetLabel(i == 0 ? "AES-128-GCM" : "ChaCha20-Poly1305");
}

}  // namespace

// Argument 0 runs AES-128-GCM, 1 ChaCha20-Poly1305, for every benchmark here.
BENCHMARK(BM_RecordSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_RecordOpen)->Arg(0)->Arg(1);
BENCHMARK(BM_RecordOpenInto)->Arg(0)->Arg(1);
BENCHMARK(BM_EvpAeadSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_EvpAeadOpen)->Arg(0)->Arg(1);
