#include "http/core/header.h"

#include <algorithm>

namespace http {

Error response_headers_too_large(std::size_t limit) {
  return Error::text(std::string(kClientPrefix) + "server response headers exceeded " + std::to_string(limit) +
                     " bytes; aborted");
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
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
