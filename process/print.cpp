#include "process/print.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace process {

WriteResult print(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  ssize_t n = ::write(1, out.data(), out.size());
  if (n < 0) return {0, errno};
  return {static_cast<std::size_t>(n), 0};
}

}  // namespace process
