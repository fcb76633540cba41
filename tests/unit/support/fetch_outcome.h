#pragma once
// fetch: one whole GET through the client's facade, as the program makes it, with what came of it.

#include <chrono>
#include <string>

#include "http/client.h"

namespace testing_support {

struct Outcome {
  std::string fetch_error;  // the GET's error, or empty
  std::string page;
  std::string read_error;  // the body read's error, or empty
};

inline Outcome fetch(const std::string& url, std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
  Outcome out;
  http::Client client{.timeout = limit};
  auto rs = client.get(url);
  if (!rs) {
    out.fetch_error = rs.error().message();
    return out;
  }
  auto page = http::read_all(rs->body);
  (void)rs->body.close();
  if (!page) out.read_error = page.error().message();
  else out.page = std::string(page->view());
  return out;
}

}  // namespace testing_support
