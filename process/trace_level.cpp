#include "process/trace_level.h"

namespace process {
namespace {

constexpr std::uint32_t kLevelModulus = 1u << 30;  // the bits of a level beside the two flags

TraceLevel fixed;

}  // namespace

TraceLevel parse_trace_level(std::optional<std::string_view> value) {
  std::string_view v = value.value_or("");
  if (v.empty() || v == "single") return {1, false, false};
  if (v == "none") return {0, false, false};
  if (v == "all") return {1, true, false};
  if (v == "system") return {2, true, false};
  if (v == "crash") return {2, true, true};
  bool negative = !v.empty() && v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty()) return {0, true, false};
  std::uint32_t n = 0;  // the number modulo 2^30, digit by digit, so no length overflows
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, true, false};
    n = static_cast<std::uint32_t>((std::uint64_t{n} * 10 + static_cast<std::uint32_t>(c - '0')) % kLevelModulus);
  }
  if (negative) n = (kLevelModulus - n) % kLevelModulus;
  return {n, true, false};
}

TraceLevel trace_level() { return fixed; }
void set_trace_level(TraceLevel level) { fixed = level; }

}  // namespace process
