#include "http/conn/engine.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <asio/executor_work_guard.hpp>

#include "http/tls/crypto.h"
#include "platform/memory.h"
#include "platform/tasks.h"
#include "platform/thread.h"

namespace http {

// The stack a new thread asks the system for.
constexpr std::size_t kThreadStack = 8 << 20;
// The warm-up thread's stack: libcrypto's key generation and fetches, no deep recursion.
constexpr std::size_t kWarmUpStack = 1 << 20;

// Below this many processes allowed to the user, the warm-up takes no thread: so tight a budget is
// meant for the fetch's own threads (the engine's, the name look-up's).
constexpr std::size_t kWarmUpProcessLimit = 64;

namespace {

// Set while the warm-up runs. A trivial atomic, so that it outlives every static destructor.
std::atomic<bool> warming{false};

// Runs at a normal exit (tests; the program ends without exit handlers): libcrypto's own exit
// handler frees its tables, so the warm-up must have left them first.
void wait_for_warm_up() { warming.wait(true); }

// The TLS handshake's algorithms fetched on a short thread of their own while the first fetch (plain
// HTTP) runs: the engine's thread stays free for that fetch, and nothing leaves the process. Without
// it each handshake builds what it needs, as it would anyway.
void start_warm_up() {
  if (platform::process_limit() < kWarmUpProcessLimit) return;
  warming.store(true);
  if (std::atexit(wait_for_warm_up) != 0 || platform::start_thread(kWarmUpStack, [] {
        tls::warm_up();
        tls::leave_thread();
        warming.store(false);
        warming.notify_all();
      }) != 0)
    warming.store(false);
}

}  // namespace

Engine::Engine() {
  tls::init_crypto();  // before the client's first use of libcrypto
  std::atomic<bool> started{false};
  try {
    std::thread([this, &started] {
      platform::Task task("http::Engine::run", false, true);
      task.run_on_thread();
      thread_id_ = std::this_thread::get_id();
      started.store(true);
      started.notify_one();
      auto guard = asio::make_work_guard(context_);
      context_.run();
    }).detach();
  } catch (const std::system_error&) {
    // Without its thread the client can do nothing: the run time's fatal error, as when memory for
    // the thread's stack is refused.
    platform::out_of_memory(kThreadStack);
  }
  started.wait(false);
  start_warm_up();  // after the engine's thread, which the client cannot do without
}

Engine& Engine::instance() {
  // Never destroyed: no static destructor may wait on the engine's thread at the end of the process.
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace http
