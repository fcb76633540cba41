// The whole-body read: the buffer's growth rule, the room offered to each read, and what ends it.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "http/client.h"
#include "http/client/transport.h"

namespace http {
namespace {

// ScriptedBody hands out `chunk` bytes per read ("abc..." repeating) until `total`, then the end or
// `failure`; it records the room each read was offered.
class ScriptedBody final : public BodySource {
 public:
  ScriptedBody(std::size_t total, std::size_t chunk, Error failure = {})
      : total_(total), chunk_(chunk), failure_(std::move(failure)) {}

  asio::awaitable<ReadResult> read(std::span<std::byte> into) override {
    offered.push_back(into.size());
    std::size_t n = std::min({chunk_, into.size(), total_ - sent_});
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::byte>('a' + (sent_ + i) % 26);
    sent_ += n;
    if (sent_ < total_) co_return ReadResult{n, {}};
    co_return ReadResult{n, failure_ ? failure_ : eof()};
  }
  asio::awaitable<Error> close() override { co_return Error{}; }

  std::vector<std::size_t> offered;

 private:
  std::size_t total_, chunk_, sent_ = 0;
  Error failure_;
};

TEST(ReadAll, GrowsByTheRuleAndOffersAllFreeRoom) {
  auto source = std::make_shared<ScriptedBody>(5000, 700);
  Body body(source);
  auto page = read_all(body);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(page->view()[i], static_cast<char>('a' + i % 26)) << i;
  // Capacities 512, 1536, 3584, 7680: a new one whenever fewer than 512 bytes are free.
  std::vector<std::size_t> want = {512, 1536 - 512, 3584 - 1212, 3584 - 1912, 3584 - 2612, 7680 - 3312,
                                   7680 - 4012, 7680 - 4712};
  EXPECT_EQ(source->offered, want);
  EXPECT_EQ(page->capacity(), 7680u);
}

TEST(ReadAll, EndAndBytesTogetherAndFailures) {
  {
    auto source = std::make_shared<ScriptedBody>(0, 1);
    Body body(source);
    auto page = read_all(body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 0u);  // an empty page is a page
  }
  {
    auto source = std::make_shared<ScriptedBody>(100, 100);
    Body body(source);
    auto page = read_all(body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 100u);  // the bytes that came with the end count
    EXPECT_EQ(source->offered.size(), 1u);
  }
  {
    auto source = std::make_shared<ScriptedBody>(3000, 1000, unexpected_eof());
    Body body(source);
    auto page = read_all(body);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "unexpected EOF");
  }
}

TEST(ReadAll, AnAnnouncedLengthGivesItsRoomAtOnce) {
  struct Row {
    std::int64_t length;
    std::size_t first_room;
  } rows[] = {
      {5000, 5512},
      {0, 512},
      {std::int64_t{1} << 50, (std::size_t{1} << 30) - 512},  // never more than the page limit
  };
  for (const auto& row : rows) {
    auto source = std::make_shared<ScriptedBody>(5000, 5000);
    Body body(source, row.length);
    auto page = read_all(body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 5000u);
    EXPECT_EQ(source->offered.front(), row.first_room) << row.length;
  }
  // A server that announced more than it sent still ends with its own failure, not with memory.
  auto source = std::make_shared<ScriptedBody>(3000, 1000, unexpected_eof());
  Body body(source, std::int64_t{1} << 40);
  auto page = read_all(body);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "unexpected EOF");
}

TEST(ReadAll, TheNextPageReusesALargeBufferButKeepsTheGrowthRule) {
  const char* large = nullptr;
  {
    Body body(std::make_shared<ScriptedBody>(3 << 20, 1 << 16));
    auto page = read_all(body);
    ASSERT_TRUE(page);
    // Grown from the heap into pages of its own and on: every byte where it was read.
    std::string_view v = page->view();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < v.size(); ++i) wrong += v[i] != static_cast<char>('a' + i % 26);
    EXPECT_EQ(wrong, 0u);
    large = v.data();
  }
  auto source = std::make_shared<ScriptedBody>(5000, 700);
  Body body(source);
  auto page = read_all(body);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->view().data(), large);
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(page->view()[i], static_cast<char>('a' + i % 26)) << i;
  EXPECT_EQ(source->offered.front(), 512u);
  EXPECT_EQ(page->capacity(), 7680u);
}

// BusyBody's reads always complete at once with nothing, as a socket that always has bytes ready would
// return without a turn of the engine's loop; a timer started on the engine ends it, if it ever runs.
class BusyBody final : public BodySource {
 public:
  asio::awaitable<ReadResult> read(std::span<std::byte>) override {
    if (!timer_) {
      timer_.emplace(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      timer_->async_wait([this](std::error_code) { rang_ = true; });
    }
    if (rang_) co_return ReadResult{0, Error::text("the timer ran")};
    if (++reads_ == 50'000'000) co_return ReadResult{0, Error::text("the timer never ran")};
    co_return ReadResult{0, {}};
  }
  asio::awaitable<Error> close() override { co_return Error{}; }

 private:
  std::optional<asio::steady_timer> timer_;
  bool rang_ = false;
  std::size_t reads_ = 0;
};

TEST(ReadAll, ReadsThatNeverWaitStillLetTheEnginesTimersRun) {
  Body body(std::make_shared<BusyBody>());
  auto page = read_all(body);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "the timer ran");
}

// EndlessBody claims to fill every room it is offered, writing nothing (the pages stay untouched).
class EndlessBody final : public BodySource {
 public:
  asio::awaitable<ReadResult> read(std::span<std::byte> into) override { co_return ReadResult{into.size(), {}}; }
  asio::awaitable<Error> close() override { co_return Error{}; }
};

TEST(ReadAllDeathTest, APageBeyondOneGibibyteIsMemoryRunningOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Capacity 1 GiB - 512 is the last the page reaches; the next growth is refused as memory running out.
  EXPECT_EXIT(
      {
        Body body(std::make_shared<EndlessBody>());
        (void)read_all(body);
      },
      testing::ExitedWithCode(2), "cannot allocate 2147483136-byte block .*\nfatal error: out of memory\n");
}

}  // namespace
}  // namespace http
