#pragma once
// The abort: the program's one way of failing. It runs the failing task's pending clean-up, writes
// the report on standard error and ends the process with status 2.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace process {

// Scope: the pending clean-up of one routine. Actions registered with defer run last registered first,
// when the scope ends or when an abort passes through it. The argument words given to the constructor
// are the routine's own, shown in its frame of a trace.
class Scope {
 public:
  explicit Scope(std::string_view argument);
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void defer(std::function<void()> action);

 private:
  friend void run_pending();
  Scope* outer_;
  std::vector<std::function<void()>> actions_;
  std::uintptr_t words_[2] = {0, 0};
  int word_count_ = 0;
};

// panic runs the pending clean-up, writes "panic: " and `text` and the trace, and exits with status 2.
[[noreturn]] void panic(std::string_view text);

}  // namespace process
