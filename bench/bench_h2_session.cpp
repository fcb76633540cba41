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

// Open: stream 1 opened on the session and its response head received.
void Open(h2::Session& s) {
  Bytes start;
  h2::write_settings({}, start);
  h2::write_headers(1, Bytes{0x88}, false, 16384, start);
  h2::Request req;
  req.authority = "example.com";
  (void)s.open_stream(req);
  s.receive(start);
}

void BM_SessionBody(benchmark::State& state) {
  const std::size_t frame = static_cast<std::size_t>(state.range(0));
  Bytes frames;
  Bytes payload(frame, 'x');
  for (std::size_t sent = 0; sent < (1u << 20); sent += frame) h2::write_data(1, payload, false, frames);
  std::vector<std::byte> buf(1 << 16);
  for (auto _ : state) {
    h2::Session s([](std::string_view) {});
    Open(s);
    s.receive(frames);
    while (auto r = s.read(1, buf)) {
      if (r->bytes == 0) break;
    }
    benchmark::DoNotOptimize(s.take_output().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_SessionBody)->Arg(1024)->Arg(16384);

// The connection's own path: the frames arrive in reads of a frame's size, as the connection reads,
// each while a read waits with its room (a large page), so DATA goes straight there.
void BM_SessionBodyIntoRoom(benchmark::State& state) {
  const std::size_t frame = static_cast<std::size_t>(state.range(0));
  Bytes frames;
  Bytes payload(frame, 'x');
  std::size_t total = 0;
  for (; total < (1u << 20); total += frame) h2::write_data(1, payload, false, frames);
  std::vector<std::byte> page(total);
  constexpr std::size_t kRead = 16384 + 9;
  for (auto _ : state) {
    h2::Session s([](std::string_view) {});
    Open(s);
    std::size_t size = 0;
    for (std::size_t at = 0; at < frames.size(); at += kRead) {
      std::span<std::byte> room = std::span(page).subspan(size);
      s.offer_room(1, room);
      s.receive(ByteSpan(frames).subspan(at, std::min(kRead, frames.size() - at)));
      if (auto r = s.read(1, room)) size += r->bytes;
    }
    if (size != total) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(s.take_output().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_SessionBodyIntoRoom)->Arg(16384);

}  // namespace
