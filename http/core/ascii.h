#pragma once
// ASCII character classes, case folding and trimming. Protocol text is ASCII: none of these look at
// the locale, and bytes from 0x80 up belong to no class and keep their value.

#include <string>
#include <string_view>

namespace http {

constexpr bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// hex_value: the value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

constexpr bool is_ascii(std::string_view s) {
  for (char c : s)
    if (!is_ascii(c)) return false;
  return true;
}

// all_digits: true when every byte is a decimal digit (so also for an empty text).
constexpr bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// equal_fold: a and b are equal when ASCII letters are compared without regard to case.
constexpr bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// The blanks of HTTP's optional white space, and those plus the line ends.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";

// trim_right / trim: s without any of the bytes in `set` at its end / at either end.
constexpr std::string_view trim_right(std::string_view s, std::string_view set = kBlanks) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
constexpr std::string_view trim(std::string_view s, std::string_view set = kBlanks) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return trim_right(s, set);
}

}  // namespace http
