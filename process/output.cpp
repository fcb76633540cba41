#include "process/output.h"

#include <cerrno>
#include <mutex>

#include "platform/console.h"
#include "process/console.h"

namespace process {
namespace {

// One lock per handle, held for the whole of one write; the carry is touched only under it.
struct Output {
  std::mutex lock;
  Carry carry;
};

Output& stdout_output() {
  static auto* out = new Output;  // never destroyed: the process ends without static destructors
  return *out;
}
Output& stderr_output() {
  static auto* out = new Output;
  return *out;
}

WriteUnits console_of(int fd) {
  return [fd](std::span<const char16_t> units) { return platform::write_console(fd, units); };
}

}  // namespace

WriteResult write_stdout(std::string_view bytes) {
  platform::StdHandle h = platform::std_handle(platform::StdStream::kOutput);
  if (!h.usable) return {0, EBADF};
  Output& out = stdout_output();
  std::lock_guard lock(out.lock);
  if (h.console) return write_console_text(out.carry, bytes, console_of(h.fd));
  platform::IoResult r = platform::write_file(h.fd, bytes);
  if (r.error != 0) return {r.count, r.error};
  return {r.count, 0};
}

void write_stderr_piece(std::string_view bytes) {
  platform::StdHandle h = platform::std_handle(platform::StdStream::kError);
  if (!h.usable || bytes.empty()) return;
  Output& out = stderr_output();
  std::lock_guard lock(out.lock);
  bool wide = false;
  for (char c : bytes) wide |= static_cast<unsigned char>(c) >= 0x80;
  if (h.console && wide) {
    write_console_piece(bytes, console_of(h.fd));
  } else {
    (void)platform::write_file(h.fd, bytes);
  }
}

}  // namespace process
