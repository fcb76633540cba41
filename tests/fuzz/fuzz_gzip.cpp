// Feeds the gzip decoder whole and in fuzzer-chosen pieces, with little output room and a tiny replay
// span; both must agree on the page and on the error, the offset of corrupt data included.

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

Outcome run(http::ByteSpan in, std::size_t step, std::size_t room, std::size_t span) {
  http::gzip::Decoder d(span);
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
  Outcome whole = run(in, in.size() + 1, 1 << 16, http::gzip::kReplaySpan);
  Outcome split = run(in, std::size_t{data[0]} + 1, std::size_t{data[1]} + 1, std::size_t{data[2]} % 64 + 1);
  if (whole.error == "too large" || split.error == "too large") return 0;
  check(whole.page == split.page && whole.error == split.error);
  return 0;
}
