#pragma once
// Resolver: the system's name look-up, which blocks, run on reused threads of its own. At most
// kMaxLookups system look-ups run at once (the rest wait their turn); look-ups of one name that
// overlap in time share one system call and its answer.
//
// lookup runs on the engine's thread; the system calls run on the look-up threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/scope.h"
#include "platform/net.h"

namespace http {

// System look-ups at once in the process; a further one waits for a thread to come free.
inline constexpr std::size_t kMaxLookups = 500;
// The stack of a look-up thread: the system resolver and its modules need far less than a default
// thread's 8 MiB, and up to kMaxLookups of them may exist.
inline constexpr std::size_t kLookupStack = 512 * 1024;

class Resolver {
 public:
  // The process-wide resolver, never destroyed.
  static Resolver& instance();

  // lookup waits for the system's answer for `host`, or until `scope` is cancelled: then nullopt, and
  // the name leaves the sharing, so the next look-up of it asks the system anew.
  asio::awaitable<std::optional<platform::LookupResult>> lookup(const std::string& host, Scope& scope);

 private:
  struct Flight;
  struct Job {
    std::string host;
    std::function<void(platform::LookupResult)> done;  // called on the look-up thread
  };

  // submit queues a system look-up; it fails at once only when no thread can run it.
  void submit(Job job);
  void work();

  // The engine's side: look-ups under way, by name.
  std::map<std::string, std::shared_ptr<Flight>> flights_;

  // The look-up threads' side.
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> queue_;  // bounded by the dials under way, each waiting for one look-up
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace http
