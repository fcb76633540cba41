// The connection pool over HTTP/1.1: a connection whose response was read to its end serves the next
// request of its key; one the server closed, or that failed before any answer, is replaced without a
// word; bytes no request asked for are logged and end the connection.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/conn/pool.h"
#include "http/conn/tcp.h"
#include "http/core/log.h"
#include "tests/unit/support/fetch_outcome.h"
#include "tests/unit/support/script_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing_support::fetch;
using testing_support::Outcome;
using testing_support::read_head;
using testing_support::ScriptServer;
using testing_support::send;

const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n<title>p</title";

TEST(Pool, AConnectionServesTheNextRequestOfItsKey) {
  struct Case {
    const char* name;
    std::string answer;       // to every request
    std::size_t connections;  // for two fetches
  } cases[] = {
      {"kept alive", kPage, 1},
      {"the server asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 2},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 1},
      {"chunked, kept alive", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 1},
      {"a body until close", "HTTP/1.1 200 OK\r\n\r\nok", 2},
  };
  for (const auto& c : cases) {
    std::atomic<int> served{0};
    // Each connection answers up to two requests, then ends; a body that runs until the close ends
    // its connection at once.
    const bool until_close = c.answer.find("Length") == std::string::npos && c.answer.find("chunked") == std::string::npos;
    ScriptServer server([&](auto& peer, const std::string&) {
      for (int i = 0; i < (until_close ? 1 : 2); ++i) {
        if (i > 0 && read_head(peer).empty()) return;
        ++served;
        send(peer, c.answer);
      }
    });
    for (int i = 0; i < 2; ++i) {
      Outcome o = fetch(server.url());
      EXPECT_EQ(o.fetch_error + o.read_error, "") << c.name;
      EXPECT_NE(o.page, "") << c.name;
    }
    EXPECT_EQ(served.load(), 2) << c.name;
    EXPECT_EQ(server.requests().size(), c.connections) << c.name;
  }
}

TEST(Pool, AConnectionThatDiedIsReplacedWithoutAWord) {
  struct Case {
    const char* name;
    bool read_next;  // the first connection takes the second request before it ends, unanswered
  } cases[] = {{"closed while idle", false}, {"closed with the next request unanswered", true}};
  for (const auto& c : cases) {
    std::atomic<int> connection{0};
    ScriptServer server([&](auto& peer, const std::string&) {
      int n = connection++;
      send(peer, kPage);
      if (n == 0 && c.read_next) read_head(peer);
    });
    EXPECT_EQ(fetch(server.url()).page, "<title>p</title") << c.name;
    if (!c.read_next) std::this_thread::sleep_for(50ms);  // the server's end reaches the idle connection
    Outcome o = fetch(server.url());
    EXPECT_EQ(o.fetch_error, "") << c.name;
    EXPECT_EQ(o.page, "<title>p</title") << c.name;
    EXPECT_EQ(server.requests().size(), 2u) << c.name;
  }
}

TEST(Pool, BytesOnAnIdleConnectionAreLoggedAndEndIt) {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink old = set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ScriptServer server([&](auto& peer, const std::string&) {
    send(peer, kPage);
    testing_support::pause(30ms);
    send(peer, "HTTP/1.1 204 Surprise\r\n\r\n");
    testing_support::wait_closed(peer, 2s);
  });
  EXPECT_EQ(fetch(server.url()).page, "<title>p</title");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  set_log_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "Unsolicited response received on idle HTTP channel starting with \"HTTP/1.1 204 Surprise\\r\\n\\r\\n\"; "
            "err=<nil>\n");
}

TEST(Pool, ARedirectToTheSameHostGoesOnTheSameConnection) {
  ScriptServer server([&](auto& peer, const std::string&) {
    send(peer, "HTTP/1.1 302 Found\r\nLocation: /p\r\nContent-Length: 5\r\n\r\nmoved");
    if (read_head(peer).empty()) return;
    send(peer, kPage);
  });
  EXPECT_EQ(fetch(server.url()).page, "<title>p</title");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// Connected pairs of local sockets: the client end as an idle HTTP/1.1 connection, the server end kept
// to see what the pool does with it.
struct Pair {
  std::shared_ptr<H1Conn> conn;
  asio::ip::tcp::socket server;
};

Pair make_pair(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, PoolKey key) {
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  auto stream = std::make_unique<TcpStream>(std::move(client), "local", "remote");
  return Pair{std::make_shared<H1Conn>(std::move(stream), std::move(key)), std::move(server)};
}

// closed_by_pool: the server end sees the client end closed.
bool closed_by_pool(asio::ip::tcp::socket& server) {
  server.non_blocking(true);
  char c;
  std::error_code ec;
  server.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(PoolLimits, PerKeyAndInAllMostRecentFirst) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Clock::time_point now = Clock::now();
  Pool pool([&now] { return now; });
  const PoolKey key{"", "http", "a:80"};

  // A key keeps two: a third coming back is closed; the one that came back last is taken first.
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(make_pair(io, acceptor, key));
  std::vector<H1Conn*> raw;
  for (auto& p : pairs) raw.push_back(p.conn.get());
  for (auto& p : pairs) pool.put_idle(p.conn);
  io.poll();
  EXPECT_TRUE(closed_by_pool(pairs[2].server));
  EXPECT_EQ(pool.take_idle(key).get(), raw[1]);
  EXPECT_EQ(pool.take_idle(key).get(), raw[0]);
  EXPECT_EQ(pool.take_idle(key), nullptr);

  // In all, past the limit, the one idle longest is closed: by its time in the pool, not by when it
  // first came. The first one returns again after the others, so the second has been idle longest.
  auto key_of = [](std::size_t i) { return PoolKey{"", "http", std::to_string(i)}; };
  std::vector<Pair> many;
  for (std::size_t i = 0; i <= kMaxIdle; ++i) many.push_back(make_pair(io, acceptor, key_of(i)));
  for (std::size_t i = 0; i < kMaxIdle; ++i) {
    now += 1ms;
    pool.put_idle(many[i].conn);
  }
  now += 1ms;
  pool.put_idle(pool.take_idle(key_of(0)));
  now += 1ms;
  pool.put_idle(many[kMaxIdle].conn);
  io.poll();
  EXPECT_TRUE(closed_by_pool(many[1].server));
  EXPECT_EQ(pool.take_idle(key_of(1)), nullptr);
  EXPECT_NE(pool.take_idle(key_of(0)), nullptr);
  EXPECT_NE(pool.take_idle(key_of(2)), nullptr);
  EXPECT_NE(pool.take_idle(key_of(kMaxIdle)), nullptr);
}

TEST(PoolLimits, IdleTimeRunsOutAfterNinetySeconds) {
  // Two connections of a key, the second returned a minute after the first; then time passes.
  struct Case {
    std::chrono::seconds first_idle;  // when the pool is asked again
    bool first_served;
  } cases[] = {{89s, true}, {91s, false}};
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    Pool pool([&now] { return now; });
    const PoolKey key{"", "http", "a:80"};
    Pair first = make_pair(io, acceptor, key), second = make_pair(io, acceptor, key);
    pool.put_idle(first.conn);
    now += 60s;
    pool.put_idle(second.conn);
    io.poll();

    now = start + c.first_idle;
    EXPECT_EQ(pool.take_idle(key), second.conn) << c.first_idle.count();
    if (c.first_served) {
      EXPECT_EQ(pool.take_idle(key), first.conn) << c.first_idle.count();
    } else {
      // Passed over, and closed on the way.
      EXPECT_EQ(pool.take_idle(key), nullptr) << c.first_idle.count();
      EXPECT_TRUE(closed_by_pool(first.server)) << c.first_idle.count();
    }
  }
}

}  // namespace
}  // namespace http
