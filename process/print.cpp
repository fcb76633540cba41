/*
 * Builds the whole line in one string, reserved for the format plus every argument, and writes it
 * once to standard output.
 */
#include "process/print.h"

#include <string>

#include "process/output.h"

namespace process {

WriteResult print(std::string_view format, std::initializer_list<std::string_view> args) {
  std::size_t size = format.size();
  for (std::string_view a : args) size += a.size();
  std::string out;
  out.reserve(size);
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "%s" left without an argument, and a lone trailing "%", are copied unchanged.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return write_stdout(out);
}

}  // namespace process
