#pragma once
// Memory running out: the run time's fatal error, never a result that callers handle.

#include <cstddef>

namespace platform {

// OutOfMemoryHandler: ends the process after an allocation of `size` bytes was refused. It must not
// return.
using OutOfMemoryHandler = void (*)(std::size_t size);

// set_out_of_memory_handler installs the handler that out_of_memory runs. The default writes the two
// lines of the fatal error to standard error and ends the process with status 2.
void set_out_of_memory_handler(OutOfMemoryHandler handler);

// out_of_memory: call when the system refused an allocation of `size` bytes. Does not return.
[[noreturn]] void out_of_memory(std::size_t size);

// bytes_in_use: the bytes the process holds now: the heap, as the allocator counts it, and the large
// buffers below.
std::size_t bytes_in_use();

// Large buffers. From kLargeBuffer bytes on, a buffer is whole pages of its own, where the system may
// back it with large pages (a fault per 2 MiB, not per 4 KiB) and grows it by moving pages, never by
// copying bytes; smaller ones come from the heap.
constexpr std::size_t kLargeBuffer = std::size_t{2} << 20;

// resize_buffer gives a buffer of `new_size` bytes holding the first min(old_size, new_size) bytes of
// `data` (a buffer of `old_size` bytes from here, or null with 0), or null when the system refuses,
// with `data` left as it was.
void* resize_buffer(void* data, std::size_t old_size, std::size_t new_size);

// free_buffer returns a buffer of `size` bytes from resize_buffer.
void free_buffer(void* data, std::size_t size);

}  // namespace platform
