// Feeds the chunked decoder whole and in fuzzer-chosen pieces with little output room; both must agree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/h1/chunked.h"

namespace {

// What one run ends with; the two runs must match in every field, the error compared by its
// message.
struct Outcome {
  std::string body;
  std::size_t consumed = 0;
  bool done = false;
  std::string error;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds at most `step` bytes a call with `room` bytes of output, carrying over what the decoder
// left untaken, until it finishes, fails or stops making progress.
Outcome run(http::ByteSpan in, std::size_t step, std::size_t room) {
  http::h1::ChunkedDecoder d;
  std::vector<std::uint8_t> out(room);
  Outcome o;
  for (;;) {
    http::ByteSpan piece = in.first(std::min(step, in.size()));
    http::h1::ChunkResult r = d.decode(piece, out);
    check(r.consumed <= piece.size() && r.produced <= out.size());
    o.body.append(reinterpret_cast<const char*>(out.data()), r.produced);
    o.consumed += r.consumed;
    in = in.subspan(r.consumed);
    if (r.error) {
      check(!r.done);
      o.error = r.error.message();
      return o;
    }
    if (r.done) {
      // Once the body is done, at_eof must report no error.
      check(!d.at_eof());
      o.done = true;
      return o;
    }
    if (r.consumed == 0 && r.produced == 0) {
      check(in.empty());  // with room for output, the decoder always takes what it is given
      break;
    }
  }
  // The input ran out before the body ended, so at_eof must name an error.
  o.error = d.at_eof().message();
  check(!o.error.empty());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  http::ByteSpan in(data + 2, size - 2);
  Outcome whole = run(in, in.size() + 1, in.size() + 1);
  // For example, data[0]=4 and data[1]=20 give pieces of 5 bytes and 20 % 16 + 1 = 5 bytes of
  // output room.
  Outcome split = run(in, std::size_t{data[0]} + 1, std::size_t{data[1]} % 16 + 1);
  check(whole.body == split.body && whole.consumed == split.consumed && whole.done == split.done &&
        whole.error == split.error);
  return 0;
}
