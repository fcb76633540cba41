// Feeds the gzip decoder whole and in fuzzer-chosen pieces, with little output room and a tiny replay
// span; both must agree on the page and on the error, the offset of corrupt data included. Where the
// build has ISA-L, its engine must give the same again, whole and split, with tiny spans between the
// block boundaries zlib takes over at.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/gzip/decoder.h"

namespace {

// kMaxPage bounds the decoded page, so that a small input that inflates hugely stays quick.
constexpr std::size_t kMaxPage = 1 << 20;

struct Outcome {
  std::string page;
  std::string error;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome run(http::ByteSpan in, std::size_t step, std::size_t room, std::size_t span,
            http::gzip::Engine engine = http::gzip::Engine::kZlib, std::size_t isal_span = http::gzip::kIsalSpan) {
  http::gzip::Decoder d(span, engine, isal_span);
  std::vector<std::uint8_t> out(room);
  Outcome o;
  for (;;) {
    http::ByteSpan piece = in.first(std::min(step, in.size()));
    http::gzip::DecodeResult r = d.decode(piece, out);
    check(r.consumed <= piece.size() && r.produced <= out.size());
    o.page.append(reinterpret_cast<const char*>(out.data()), r.produced);
    in = in.subspan(r.consumed);
    if (r.error) {
      o.error = r.error.message();
      return o;
    }
    if (o.page.size() > kMaxPage) {
      o.page.resize(kMaxPage);
      o.error = "too large";
      return o;
    }
    if (r.consumed == 0 && r.produced == 0) {
      check(in.empty());
      break;
    }
  }
  o.error = d.at_eof().message();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  http::ByteSpan in(data + 3, size - 3);
  // With the top bit of the third byte set, the rest is DEFLATE data behind a plain member header, so
  // that mutations reach the inflater rather than the header checks.
  std::vector<std::uint8_t> wrapped;
  if (data[2] & 0x80) {
    wrapped = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    wrapped.insert(wrapped.end(), in.begin(), in.end());
    in = wrapped;
  }
  const std::size_t step = std::size_t{data[0]} + 1, room = std::size_t{data[1]} + 1, span = std::size_t{data[2]} % 64 + 1;
  Outcome whole = run(in, in.size() + 1, 1 << 16, http::gzip::kReplaySpan);
  Outcome split = run(in, step, room, span);
  if (whole.error == "too large" || split.error == "too large") return 0;
  check(whole.page == split.page && whole.error == split.error);
  if constexpr (http::gzip::kIsalBuilt) {
    using http::gzip::Engine;
    Outcome isal = run(in, in.size() + 1, 1 << 16, http::gzip::kReplaySpan, Engine::kIsal);
    Outcome isal_split = run(in, step, room, span, Engine::kIsal, std::size_t{data[0]} * 64 + 1);
    for (const Outcome* o : {&isal, &isal_split}) {
      check(o->error == whole.error);
      // A failed body is dropped whole, so at a failure ISA-L may have given fewer of the bytes before
      // it (at the end of the input it keeps the last few it has not read all the bits of), never others.
      check(whole.error.empty() ? o->page == whole.page : whole.page.starts_with(o->page));
    }
  }
  return 0;
}
