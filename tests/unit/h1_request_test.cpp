#include "http/h1/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http::h1 {
namespace {

Header Fields(std::vector<std::pair<std::string, std::string>> fields) {
  Header h;
  for (auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(RequestHead, FirstRequestOfTheProgram) {
  Header own;
  Header conn = Fields({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(write_request_head("GET", "/", "example.com", own, conn),
            "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(RequestHead, WritesEachGroupSortedAndClean) {
  struct Case {
    const char* what;
    std::string method;
    Header own, conn;
    std::string head;
  } cases[] = {
      {"redirected hop: Authorization sorts before Referer, connection fields come last", "GET",
       Fields({{"Referer", "http://example.com/"}, {"Authorization", "Basic dTpw"}}),
       Fields({{"Accept-Encoding", "gzip"}}),
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nAuthorization: Basic dTpw\r\n"
       "Referer: http://example.com/\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"byte order, capitals first; one line per value in order", "GET",
       Fields({{"b", "1"}, {"X-Two", "first"}, {"A", "2"}, {"X-Two", "second"}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nA: 2\r\nX-Two: first\r\nX-Two: second\r\nb: 1\r\n\r\n"},
      {"values: CR and LF become blanks, then both ends trimmed", "GET",
       Fields({{"X", " \t a\r\nInjected: yes \r\n"}}), Fields({{"Z", "\r\nz\t"}}),
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nX: a  Injected: yes\r\nZ: z\r\n\r\n"},
      {"own User-Agent replaces ours; framing and Host fields of its own are skipped", "GET",
       Fields({{"User-Agent", "mine/2"}, {"User-Agent", "second"}, {"Host", "evil"}, {"Content-Length", "9"},
               {"transfer-encoding", "chunked"}, {"Trailer", "X"}, {"Accept", "*/*"}}),
       Header{}, "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: mine/2\r\nAccept: */*\r\n\r\n"},
      {"an empty own User-Agent leaves the line out", "GET", Fields({{"User-Agent", ""}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"own User-Agent cannot start a line of its own", "GET", Fields({{"User-Agent", "a\r\nX: y"}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: a  X: y\r\n\r\n"},
      {"empty method is GET", "", Header{}, Header{}, "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\n\r\n"},
      {"POST without body states its zero length", "POST", Header{}, Fields({{"Accept-Encoding", "gzip"}}),
       "POST /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HEAD has no length line", "HEAD", Header{}, Header{}, "HEAD /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_request_head(c.method, "/a", "h", c.own, c.conn), c.head) << c.what;
}

TEST(AsksForGzip, AllFourConditions) {
  struct Case {
    bool off;
    std::string method;
    Header own;
    bool asks;
  } cases[] = {
      {false, "GET", Header{}, true},
      {false, "GET", Fields({{"Accept-Encoding", ""}}), true},
      {false, "GET", Fields({{"Range", ""}}), true},
      {true, "GET", Header{}, false},
      {false, "HEAD", Header{}, false},
      {false, "GET", Fields({{"accept-encoding", "br"}}), false},
      {false, "GET", Fields({{"Range", "bytes=0-1"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_for_gzip(c.off, c.method, c.own), c.asks) << c.method << c.off;
}

}  // namespace
}  // namespace http::h1
