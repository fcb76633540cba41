// The title search: the line found, and the block search agreeing with a plain one wherever the match
// lies against its 16-byte blocks and among decoys.

#include <gtest/gtest.h>

#include <string>

#include "process/title.h"

namespace process {
namespace {

TEST(Title, TheFirstLineHoldingTheTag) {
  struct Row {
    std::string page;
    std::optional<std::string_view> line;
  } rows[] = {
      {"<html><title>A</title>", "<html><title>A</title>"},
      {"a\n  <title>B</title>\n<title>C</title>\n", "  <title>B</title>"},
      {"a\r\n<title>D</title>\r\nb", "<title>D</title>\r"},  // only line feeds end a line
      {"<TITLE>E</TITLE>\n<title", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(title_line(row.page), row.line) << row.page;
}

TEST(Title, BlockSearchAgreesWithAPlainOne) {
  const std::string needle = "<title>";
  // Decoys: the first byte alone, the first and last bytes at the needle's distance, a near miss.
  const std::string fillers[] = {"x", "<", "<titl>", "<tit>e>", "<title"};
  for (const auto& filler : fillers) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text;
      while (text.size() < at) text += filler;
      text.resize(at);
      std::string with = text + needle + std::string(at % 5, 'y');
      ASSERT_EQ(find(with, needle), std::string_view(with).find(needle)) << filler << " at " << at;
      ASSERT_EQ(find(text, needle), std::string_view::npos) << filler << " at " << at;
    }
  }
  EXPECT_EQ(find("ab", ""), 0u);
  EXPECT_EQ(find("aab", "b"), 2u);
  EXPECT_EQ(find("<ti", needle), std::string_view::npos);
}

}  // namespace
}  // namespace process
