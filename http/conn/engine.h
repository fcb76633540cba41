#pragma once
// Engine: the client's event engine. One thread runs every task of the client (timers, dials,
// connection readers); the caller's thread hands work over and waits for its result.

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace http {

using Clock = std::chrono::steady_clock;
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

class Engine {
 public:
  // The process-wide engine, started on first use and never stopped: the process ends without
  // waiting for it.
  static Engine& instance();

  asio::any_io_executor executor() { return context_.get_executor(); }
  bool on_engine_thread() const { return std::this_thread::get_id() == thread_id_; }

  // run hands `task` to the engine and waits on the calling thread for its result. Not for use from
  // the engine's own thread.
  template <class T>
  T run(asio::awaitable<T> task) {
    // A mutex and condition variable: the waiting thread sleeps in the kernel at once, where a
    // spinning wait would yield its processor again and again on a busy machine.
    std::optional<T> result;
    std::exception_ptr failure;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::co_spawn(context_, store(std::move(task), &result), [&](std::exception_ptr e) {
      std::lock_guard lock(mu);
      failure = e;
      done = true;
      cv.notify_one();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }

  Engine();
  asio::io_context context_{1};
  std::thread::id thread_id_;
};

// Event: a one-shot signal that tasks of the engine can wait for.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  // wait: until the event is set (at once when it is already).
  asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(kAsTuple);
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace http
