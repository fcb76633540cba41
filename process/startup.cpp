/*
 * Runs the process start-up once, in the order the header gives. The "started" flag makes every
 * later call return at once.
 */
#include "process/startup.h"

#include "platform/console.h"
#include "platform/control.h"
#include "platform/env.h"
#include "platform/memory.h"
#include "platform/tasks.h"
#include "process/abort.h"
#include "process/stack.h"
#include "process/trace_level.h"

namespace process {

// Defined with the allocation functions. The call below keeps them linked.
void link_allocation_functions();

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  platform::set_console_ctrl_handler();
  platform::ignore_broken_pipe();
  platform::take_std_handles();
  std::optional<std::string> trace = platform::getenv_exact(kTraceVariable);
  // An unset variable is passed on as nullopt.
  set_trace_level(parse_trace_level(trace ? std::optional<std::string_view>(*trace) : std::nullopt));
  init_symbolizer();
  link_allocation_functions();
  platform::set_out_of_memory_handler(fatal_out_of_memory);
  platform::register_main_task();
}

}  // namespace process
