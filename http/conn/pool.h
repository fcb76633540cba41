#pragma once
// Pool: the open connections of the process. HTTP/2 connections are kept by target address and carry
// many requests at once; a new connection whose server chose HTTP/2 joins through hand_off. HTTP/1.1
// connections wait idle by PoolKey between requests, within the idle limits, watched for the server
// closing them or sending what no request asked for.
//
// Every member runs on the engine's thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/conn/engine.h"
#include "http/conn/h1_conn.h"
#include "http/conn/h2_conn.h"
#include "http/conn/route.h"
#include "http/conn/stream.h"

namespace http {

// Idle HTTP/1.1 connections kept per pool key; a further one coming back is closed.
inline constexpr std::size_t kMaxIdlePerKey = 2;
// Idle HTTP/1.1 connections kept in all; past it, the one idle longest is closed.
inline constexpr std::size_t kMaxIdle = 100;
// An idle connection is closed after this long in the pool.
inline constexpr std::chrono::seconds kIdleLimit{90};
// The most of an unasked-for answer on an idle connection that its log line shows.
inline constexpr std::size_t kUnsolicitedShown = 4096;

// PoolClock: the time by which the pool measures how long a connection has been idle.
using PoolClock = std::function<Clock::time_point()>;

class Pool {
 public:
  // The pool measures idle time on `now`: the steady clock, or a test's own. The watch that closes a
  // connection left idle past the limit waits on a timer of the steady clock all the same.
  explicit Pool(PoolClock now = &Clock::now) : now_(std::move(now)) {}

  // h2: the pooled HTTP/2 connection to `target` when it can take a request, else null. A connection
  // that has closed leaves the pool here.
  std::shared_ptr<H2Conn> h2(const std::string& target);

  // hand_off: `stream`, whose server chose "h2", joins the pool under `target`, unless a pooled
  // connection already serves the target: then the newcomer is closed and the pooled one returned.
  // Fails when the HTTP/2 connection could not be started.
  asio::awaitable<Result<std::shared_ptr<H2Conn>>> hand_off(const std::string& target, StreamPtr stream);

  // take_idle: the idle connection of `key` that came back most recently and is still usable, or
  // null. It leaves the pool marked as reused.
  std::shared_ptr<H1Conn> take_idle(const PoolKey& key);

  // put_idle: `conn`, its response read to its end, serves the next request of its key: a request
  // waiting for a connection of that key takes it at once; else it waits idle within the limits.
  void put_idle(std::shared_ptr<H1Conn> conn);

  // Waiter: while it lives, a connection of its key coming back goes to `take` (once) instead of
  // waiting idle.
  class Waiter;
  [[nodiscard]] std::unique_ptr<Waiter> wait_for_return(const PoolKey& key,
                                                        std::function<void(std::shared_ptr<H1Conn>)> take);

 private:
  struct Idle {
    std::shared_ptr<H1Conn> conn;
    Clock::time_point since;
    bool gone = false;  // left the pool: its watch ends without touching the connection
  };
  struct Waiting {
    PoolKey key;
    std::function<void(std::shared_ptr<H1Conn>)> take;
  };

  asio::awaitable<void> watch(std::shared_ptr<Idle> idle, Clock::time_point until);
  void remove(const std::shared_ptr<Idle>& idle);
  void close_idle(const std::shared_ptr<Idle>& idle);

  PoolClock now_;
  std::map<std::string, std::shared_ptr<H2Conn>> h2_;
  std::map<PoolKey, std::vector<std::shared_ptr<Idle>>> idle_;  // per key, oldest first
  std::size_t idle_count_ = 0;
  std::list<Waiting> waiting_;

 public:
  class Waiter {
   public:
    Waiter(Pool* pool, std::list<Waiting>::iterator it) : pool_(pool), it_(it) {}
    ~Waiter() {
      if (pool_) pool_->waiting_.erase(it_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    friend class Pool;
    Pool* pool_;
    std::list<Waiting>::iterator it_;
  };
};

// unsolicited_line: the log line for bytes that came on an idle connection, with the read's error.
std::string unsolicited_line(ByteSpan bytes, const Error& err);

}  // namespace http
