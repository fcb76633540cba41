#pragma once
// The standard handles and the two ways of writing to them: the file write and the console's UTF-16
// write. The rest of the program sees only these calls, never a descriptor's kind.

#include <cstddef>
#include <span>

namespace platform {

enum class StdStream { kInput = 0, kOutput = 1, kError = 2 };

// StdHandle: a standard handle as the process received it. `usable` is false when the process was
// started without it (it is then held on the null device so that no later file or socket can take
// its number). `console` is the answer of the one console test made at start.
struct StdHandle {
  int fd = -1;
  bool usable = false;
  bool console = false;
};

// IoResult: how much a write took (bytes, or UTF-16 units for write_console) and the system's error
// number, 0 on success.
struct IoResult {
  std::size_t count = 0;
  int error = 0;
};

// take_std_handles takes the three standard handles and tests output and error once for being a
// console. Descriptors 0-2 that are closed are opened on the null device first. Called once at start,
// before any other thread exists; later calls change nothing.
void take_std_handles();

// std_handle: the handle taken at start; an unusable one before take_std_handles ran.
StdHandle std_handle(StdStream which);

// write_file writes all of `bytes` to fd, going on after a short write and after an interrupted one.
// On failure the count is the bytes written before it and the error is set.
IoResult write_file(int fd, std::span<const char> bytes);

// kConsoleUnitsPerCall: the most UTF-16 units write_console takes in one call; a console takes a
// bounded amount per call and callers must loop over the rest.
inline constexpr std::size_t kConsoleUnitsPerCall = 8192;

// write_console writes UTF-16 units to the terminal on fd, re-encoded as UTF-8. It takes at most
// kConsoleUnitsPerCall units and never splits a surrogate pair; the count is the units taken. An
// unpaired surrogate shows as U+FFFD. On failure the count is 0 and the error is set.
IoResult write_console(int fd, std::span<const char16_t> units);

}  // namespace platform
