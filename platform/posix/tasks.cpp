/*
 * Keeps a process-wide registry of task records keyed by task number, guarded by a single mutex,
 * so that a report can copy them out in number order. Task objects add their record on
 * construction, change it through change, and remove it on destruction. A thread-local number
 * tracks which task last ran on each thread. Once stop_tasks is called, constructing a Task or
 * changing its state parks the calling thread for good, while destruction still proceeds.
 */
#include "platform/tasks.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/control.h"

namespace platform {
namespace {

struct Record {
  TaskSnapshot info;
  // Reset to the empty id whenever the state is anything other than kRunning.
  std::thread::id thread;  // the thread it runs on while kRunning
  // Meaningful only while the state is kWaiting or kSyscall.
  std::chrono::steady_clock::time_point blocked_since;
};

std::mutex registry_lock;
std::map<std::uint64_t, Record>& registry() {
  static auto* records = new std::map<std::uint64_t, Record>;  // never destroyed: threads outlive exit
  return *records;
}
// Numbers start right after the main task's and are never reused.
std::atomic<std::uint64_t> next_id{kMainTask + 1};
std::atomic<bool> stopped{false};
// The task that last became running on this thread, or 0 once it leaves kRunning or is destroyed.
thread_local std::uint64_t running_here = 0;

void park_if_stopped() {
  if (stopped.load(std::memory_order_acquire)) wait_forever();
}

void change(std::uint64_t id, TaskState state, std::string_view reason, const SourcePlace* at) {
  // Parking happens before the lock is taken, so a stopped thread never holds the registry lock
  // while it waits forever.
  park_if_stopped();
  std::lock_guard lock(registry_lock);
  auto it = registry().find(id);
  // A number with no record, for example that of a destroyed task, is ignored.
  if (it == registry().end()) return;
  Record& r = it->second;
  bool was_blocked = r.info.state == TaskState::kWaiting || r.info.state == TaskState::kSyscall;
  bool blocked = state == TaskState::kWaiting || state == TaskState::kSyscall;
  // The clock starts only on entering a blocked state, so a move from kWaiting to kSyscall keeps
  // the original start time.
  if (blocked && !was_blocked) r.blocked_since = std::chrono::steady_clock::now();
  r.info.state = state;
  r.info.wait_reason = reason;
  // Without a place, the previous waiting place and its flag stay as they were.
  if (at != nullptr) {
    r.info.waiting_at = *at;
    r.info.has_waiting_at = true;
  }
  if (state == TaskState::kRunning) {
    r.thread = std::this_thread::get_id();
    running_here = id;
  } else {
    if (running_here == id) running_here = 0;
    r.thread = {};
  }
}

}  // namespace

Task::Task(std::string name, bool system, bool locked, SourcePlace where) {
  park_if_stopped();
  id_ = next_id.fetch_add(1);
  Record r;
  r.info.id = id_;
  r.info.name = std::move(name);
  r.info.state = TaskState::kRunnable;
  r.info.system = system;
  r.info.locked_to_thread = locked;
  r.info.created_at = where;
  // With the constructor kept out of line, the return address points into the routine that made
  // the Task.
  r.info.created_pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::lock_guard lock(registry_lock);
  registry().emplace(id_, std::move(r));
}

Task::~Task() {
  // Cleared only when this thread last ran the task, so another thread's current task is left
  // alone.
  if (running_here == id_) running_here = 0;
  std::lock_guard lock(registry_lock);
  registry().erase(id_);
}

void Task::wait(std::string_view reason, SourcePlace at) { change(id_, TaskState::kWaiting, reason, &at); }
void Task::run_on_thread() { change(id_, TaskState::kRunning, {}, nullptr); }
void Task::set_state(TaskState state) { change(id_, state, {}, nullptr); }

void register_main_task() {
  std::lock_guard lock(registry_lock);
  // A second call leaves the existing main record untouched.
  if (registry().count(kMainTask) != 0) return;
  Record r;
  r.info.id = kMainTask;
  r.info.name = "please::main";
  r.info.state = TaskState::kRunning;
  r.info.locked_to_thread = false;
  r.thread = std::this_thread::get_id();
  running_here = kMainTask;
  registry().emplace(kMainTask, std::move(r));
}

std::uint64_t current_task() { return running_here; }

std::vector<TaskSnapshot> snapshot_tasks() {
  std::vector<TaskSnapshot> out;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(registry_lock);
  for (const auto& [id, r] : registry()) {
    TaskSnapshot s = r.info;
    s.on_other_thread = r.info.state == TaskState::kRunning && r.thread != std::this_thread::get_id();
    if (r.info.state == TaskState::kWaiting || r.info.state == TaskState::kSyscall)
      s.blocked_minutes = std::chrono::duration_cast<std::chrono::minutes>(now - r.blocked_since).count();
    out.push_back(std::move(s));
  }
  return out;
}

void stop_tasks() { stopped.store(true, std::memory_order_release); }
bool tasks_stopped() { return stopped.load(std::memory_order_acquire); }

std::mutex& report_lock() {
  static std::mutex m;
  return m;
}

}  // namespace platform
