#include "process/title.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace process {

std::size_t find(std::string_view text, std::string_view needle) {
  const std::size_t n = text.size(), k = needle.size();
  if (k == 0) return 0;
  if (k > n) return std::string_view::npos;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Blocks of 16 candidate starts: a start is worth comparing only where both the needle's first byte
  // and its last byte (k - 1 further on) match, which rules out nearly every "<" of an HTML page.
  if (k > 1) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[k - 1]);
    for (; i + 16 + k - 1 <= n; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + k - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(text.data() + at + 1, needle.data() + 1, k - 2) == 0) return at;
        mask &= mask - 1;
      }
    }
  }
#endif
  std::size_t at = text.substr(i).find(needle);
  return at == std::string_view::npos ? at : i + at;
}

std::optional<std::string_view> title_line(std::string_view page) {
  std::size_t at = find(page, "<title>");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = page.rfind('\n', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = page.find('\n', at);
  if (end == std::string_view::npos) end = page.size();
  return page.substr(begin, end - begin);
}

}  // namespace process
