#include "process/abort.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/control.h"
#include "platform/memory.h"
#include "platform/tasks.h"
#include "process/output.h"
#include "process/stack.h"
#include "process/trace_level.h"

namespace process {

// ScopeWords: the argument words of the scopes of this thread, with where each Scope lies.
struct ScopeWords {
  std::uintptr_t at;
  std::uintptr_t words[2];
  int count;

  // collect fills `out` with the scopes of `innermost` outward and returns their count.
  static int collect(const Scope* innermost, ScopeWords* out, int max) {
    int n = 0;
    for (const Scope* s = innermost; s != nullptr && n < max; s = s->outer_)
      out[n++] = {reinterpret_cast<std::uintptr_t>(s), {s->words_[0], s->words_[1]}, s->word_count_};
    return n;
  }
};

namespace {

thread_local Scope* innermost = nullptr;

constexpr int kMaxShownFrames = 100;      // frames in one trace: a runaway recursion must not flood the report
constexpr int kMaxScopes = 64;            // scopes whose words a trace can show
constexpr int kCleanupYields = 1000;      // the normal end's patience with another task's clean-up
// kHandoverPatience: how long a finished report waits for an abort still in its clean-up to begin its
// own report; a clean-up that hangs must not keep the process alive.
constexpr std::chrono::milliseconds kHandoverPatience{1000};

std::atomic<int> running_cleanup{0};      // threads inside an abort's pending clean-up
std::atomic<bool> report_begun{false};
std::atomic<int> reports_begun{0};        // reports written or waiting for the report lock
thread_local bool reporting_here = false;  // this thread writes the report now

void put(std::string_view piece) { write_stderr_piece(piece); }

void put_hex(std::uintptr_t v) {
  char buf[2 + 16];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  put({p, static_cast<std::size_t>(end - p)});
}

void put_dec(std::uint64_t v) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put({p, static_cast<std::size_t>(end - p)});
}

void put_words(const std::uintptr_t* words, int count) {
  put("(");
  for (int i = 0; i < count; ++i) {
    if (i > 0) put(", ");
    if (i == 10) {
      put("...");
      break;
    }
    put_hex(words[i]);
  }
  put(")");
}

// Support routines: the abort, the start-up, the language and C libraries, the run time. Hidden
// below the system level.
bool is_support(const SourceFrame& f) {
  std::string_view n = f.name;
  if (f.file.empty() || n.empty() || n == "?" || n == "main") return true;
  // Code of the system's headers and libraries (inlined library code carries no namespace).
  if (!f.file.starts_with("/") || f.file.starts_with("/usr/")) return true;
  // Code of the process support itself, wherever the source tree lies.
  static const std::string_view here = __FILE__;  // .../process/abort.cpp
  static const std::string_view process_dir = here.substr(0, here.rfind('/') + 1);
  static const std::string_view root = process_dir.substr(0, process_dir.rfind('/', process_dir.size() - 2) + 1);
  std::string_view file = f.file;
  if (file.starts_with(process_dir)) return true;
  if (file.starts_with(root) && file.substr(root.size()).starts_with("platform/")) return true;
  for (std::string_view p : {"process::", "platform::", "std::", "__gnu_cxx::", "_", "operator new", "operator delete"})
    if (n.starts_with(p)) return true;
  return false;
}

bool is_program_main(const SourceFrame& f) { return display_name(f.name) == "main.main"; }

std::string_view state_word(const platform::TaskSnapshot& t) {
  switch (t.state) {
    case platform::TaskState::kIdle: return "idle";
    case platform::TaskState::kRunnable: return "runnable";
    case platform::TaskState::kRunning: return "running";
    case platform::TaskState::kSyscall: return "syscall";
    case platform::TaskState::kWaiting: return t.wait_reason.empty() ? "waiting" : std::string_view(t.wait_reason);
    case platform::TaskState::kDead: return "dead";
    case platform::TaskState::kCopystack: return "copystack";
  }
  return "???";
}

void put_header(std::uint64_t id, std::string_view state, std::int64_t minutes, bool locked) {
  put("task ");
  put_dec(id);
  put(" [");
  put(state);
  if (minutes >= 1) {
    put(", ");
    put_dec(static_cast<std::uint64_t>(minutes));
    put(" minutes");
  }
  if (locked) put(", locked to thread");
  put("]:\n");
}

void put_location(std::string_view file, int line) {
  put("\t");
  put(file.empty() ? "?" : file);
  put(":");
  put_dec(static_cast<std::uint64_t>(line < 0 ? 0 : line));
}

// Writes the calling thread's frames from the one whose routine starts at `marker` outward (all of
// them when no frame does). With `marker_words` that frame is the abort's own, shown as "panic" with
// those words; below the system level it is hidden like every support routine.
void put_own_frames(const TraceLevel& level, std::uintptr_t marker, const std::uintptr_t* marker_words,
                    int marker_word_count, const ScopeWords* scopes, int scope_count) {
  RawFrame raw[kMaxRawFrames];
  int n = capture_stack(raw, kMaxRawFrames);
  int first = 0;
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    if (symbol_start(raw[i].pc, raw[i].exact) == marker) {
      first = i;
      found = true;
    }
  }

  int shown = 0;
  for (int i = first; i < n; ++i) {
    std::vector<SourceFrame> routines = symbolize(raw[i].pc, raw[i].exact);
    bool reached_main = false;
    for (const SourceFrame& f : routines) {
      if (found && i == first && f.inlined) continue;  // the abort's own insides
      bool is_marker = found && i == first && marker_words != nullptr;
      if (level.level < 2 && (is_marker || is_support(f))) continue;
      if (shown == kMaxShownFrames) {
        put("...additional frames elided...\n");
        return;
      }
      ++shown;
      if (is_marker) {
        put("panic");
        put_words(marker_words, marker_word_count);
      } else {
        put(display_name(f.name));
        if (f.inlined) {
          put("(...)");
        } else {
          // The frame's own memory lies between its stack position and its caller's.
          std::uintptr_t high = i + 1 < n ? raw[i + 1].sp : UINTPTR_MAX;
          const ScopeWords* words = nullptr;
          for (int s = 0; s < scope_count && words == nullptr; ++s)
            if (scopes[s].at >= raw[i].sp && scopes[s].at < high) words = &scopes[s];
          if (words != nullptr) {
            put_words(words->words, words->count);
          } else {
            put("()");
          }
        }
      }
      put("\n");
      put_location(f.file, f.line);
      if (!f.inlined) {
        std::uintptr_t start = symbol_start(raw[i].pc, raw[i].exact);
        if (start != 0 && raw[i].pc > start) {
          put(" +");
          put_hex(raw[i].pc - start);
        }
        if (level.level >= 2) {
          put(" fp=");
          put_hex(raw[i].fp);
          put(" sp=");
          put_hex(raw[i].sp);
          put(" pc=");
          put_hex(raw[i].pc);
        }
      }
      put("\n");
      if (level.level < 2 && is_program_main(f)) reached_main = true;
    }
    if (reached_main) return;  // below main lies only the start-up
  }
}

// routine_of_signature: "void ns::f(int)" gives "ns::f(int)": the return type goes, the rest is a
// name as the symbolizer gives it.
std::string routine_of_signature(std::string_view signature) {
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
    if (c == '(' && depth == 1) break;  // the parameters begin: the name is complete
    if (c == ' ' && depth == 0) begin = i + 1;
  }
  return std::string(signature.substr(begin));
}

void put_created_by(const TraceLevel& level, const platform::TaskSnapshot& t) {
  SourceFrame where{"", "", 0, false};
  std::uintptr_t start = 0;
  if (t.created_pc != 0) {
    std::vector<SourceFrame> routines = symbolize(t.created_pc, false);
    where = routines.front();
    start = symbol_start(t.created_pc, false);
  }
  if (where.file.empty()) {
    where = {t.created_at.function_name(), t.created_at.file_name(), static_cast<int>(t.created_at.line()), false};
  }
  if (where.name.find("::") == std::string::npos && *t.created_at.function_name() != '\0') {
    // An inlined routine carries only its short name; the compiler's own name for it is whole.
    where.name = routine_of_signature(t.created_at.function_name());
  }
  if (level.level < 2 && is_support(where)) return;
  put("created by ");
  put(display_name(where.name));
  put("\n");
  put_location(where.file, where.line);
  if (start != 0 && t.created_pc > start) {
    put(" +");
    put_hex(t.created_pc - start);
  }
  put("\n");
}

void put_other_tasks(const TraceLevel& level, std::uint64_t self) {
  for (const platform::TaskSnapshot& t : platform::snapshot_tasks()) {
    if (t.id == self || (t.system && level.level < 2)) continue;
    put("\n");
    put_header(t.id, state_word(t), t.blocked_minutes, t.locked_to_thread);
    if (t.on_other_thread) {
      put("\ttask running on other thread; stack unavailable\n");
    } else if (t.has_waiting_at) {
      put(display_name(t.name));
      put("()\n");
      put_location(t.waiting_at.file_name(), static_cast<int>(t.waiting_at.line()));
      put("\n");
    }
    if (t.id != platform::kMainTask) put_created_by(level, t);
  }
}

// The common part of the abort and the fatal error once the first lines are out.
void put_traces(const TraceLevel& level, bool all, std::uintptr_t marker, const std::uintptr_t* words, int word_count,
                const ScopeWords* scopes, int scope_count) {
  if (level.level == 0) return;
  std::uint64_t self = platform::current_task();
  put("\n");
  put_header(self, "running", 0, false);
  put_own_frames(level, marker, words, word_count, scopes, scope_count);
  if (self != platform::kMainTask) {
    for (const platform::TaskSnapshot& t : platform::snapshot_tasks())
      if (t.id == self) put_created_by(level, t);
  }
  if (all) put_other_tasks(level, self);
}

// Stops the other tasks for good and makes this thread the only one writing a report. A second
// report waits here for the first to end, then is written after it.
void begin_report() {
  if (reporting_here) platform::exit_process(2);  // the report itself failed: end with what is out
  reports_begun.fetch_add(1);
  platform::report_lock().lock();
  reporting_here = true;
  report_begun.store(true);
  platform::stop_tasks();
}

// Ends a report: the last one to finish ends the process; one with another behind it hands over the
// lock and waits for ever. An abort still running its clean-up gets a short while to begin its report.
[[noreturn]] void end_report() {
  const auto give_up = std::chrono::steady_clock::now() + kHandoverPatience;
  while (running_cleanup.load() > 0 && std::chrono::steady_clock::now() < give_up) platform::yield_thread();
  if (reports_begun.fetch_sub(1) == 1) platform::exit_process(2);
  reporting_here = false;
  platform::report_lock().unlock();
  platform::wait_forever();
}

}  // namespace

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

[[gnu::noinline]] void panic(std::string_view text) {
  // The scopes' words are taken before their clean-up unlinks them; the scopes themselves stay alive.
  ScopeWords scopes[kMaxScopes];
  int scope_count = ScopeWords::collect(innermost, scopes, kMaxScopes);
  running_cleanup.fetch_add(1);
  run_pending();
  begin_report();
  running_cleanup.fetch_sub(1);  // only now: a normal end must never see neither clean-up nor report
  TraceLevel level = trace_level();
  put("panic: ");
  put(text);
  put("\n");
  std::uintptr_t words[2] = {reinterpret_cast<std::uintptr_t>(text.data()), text.size()};
  put_traces(level, level.all, reinterpret_cast<std::uintptr_t>(&panic), words, 2, scopes, scope_count);
  end_report();
}

[[gnu::noinline]] void fatal_out_of_memory(std::size_t size) {
  running_cleanup.fetch_add(1);  // no clean-up runs, but the normal end must still wait for the report
  begin_report();
  running_cleanup.fetch_sub(1);
  // The first lines without a single allocation: memory is what ran out.
  put("runtime: out of memory: cannot allocate ");
  put_dec(size);
  put("-byte block (");
  put_dec(platform::bytes_in_use());
  put(" in use)\n");
  put("fatal error: out of memory\n");
  TraceLevel level = trace_level();
  ScopeWords scopes[kMaxScopes];
  int scope_count = ScopeWords::collect(innermost, scopes, kMaxScopes);
  put_traces(level, true, reinterpret_cast<std::uintptr_t>(&fatal_out_of_memory), nullptr, 0, scopes, scope_count);
  end_report();
}

void end_normally() {
  for (int i = 0; i < kCleanupYields && running_cleanup.load() > 0; ++i) platform::yield_thread();
  if (report_begun.load()) platform::wait_forever();
  platform::exit_process(0);
}

}  // namespace process
