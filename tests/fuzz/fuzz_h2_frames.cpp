// Server bytes into a client session with two open streams: frames of any shape must end in frames,
// stream errors or a connection error, never a crash. Reads run between pieces, as the driver's would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/h2/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace http;
  h2::Session session([](std::string_view) {});
  session.take_output();
  h2::Request request;
  request.authority = "example.com";
  std::uint32_t ids[2] = {0, 0};
  for (auto& id : ids) {
    auto r = session.open_stream(request);
    if (r.ok()) id = *r;
  }
  std::vector<std::byte> buf(4096);
  // The first byte picks the size of the pieces, so partial frames get their share.
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
    session.receive(ByteSpan(data + at, std::min(piece, size - at)));
    for (std::uint32_t id : ids) {
      (void)session.response_head(id);
      (void)session.read(id, buf);
    }
    session.take_output();
  }
  session.cancel(ids[0], Error::text("canceled"));
  session.close_stream(ids[0]);
  session.end(eof());
  (void)session.read(ids[1], buf);
  session.close_stream(ids[1]);
  return 0;
}
