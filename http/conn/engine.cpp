#include "http/conn/engine.h"

#include <system_error>

#include <asio/executor_work_guard.hpp>

#include "platform/memory.h"
#include "platform/tasks.h"

namespace http {

// The stack a new thread asks the system for.
constexpr std::size_t kThreadStack = 8 << 20;

Engine::Engine() {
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
}

Engine& Engine::instance() {
  // Never destroyed: no static destructor may wait on the engine's thread at the end of the process.
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace http
