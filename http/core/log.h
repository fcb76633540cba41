#pragma once
// The client's log lines: standard error, the local date and time ("YYYY/MM/DD HH:MM:SS "), the
// message, a line feed. They never end the program.

#include <functional>
#include <string>
#include <string_view>

namespace http {

// log_line writes one line through the current sink.
void log_line(std::string_view message);

// format_log_line: the whole line as written, for the given seconds since the epoch (local time).
std::string format_log_line(long long epoch_seconds, std::string_view message);

// LogSink receives each whole line; set_log_sink replaces it and returns the previous one. An empty
// sink restores standard error. Meant for tests that read the lines.
using LogSink = std::function<void(std::string_view line)>;
LogSink set_log_sink(LogSink sink);

}  // namespace http
