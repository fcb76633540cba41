// The caller's side of a body: the whole-body read and the close, each one task on the engine.

#include <cstdlib>

#include <asio/post.hpp>

#include "http/client.h"
#include "http/client/transport.h"
#include "http/conn/engine.h"
#include "platform/memory.h"

namespace http {

// The least free room offered to a read.
constexpr std::size_t kRoom = 512;
// The largest page buffer: the capacity the growth rule reaches after 1 GiB - 512 bytes. The next one
// (2 GiB - 512) cannot be had beside it in a 32-bit process, where the program is meant to run, so a
// larger page ends as memory running out does there, wherever the program runs: a server announcing
// or sending endless bytes cannot take all of the machine's memory.
constexpr std::size_t kMaxPageCapacity = (std::size_t{1} << 30) - kRoom;

// PageFill: the whole-body read, run on the engine.
class PageFill {
 public:
  static asio::awaitable<Result<Page>> run(std::shared_ptr<BodySource> source) {
    Page page;
    for (;;) {
      if (page.capacity_ - page.size_ < kRoom) {
        // realloc grows large blocks in place or by remapping: the page is not copied again.
        std::size_t capacity = page.capacity_ * 2 + kRoom;
        if (capacity > kMaxPageCapacity) platform::out_of_memory(capacity);  // the run time's fatal error
        void* grown = std::realloc(page.data_, capacity);
        if (grown == nullptr) platform::out_of_memory(capacity);  // the run time's fatal error
        page.data_ = static_cast<char*>(grown);
        page.capacity_ = capacity;
      }
      std::span<std::byte> room(reinterpret_cast<std::byte*>(page.data_ + page.size_), page.capacity_ - page.size_);
      ReadResult r = co_await source->read(room);
      page.size_ += r.bytes;
      if (r.error) {
        if (r.error.code() == Code::kEof) co_return page;
        co_return r.error;
      }
    }
  }
};

Body::Body(std::shared_ptr<BodySource> source) {
  // The body's parts belong to the engine: the last owner, wherever it lets go, has them released
  // there.
  BodySource* raw = source.get();
  source_ = std::shared_ptr<BodySource>(raw, [keep = std::move(source)](BodySource*) mutable {
    Engine& engine = Engine::instance();
    if (engine.on_engine_thread()) keep.reset();
    else asio::post(engine.executor(), [keep = std::move(keep)]() mutable { keep.reset(); });
  });
}

Error Body::close() {
  if (!source_) return {};
  return Engine::instance().run(source_->close());
}

Result<Page> read_all(Body& body) {
  if (!body.source_) return Page{};
  return Engine::instance().run(PageFill::run(body.source_));
}

Page& Page::operator=(Page&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Page::~Page() { std::free(data_); }

}  // namespace http
