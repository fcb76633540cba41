#pragma once
// UTF-8 read strictly: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace http {

// The character that stands for a byte at which no well-formed sequence begins.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// utf8_sequence: the length of the well-formed sequence at s[i], its character stored in *out; 0 when
// none begins there. `i` must be inside `s`.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* out);

}  // namespace http
