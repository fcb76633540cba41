#pragma once
// The formatted print: the one path by which the program's lines reach standard output.

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace process {

// WriteResult: the bytes a write took and the system's error number (0 on success).
struct WriteResult {
  std::size_t bytes = 0;
  int error = 0;
};

// print builds the whole text of `format` with each "%s" replaced by the next argument, unchanged, and
// hands it to standard output in one write. Nothing is buffered between calls. Failures are reported,
// never raised: a closed or broken output must not end the run.
WriteResult print(std::string_view format, std::initializer_list<std::string_view> args = {});

}  // namespace process
