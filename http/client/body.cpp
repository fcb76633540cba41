// The caller's side of a body: the whole-body read and the close, each one task on the engine.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// The buffer of a finished page, kept for the next read: its memory is resident already, and a large
// page costs more in making fresh memory resident than in reading it. One is kept, the larger; small
// buffers go back to the heap.
class SpareBuffer {
 public:
  static SpareBuffer& instance() {
    static SpareBuffer spare;
    return spare;
  }

  void keep(char* data, std::size_t size) {
    if (data == nullptr) return;
    if (size >= platform::kLargeBuffer) {
      std::lock_guard lock(mutex_);
      if (size > size_) {
        std::swap(data, data_);
        std::swap(size, size_);
      }
    }
    if (data != nullptr) platform::free_buffer(data, size);
  }

  std::pair<char*, std::size_t> take() {
    std::lock_guard lock(mutex_);
    return {std::exchange(data_, nullptr), std::exchange(size_, 0)};
  }

 private:
  std::mutex mutex_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A read whose bytes are ready (in the socket, or inflated from input already read) completes without
// a turn of the engine's loop; the whole-body read gives the engine's other work (the deadline's timer,
// a cancellation) a turn at least this often, so a fast or inflating server cannot hold the limit off.
constexpr auto kTurnEvery = std::chrono::milliseconds(5);

// PageFill: the whole-body read, run on the engine.
class PageFill {
 public:
  static asio::awaitable<Result<Page>> run(std::shared_ptr<BodySource> source, std::int64_t length) {
    Page page;
    std::tie(page.data_, page.held_) = SpareBuffer::instance().take();
    auto turn = std::chrono::steady_clock::now() + kTurnEvery;
    for (;;) {
      if (page.capacity_ - page.size_ < kRoom) {
        std::size_t capacity = page.capacity_ == 0 && length >= 0 ? first_capacity(length) : page.capacity_ * 2 + kRoom;
        if (capacity > kMaxPageCapacity) platform::out_of_memory(capacity);  // the run time's fatal error
        if (capacity > page.held_) {
          void* grown = platform::resize_buffer(page.data_, page.held_, capacity);
          if (grown == nullptr) platform::out_of_memory(capacity);  // the run time's fatal error
          page.data_ = static_cast<char*>(grown);
          page.held_ = capacity;
        }
        page.capacity_ = capacity;
      }
      std::span<std::byte> room(reinterpret_cast<std::byte*>(page.data_ + page.size_), page.capacity_ - page.size_);
      ReadResult r = co_await source->read(room);
      page.size_ += r.bytes;
      if (r.error) {
        if (r.error.code() == Code::kEof) co_return page;
        co_return r.error;
      }
      if (auto now = std::chrono::steady_clock::now(); now >= turn) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        turn = now + kTurnEvery;
      }
    }
  }

 private:
  // An announced length gives the whole page's room at once, the end's 512 bytes behind it; a server
  // announcing more than the page limit gets the limit's room and ends as a page past it does.
  static std::size_t first_capacity(std::int64_t length) {
    if (static_cast<std::uint64_t>(length) > kMaxPageCapacity - kRoom) return kMaxPageCapacity;
    return static_cast<std::size_t>(length) + kRoom;
  }
};

Body::Body(std::shared_ptr<BodySource> source, std::int64_t length) : length_(length) {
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
  return Engine::instance().run(PageFill::run(body.source_, body.length_));
}

Page& Page::operator=(Page&& other) noexcept {
  if (this != &other) {
    SpareBuffer::instance().keep(data_, held_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

Page::~Page() { SpareBuffer::instance().keep(data_, held_); }

}  // namespace http
