// HTTP/2 hot paths: HPACK for a typical request and response, and body bytes through the session
// (frame parsing, buffering, window updates).
#include <benchmark/benchmark.h>

#include <vector>

#include "http/h2/hpack.h"
#include "http/h2/session.h"

namespace {

using namespace http;

void BM_HpackEncodeRequest(benchmark::State& state) {
  const h2::HeaderList fields = {{":authority", "example.com"}, {":method", "GET"},       {":path", "/"},
                                 {":scheme", "https"},          {"accept-encoding", "gzip"}, {"user-agent", "Errand/2.0"}};
  h2::Encoder enc;
  Bytes out;
  for (auto _ : state) {
    out.clear();
    enc.encode(fields, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HpackEncodeRequest);

void BM_HpackDecodeFreshResponse(benchmark::State& state) {
  // A fresh encoder each time: literals and Huffman strings, the decoder's slow path.
  const h2::HeaderList fields = {{":status", "200"},
                                 {"content-type", "text/html; charset=UTF-8"},
                                 {"date", "Mon, 14 Dec 2026 16:00:00 GMT"},
                                 {"etag", "\"3147526947+gzip\""},
                                 {"cache-control", "max-age=604800"},
                                 {"x-cache", "HIT"}};
  Bytes block;
  h2::Encoder().encode(fields, block);
  for (auto _ : state) {
    h2::Decoder dec;
    auto r = dec.decode(block);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_HpackDecodeFreshResponse);

void BM_SessionBody(benchmark::State& state) {
  const std::size_t frame = static_cast<std::size_t>(state.range(0));
  Bytes frames;
  Bytes payload(frame, 'x');
  for (std::size_t sent = 0; sent < (1u << 20); sent += frame) h2::write_data(1, payload, false, frames);
  std::vector<std::byte> buf(1 << 16);
  for (auto _ : state) {
    h2::Session s([](std::string_view) {});
    Bytes start;
    h2::write_settings({}, start);
    h2::write_headers(1, Bytes{0x88}, false, 16384, start);
    h2::Request req;
    req.authority = "example.com";
    (void)s.open_stream(req);
    s.receive(start);
    s.receive(frames);
    while (auto r = s.read(1, buf)) {
      if (r->bytes == 0) break;
    }
    benchmark::DoNotOptimize(s.take_output().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_SessionBody)->Arg(1024)->Arg(16384);

}  // namespace
