#pragma once
// The trace level: how much the abort report shows, fixed once at start from PLEASE_TRACE.

#include <cstdint>
#include <optional>
#include <string_view>

namespace process {

// kTraceVariable: the environment variable read at start, matched byte for byte.
inline constexpr const char* kTraceVariable = "PLEASE_TRACE";

struct TraceLevel {
  std::uint32_t level = 1;  // 0: the first line only; 1: the program's frames; 2 and up: every frame
  bool all = false;         // every task, not only the failing one
  bool crash = false;       // asked for a crash dump; nothing more happens on this platform
  friend bool operator==(const TraceLevel&, const TraceLevel&) = default;
};

// parse_trace_level: the level that the variable's value (empty when unset) asks for.
TraceLevel parse_trace_level(std::optional<std::string_view> value);

// trace_level: the level fixed at start.
TraceLevel trace_level();
void set_trace_level(TraceLevel level);

}  // namespace process
