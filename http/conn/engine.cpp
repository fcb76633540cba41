#include "http/conn/engine.h"

#include <asio/executor_work_guard.hpp>

#include "platform/tasks.h"

namespace http {

Engine::Engine() {
  std::atomic<bool> started{false};
  std::thread([this, &started] {
    platform::Task task("http::Engine::run", false, true);
    task.run_on_thread();
    thread_id_ = std::this_thread::get_id();
    started.store(true);
    started.notify_one();
    auto guard = asio::make_work_guard(context_);
    context_.run();
  }).detach();
  started.wait(false);
}

Engine& Engine::instance() {
  // Never destroyed: no static destructor may wait on the engine's thread at the end of the process.
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace http
