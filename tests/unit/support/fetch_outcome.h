#pragma once
// fetch: a GET through a client of the default transport and a whole-body read of its page, as the
// program does them, with what each came to.

#include <chrono>
#include <optional>
#include <string>

#include "http/client.h"

namespace testing_support {

struct Outcome {
  std::string fetch_error;  // the GET's error, or empty
  std::optional<int> system_code;  // the GET error's system error number, if it has one
  int status = 0;
  std::string proto;
  http::Header header;
  std::string page;
  std::string read_error;  // the body read's error, or empty
};

Outcome fetch(const std::string& url, std::chrono::nanoseconds limit = std::chrono::seconds(5));

}  // namespace testing_support
