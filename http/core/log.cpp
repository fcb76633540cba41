#include "http/core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/control.h"
#include "platform/tasks.h"

namespace http {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

std::string format_log_line(long long epoch_seconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  {
    // localtime shares one buffer among all its callers.
    static std::mutex time_lock;
    std::lock_guard<std::mutex> guard(time_lock);
    const std::tm* p = std::localtime(&t);
    if (p != nullptr) local = *p;
  }
  char date[80];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = date;
  line.append(message);
  line.push_back('\n');
  return line;
}

void log_line(std::string_view message) {
  std::lock_guard<std::mutex> guard(lock());
  std::string line = format_log_line(static_cast<long long>(std::time(nullptr)), message);
  if (sink()) {
    sink()(line);
    return;
  }
  // Never inside an abort report: a line waits for the report's lock, and once the abort has stopped
  // the tasks it is not written at all.
  std::unique_lock<std::mutex> out(platform::report_lock());
  if (platform::tasks_stopped()) {
    out.unlock();  // a second report may still need the lock
    platform::wait_forever();
  }
  // One write for the whole line, so lines from several tasks never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> guard(lock());
  return std::exchange(sink(), std::move(s));
}

}  // namespace http
