#pragma once
// Runs this test program again as a child process that plays one scenario of the process support
// (start-up included) instead of the tests, with its standard output and error where a test wants
// them: a pipe, a pseudo-terminal or closed.

#include <string>
#include <string_view>
#include <vector>

namespace process_test {

// The environment variable that makes the child play a scenario.
inline constexpr const char* kScenarioVariable = "PROCESS_TEST_SCENARIO";

enum class Sink { kPipe, kTerminal, kClosed, kBrokenPipe };

struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value" added to the parent's environment
  Sink out = Sink::kPipe;
  Sink err = Sink::kPipe;
  int pipe_size = 0;             // capacity of the output pipe, when not 0
  std::string program;           // another program to run instead of this one (no scenario then)
};

// Child: a running scenario. Reading a sink gives everything the child wrote to it until it ended.
class Child {
 public:
  Child(std::string_view scenario, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  int out_fd() const { return out_; }
  // read_line: reads standard output up to and including the next line feed.
  std::string read_line();
  // finish: reads both sinks to their end and waits. The status is the exit status, or minus the
  // signal that ended the child.
  void finish();
  int status = -1000;
  std::string out, err;

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The stand-in program's facts that a trace must show.
struct ProgramFacts {
  std::string file;      // the source file of please::main and please::get in this test program
  int panic_line;        // the abort call in get
  int first_get_line;    // the call of get in main
};
ProgramFacts program_facts();

// line_of: the number of the first line of `file` holding `needle`, -1 when none does.
int line_of(const std::string& file, std::string_view needle);

}  // namespace process_test
