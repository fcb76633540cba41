#pragma once
// Environment variables, looked up as Windows looks them up: the exact name first, then any letter case.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// getenv_fold: the variable of exactly this name, else the first whose name matches without regard to
// letter case. Empty when none is set.
std::optional<std::string> getenv_fold(std::string_view name);

// getenv_exact: the variable whose name matches byte for byte.
std::optional<std::string> getenv_exact(std::string_view name);

}  // namespace platform
