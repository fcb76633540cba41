/*
 * Looks up environment variables, first by exact name and then by a case-insensitive scan of
 * environ.
 */
#include "platform/env.h"

#include <cstdlib>
#include <strings.h>

#include <cstring>

extern char** environ;

namespace platform {

std::optional<std::string> getenv_exact(std::string_view name) {
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getenv_fold(std::string_view name) {
  if (auto v = getenv_exact(name)) return v;
  // Entries are "NAME=value"; the part before the first '=' must have the same length as `name`,
  // and the first match in environ order wins.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || static_cast<std::size_t>(eq - *e) != name.size()) continue;
    if (::strncasecmp(*e, name.data(), name.size()) == 0) return std::string(eq + 1);
  }
  return std::nullopt;
}

}  // namespace platform
