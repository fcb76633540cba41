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

// bytes_in_use: the heap bytes the process holds now, as the allocator counts them.
std::size_t bytes_in_use();

}  // namespace platform
