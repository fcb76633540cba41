#pragma once
// The console writer: UTF-8 bytes shown on a console that takes UTF-16, whatever its code page.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/console.h"
#include "process/print.h"

namespace process {

// Utf8Step: one decoding step from the front of some bytes.
struct Utf8Step {
  char32_t ch = 0;          // the character, U+FFFD for a byte at which no well-formed sequence begins
  std::size_t length = 0;   // bytes used: the sequence, or 1 for an offending byte
  bool incomplete = false;  // the bytes end inside a well-formed sequence; nothing used
};

// decode_utf8 decodes strictly (no overlong forms, no surrogates, nothing above U+10FFFF; C0, C1 and
// F5-FF never lead). `bytes` must not be empty.
Utf8Step decode_utf8(std::string_view bytes);

// WriteUnits: the console's UTF-16 write; the count is the units it took.
using WriteUnits = std::function<platform::IoResult(std::span<const char16_t>)>;

// Carry: the start of a sequence that ended one write and waits for the next (at most 3 bytes).
struct Carry {
  char bytes[3] = {};
  std::size_t size = 0;
};

// kConsoleChunkChars: the most characters handed over in one chunk; bounds the UTF-16 buffer.
inline constexpr std::size_t kConsoleChunkChars = 16000;

// write_console_text writes one print's bytes to a console through `write`, after the carry and
// leaving an incomplete tail in the carry. Each offending byte shows as one U+FFFD. A chunk that the
// console takes in part is passed on until taken whole. On success the count is bytes.size(); when a
// call fails the write stops with 0 and the error.
WriteResult write_console_text(Carry& carry, std::string_view bytes, const WriteUnits& write);

// kReportBufferUnits, kReportFlushAt: the UTF-16 buffer of one report piece and its fill mark; a
// character goes in only while fewer than kReportFlushAt units are held.
inline constexpr std::size_t kReportBufferUnits = 1000;
inline constexpr std::size_t kReportFlushAt = 998;

// write_console_piece writes one piece of a report on a console: decoded (no carry, an incomplete
// tail is offending bytes), through the 1000-unit buffer, one call per flush; results are ignored.
void write_console_piece(std::string_view bytes, const WriteUnits& write);

}  // namespace process
