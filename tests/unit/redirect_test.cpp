// Redirects inside one fetch against a scripted local server: which responses are followed, the next
// request's head, the limit of 10 requests, the texts of a failed hop and their Address, and how much
// of a redirect body is read.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "http/client.h"
#include "tests/unit/support/fetch_outcome.h"
#include "tests/unit/support/script_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptServer;
using testing_support::send;

using testing_support::fetch;
using testing_support::Outcome;

std::string path_of(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

// A server that answers each path with its entry ("*" for any other); "$PORT" in an answer stands
// for the server's own port.
struct Site {
  explicit Site(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)), server([this](auto& peer, const std::string& head) {
          auto it = answers_.find(path_of(head));
          std::string a = it != answers_.end() ? it->second : answers_.at("*");
          for (std::size_t at; (at = a.find("$PORT")) != std::string::npos;) a.replace(at, 5, std::to_string(port()));
          send(peer, a);
        }) {}
  int port() const { return server.port(); }
  std::string url(const std::string& path = "/") const { return server.url(path); }
  std::map<std::string, std::string> answers_;
  ScriptServer server;
};

std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}
const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n<title>p</title";

TEST(Redirect, WhichResponsesAreFollowed) {
  struct Case {
    std::string answer;  // the answer to "/"; "/p" serves kPage
    std::size_t requests;
    std::string page;  // the page's text, or the fetch error with "URL" for the first address
  } cases[] = {
      {redirect(301, "/p"), 2, "<title>p</title"},
      {redirect(302, "/p"), 2, "<title>p</title"},
      {redirect(303, "/p"), 2, "<title>p</title"},
      {redirect(307, "/p"), 2, "<title>p</title"},
      {redirect(308, "/p"), 2, "<title>p</title"},
      {"HTTP/1.1 307 X\r\nContent-Length: 4\r\n\r\n307!", 1, "307!"},
      {"HTTP/1.1 308 X\r\nLocation: \r\nContent-Length: 4\r\n\r\n308!", 1, "308!"},
      {"HTTP/1.1 300 X\r\nLocation: /p\r\nContent-Length: 4\r\n\r\n300!", 1, "300!"},
      {"HTTP/1.1 305 X\r\nLocation: /p\r\nContent-Length: 4\r\n\r\n305!", 1, "305!"},
      {"HTTP/1.1 302 X\r\nContent-Length: 0\r\n\r\n", 1, "Get URL: 302 response missing Location header"},
      {"HTTP/1.1 301 X\r\nLocation: \r\nContent-Length: 0\r\n\r\n", 1, "Get URL: 301 response missing Location header"},
      {redirect(302, "ftp://127.0.0.1/x"), 1, "Get ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {redirect(302, "http://a b/"), 1,
       "Get URL: failed to parse Location header \"http://a b/\": parse http://a b/: invalid character \" \" in host name"},
      {redirect(302, "x:y#%zz"), 1,
       "Get URL: failed to parse Location header \"x:y#%zz\": parse x:y#%zz: invalid URL escape \"%zz\""},
      {redirect(302, "http://[::1/#f"), 1,
       "Get URL: failed to parse Location header \"http://[::1/#f\": parse http://[::1/: missing ']' in host"},
  };
  for (const auto& c : cases) {
    Site site({{"/", c.answer}, {"/p", kPage}});
    Outcome o = fetch(site.url());
    std::string got = o.fetch_error.empty() ? o.page : o.fetch_error;
    std::string want = c.page;
    if (std::size_t at = want.find("URL"); at != std::string::npos) want.replace(at, 3, site.url());
    EXPECT_EQ(got, want) << c.answer;
    EXPECT_EQ(site.server.requests().size(), c.requests) << c.answer;
  }
}

TEST(Redirect, TheNextRequestHead) {
  // By turn: a relative Location with a query and a fragment, then one of only a fragment, then the page.
  std::atomic<int> turn{0};
  ScriptServer server([&](auto& peer, const std::string&) {
    const char* answers[] = {"a?q#frag", "#only"};
    int n = turn++;
    send(peer, n < 2 ? redirect(302, answers[n]) : kPage);
  });
  Outcome o = fetch(server.url());
  EXPECT_EQ(o.page, "<title>p</title");
  auto heads = server.requests();
  ASSERT_EQ(heads.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The fragment is never sent; it shows in the Referer of the hop after it. A Location of only a
  // fragment keeps the query.
  EXPECT_EQ(heads[1], "GET /a?q HTTP/1.1\r\n" + host + "User-Agent: Errand/1.1\r\nReferer: " + server.url() +
                          "\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(heads[2], "GET /a?q HTTP/1.1\r\n" + host + "User-Agent: Errand/1.1\r\nReferer: " + server.url("/a?q#frag") +
                          "\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(Redirect, UserInformationIsSentAsBasicAndNeverShown) {
  int closed_port;
  {
    ScriptServer gone([](auto&, const std::string&) {});
    closed_port = gone.port();
  }
  const std::string there = "http://user:pw@127.0.0.1:$PORT/b";
  const std::string refused = "http://user:pw@127.0.0.1:" + std::to_string(closed_port) + "/";
  Site site({{"/", redirect(302, there)}, {"/b", redirect(302, refused)}});
  Outcome o = fetch(site.url());
  EXPECT_EQ(o.fetch_error, "Get http://user:***@127.0.0.1:" + std::to_string(closed_port) + "/: dial tcp 127.0.0.1:" +
                               std::to_string(closed_port) + ": connectex: Connection refused");
  auto heads = site.server.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("\r\nAuthorization: Basic dXNlcjpwdw==\r\nReferer: " + site.url() + "\r\n"), std::string::npos)
      << heads[1];
}

TEST(Redirect, StopsAfterTenRequests) {
  // Every hop redirects to the next number; a chain of 9 ends in a page, a longer one is cut.
  Site forever({{"*", redirect(302, "next")}});
  Outcome o = fetch(forever.url());
  EXPECT_EQ(o.fetch_error, "Get next: stopped after 10 redirects");
  EXPECT_EQ(forever.server.requests().size(), 10u);

  std::map<std::string, std::string> nine{{"/9", kPage}};
  for (int i = 0; i < 9; ++i) nine["/" + std::to_string(i)] = redirect(302, "/" + std::to_string(i + 1));
  Site chain(nine);
  EXPECT_EQ(fetch(chain.url("/0")).page, "<title>p</title");
  EXPECT_EQ(chain.server.requests().size(), 10u);

  Site masked({{"*", redirect(302, "http://u:secret@127.0.0.1:$PORT/")}});
  EXPECT_EQ(fetch(masked.url()).fetch_error,
            "Get http://u:***@127.0.0.1:" + std::to_string(masked.port()) + "/: stopped after 10 redirects");
}

TEST(Redirect, ARedirectBodyIsReadALittleOrNotAtAll) {
  // Neither server ever ends its redirect body: a client reading it to its end would wait until the
  // limit. One announces a long body (closed unread), one sends 2,048 bytes of one of unknown length.
  const std::string announced = "HTTP/1.1 302 X\r\nLocation: /p\r\nContent-Length: 1048576\r\n\r\n";
  const std::string unknown = "HTTP/1.1 302 X\r\nLocation: /p\r\n\r\n" + std::string(2048, 'x');
  for (const std::string& answer : {announced, unknown}) {
    ScriptServer server([&](auto& peer, const std::string& head) {
      if (path_of(head) == "/p") return send(peer, kPage);
      send(peer, answer);
      testing_support::wait_closed(peer, 3s);
    });
    Outcome o = fetch(server.url(), 2s);
    EXPECT_EQ(o.fetch_error, "") << answer.substr(0, 60);
    EXPECT_EQ(o.page, "<title>p</title");
  }
}

TEST(Redirect, ALaterHopThatTimesOutNamesItsAddress) {
  ScriptServer server([](auto& peer, const std::string& head) {
    if (path_of(head) == "/") return send(peer, redirect(302, "/slow"));
    testing_support::wait_closed(peer, 3s);
  });
  Outcome o = fetch(server.url(), 400ms);
  EXPECT_EQ(o.fetch_error,
            "Get " + server.url("/slow") + ": errand: request canceled (TimeLimit exceeded while awaiting headers)");
}

}  // namespace
}  // namespace http
