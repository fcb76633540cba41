#pragma once
// The task registry: a small record for each task of the process, so that the abort report can list
// the tasks that have no stack of their own to walk (the client's coroutines) or run on other threads.
//
// Usage by the HTTP client: make a Task for each engine thread, connection reader or writer, timer and
// dial, at the place that starts it (the record keeps that place: a std::source_location), keep it alive as long as the task
// lives, and tell it what the task does:
//
//   platform::Task task("http::Conn::read_loop");   // "created by" = the routine making this record
//   task.wait("IO wait");                           // suspended: the reason shows in place of "waiting"
//   task.run_on_thread();                           // resumed on the calling thread
//
// The main task (number 1) is registered by the start-up. Other tasks are numbered from 2 up in the
// order of their records. Once stop_tasks has been called (the abort has begun), every thread that
// makes a record or changes one parks for good instead: no task starts or moves on after that.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace platform {

#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
// SourcePlace: std::source_location where the compiler cannot give it (clang 14 with this library).
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) noexcept {
    SourcePlace p;
    p.file_ = file;
    p.line_ = line;
    p.function_ = function;
    return p;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// TaskState: the run time's states of a task; kWaiting shows the wait reason instead of a word.
enum class TaskState : std::uint8_t { kIdle, kRunnable, kRunning, kSyscall, kWaiting, kDead, kCopystack };

inline constexpr std::uint64_t kMainTask = 1;

// TaskSnapshot: a task as the report shows it, copied out of the registry.
struct TaskSnapshot {
  std::uint64_t id = 0;
  std::string name;              // qualified routine name of the task's body
  TaskState state = TaskState::kIdle;
  std::string wait_reason;       // shown in place of "waiting"
  bool on_other_thread = false;  // running on a thread other than the caller of snapshot_tasks
  bool system = false;           // a background task of the run time: shown only at the system level
  bool locked_to_thread = false; // bound to one thread for its whole life
  std::int64_t blocked_minutes = 0;  // whole minutes in kWaiting or kSyscall so far
  SourcePlace created_at;   // the statement that made the record
  std::uintptr_t created_pc = 0;     // the return point of that call, for the "+0x" distance
  SourcePlace waiting_at;   // where the task last waited, when it did
  bool has_waiting_at = false;
};

// Task: the record of one task, removed when the Task is destroyed.
class Task {
 public:
  // Task registers a runnable task named `name`, created at `where`. `system` marks a background task
  // of the run time; `locked` a task bound to one thread.
  [[gnu::noinline]] explicit Task(std::string name, bool system = false, bool locked = false,
                                  SourcePlace where = SourcePlace::current());
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  std::uint64_t id() const { return id_; }

  // wait: the task is suspended for `reason` at `at`.
  void wait(std::string_view reason, SourcePlace at = SourcePlace::current());
  // run_on_thread: the task runs on the calling thread from now on, until the next wait or set_state.
  void run_on_thread();
  // set_state: any other state (kSyscall for a blocking call, kRunnable when ready to resume).
  void set_state(TaskState state);

 private:
  std::uint64_t id_;
};

// register_main_task records the calling thread as the main task, number 1. Called once at start.
void register_main_task();

// current_task: the task running on the calling thread, 0 when none is recorded.
std::uint64_t current_task();

// snapshot_tasks: copies of all records, in order of their numbers.
std::vector<TaskSnapshot> snapshot_tasks();

// stop_tasks: from now on no task starts or changes state; threads that try park for good.
void stop_tasks();
bool tasks_stopped();

// report_lock: held by an abort report from its first piece to its end, and by a log line while it is
// written, so that no log line lands inside a report. A log line that finds tasks stopped parks instead.
std::mutex& report_lock();

}  // namespace platform
