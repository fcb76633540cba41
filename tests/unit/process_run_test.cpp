// The process support seen from outside: a child process runs a scenario (tests/unit/support) or the
// real program, and its output, report and exit status are checked.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "process/abort.h"
#include "support/process_child.h"

namespace process_test {
namespace {

constexpr std::string_view kPanicText = "Get \"http://example.com/\": caf\xC3\xA9 \xFF";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool is_hex_word(std::string_view s) {
  if (!s.starts_with("0x") || s.size() < 3 || s.size() > 18) return false;
  if (s.size() > 3 && s[2] == '0') return false;  // no leading zeros
  return s.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes a trailing " +0x..." distance and reports whether there was one.
bool cut_distance(std::string& line) {
  std::size_t at = line.rfind(" +0x");
  if (at == std::string::npos || !is_hex_word(std::string_view(line).substr(at + 2))) return false;
  line.resize(at);
  return true;
}

// The value after "NAME at " in the child's standard output.
std::string address_after(const std::string& out, std::string_view name) {
  std::string key = std::string(name) + " at ";
  std::size_t at = out.find(key);
  if (at == std::string::npos) return "?";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

std::string hex_of(std::size_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%zx", v);
  return buf;
}

TEST(AbortReport, DefaultLevelShowsGetThenMainAfterTheCleanUp) {
  ProgramFacts facts = program_facts();
  ASSERT_GT(facts.panic_line, 0);
  for (std::string env : {"PLEASE_TRACE=", "PLEASE_TRACE=single", "please_trace=none"}) {
    Child child("program", {.env = {env}});
    child.finish();
    EXPECT_EQ(child.status, 2);
    std::string url = address_after(child.out, "url");
    EXPECT_EQ(child.out, "hello, world\nurl at " + url + "\ntext at " + address_after(child.out, "text") + "\n");

    std::vector<std::string> lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 9u) << child.err;
    EXPECT_EQ(lines[0], "second clean-up");  // last registered first, all before the report
    EXPECT_EQ(lines[1], "first clean-up");
    EXPECT_EQ(lines[2], "panic: " + std::string(kPanicText));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "task 1 [running]:");
    EXPECT_EQ(lines[5], "main.get(" + url + ", 0x13)");
    EXPECT_TRUE(cut_distance(lines[6])) << lines[6];
    EXPECT_EQ(lines[6], "\t" + facts.file + ":" + std::to_string(facts.panic_line));
    EXPECT_EQ(lines[7], "main.main()");
    EXPECT_TRUE(cut_distance(lines[8])) << lines[8];
    EXPECT_EQ(lines[8], "\t" + facts.file + ":" + std::to_string(facts.first_get_line));
    EXPECT_EQ(child.err.back(), '\n');
  }
}

TEST(AbortReport, SystemLevelShowsEveryFrameWithDetails) {
  Child child("program", {.env = {"PLEASE_TRACE=system"}});
  child.finish();
  EXPECT_EQ(child.status, 2);
  std::vector<std::string> lines = lines_of(child.err);
  ASSERT_GT(lines.size(), 11u) << child.err;
  EXPECT_EQ(lines[4], "task 1 [running]:");
  // The abort's own frame first, its words naming the error's text.
  EXPECT_EQ(lines[5], "panic(" + address_after(child.out, "text") + ", " + hex_of(kPanicText.size()) + ")");
  std::string url = address_after(child.out, "url");
  std::size_t get = 0, main = 0, frames = 0;
  for (std::size_t i = 5; i + 1 < lines.size(); i += 2) {
    ++frames;
    if (lines[i] == "main.get(" + url + ", 0x13)") get = i;
    if (lines[i] == "main.main()") main = i;
    std::string loc = lines[i + 1];
    ASSERT_EQ(loc[0], '\t') << loc;
    // "\tPATH:LINE[ +0xD] fp=0x.. sp=0x.. pc=0x.." unless an inlined routine's "(...)" frame
    if (lines[i].ends_with("(...)")) continue;
    std::size_t fp = loc.find(" fp=");
    ASSERT_NE(fp, std::string::npos) << loc;
    std::string tail = loc.substr(fp);
    std::size_t sp = tail.find(" sp="), pc = tail.find(" pc=");
    ASSERT_NE(sp, std::string::npos);
    ASSERT_NE(pc, std::string::npos);
    EXPECT_TRUE(is_hex_word(tail.substr(4, sp - 4))) << loc;
    EXPECT_TRUE(is_hex_word(tail.substr(sp + 4, pc - sp - 4))) << loc;
    EXPECT_TRUE(is_hex_word(tail.substr(pc + 4))) << loc;
  }
  EXPECT_GT(get, 5u);
  EXPECT_EQ(main, get + 2);
  EXPECT_GT(frames * 2 + 5, main + 2) << "frames below main are shown too";
}

// What each value of the trace-level variable shows, on a run with tasks of the client's kinds:
// a waiting reader (2), a background timer of the run time (3), a dial running on another thread (4).
TEST(AbortReport, TraceLevelsChooseFramesAndTasks) {
  struct Case {
    std::string value;
    bool trace;   // more than the first line
    bool detail;  // fp= sp= pc=
    bool others;  // the client's tasks
    bool system;  // the run time's background task too
  } cases[] = {
      {"", true, false, false, false},       {"single", true, false, false, false},
      {"none", false, false, false, false},  {"all", true, false, true, false},
      {"1", true, false, true, false},       {"system", true, true, true, true},
      {"crash", true, true, true, true},     {"2", true, true, true, true},
      {"9", true, true, true, true},         {"-1", true, true, true, true},
      {"0", false, false, false, false},     {"+1", false, false, false, false},
      {"abc", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PLEASE_TRACE=" + c.value);
    Child child("tasks", {.env = {"PLEASE_TRACE=" + c.value}});
    child.finish();
    EXPECT_EQ(child.status, 2);
    std::string err = child.err.substr(child.err.find("panic: "));
    if (!c.trace) {
      EXPECT_EQ(err, "panic: " + std::string(kPanicText) + "\n");
      continue;
    }
    EXPECT_NE(err.find("\n\ntask 1 [running]:\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(" fp=0x") != std::string::npos, c.detail) << err;
    EXPECT_EQ(err.find("\n\ntask 2 [IO wait]:\n") != std::string::npos, c.others) << err;
    EXPECT_EQ(err.find("\n\ntask 4 [running]:\n") != std::string::npos, c.others) << err;
    EXPECT_EQ(err.find("\n\ntask 3 [sleep]:\n") != std::string::npos, c.system) << err;
  }
}

TEST(AbortReport, OtherTasksShowWhereTheyWaitAndWhoMadeThem) {
  ProgramFacts facts = program_facts();
  Child child("tasks", {.env = {"PLEASE_TRACE=all"}});
  child.finish();
  std::string err = child.err;
  std::size_t at = err.find("\n\ntask 2 [IO wait]:\n");
  ASSERT_NE(at, std::string::npos) << err;
  std::vector<std::string> lines = lines_of(err.substr(at + 2));
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[1], "http::Conn::read_loop()");
  EXPECT_EQ(lines[2], "\t" + facts.file + ":" + std::to_string(line_of(facts.file, "reader.wait(")));
  EXPECT_EQ(lines[3], "created by process_test::(anonymous namespace)::make_tasks");
  EXPECT_TRUE(cut_distance(lines[4])) << lines[4];
  EXPECT_EQ(lines[4], "\t" + facts.file + ":" + std::to_string(line_of(facts.file, "Task reader(")));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "task 4 [running]:");
  EXPECT_EQ(lines[7], "\ttask running on other thread; stack unavailable");
  // The creator here is a lambda inlined into the thread's start, named by the compiler's signature.
  EXPECT_TRUE(lines[8].starts_with("created by process_test::")) << lines[8];
  EXPECT_NE(lines[8].find("make_tasks"), std::string::npos) << lines[8];
  EXPECT_TRUE(cut_distance(lines[9])) << lines[9];
  EXPECT_EQ(lines[9], "\t" + facts.file + ":" + std::to_string(line_of(facts.file, "Task dial(")));
}

TEST(AbortReport, ClosedStandardErrorLosesTheReportNotTheStatus) {
  Child child("program", {.err = Sink::kClosed});
  child.finish();
  EXPECT_EQ(child.status, 2);
  EXPECT_TRUE(child.out.starts_with("hello, world\n")) << child.out;
}

TEST(AbortReport, ErrorTextIsDecodedOnAConsoleOnly) {
  Child pipe("program", {.env = {"PLEASE_TRACE=none"}});
  pipe.finish();
  EXPECT_EQ(pipe.err, "second clean-up\nfirst clean-up\npanic: " + std::string(kPanicText) + "\n");
  Child console("program", {.env = {"PLEASE_TRACE=none"}, .err = Sink::kTerminal});
  console.finish();
  EXPECT_EQ(console.err, "second clean-up\nfirst clean-up\npanic: Get \"http://example.com/\": caf\xC3\xA9 \xEF\xBF\xBD\n");
  EXPECT_EQ(console.status, 2);
}

TEST(AbortReport, NormalEndWaitsForAnAbortOnAnotherTask) {
  Child child("abort-elsewhere");
  child.finish();
  EXPECT_EQ(child.status, 2);
  EXPECT_TRUE(child.err.starts_with("panic: from another task\n\ntask 2 [running]:\n")) << child.err;
  // A task other than the main one ends with where it was made.
  std::vector<std::string> lines = lines_of(child.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("created by ")) << child.err;
}

TEST(AbortReport, SecondReportFollowsTheFirstAndTheLastEndsTheProcess) {
  // Each report alone at level "none", so the whole of standard error can be compared.
  Child child("two-aborts", {.env = {"PLEASE_TRACE=none"}});
  child.finish();
  EXPECT_EQ(child.status, 2);
  EXPECT_EQ(child.err, "panic: from the main task\npanic: from another task\n");
  // At the default level the two reports follow one another whole.
  Child full("two-aborts");
  full.finish();
  EXPECT_EQ(full.status, 2);
  std::vector<std::string> lines = lines_of(full.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "panic: from the main task") << full.err;
  auto second = std::find(lines.begin(), lines.end(), "panic: from another task");
  ASSERT_NE(second, lines.end()) << full.err;
  EXPECT_NE(std::find(lines.begin(), second, "task 1 [running]:"), second) << "the first report is whole: " << full.err;
  ASSERT_GE(lines.end() - second, 3) << full.err;
  EXPECT_EQ(*(second + 1), "") << full.err;
  EXPECT_EQ(*(second + 2), "task 2 [running]:") << full.err;
}

TEST(AbortReport, NoLogLineLandsInsideTheReport) {
  for (int round = 0; round < 5; ++round) {
    Child child("abort-while-logging");
    child.finish();
    EXPECT_EQ(child.status, 2);
    std::size_t report = child.err.find("panic: from the main task\n");
    ASSERT_NE(report, std::string::npos) << child.err;
    EXPECT_GT(report, 0u) << "the log lines came first";
    EXPECT_EQ(child.err.find("engine line", report), std::string::npos) << child.err.substr(report);
  }
}

TEST(AbortReport, DeepStackStopsAfter100Frames) {
  for (std::string level : {"single", "system"}) {
    Child child("deep", {.env = {"PLEASE_TRACE=" + level}});
    child.finish();
    EXPECT_EQ(child.status, 2);
    std::vector<std::string> lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 3u + 2 * 100 + 1) << child.err;
    EXPECT_EQ(lines.back(), "...additional frames elided...");
    EXPECT_EQ(lines[level == "single" ? 3 : 5], "main.descend()");
  }
}

TEST(AbortReport, TheRealProgramFailsInItsFirstFetch) {
  // An unusable proxy makes the first fetch fail, whatever the network offers.
  Child child("", {.env = {"HTTP_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9"}, .program = PLEASE_BINARY});
  child.finish();
  if (child.status == 0) GTEST_SKIP() << "the fetch succeeded";
  EXPECT_EQ(child.status, 2);
  EXPECT_EQ(child.out, "hello, world\n");
  std::vector<std::string> lines = lines_of(child.err);
  ASSERT_EQ(lines.size(), 7u) << child.err;
  EXPECT_TRUE(lines[0].starts_with("panic: ")) << lines[0];
  EXPECT_EQ(lines[2], "task 1 [running]:");
  EXPECT_TRUE(lines[3].starts_with("main.get(0x") && lines[3].ends_with(", 0x13)")) << lines[3];
  std::string please = std::string(PLEASE_SOURCE_DIR) + "/please.cpp";
  EXPECT_TRUE(lines[4].starts_with("\t" + please + ":")) << lines[4];
  EXPECT_EQ(lines[5], "main.main()");
  EXPECT_TRUE(cut_distance(lines[6])) << lines[6];
  EXPECT_EQ(lines[6], "\t" + please + ":" + std::to_string(line_of(please, "get(kHttpAddress)")));
}

TEST(OutOfMemory, RefusedAllocationIsAFatalErrorWithoutCleanUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::size_t size = std::size_t{1} << 41;
#else
  const std::size_t size = std::size_t{1} << 31;
#endif
  // The sanitizers' allocators end the process themselves unless told to answer with null.
  std::vector<std::string> env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0",
                                  "TSAN_OPTIONS=allocator_may_return_null=1"};
  for (std::string level : {"", "none"}) {
    SCOPED_TRACE("PLEASE_TRACE=" + level);
    std::vector<std::string> with = env;
    with.push_back("PLEASE_TRACE=" + level);
    Child child("oom", {.env = with});
    child.finish();
    EXPECT_EQ(child.status, 2);
    EXPECT_EQ(child.out, "");
    std::vector<std::string> lines;
    for (std::string& line : lines_of(child.err))
      if (!line.starts_with("==")) lines.push_back(line);  // a sanitizer's own warning
    ASSERT_GE(lines.size(), 2u) << child.err;
    std::string head = "runtime: out of memory: cannot allocate " + std::to_string(size) + "-byte block (";
    EXPECT_TRUE(lines[0].starts_with(head) && lines[0].ends_with(" in use)")) << lines[0];
    EXPECT_EQ(lines[1], "fatal error: out of memory");
    EXPECT_EQ(child.err.find("clean-up ran"), std::string::npos);
    if (level == "none") {
      EXPECT_EQ(lines.size(), 2u) << child.err;
    } else {
      ASSERT_GE(lines.size(), 6u) << child.err;
      EXPECT_EQ(lines[3], "task 1 [running]:");
      EXPECT_EQ(lines[4], "main.read_page()");
    }
  }
  Child buffer("oom-buffer", {.env = env});
  buffer.finish();
  EXPECT_EQ(buffer.status, 2);
  EXPECT_EQ(buffer.out, "");
  // (A sanitizer may put a warning of its own in front.)
  EXPECT_NE(buffer.err.find("runtime: out of memory: cannot allocate " + std::to_string(std::size_t{1} << 41) +
                            "-byte block ("), std::string::npos) << buffer.err;
  EXPECT_NE(buffer.err.find(" in use)\nfatal error: out of memory\n\ntask 1 [running]:\n"), std::string::npos) << buffer.err;
}

TEST(ProgramRun, ConsoleShowsUtf8AsCharactersWithReplacements) {
  Child child("console", {.out = Sink::kTerminal});
  child.finish();
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out,
            "hello, world\n"
            "A\xE2\x82\xAC\n"                        // a character split across two prints
            "\xEF\xBF\xBD\xEF\xBF\xBD" "A\n"         // one replacement per offending byte
            "\xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n");
  // The same bytes to a pipe pass unchanged.
  Child pipe("console");
  pipe.finish();
  EXPECT_EQ(pipe.out, "hello, world\nA\xE2\x82\xAC\n\xE2\x82" "A\n\xF0\x9F\x98\x80 \xC0\xAF \xED\xA0\x80\n");
}

TEST(ProgramRun, LongLineReachesTheConsoleWhole) {
  Child child("console-long", {.out = Sink::kTerminal});
  child.finish();
  std::string line = "a";
  for (int i = 0; i < 20000; ++i) line += "\xF0\x9F\x98\x80";
  line += "\n";
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.err, "print " + std::to_string(line.size()) + " 0\n");
  EXPECT_TRUE(child.out == line) << "got " << child.out.size() << " of " << line.size() << " bytes";
}

TEST(ProgramRun, InterruptAndQuitEndAtOnceWithStatus2AndNoOutput) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 2}, {SIGQUIT, 2}, {SIGTERM, -SIGTERM}, {SIGHUP, -SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Child child("wait");
    ASSERT_EQ(child.read_line(), "ready\n");
    ::kill(child.pid(), c.signal);
    child.finish();
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(child.out, "ready\n");
    EXPECT_EQ(child.err, "");
  }
}

TEST(ProgramRun, ClosedStandardOutputFailsPrintsButNotTheRun) {
  Child child("closed-stdout", {.out = Sink::kClosed});
  child.finish();
  EXPECT_EQ(child.status, 0);
  // The print reports failure; the descriptor stayed held, so the socket did not become output.
  std::string want_prefix = "print 0 " + std::to_string(EBADF) + " socket ";
  ASSERT_TRUE(child.err.starts_with(want_prefix)) << child.err;
  EXPECT_GT(std::stoi(child.err.substr(want_prefix.size())), 2);
}

TEST(ProgramRun, BrokenPipeIsAnErrorNotTheEnd) {
  Child child("broken-pipe", {.out = Sink::kBrokenPipe});
  child.finish();
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.err, "print " + std::to_string(EPIPE) + " " + std::to_string(EPIPE) + "\n");
}

TEST(ProgramRun, ShortWritesAreCompleted) {
  Child child("short-write", {.pipe_size = 4096});
  // Read slowly, so the interrupted write has taken only part of the text each time.
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child.out_fd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    ::usleep(20);
  }
  child.finish();
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.err, "print " + std::to_string(text.size()) + " of " + std::to_string(text.size()) + "\n");
  EXPECT_TRUE(got == text) << "received " << got.size() << " of " << text.size() << " bytes";
}

TEST(Scope, ActionsRunLastRegisteredFirstOnNormalEnd) {
  std::string order;
  {
    process::Scope outer;
    outer.defer([&] { order += "o"; });
    {
      process::Scope inner("x");
      inner.defer([&] { order += "1"; });
      inner.defer([&] { order += "2"; });
    }
    order += "|";
  }
  EXPECT_EQ(order, "21|o");
}

}  // namespace
}  // namespace process_test
