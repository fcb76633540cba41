#include "process/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace process {
namespace {

// A console that records what it was given and takes at most `limit` units per call; it fails from
// call `fail_at` on.
struct FakeConsole {
  std::size_t limit = SIZE_MAX;
  int fail_at = -1;
  int calls = 0;
  std::vector<std::size_t> offered;
  std::u16string shown;

  WriteUnits writer() {
    return [this](std::span<const char16_t> units) -> platform::IoResult {
      offered.push_back(units.size());
      if (calls++ == fail_at) return {0, EIO};
      std::size_t n = std::min(units.size(), limit);
      shown.append(units.data(), n);
      return {n, 0};
    };
  }
};

std::u16string u(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(Utf8Decode, StrictDecodingTable) {
  struct Case {
    std::string bytes;
    char32_t ch;
    std::size_t length;
    bool incomplete;
  } cases[] = {
      {"A", U'A', 1, false},
      {"\xC3\xA9", 0xE9, 2, false},
      {"\xE2\x82\xAC", 0x20AC, 3, false},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, false},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, false},
      {"\xEF\xBF\xBF", 0xFFFF, 3, false},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong lead bytes never begin a sequence
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // overlong four-byte form
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},              // a continuation with no lead
      {"\xE2\x82" "A", 0xFFFD, 1, false},      // broken: the lead byte alone is replaced
      {"\xE2\x82", 0, 0, true},                // well-formed so far: waits for more
      {"\xF0\x9F\x98", 0, 0, true},
      {"\xC3", 0, 0, true},
      {"\xE0\x80", 0xFFFD, 1, false},          // ill-formed remainder: complete, replaced
      {"\xED\xA0", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    Utf8Step s = decode_utf8(c.bytes);
    EXPECT_EQ(s.incomplete, c.incomplete) << testing::PrintToString(c.bytes);
    if (!c.incomplete) {
      EXPECT_EQ(s.ch, c.ch) << testing::PrintToString(c.bytes);
      EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(ConsoleText, ConvertsWithReplacementsAndSurrogatePairs) {
  struct Case {
    std::string bytes;
    std::u16string shown;
  } cases[] = {
      {"hello, world\n", u"hello, world\n"},
      {"\xE2\x82" "A", u({0xFFFD, 0xFFFD, 'A'})},
      {"caf\xE9!", u({'c', 'a', 'f', 0xFFFD, '!'})},  // a single-byte character set
      {"\xF0\x9F\x98\x80", u({0xD83D, 0xDE00})},
      {"\xED\xA0\x80" "x", u({0xFFFD, 0xFFFD, 0xFFFD, 'x'})},
      {"\xC3\xA9\xE2\x82\xAC\n", u({0xE9, 0x20AC, '\n'})},
  };
  for (const Case& c : cases) {
    FakeConsole console;
    Carry carry;
    WriteResult r = write_console_text(carry, c.bytes, console.writer());
    EXPECT_EQ(console.shown, c.shown) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.bytes, c.bytes.size());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(carry.size, 0u);
  }
}

TEST(ConsoleText, CarriesAnIncompleteTailToTheNextPrint) {
  FakeConsole console;
  Carry carry;
  WriteResult a = write_console_text(carry, "A\xF0\x9F", console.writer());
  EXPECT_EQ(a.bytes, 3u);  // the carried bytes count for the print that handed them over
  EXPECT_EQ(carry.size, 2u);
  EXPECT_EQ(console.shown, u"A");
  WriteResult b = write_console_text(carry, "\x98", console.writer());
  EXPECT_EQ(b.bytes, 1u);
  EXPECT_EQ(carry.size, 3u);
  WriteResult c = write_console_text(carry, "\x80\n", console.writer());
  EXPECT_EQ(c.bytes, 2u);
  EXPECT_EQ(carry.size, 0u);
  EXPECT_EQ(console.shown, u({'A', 0xD83D, 0xDE00, '\n'}));

  // A carried start that the next print breaks is replaced byte by byte.
  write_console_text(carry, "\xE2\x82", console.writer());
  write_console_text(carry, "\n", console.writer());
  EXPECT_EQ(console.shown.substr(4), u({0xFFFD, 0xFFFD, '\n'}));
}

TEST(ConsoleText, ByteAtATimeMatchesWhole) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82" "b\xFF\xF4\x90\n";
  FakeConsole whole, bytewise;
  Carry c1, c2;
  write_console_text(c1, text, whole.writer());
  for (char ch : text) write_console_text(c2, std::string(1, ch), bytewise.writer());
  EXPECT_EQ(bytewise.shown, whole.shown);
}

TEST(ConsoleText, ChunksOf16000CharactersPassedAgainUntilTaken) {
  // 20000 characters above U+FFFF: two chunks, of 16000 and 4000 characters (32000 and 8000 units).
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\xF0\x9F\x98\x80";
  FakeConsole console;
  console.limit = 7001;  // odd, so a pair is split between two calls of the fake
  Carry carry;
  WriteResult r = write_console_text(carry, text, console.writer());
  EXPECT_EQ(r.bytes, text.size());
  EXPECT_EQ(r.error, 0);
  ASSERT_EQ(console.shown.size(), 40000u);
  for (std::size_t i = 0; i < console.shown.size(); i += 2) {
    ASSERT_EQ(console.shown[i], 0xD83D);
    ASSERT_EQ(console.shown[i + 1], 0xDE00);
  }
  // The first chunk is offered whole, then its rest again and again; the second starts fresh.
  std::vector<std::size_t> expected = {32000, 24999, 17998, 10997, 3996, 8000, 999};
  EXPECT_EQ(console.offered, expected);
}

TEST(ConsoleText, FailureStopsTheWrite) {
  std::string text(40000, 'x');  // three chunks
  FakeConsole console;
  console.fail_at = 1;
  Carry carry;
  WriteResult r = write_console_text(carry, text, console.writer());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(console.shown.size(), 16000u);  // the chunk before the failure stays shown
  EXPECT_EQ(console.calls, 2);
}

TEST(ConsoleText, ConsoleTakingNothingIsAFailureNotALoop) {
  FakeConsole console;
  console.limit = 0;
  Carry carry;
  WriteResult r = write_console_text(carry, "abc", console.writer());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_NE(r.error, 0);
}

TEST(ConsolePiece, FlushesBeforeACharacterOnceNearlyFull) {
  // 997 ASCII characters, then characters above U+FFFF: the buffer is written out when 998 or more
  // units are held, so a pair never straddles two writes.
  std::string piece(997, 'a');
  for (int i = 0; i < 3; ++i) piece += "\xF0\x9F\x98\x80";
  piece += "\xE2\x82";  // an incomplete tail is offending bytes here: there is no carry
  FakeConsole console;
  write_console_piece(piece, console.writer());
  std::vector<std::size_t> expected = {999, 6};
  EXPECT_EQ(console.offered, expected);
  EXPECT_EQ(console.shown.substr(997), u({0xD83D, 0xDE00, 0xD83D, 0xDE00, 0xD83D, 0xDE00, 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace process
