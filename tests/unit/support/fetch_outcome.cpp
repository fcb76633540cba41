/*
 * Runs one GET through a client with the given timeout, then reads the whole body and closes it,
 * recording the GET's error and system code, or the response's fields, page and read error.
 */
#include "tests/unit/support/fetch_outcome.h"

namespace testing_support {

Outcome fetch(const std::string& url, std::chrono::nanoseconds limit) {
  Outcome out;
  http::Client client{.timeout = limit};
  auto rs = client.get(url);
  if (!rs) {
    out.fetch_error = rs.error().message();
    out.system_code = rs.error().system_code();
    return out;
  }
  out.status = rs->status;
  out.proto = rs->proto;
  out.header = rs->header;
  auto page = http::read_all(rs->body);
  (void)rs->body.close();
  if (!page) out.read_error = page.error().message();
  else out.page = std::string(page->view());
  return out;
}

}  // namespace testing_support
