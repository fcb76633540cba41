#include "http/core/header.h"

#include <openssl/evp.h>

#include <algorithm>

namespace http {

std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

Error response_headers_too_large(std::size_t limit) {
  return Error::text(std::string(kClientPrefix) + "server response headers exceeded " + std::to_string(limit) +
                     " bytes; aborted");
}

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
