/*
 * Shows UTF-8 text on a console that takes UTF-16. decode_utf8 reads one character from the front
 * of the bytes, and put_utf16 turns it into one or two units. write_console_text puts any carried
 * bytes in front of the new ones, holds back an incomplete tail for the next call, and hands over
 * chunks through write_units, which repeats partial writes. write_console_piece works in a fixed
 * stack buffer, treats an incomplete tail as offending bytes and ignores each write's result.
 */
#include "process/console.h"

#include <cerrno>
#include <string>
#include <vector>

namespace process {
namespace {

// Each offending byte shows as one of these.
constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// From U+10000 up a character becomes a surrogate pair: U+1F600 gives 0xF600, so 0xD800 + 0x3D =
// 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
std::size_t put_utf16(char16_t* out, char32_t c) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// Passes all of `units` to the console, again and again for what it did not take.
int write_units(std::span<const char16_t> units, const WriteUnits& write) {
  while (!units.empty()) {
    platform::IoResult r = write(units);
    if (r.error != 0) return r.error;
    if (r.count == 0 || r.count > units.size()) return EIO;  // no progress would loop for ever
    units = units.subspan(r.count);
  }
  return 0;
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t c;
  if (in(lead, 0xC2, 0xDF)) {
    need = 2, c = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 3, c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 4, c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Only a valid prefix gets here, so running out of bytes means the sequence is incomplete, not
    // malformed.
    if (i >= bytes.size()) return {0, 0, true};
    unsigned char x = b(i);
    // Only the lead byte is used, so the failing byte is decoded again as the start of the next
    // step.
    if (!(i == 1 ? in(x, lo, hi) : in(x, 0x80, 0xBF))) return {kReplacement, 1, false};
    c = (c << 6) | (x & 0x3F);
  }
  return {c, need, false};
}

WriteResult write_console_text(Carry& carry, std::string_view bytes, const WriteUnits& write) {
  std::string joined;
  std::string_view rest = bytes;
  if (carry.size > 0) {
    joined.assign(carry.bytes, carry.size);
    joined.append(bytes);
    rest = joined;
    carry.size = 0;
  }
  std::vector<char16_t> chunk;
  chunk.reserve(2 * kConsoleChunkChars);
  std::size_t chars = 0;
  while (!rest.empty()) {
    Utf8Step s = decode_utf8(rest);
    if (s.incomplete) {
      // The carry is empty here, and rest is shorter than a sequence of at most 4 bytes, so at
      // most 3 bytes are kept.
      for (char c : rest) carry.bytes[carry.size++] = c;
      break;
    }
    rest.remove_prefix(s.length);
    char16_t units[2];
    std::size_t n = put_utf16(units, s.ch);
    chunk.insert(chunk.end(), units, units + n);
    // The count is of characters, not units, so a chunk holds at most 32000 units, as reserved.
    if (++chars == kConsoleChunkChars) {
      if (int err = write_units(chunk, write)) return {0, err};
      chunk.clear();
      chars = 0;
    }
  }
  if (!chunk.empty()) {
    if (int err = write_units(chunk, write)) return {0, err};
  }
  // Bytes kept in the carry count as taken.
  return {bytes.size(), 0};
}

void write_console_piece(std::string_view bytes, const WriteUnits& write) {
  char16_t buffer[kReportBufferUnits];
  std::size_t used = 0;
  while (!bytes.empty()) {
    Utf8Step s = decode_utf8(bytes);
    if (s.incomplete) s = {kReplacement, 1, false};
    bytes.remove_prefix(s.length);
    // The check comes before the insert, so 997 units plus a pair still fit in the 1000.
    if (used >= kReportFlushAt) {
      (void)write(std::span<const char16_t>(buffer, used));
      used = 0;
    }
    used += put_utf16(buffer + used, s.ch);
  }
  if (used > 0) (void)write(std::span<const char16_t>(buffer, used));
}

}  // namespace process
