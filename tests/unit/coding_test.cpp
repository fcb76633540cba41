// When the client asks for gzip, and when it undoes a response's coding.

#include <gtest/gtest.h>

#include <string>

#include "http/core/coding.h"

namespace http {
namespace {

// gzip is asked for only when compression is on, the method is not HEAD and the caller's header
// has no non-empty Accept-Encoding or Range. An empty value counts as absent, and the field name
// matches in any case ("accept-encoding").
TEST(AsksForGzip, AllFourConditions) {
  struct Case {
    bool compression;
    std::string method;
    Header own;
    bool asks;
  } cases[] = {
      {true, "GET", Header{}, true},
      {true, "GET", Header({{"Accept-Encoding", ""}}), true},
      {true, "GET", Header({{"Range", ""}}), true},
      {false, "GET", Header{}, false},
      {true, "HEAD", Header{}, false},
      {true, "GET", Header({{"accept-encoding", "br"}}), false},
      {true, "GET", Header({{"Range", "bytes=0-1"}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asks_for_gzip(c.compression, c.method, c.own), c.asks) << c.method << c.compression;
}

// A body is decoded only when the client asked and the first Content-Encoding value is the single
// token gzip: no list, no spaces, no alias. kIgnoreCase, used over HTTP/1.1, also takes "GZIP" and
// "Gzip"; kExact, used over HTTP/2, does not.
TEST(UndoesGzip, CaseMattersOnlyOverHttp2) {
  struct Case {
    bool asked;
    Header response;
    bool h1, h2;  // undone over HTTP/1.1, over HTTP/2
  } cases[] = {
      {true, Header({{"Content-Encoding", "gzip"}}), true, true},
      {true, Header({{"content-encoding", "GZIP"}}), true, false},
      {true, Header({{"Content-Encoding", "Gzip"}}), true, false},
      {false, Header({{"Content-Encoding", "gzip"}}), false, false},  // only what the client asked for
      {true, Header{}, false, false},
      {true, Header({{"Content-Encoding", ""}}), false, false},
      {true, Header({{"Content-Encoding", "gzip, identity"}}), false, false},  // a list is left alone
      {true, Header({{"Content-Encoding", "x-gzip"}}), false, false},
      {true, Header({{"Content-Encoding", " gzip"}}), false, false},
      {true, Header({{"Content-Encoding", "br"}, {"Content-Encoding", "gzip"}}), false, false},  // the first counts
      {true, Header({{"Content-Encoding", "gzip"}, {"Content-Encoding", "br"}}), true, true},
  };
  for (const auto& c : cases) {
    // The first field's value labels a failing case, or "(none)" for an empty header.
    const std::string what = c.response.fields().empty() ? "(none)" : std::string(c.response.fields().begin()->value);
    EXPECT_EQ(undoes_gzip(c.asked, c.response, CodingMatch::kIgnoreCase), c.h1) << what << " asked " << c.asked;
    EXPECT_EQ(undoes_gzip(c.asked, c.response, CodingMatch::kExact), c.h2) << what << " asked " << c.asked;
  }
}

}  // namespace
}  // namespace http
