#pragma once
// Threads with a chosen stack size, for work that blocks in the system (name look-ups).

#include <cstddef>
#include <functional>

namespace platform {

// start_thread runs `body` on a new detached thread whose stack holds `stack_size` bytes. It returns
// 0, or the system's error number when no thread could be started (`body` is then dropped unrun).
int start_thread(std::size_t stack_size, std::function<void()> body);

// process_limit: the processes and threads the user may have at once (the largest size_t when there is
// no limit), or 0 when the system does not tell.
std::size_t process_limit();

}  // namespace platform
