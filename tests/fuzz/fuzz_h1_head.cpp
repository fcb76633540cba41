// Feeds the response head reader whole and in fuzzer-chosen pieces; both must agree.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/h1/response_head.h"

namespace {

// What one run ends with; whole and split must agree on all four.
struct Outcome {
  std::size_t consumed = 0;
  bool done = false;
  std::string error;
  std::string head;  // a flat picture of the parsed head
};

void check(bool ok) {
  if (!ok) std::abort();
}

// With no steps the whole input goes in one feed; otherwise the step bytes are used in turn, each
// plus one, as piece sizes.
Outcome run(http::ByteSpan in, const std::uint8_t* steps, std::size_t nsteps) {
  http::h1::HeadReader reader;
  Outcome o;
  std::size_t i = 0;
  while (!in.empty()) {
    // For example, steps {4, 0, 9} give pieces of 5, 1 and 10 bytes, then 5 again.
    std::size_t step = nsteps == 0 ? in.size() : std::size_t{steps[i++ % nsteps]} + 1;
    http::ByteSpan piece = in.first(std::min(step, in.size()));
    http::h1::FeedResult r = reader.feed(piece);
    check(r.consumed <= piece.size());
    o.consumed += r.consumed;
    in = in.subspan(r.consumed);
    if (r.error) {
      check(!r.done);
      o.error = r.error.message();
      return o;
    }
    if (r.done) {
      o.done = true;
      check(!reader.at_eof());
      // The head's own length must equal the bytes taken over all feeds.
      check(reader.head_bytes() == o.consumed);
      const http::h1::ResponseHead& h = reader.head();
      check(h.status >= 0 && h.status <= 999);
      // Joined in order, so that any difference in a field or in field order makes the runs
      // differ.
      o.head = h.proto + "|" + std::to_string(h.status) + "|" + h.reason;
      for (const auto& f : h.header.fields()) o.head += "|" + std::string(f.name) + ":" + std::string(f.value);
      return o;
    }
    // A feed that neither ends nor fails must take its whole piece.
    check(r.consumed == piece.size());
  }
  // The input ran out before the head ended, so at_eof must report an error.
  o.error = reader.at_eof().message();
  check(!o.error.empty());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first three bytes choose the piece sizes, the rest is the response.
  http::ByteSpan in(data + 3, size - 3);
  Outcome whole = run(in, nullptr, 0);
  Outcome split = run(in, data, 3);
  check(whole.consumed == split.consumed && whole.done == split.done && whole.error == split.error &&
        whole.head == split.head);
  return 0;
}
