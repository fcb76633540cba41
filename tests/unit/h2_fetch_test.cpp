// The fetch over HTTP/2 through the default transport, against a local HTTPS server that chooses
// "h2": the gzip coding undone for the exact word only, and a request handed on to a new connection
// when the pooled one is going away.

#include <cstdlib>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "http/client.h"
#include "tests/unit/support/fetch_outcome.h"
#include "tests/unit/support/gzip_text.h"
#include "tests/unit/support/h2_tls_server.h"

namespace testing_support {
void PrintTo(const H2TlsServer::Seen& s, std::ostream* os) { *os << "(" << s.connection << ", " << s.path << ")"; }
}  // namespace testing_support

namespace http {
namespace {

using namespace std::chrono_literals;
using testing_support::fetch;
using testing_support::gzip_of;
using testing_support::H2TlsServer;
using testing_support::Outcome;
using testing_support::request_field;
using Seen = H2TlsServer::Seen;
using ServerResponse = h2::test::NgServer::Response;

// TrustRoot: the server's test root is the system trust store while it lives.
class TrustRoot {
 public:
  explicit TrustRoot(const std::string& file) {
    save("SSL_CERT_FILE", file_);
    save("SSL_CERT_DIR", dir_);
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", (file + ".nodir").c_str(), 1);
  }
  ~TrustRoot() {
    restore("SSL_CERT_FILE", file_);
    restore("SSL_CERT_DIR", dir_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::optional<std::string> file_, dir_;
};

TEST(H2Fetch, GzipUndoneForTheExactWordOnly) {
  const std::string page = "<html>\n<title>x</title>\n</html>\n";
  const std::string gz = gzip_of(page);
  struct Case {
    const char* name;
    std::string coding;
    std::string page;
    bool coded_fields;  // Content-Encoding and Content-Length still in the header
  } cases[] = {
      {"gzip is undone", "gzip", page, false},
      // Over HTTP/2 the word is compared exactly (over HTTP/1.1 it is not: see the fetch tests).
      {"GZIP passes through coded", "GZIP", gz, true},
  };
  H2TlsServer server([&](int, const h2::HeaderList& request) {
    const Case& c = cases[std::stoi(request_field(request, ":path").substr(1))];
    ServerResponse r;
    r.header = {{"content-type", "text/html"}, {"content-encoding", c.coding}, {"content-length", std::to_string(gz.size())}};
    r.body = gz;
    return r;
  });
  TrustRoot trust(server.ca_file());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Outcome f = fetch(server.url("/" + std::to_string(i)));
    ASSERT_EQ(f.fetch_error, "") << c.name;
    EXPECT_EQ(f.proto, "HTTP/2.0") << c.name;
    EXPECT_EQ(f.read_error, "") << c.name;
    EXPECT_TRUE(f.page == c.page) << c.name;
    EXPECT_EQ(f.header.get("content-type"), "text/html") << c.name;
    EXPECT_EQ(f.header.has("content-encoding"), c.coded_fields) << c.name;
    EXPECT_EQ(f.header.has("content-length"), c.coded_fields) << c.name;
    if (c.coded_fields) {
      EXPECT_EQ(f.header.get("content-encoding"), c.coding) << c.name;
      EXPECT_EQ(f.header.get("content-length"), std::to_string(gz.size())) << c.name;
    }
  }
  auto asked = server.requests();
  ASSERT_EQ(asked.size(), std::size(cases));
  for (const Seen& s : asked) EXPECT_EQ(s.accept_encoding, "gzip") << s.path;
}

TEST(H2Fetch, RequestHandedOnAfterGoAway) {
  struct Case {
    const char* name;
    bool go_away_between;   // the pooled connection read a GOAWAY before the second request
    bool go_away_instead;   // the server answers the second request with a GOAWAY that leaves it out
    std::vector<Seen> seen;  // by the server: (connection, path)
  } cases[] = {
      {"pooled connection going away", true, false,
       {{0, "/first", "gzip"}, {1, "/second", "gzip"}, {1, "/third", "gzip"}}},
      {"stream beyond the last one the GOAWAY names", false, true,
       {{0, "/first", "gzip"}, {0, "/second", "gzip"}, {1, "/second", "gzip"}, {1, "/third", "gzip"}}},
  };
  for (const Case& c : cases) {
    H2TlsServer server([&](int connection, const h2::HeaderList& request) {
      const std::string path = request_field(request, ":path");
      ServerResponse r;
      r.body = "<title>" + path + " on " + std::to_string(connection) + "</title>\n";
      r.go_away_instead = c.go_away_instead && connection == 0 && path == "/second";
      return r;
    });
    TrustRoot trust(server.ca_file());
    Outcome first = fetch(server.url("/first"));
    EXPECT_EQ(first.fetch_error, "") << c.name;
    EXPECT_EQ(first.page, "<title>/first on 0</title>\n") << c.name;
    if (c.go_away_between) {
      ASSERT_TRUE(server.go_away(0, 5s)) << c.name;
    }

    Outcome second = fetch(server.url("/second"));
    EXPECT_EQ(second.fetch_error, "") << c.name;
    EXPECT_EQ(second.proto, "HTTP/2.0") << c.name;
    EXPECT_EQ(second.read_error, "") << c.name;
    EXPECT_EQ(second.page, "<title>/second on 1</title>\n") << c.name;
    // The new connection took the old one's place in the pool.
    Outcome third = fetch(server.url("/third"));
    EXPECT_EQ(third.page, "<title>/third on 1</title>\n") << c.name;

    EXPECT_EQ(server.connections(), 2) << c.name;
    EXPECT_EQ(server.requests(), c.seen) << c.name;
  }
}

}  // namespace
}  // namespace http
