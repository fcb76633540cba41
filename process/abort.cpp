#include "process/abort.h"

#include <unistd.h>

#include <string>

namespace process {
namespace {
thread_local Scope* innermost = nullptr;
}

void run_pending() {
  while (Scope* s = innermost) {
    innermost = s->outer_;
    while (!s->actions_.empty()) {
      auto action = std::move(s->actions_.back());
      s->actions_.pop_back();
      action();
    }
  }
}

Scope::Scope() : outer_(innermost) { innermost = this; }

Scope::Scope(std::string_view argument) : Scope() {
  words_[0] = reinterpret_cast<std::uintptr_t>(argument.data());
  words_[1] = argument.size();
  word_count_ = 2;
}

Scope::~Scope() {
  while (!actions_.empty()) {
    auto action = std::move(actions_.back());
    actions_.pop_back();
    action();
  }
  innermost = outer_;
}

void Scope::defer(std::function<void()> action) { actions_.push_back(std::move(action)); }

void panic(std::string_view text) {
  run_pending();
  std::string line = "panic: " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(2);
}

}  // namespace process
