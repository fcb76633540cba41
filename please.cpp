// please: greets, fetches one site's root page over plain HTTP and then over HTTPS, prints the line of
// each page that holds the title tag, and ends. Any failure ends the program through the abort report.

#include <chrono>
#include <string_view>

#include "http/client.h"
#include "process/abort.h"
#include "process/print.h"
#include "process/title.h"

namespace please {

constexpr std::string_view kHttpAddress = "http://example.com/";
constexpr std::string_view kHttpsAddress = "https://example.com/";

// get fetches url under the 10-second limit, reads the page whole and prints its first line holding
// "<title>" behind the address. It returns only on success; every failure ends in the abort.
void get(std::string_view url) {
  process::Scope scope(url);  // this call's pending clean-up; its argument words show in a trace
  http::Client client{.timeout = std::chrono::seconds(10)};
  auto rs = client.get(url);
  if (!rs) process::panic(rs.error().message());
  scope.defer([body = rs->body]() mutable { (void)body.close(); });

  auto page = http::read_all(rs->body);
  if (!page) process::panic(page.error().message());

  // The page is searched where it lies, never copied.
  auto line = process::title_line(page->view());
  if (!line) return;
  process::print("[%s]  %s\n", {url, *line});
}

void main() {
  process::print("hello, world\n");
  get(kHttpAddress);
  get(kHttpsAddress);
  process::print("eof\n");
}

}  // namespace please
