// The fetch against scripted local servers: the request on the wire, the body as the page reads it,
// and the exact texts of failures and of the time limit.

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "http/client.h"
#include "tests/unit/support/fetch_outcome.h"
#include "tests/unit/support/gzip_text.h"
#include "tests/unit/support/script_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing_support::fetch;
using testing_support::gzip_of;
using testing_support::Outcome;
using testing_support::pause;
using testing_support::ScriptServer;
using testing_support::send;

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

TEST(Fetch, SendsTheExactRequestHead) {
  ScriptServer server([](auto& peer, const std::string&) { send(peer, "HTTP/1.1 204 No Content\r\n\r\n"); });
  Outcome o = fetch(server.url());
  EXPECT_EQ(o.fetch_error, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nUser-Agent: Errand/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(Fetch, ReadsEveryFramingOfTheBody) {
  const std::string page = "<html>\n<title>x</title>\n</html>\n";
  const std::string gz = gzip_of(page);
  std::string large(300 * 1024, 'a');  // larger than the connection's buffer: read straight through
  large.replace(1000, 7, "<title>");
  struct Case {
    const char* name;
    std::string response;
    std::string want;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page + "extra", page},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\n<html\r\n" +
                      hex(page.size() - 5) + "\r\n" + page.substr(5) + "\r\n0\r\nX-T: 1\r\n\r\n", page},
      {"large chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(large.size() - 10) + "\r\n" +
                           large.substr(0, large.size() - 10) + "\r\na\r\n" + large.substr(large.size() - 10) + "\r\n0\r\n\r\n",
       large},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + page, page},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nContent-Length: " + std::to_string(gz.size()) +
                   "\r\n\r\n" + gz, page},
      {"gzip listed with another coding stays coded", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\n\r\n" + gz, gz},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", ""},
      {"leading 100 passed over", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"every interim response passed over",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](auto& peer, const std::string&) { send(peer, c.response); });
    Outcome o = fetch(server.url());
    EXPECT_EQ(o.fetch_error, "") << c.name;
    EXPECT_EQ(o.read_error, "") << c.name;
    EXPECT_EQ(o.page, c.want) << c.name;
  }
}

TEST(Fetch, InterimResponsesArePassedOver) {
  // Larger than the connection's buffer, so the page after the interim answer is read through and
  // not only out of what the head's reads left buffered.
  std::string page(40 * 1024, 'p');
  page.replace(20000, 7, "<title>");
  const std::string final_head = "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent in turn, with a pause between
    int status;
    std::string page;
    bool final_fields;  // the final answer's fields, not the interim one's
  } cases[] = {
      {"100 alone, then the page", {interim, final_head + page}, 200, page, true},
      {"100 and the head in one write, the page after", {interim + final_head, page}, 200, page, true},
      {"100 and a chunked page in one write",
       {interim + "HTTP/1.1 200 OK\r\nX-Final: 1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(page.size()) + "\r\n" + page +
        "\r\n0\r\n\r\n"},
       200, page, true},
      // Every interim response is passed over, however many come (up to a bound).
      {"a second 100 is passed over too", {interim, interim, final_head + page}, 200, page, true},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](auto& peer, const std::string&) {
      for (std::size_t i = 0; i < c.writes.size(); ++i) {
        if (i > 0) pause(20ms);
        send(peer, c.writes[i]);
      }
    });
    Outcome o = fetch(server.url());
    EXPECT_EQ(o.fetch_error, "") << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.read_error, "") << c.name;
    EXPECT_TRUE(o.page == c.page) << c.name << ": " << o.page.size() << " bytes";
    if (c.final_fields) {
      EXPECT_EQ(o.header.get("X-Final"), "1") << c.name;
      EXPECT_FALSE(o.header.has("X-Interim")) << c.name;
    }
  }
}

TEST(Fetch, BodyFailuresKeepTheirOwnText) {
  struct Case {
    const char* name;
    std::string response;
    std::string want;
  } cases[] = {
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>", "unexpected EOF"},
      {"chunk cut in its data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "http: unexpected EOF reading trailer"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 ;x\r\na\r\n0\r\n\r\n",
       "invalid byte in chunk length"},
      {"gzip that is not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n<html><title>", "gzip: invalid header"},
      {"gzip cut short", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](auto& peer, const std::string&) { send(peer, c.response); });
    Outcome o = fetch(server.url());
    EXPECT_EQ(o.fetch_error, "") << c.name;
    EXPECT_EQ(o.read_error, c.want) << c.name;
  }
}

TEST(Fetch, EndlessInterimResponsesFail) {
  ScriptServer server([](auto& peer, const std::string&) {
    for (int i = 0; i < 40; ++i) send(peer, "HTTP/1.1 100 Continue\r\n\r\n");
    send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(fetch(server.url()).fetch_error, "Get " + server.url() + ": errand: too many 1xx informational responses");
}

TEST(Fetch, AConnectionThatEndsInsideTheHeadBrokeUnderTheRequest) {
  // A server that ends the connection once its answer has begun broke it under the request; one that
  // ends it before answering at all gives the end's own text, and a head that is wrong on a sound
  // connection its own.
  struct Case {
    const char* name;
    std::string response;
    std::string want;
  } cases[] = {
      {"closed before answering", "", "EOF"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "errand: HTTP/1.x transport connection broken: unexpected EOF"},
      {"closed after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n",
       "errand: HTTP/1.x transport connection broken: unexpected EOF"},
      {"no status code", "HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "bad Content-Length \"x\""},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](auto& peer, const std::string&) { send(peer, c.response); });
    EXPECT_EQ(fetch(server.url()).fetch_error, "Get " + server.url() + ": " + c.want) << c.name;
  }
}

TEST(Fetch, PlainHttpAnswerOnAnHttpsAddress) {
  // The server answers the ClientHello in plain HTTP, as soon as the connection opens.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread answer([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    send(peer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    testing_support::wait_closed(peer, 2s);
  });
  std::string url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  Outcome o = fetch(url);
  answer.join();
  EXPECT_EQ(o.fetch_error, "Get " + url + ": http: server gave HTTP response to HTTPS client");
}

TEST(Fetch, RefusedConnectionNamesTheAddress) {
  int port;
  {
    ScriptServer server([](auto&, const std::string&) {});
    port = server.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Outcome o = fetch(url);
  EXPECT_EQ(o.fetch_error, "Get " + url + ": dial tcp 127.0.0.1:" + std::to_string(port) + ": connectex: Connection refused");
  EXPECT_EQ(o.system_code, ECONNREFUSED);
}

TEST(Fetch, AddressFailuresBeforeAnythingIsSent) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"example.com/", "Get example.com/: unsupported protocol scheme \"\""},
      {":x", "parse :x: missing protocol scheme"},
      {"ftp://example.com/", "Get ftp://example.com/: unsupported protocol scheme \"ftp\""},
      {"http:///path", "Get http:///path: http: no Host in request URL"},
      {"http://127.0.0.1:99999/", "Get http://127.0.0.1:99999/: dial tcp: address 99999: invalid port"},
      // A password never shows in a text of ours, parsed or not.
      {"http://u:pw@[::1/", "parse http://u:***@[::1/: missing ']' in host"},
      {"ftp://u:pw@example.com/", "Get ftp://u:***@example.com/: unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url).fetch_error, c.want) << c.url;
}

TEST(Fetch, TimeLimitNamesThePhase) {
  const std::string note_headers = " (TimeLimit exceeded while awaiting headers)";
  struct Case {
    const char* name;
    ScriptServer::Script script;
    bool in_body;
  } cases[] = {
      {"silent server", [](auto& peer, const std::string&) { testing_support::wait_closed(peer, 3s); }, false},
      {"slow header",
       [](auto& peer, const std::string&) {
         send(peer, "HTTP/1.1 200 OK\r\n");
         testing_support::wait_closed(peer, 3s);
       },
       false},
      {"trickling body",
       [](auto& peer, const std::string&) {
         send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         for (int i = 0; i < 30; ++i) {
           send(peer, "x");
           pause(50ms);
         }
       },
       true},
  };
  for (const auto& c : cases) {
    ScriptServer server(c.script);
    Outcome o = fetch(server.url(), 400ms);
    if (c.in_body) {
      EXPECT_EQ(o.fetch_error, "") << c.name;
      EXPECT_EQ(o.read_error, "errand: request canceled (TimeLimit exceeded while reading body)") << c.name;
    } else {
      EXPECT_EQ(o.fetch_error, "Get " + server.url() + ": errand: request canceled" + note_headers) << c.name;
    }
  }
}

TEST(Fetch, TimeLimitWhileWaitingForTheConnection) {
  // A listener whose queue is full takes no further connection: the connect hangs.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  auto ep = full.local_endpoint();
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // The connect call is made when the operation starts; the context never runs, so nothing waits.
    fillers.emplace_back(io);
    fillers.back().async_connect(ep, [](std::error_code) {});
  }
  std::string url = "http://127.0.0.1:" + std::to_string(ep.port()) + "/";
  Outcome o = fetch(url, 500ms);
  EXPECT_EQ(o.fetch_error,
            "Get " + url + ": errand: request canceled while waiting for connection (TimeLimit exceeded while awaiting headers)");
}

}  // namespace
}  // namespace http
