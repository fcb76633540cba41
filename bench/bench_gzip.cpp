// Output throughput of the gzip decoder with each inflater on a large page: HTML-like text and zeros,
// decoded into a 1 MiB buffer as the body reader does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/gzip/decoder.h"
#include "tests/unit/support/gzip_text.h"

namespace {

// 64 << 20 is 64 MiB, the decoded size of each page and the count SetBytesProcessed uses per
// iteration.
constexpr std::size_t kPage = 64 << 20;

std::string Html() {
  std::string s;
  s.reserve(kPage);
  unsigned x = 1;
  while (s.size() < kPage) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence, and with it the page, is the same on
    // every run.
    x = x * 1103515245 + 12345;
    s += "<tr><td class=\"n\">" + std::to_string(x % 100000) + "</td><td><a href=\"/item/" +
         std::to_string(x % 977) + "\">item " + std::to_string(x % 313) + "</a></td></tr>\n";
  }
  // The loop stops only after a whole row has been appended, which can pass kPage; resize cuts it
  // back to exactly kPage.
  s.resize(kPage);
  return s;
}

void Decode(benchmark::State& state, const std::string& page, http::gzip::Engine engine) {
  // Compressed once, before the timed loop, so only decoding is measured.
  const std::string gz = testing_support::gzip_of(page);
  std::vector<std::uint8_t> out(1 << 20);
  for (auto _ : state) {
    // A fresh decoder each iteration, so every pass starts at the gzip header.
    http::gzip::Decoder d(http::gzip::kReplaySpan, engine);
    http::ByteSpan in = http::as_bytes(gz);
    for (;;) {
      // Input goes in slices of at most 65536 bytes, and in advances by what each call consumed.
      http::gzip::DecodeResult r = d.decode(in.first(std::min<std::size_t>(in.size(), 64 << 10)), out);
      in = in.subspan(r.consumed);
      benchmark::DoNotOptimize(out.data());
      // The loop also stops when a call makes no progress at all, so it cannot spin.
      if (r.error || (r.consumed == 0 && r.produced == 0)) break;
    }
    if (d.at_eof()) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_GzipHtml(benchmark::State& state) {
  // Static, so the page is built once and shared by every run of this benchmark.
  static const std::string page = Html();
  Decode(state, page, static_cast<http::gzip::Engine>(state.range(0)));
}
void BM_GzipZeros(benchmark::State& state) {
  static const std::string page(kPage, '\0');
  Decode(state, page, static_cast<http::gzip::Engine>(state.range(0)));
}

// range(0): 0 zlib, 1 ISA-L (where the build has it).
void Engines(benchmark::internal::Benchmark* b) {
  b->ArgName("isal")->Arg(static_cast<int>(http::gzip::Engine::kZlib));
  // The ISA-L argument is registered only when the build includes it.
  if (http::gzip::kIsalBuilt) b->Arg(static_cast<int>(http::gzip::Engine::kIsal));
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_GzipHtml)->Apply(Engines);
BENCHMARK(BM_GzipZeros)->Apply(Engines);

}  // namespace
