/*
 * Takes and records the three standard descriptors once at start, in the `handles` table that
 * std_handle reads afterwards. write_file loops over short and interrupted writes. write_console
 * converts at most one call's share of UTF-16 units to UTF-8 and hands the result to write_file.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// Indexed by descriptor number, which equals the StdStream value.
StdHandle handles[3];
bool taken = false;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

void take_std_handles() {
  if (taken) return;
  taken = true;
  for (int fd = 0; fd < 3; ++fd) {
    // fcntl fails with EBADF only on a closed descriptor; any other failure still counts as open.
    bool open = ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
    if (!open) {
      // Hold the number on the null device: the next open or socket would otherwise become fd.
      int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null != -1 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
    // `usable` keeps the original state even after the slot is held on the null device; input is
    // never marked as a console.
    handles[fd] = StdHandle{fd, open, open && fd != 0 && ::isatty(fd) == 1};
  }
}

StdHandle std_handle(StdStream which) { return handles[static_cast<int>(which)]; }

IoResult write_file(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (n == 0) return {done, EIO};  // a file that takes nothing would loop for ever
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

IoResult write_console(int fd, std::span<const char16_t> units) {
  std::size_t take = units.size() < kConsoleUnitsPerCall ? units.size() : kConsoleUnitsPerCall;
  // Example: with 9000 units and a high surrogate at index 8191, take becomes 8191, so the pair
  // goes whole into the next call.
  if (take < units.size() && take > 0 && is_high(units[take - 1])) --take;  // keep the pair whole
  std::string out;
  // A lone unit encodes to at most three bytes; a pair takes two units for four bytes.
  out.reserve(take * 3);
  for (std::size_t i = 0; i < take; ++i) {
    char16_t u = units[i];
    if (is_high(u) && i + 1 < take && is_low(units[i + 1])) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  IoResult r = write_file(fd, out);
  // A partial write still reports 0 units, so callers cannot resume mid-chunk.
  if (r.error != 0) return {0, r.error};
  return {take, 0};
}

}  // namespace platform
