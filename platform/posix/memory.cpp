#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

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

}  // namespace

void set_out_of_memory_handler(OutOfMemoryHandler h) { handler.store(h != nullptr ? h : default_handler); }

void out_of_memory(std::size_t size) {
  handler.load()(size);
  ::_exit(2);  // a handler that returned: the end is the same
}

std::size_t bytes_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace platform
