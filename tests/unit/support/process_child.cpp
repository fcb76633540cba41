#include "process_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/core/log.h"
#include "platform/memory.h"
#include "platform/tasks.h"
#include "process/abort.h"
#include "process/print.h"
#include "process/startup.h"

extern char** environ;

namespace process_test {
namespace {

// Writes straight to a descriptor, past the process support, so the parent sees what happened.
void note(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

constexpr std::string_view kPanicText = "Get \"http://example.com/\": caf\xC3\xA9 \xFF";

}  // namespace
}  // namespace process_test

// The stand-in program: its main and get, as the real one names them, so that traces show them.
namespace please {

const char* source_file = __FILE__;

[[gnu::noinline]] void get(std::string_view url) {
  process::Scope scope(url);
  process_test::note(1, "url at " + process_test::hex(url.data()) + "\n");
  process_test::note(1, "text at " + process_test::hex(process_test::kPanicText.data()) + "\n");
  scope.defer([] { process_test::note(2, "first clean-up\n"); });
  scope.defer([] { process_test::note(2, "second clean-up\n"); });
  process::panic(process_test::kPanicText);  // the abort call
}

[[gnu::noinline]] void main() {
  process::print("hello, world\n");
  get("http://example.com/");  // the call of get
  process::print("eof\n");
}

// Calls itself n times, then aborts: a stack deeper than a trace shows.
[[gnu::noinline]] void descend(int n) {
  if (n < 0) return;  // a way out that returns, as the compiler wants to see one
  if (n > 0) {
    descend(n - 1);
    asm volatile("");  // keeps the call a real call, not a jump or a loop
  } else {
    process::panic("deep");
  }
}

// Allocates a block larger than the process may have, while a clean-up is pending.
[[gnu::noinline]] void read_page(std::size_t size) {
  process::Scope scope;
  scope.defer([] { process_test::note(2, "clean-up ran\n"); });
  volatile std::size_t n = size;
  char* block = new char[n];
  block[0] = 1;
  process_test::note(1, "allocated\n");
  delete[] block;
}

[[gnu::noinline]] void oom_main(std::size_t size) {
  read_page(size);
  process::print("eof\n");
}

}  // namespace please

namespace process_test {
namespace {

[[gnu::noinline]] void make_tasks() {
  static platform::Task reader("http::Conn::read_loop");
  reader.wait("IO wait");
  static platform::Task timer("http::Timer::run", /*system=*/true);
  timer.wait("sleep");
  static std::atomic<bool> ready{false};
  std::thread([] {
    static platform::Task dial("http::Dialer::dial");
    dial.run_on_thread();
    ready = true;
    for (;;) ::pause();
  }).detach();
  while (!ready) std::this_thread::yield();
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

void on_alarm(int) {}

const std::map<std::string, std::function<void()>>& scenarios() {
  static const std::map<std::string, std::function<void()>> table = {
      {"program", [] { please::main(); }},
      {"deep", [] { please::descend(150); }},
      {"tasks",
       [] {
         make_tasks();
         please::main();
       }},
      {"console",
       [] {
         process::print("hello, world\n");
         process::print("A\xE2\x82");  // the euro sign, split across two prints
         process::print("\xAC\n");
         process::print("\xE2\x82" "A\n");
         process::print("\xF0\x9F\x98\x80 \xC0\xAF \xED\xA0\x80\n");
       }},
      {"console-long",
       [] {
         // One ASCII character first, so that the console's per-call limit falls inside a pair.
         std::string line = "a";
         for (int i = 0; i < 20000; ++i) line += "\xF0\x9F\x98\x80";
         process::WriteResult r = process::print(line + "\n");
         note(2, "print " + std::to_string(r.bytes) + " " + std::to_string(r.error) + "\n");
       }},
      {"wait",
       [] {
         process::print("ready\n");
         for (;;) ::pause();
       }},
      {"closed-stdout",
       [] {
         process::WriteResult r = process::print("hello, world\n");
         int s = ::socket(AF_INET, SOCK_STREAM, 0);
         note(2, "print " + std::to_string(r.bytes) + " " + std::to_string(r.error) + " socket " + std::to_string(s) + "\n");
       }},
      {"broken-pipe",
       [] {
         process::WriteResult a = process::print("hello, world\n");
         process::WriteResult b = process::print("eof\n");
         note(2, "print " + std::to_string(a.error) + " " + std::to_string(b.error) + "\n");
       }},
      {"short-write",
       [] {
         // A timer signal without restart interrupts the blocked write after part of it went out.
         struct sigaction sa {};
         sa.sa_handler = on_alarm;
         ::sigaction(SIGALRM, &sa, nullptr);
         itimerval every{{0, 500}, {0, 500}};
         ::setitimer(ITIMER_REAL, &every, nullptr);
         std::string text;
         for (int i = 0; text.size() < (4u << 20); ++i) text += "line " + std::to_string(i) + "\n";
         process::WriteResult r = process::print(text);
         itimerval off{};
         ::setitimer(ITIMER_REAL, &off, nullptr);
         note(2, "print " + std::to_string(r.bytes) + " of " + std::to_string(text.size()) + "\n");
       }},
      {"abort-elsewhere",
       [] {
         static std::atomic<bool> cleaning{false};
         std::thread([] {
           platform::Task task("http::Conn::read_loop");
           task.run_on_thread();
           process::Scope scope;
           scope.defer([] { cleaning = true; });
           process::panic("from another task");
         }).detach();
         while (!cleaning) std::this_thread::yield();
         // The other task's report has begun once tasks are stopped: main returns in the middle of it.
         while (!platform::tasks_stopped()) std::this_thread::yield();
       }},
      {"two-aborts",
       [] {
         // Another task's abort runs its clean-up until the main task's report has begun, then begins
         // its own report while the first is under way.
         static std::atomic<bool> cleaning{false};
         std::thread([] {
           platform::Task task("http::Conn::read_loop");
           task.run_on_thread();
           process::Scope scope;
           scope.defer([] {
             cleaning = true;
             while (!platform::tasks_stopped()) std::this_thread::yield();
           });
           process::panic("from another task");
         }).detach();
         while (!cleaning) std::this_thread::yield();
         process::panic("from the main task");
       }},
      {"abort-while-logging",
       [] {
         static std::atomic<int> lines{0};
         std::thread([] {
           for (;;) {
             http::log_line("engine line");
             lines.fetch_add(1);
           }
         }).detach();
         while (lines.load() < 3) std::this_thread::yield();
         process::panic("from the main task");
       }},
      {"oom",
       [] {
         std::size_t size = std::size_t{1} << 41;  // more than any machine gives
         if (!sanitized()) {
           // The sanitizers reserve vast address ranges of their own: no limit for them.
           rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
           ::setrlimit(RLIMIT_AS, &limit);
           size = std::size_t{1} << 31;
         }
         please::oom_main(size);
       }},
      {"oom-buffer",
       [] {
         // The client's page buffer grows with realloc and reports a refusal like this.
         void* p = std::realloc(nullptr, std::size_t{1} << 41);
         if (p == nullptr) platform::out_of_memory(std::size_t{1} << 41);
         note(1, "allocated\n");
       }},
  };
  return table;
}

// Plays the scenario the parent asked for, before the tests' own main can run.
[[gnu::constructor]] void play_scenario() {
  const char* name = std::getenv(kScenarioVariable);
  if (name == nullptr) return;
  process::start();
  auto it = scenarios().find(name);
  if (it == scenarios().end()) ::_exit(111);
  it->second();
  process::end_normally();
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a terminal's master reports EIO once the child has gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Makes a sink: the parent's end and the child's end.
void make_sink(Sink sink, int pipe_size, int& parent, int& child) {
  if (sink == Sink::kClosed) {
    parent = child = -1;
    return;
  }
  if (sink == Sink::kBrokenPipe) {  // the reader is gone before the child starts
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::close(p[0]);
    parent = -1;
    child = p[1];
    return;
  }
  if (sink == Sink::kTerminal) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // bytes as written: no line feed to CR LF
    ::tcsetattr(slave, TCSANOW, &t);
    parent = master;
    child = slave;
    return;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_size != 0) ::fcntl(p[0], F_SETPIPE_SZ, pipe_size);
  parent = p[0];
  child = p[1];
}

}  // namespace

Child::Child(std::string_view scenario, const ChildOptions& options) {
  int out_child, err_child;
  make_sink(options.out, options.pipe_size, out_, out_child);
  make_sink(options.err, 0, err_, err_child);
  // The parent's environment, less the trace level, with the options' variables in place of any
  // of the same name.
  std::vector<std::string> env;
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view name = name_of(*e);
    bool replaced = name == "PLEASE_TRACE=";
    for (const std::string& o : options.env) replaced |= name_of(o) == name;
    if (!replaced) env.emplace_back(*e);
  }
  if (!scenario.empty()) env.push_back(std::string(kScenarioVariable) + "=" + std::string(scenario));
  for (const std::string& e : options.env) env.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = options.program.empty() ? "/proc/self/exe" : options.program;
  char* argv[] = {program.data(), nullptr};

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();  // a session of its own, so a terminal sink becomes its controlling terminal
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (out_child >= 0) ::dup2(out_child, 1); else ::close(1);
    if (err_child >= 0) ::dup2(err_child, 2); else ::close(2);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (out_child >= 0) ::close(out_child);
  if (err_child >= 0) ::close(err_child);
}

Child::~Child() {
  if (pid_ > 0 && status == -1000) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string Child::read_line() {
  std::string line;
  char c;
  while (::read(out_, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  out += line;
  return line;
}

void Child::finish() {
  // Both sinks are drained together, so that a child filling one never waits on the other.
  std::thread err_reader([this] {
    if (err_ >= 0) err = read_to_end(err_);
  });
  if (out_ >= 0) out += read_to_end(out_);
  err_reader.join();
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

int line_of(const std::string& file, std::string_view needle) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  int line = 0, found = -1;
  while (found < 0 && std::fgets(buf, sizeof buf, f) != nullptr) {
    ++line;
    if (std::string_view(buf).find(needle) != std::string_view::npos) found = line;
  }
  std::fclose(f);
  return found;
}

ProgramFacts program_facts() {
  std::string file = please::source_file;
  return {file, line_of(file, "// the abort call"), line_of(file, "// the call of get")};
}

}  // namespace process_test
