// A body whose gzip coding is undone as it is read, over either protocol.

#include <vector>

#include "http/client/exchange.h"
#include "http/gzip/decoder.h"

namespace http {
namespace {

// Compressed bytes taken from the body below at a time.
constexpr std::size_t kGzipInput = 64 * 1024;

// GzipBody: a body whose gzip coding is undone as it is read.
class GzipBody final : public BodySource {
 public:
  explicit GzipBody(std::shared_ptr<BodySource> inner) : inner_(std::move(inner)) {}

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    if (error_) co_return ReadResult{0, error_};
    auto out = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
    for (;;) {
      gzip::DecodeResult d = decoder_.decode(ByteSpan(input_.data() + start_, end_ - start_), out);
      start_ += d.consumed;
      if (d.error) co_return fail(d.produced, d.error);
      if (d.produced > 0) co_return ReadResult{d.produced, {}};
      if (start_ < end_) continue;
      if (inner_eof_) {
        if (Error e = decoder_.at_eof()) co_return fail(0, e);
        co_return ReadResult{0, eof()};
      }
      start_ = end_ = 0;
      ReadResult r = co_await inner_->read(std::as_writable_bytes(std::span(input_)));
      end_ = r.bytes;
      if (r.error.code() == Code::kEof) {
        inner_eof_ = true;
      } else if (r.error) {
        co_return fail(0, r.error);
      }
    }
  }

  asio::awaitable<Error> close() override { co_return co_await inner_->close(); }

 private:
  ReadResult fail(std::size_t n, Error e) {
    error_ = e;
    return ReadResult{n, e};
  }

  std::shared_ptr<BodySource> inner_;
  gzip::Decoder decoder_;
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(kGzipInput);
  std::size_t start_ = 0, end_ = 0;
  bool inner_eof_ = false;
  Error error_;
};

}  // namespace

void undo_gzip(RoundTrip& rt) {
  rt.header.remove("Content-Encoding");  // names compare without regard to case, over either protocol
  rt.header.remove("Content-Length");
  rt.length = -1;
  rt.body = std::make_shared<GzipBody>(std::move(rt.body));
}

}  // namespace http
