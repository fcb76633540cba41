// Header blocks into one decoder, block after block so the dynamic table carries state across them.
// Whatever decodes is encoded again and must decode to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/h2/hpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace http;
  h2::Decoder decoder;
  h2::Encoder encoder;
  h2::Decoder check;
  // Blocks are separated where the byte 0xff 0x00 pair appears.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0xff && data[i + 1] == 0x00);
    if (!cut) continue;
    auto block = decoder.decode(ByteSpan(data + start, i - start));
    if (!block.ok()) return 0;
    if (!block->too_large) {
      Bytes again;
      encoder.encode(block->fields, again);
      auto round = check.decode(again);
      if (!round.ok() || round->fields != block->fields) std::abort();
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
