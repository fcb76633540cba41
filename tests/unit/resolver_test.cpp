// The resolver: look-ups beyond the number of look-up threads wait their turn and all end; a look-up
// given up returns nothing and leaves no one waiting.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http/conn/resolver.h"

namespace http {
namespace {

TEST(Resolver, MoreLookupsThanThreadsAllEnd) {
  asio::io_context io;
  constexpr int kLookups = static_cast<int>(kMaxLookups) + 40;
  int ok = 0, ended = 0;
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      Scope scope(io.get_executor());
      // Numeric names: the system answers them without any network.
      std::string host = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      auto r = co_await Resolver::instance().lookup(host, scope);
      ++ended;
      if (r && r->status == platform::LookupResult::Status::kOk && r->addresses.size() == 1) ++ok;
    }, asio::detached);
  }
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(ended, kLookups);
  EXPECT_EQ(ok, kLookups);
}

TEST(Resolver, SharedAndGivenUpLookups) {
  asio::io_context io;
  std::vector<std::optional<platform::LookupResult>> answers(3);
  bool given_up_ended = false;
  // Two dials of one name wait for one answer; a third, cancelled at once, gives up alone.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      Scope scope(io.get_executor());
      answers[i] = co_await Resolver::instance().lookup("127.0.0.7", scope);
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Scope scope(io.get_executor());
    scope.cancel();
    answers[2] = co_await Resolver::instance().lookup("127.0.0.7", scope);
    given_up_ended = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(answers[0]->status, platform::LookupResult::Status::kOk);
  EXPECT_EQ(answers[0]->addresses.size(), answers[1]->addresses.size());
  EXPECT_TRUE(given_up_ended);
  EXPECT_FALSE(answers[2]);
}

}  // namespace
}  // namespace http
