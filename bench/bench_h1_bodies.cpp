// Throughput of the body decoders on their hot paths: chunk data copied out, gzip inflated into the
// caller's buffer.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/gzip/decoder.h"
#include "http/h1/chunked.h"
#include "tests/unit/support/gzip_text.h"

namespace {

constexpr std::size_t kPage = 16 << 20;

std::string Page() {
  std::string s;
  s.reserve(kPage);
  unsigned x = 1;
  while (s.size() < kPage) {
    x = x * 1103515245 + 12345;
    s += "<p>line " + std::to_string(x % 100000) + " of the page</p>\n";
  }
  s.resize(kPage);
  return s;
}

// Chunked: the page in chunks of `chunk` bytes, with the last chunk and an empty trailer.
std::string Chunked(const std::string& page, std::size_t chunk) {
  std::string body;
  char size_line[32];
  for (std::size_t at = 0; at < page.size(); at += chunk) {
    std::size_t n = std::min(chunk, page.size() - at);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    body += size_line;
    body.append(page, at, n);
    body += "\r\n";
  }
  return body + "0\r\n\r\n";
}

void BM_Chunked(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::string page = Page(), body = Chunked(page, chunk);
  std::vector<std::uint8_t> out(64 << 10);
  for (auto _ : state) {
    http::h1::ChunkedDecoder d;
    http::ByteSpan in = http::as_bytes(body);
    while (!d.done()) {
      http::h1::ChunkResult r = d.decode(in, out);
      in = in.subspan(r.consumed);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Chunked)->Arg(4096)->Arg(1 << 20);

// The body's own path: the wire read in blocks of range(1) bytes into the page, each block's framing
// stripped there in place (the copy stands for the read); range(0) is the chunk size.
void BM_ChunkedInPlace(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::size_t block = static_cast<std::size_t>(state.range(1));
  std::string page = Page(), body = Chunked(page, chunk);
  std::vector<std::uint8_t> out(page.size() + block);
  for (auto _ : state) {
    http::h1::ChunkedDecoder d;
    std::size_t at = 0, size = 0;
    while (!d.done()) {
      std::size_t n = std::min(block, body.size() - at);
      std::memcpy(out.data() + size, body.data() + at, n);
      at += n;
      http::h1::ChunkResult r = d.decode(http::ByteSpan(out.data() + size, n), std::span(out).subspan(size));
      size += r.produced;
    }
    benchmark::DoNotOptimize(out.data());
    if (size != page.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ChunkedInPlace)->Args({16384, 1 << 20})->Args({16384, 256 << 10})->Args({16384, 64 << 10})->Args({16384, 16 << 10})->Args({1 << 20, 1 << 20});

void BM_Gzip(benchmark::State& state) {
  std::string page = Page();
  std::string gz = testing_support::gzip_of(page);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    http::gzip::Decoder d;
    http::ByteSpan in = http::as_bytes(gz);
    for (;;) {
      http::gzip::DecodeResult r = d.decode(in, out);
      in = in.subspan(r.consumed);
      benchmark::DoNotOptimize(out.data());
      if (r.error || (r.consumed == 0 && r.produced == 0)) break;
    }
    if (d.at_eof()) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Gzip)->Arg(512)->Arg(64 << 10)->Arg(1 << 20);

// zlib's own gzip wrapper on the same data and buffer sizes: the mark for the framing's overhead.
void BM_ZlibGzip(benchmark::State& state) {
  std::string page = Page();
  std::string gz = testing_support::gzip_of(page);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    }
    if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ZlibGzip)->Arg(512)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

// The failing decode call after a long member of zeros ends with a bad block: working out the fault's
// offset repeats only the work since the decoder's last saved state, so the timed call is as quick after
// 64 MiB as after 1 MiB (range(0) is the member's decoded size).
void BM_GzipLateFault(benchmark::State& state) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(static_cast<std::size_t>(state.range(0)), '\0');
  std::string open(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(open.data());
  z.avail_out = static_cast<uInt>(open.size());
  deflate(&z, Z_FULL_FLUSH);
  open.resize(z.total_out);
  deflateEnd(&z);
  const std::string head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string bad = std::string("\x07") + std::string(8, '\0');
  std::vector<std::uint8_t> out(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    http::gzip::Decoder d;
    http::ByteSpan in = http::as_bytes(head + open);
    for (;;) {
      http::gzip::DecodeResult r = d.decode(in, out);
      in = in.subspan(r.consumed);
      if (r.consumed == 0 && r.produced == 0) break;
    }
    state.ResumeTiming();
    http::gzip::DecodeResult r = d.decode(http::as_bytes(bad), out);
    if (!r.error) state.SkipWithError("no fault met");
  }
}
BENCHMARK(BM_GzipLateFault)->Arg(1 << 20)->Arg(64 << 20)->Iterations(5)->Unit(benchmark::kMicrosecond);
