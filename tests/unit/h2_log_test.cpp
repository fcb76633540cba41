// The client's log line: local date and time, a blank, the message, a line feed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "http/core/log.h"

namespace http {
namespace {

// UtcZone sets the local zone to UTC for one test and puts the old one back.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(H2Log, LineHasTheLocalDateTimeThenTheMessage) {
  UtcZone utc;
  EXPECT_EQ(format_log_line(1700000000, "protocol error: received PingFrame before a SETTINGS frame"),
            "2023/11/14 22:13:20 protocol error: received PingFrame before a SETTINGS frame\n");
  EXPECT_EQ(format_log_line(946684799, ""), "1999/12/31 23:59:59 \n");
}

TEST(H2Log, SinkTakesWholeLines) {
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  log_line("one");
  log_line("two");
  set_log_sink(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "one\n");
  EXPECT_EQ(lines[1].substr(20), "two\n");
}

}  // namespace
}  // namespace http
