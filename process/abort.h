#pragma once
// The abort: the program's one way of failing. It runs the failing task's pending clean-up, writes
// the report on standard error and ends the process with status 2.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace process {

// Scope: the pending clean-up of one routine. Actions registered with defer run last registered first,
// when the scope ends or when an abort passes through it. The argument words given to the constructor
// are the routine's own (where its text lies and its length), shown in its frame of a trace; a Scope
// must therefore be a local of the routine it speaks for.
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
  friend struct ScopeWords;
  Scope* outer_;
  std::vector<std::function<void()>> actions_;
  std::uintptr_t words_[2] = {0, 0};
  int word_count_ = 0;
};

// panic runs the pending clean-up of the calling thread, innermost scope first, stops the other tasks,
// writes "panic: " and `text` and the trace the trace level asks for to standard error, and ends the
// process with status 2. A second thread that panics meanwhile runs its clean-up and then waits for
// ever.
[[noreturn]] void panic(std::string_view text);

// fatal_out_of_memory: the run time's fatal error for a refused allocation of `size` bytes. No
// clean-up runs; traces of every task follow unless the trace level is 0; status 2.
[[noreturn]] void fatal_out_of_memory(std::size_t size);

// end_normally: the end after the program's main returned: status 0 at once, unless an abort runs on
// another task; then its clean-up gets up to 1000 yields, and once its report has begun this waits
// for the report to end the process.
[[noreturn]] void end_normally();

}  // namespace process
