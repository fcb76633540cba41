#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void write_all(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(2, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The default: the fatal error's two lines, with no allocation, then the end.
void default_handler(std::size_t size) {
  char line[160];
  int n = std::snprintf(line, sizeof line,
                        "runtime: out of memory: cannot allocate %zu-byte block (%zu in use)\nfatal error: out of memory\n",
                        size, bytes_in_use());
  if (n > 0) write_all(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  ::_exit(2);
}

std::atomic<OutOfMemoryHandler> handler{default_handler};

// The bytes held in large buffers, which the heap's count does not see.
std::atomic<std::size_t> mapped_bytes{0};

// Large buffers start on a large-page boundary so that every whole 2 MiB of them can be one page.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// map: `size` bytes (a multiple of kPage) of fresh pages on a large-page boundary, or null.
char* map(std::size_t size) {
  if (size > SIZE_MAX - kLargePage) return nullptr;
  void* p = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t aligned = round_up(start, kLargePage);
  if (aligned > start) ::munmap(p, aligned - start);
  std::size_t tail = start + size + kLargePage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  // Only a hint: a system without large pages gives small ones.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  mapped_bytes += size;
  return reinterpret_cast<char*>(aligned);
}

void unmap(void* data, std::size_t size) {
  ::munmap(data, size);
  mapped_bytes -= size;
}

// remap: the pages of `data` (old_size bytes) as the start of a mapping of new_size bytes: in place
// when the addresses behind are free, else moved onto a fresh mapping, whole, with no byte copied.
char* remap(char* data, std::size_t old_size, std::size_t new_size) {
  if (new_size <= old_size) {
    if (new_size < old_size) unmap(data + new_size, old_size - new_size);
    return data;
  }
  void* p = ::mremap(data, old_size, new_size, 0);
  if (p != MAP_FAILED) {
    (void)::madvise(data + old_size, new_size - old_size, MADV_HUGEPAGE);
    mapped_bytes += new_size - old_size;
    return data;
  }
  char* grown = map(new_size);
  if (grown == nullptr) return nullptr;
  if (::mremap(data, old_size, old_size, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
    unmap(grown, new_size);
    return nullptr;
  }
  mapped_bytes -= old_size;
  return grown;
}

}  // namespace

void set_out_of_memory_handler(OutOfMemoryHandler h) { handler.store(h != nullptr ? h : default_handler); }

void out_of_memory(std::size_t size) {
  handler.load()(size);
  ::_exit(2);  // a handler that returned: the end is the same
}

std::size_t bytes_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd + mapped_bytes.load();
}

void* resize_buffer(void* data, std::size_t old_size, std::size_t new_size) {
  auto* old = static_cast<char*>(data);
  bool was_large = old_size >= kLargeBuffer;
  if (new_size < kLargeBuffer) {
    if (!was_large) return std::realloc(data, new_size);
    void* small = std::malloc(new_size);
    if (small == nullptr) return nullptr;
    std::memcpy(small, old, new_size);
    unmap(old, round_up(old_size, kPage));
    return small;
  }
  if (was_large) return remap(old, round_up(old_size, kPage), round_up(new_size, kPage));
  char* large = map(round_up(new_size, kPage));
  if (large == nullptr) return nullptr;
  if (old_size > 0) std::memcpy(large, old, old_size);
  std::free(data);
  return large;
}

void free_buffer(void* data, std::size_t size) {
  if (size >= kLargeBuffer) unmap(data, round_up(size, kPage));
  else std::free(data);
}

}  // namespace platform
