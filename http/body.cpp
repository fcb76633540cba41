#include <algorithm>
#include <cstdlib>

#include "http/client.h"
#include "platform/memory.h"

namespace http {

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

Result<Page> read_all(Body& body) {
  constexpr std::size_t kRoom = 512;  // the least free room offered to a read
  // Fresh pages are made resident this far ahead of the page's end, a stretch at a time: one step per
  // stretch instead of a fault per page, and never more than a stretch beyond what the page holds.
  constexpr std::size_t kAhead = 4 << 20;
  std::size_t resident = 0;  // bytes from the start known to be resident
  Page page;
  for (;;) {
    if (page.capacity_ - page.size_ < kRoom) {
      // realloc grows large blocks in place or by remapping: the page is not copied again.
      std::size_t capacity = page.capacity_ * 2 + kRoom;
      void* grown = std::realloc(page.data_, capacity);
      if (grown == nullptr) platform::out_of_memory(capacity);  // the run time's fatal error
      page.data_ = static_cast<char*>(grown);
      page.capacity_ = capacity;
    }
    if (page.capacity_ >= 2 * kAhead && page.size_ + kAhead / 2 >= resident) {
      std::size_t from = std::max(resident, page.size_);
      std::size_t to = std::min(page.capacity_, page.size_ + kAhead);
      if (to > from) platform::prefault(page.data_ + from, to - from);
      resident = to;
    }
    std::span<std::byte> room(reinterpret_cast<std::byte*>(page.data_ + page.size_), page.capacity_ - page.size_);
    ReadResult r = body.read(room);
    page.size_ += r.bytes;
    if (r.error) {
      if (r.error.code() == Code::kEof) return page;
      return r.error;
    }
  }
}

}  // namespace http
