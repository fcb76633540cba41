/*
 * Tests write_request_head, which builds an HTTP/1.1 request head from a method, a target, a host
 * and two header groups: the caller's own fields and the connection's fields. The expected strings
 * fix the order of lines: the request line, Host, User-Agent, the own group in byte order, the
 * connection group, and a closing blank line. Each case checks one rule: sorting, cleaning values,
 * which own fields are dropped or replace the defaults, and the default method and length line.
 */
#include "http/h1/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http::h1 {
namespace {

// With no own fields, the default User-Agent line follows Host, and the one connection field comes
// last before the blank line.
TEST(RequestHead, FirstRequestOfTheProgram) {
  Header own;
  Header conn = Header({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(write_request_head("GET", "/", "example.com", own, conn),
            "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(RequestHead, WritesEachGroupSortedAndClean) {
  struct Case {
    const char* what;
    std::string method;
    // In the cleaning case, X's value " \t a\r\nInjected: yes \r\n" has its CR and LF turned into
    // two blanks and both ends trimmed, giving "a  Injected: yes", so the injected text stays
    // inside X's line.
    Header own, conn;
    std::string head;
  } cases[] = {
      {"redirected hop: Authorization sorts before Referer, connection fields come last", "GET",
       Header({{"Referer", "http://example.com/"}, {"Authorization", "Basic dTpw"}}),
       Header({{"Accept-Encoding", "gzip"}}),
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nAuthorization: Basic dTpw\r\n"
       "Referer: http://example.com/\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"byte order, capitals first; one line per value in order", "GET",
       Header({{"b", "1"}, {"X-Two", "first"}, {"A", "2"}, {"X-Two", "second"}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nA: 2\r\nX-Two: first\r\nX-Two: second\r\nb: 1\r\n\r\n"},
      {"values: CR and LF become blanks, then both ends trimmed", "GET",
       Header({{"X", " \t a\r\nInjected: yes \r\n"}}), Header({{"Z", "\r\nz\t"}}),
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nX: a  Injected: yes\r\nZ: z\r\n\r\n"},
      {"own User-Agent replaces ours; framing and Host fields of its own are skipped", "GET",
       Header({{"User-Agent", "mine/2"}, {"User-Agent", "second"}, {"Host", "evil"}, {"Content-Length", "9"},
               {"transfer-encoding", "chunked"}, {"Trailer", "X"}, {"Accept", "*/*"}}),
       Header{}, "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: mine/2\r\nAccept: */*\r\n\r\n"},
      {"an empty own User-Agent leaves the line out", "GET", Header({{"User-Agent", ""}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"own User-Agent cannot start a line of its own", "GET", Header({{"User-Agent", "a\r\nX: y"}}), Header{},
       "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: a  X: y\r\n\r\n"},
      {"empty method is GET", "", Header{}, Header{}, "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\n\r\n"},
      {"POST without body states its zero length", "POST", Header{}, Header({{"Accept-Encoding", "gzip"}}),
       "POST /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HEAD has no length line", "HEAD", Header{}, Header{}, "HEAD /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Errand/1.1\r\n\r\n"},
  };
  // Every case uses target "/a" and host "h", so only the method and the groups vary; `what` names
  // the failing case.
  for (const auto& c : cases) EXPECT_EQ(write_request_head(c.method, "/a", "h", c.own, c.conn), c.head) << c.what;
}

}  // namespace
}  // namespace http::h1
