#include "http/core/header.h"

#include <algorithm>

namespace http {

bool is_token(std::string_view s) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alnum(c) && kTokenMarks.find(c) == std::string_view::npos) return false;
  return true;
}

std::string_view Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equal_fold(f.name, name)) return f.value;
  return {};
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equal_fold(f.name, name); });
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equal_fold(f.name, name)) out.push_back(f.value);
  return out;
}

void Header::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equal_fold(f.name, name); });
}

}  // namespace http
