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
  // While a read waits on the network, this thread makes fresh pages of the room resident, a stretch
  // at a time (one step per stretch instead of a fault per page, and the read then writes into
  // memory that is there). It never goes further ahead of what the page holds than kAhead or a
  // sixteenth of the page, whichever is more, so an early end leaves little memory unused.
  constexpr std::size_t kAhead = 4 << 20;
  constexpr std::size_t kStretch = 1 << 20;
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
    resident = std::max(resident, page.size_);
    const std::size_t limit = std::min(page.capacity_, page.size_ + std::max(kAhead, page.size_ / 16));
    auto make_resident = [&] {
      if (page.capacity_ < 2 * kAhead || resident >= limit) return false;
      std::size_t to = std::min(limit, resident + kStretch);
      platform::prefault(page.data_ + resident, to - resident);
      resident = to;
      return true;
    };
    std::span<std::byte> room(reinterpret_cast<std::byte*>(page.data_ + page.size_), page.capacity_ - page.size_);
    ReadResult r = body.read(room, make_resident);
    page.size_ += r.bytes;
    if (r.error) {
      if (r.error.code() == Code::kEof) return page;
      return r.error;
    }
  }
}

}  // namespace http
