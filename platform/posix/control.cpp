/*
 * Installs process-wide signal dispositions and thin wrappers over exiting, yielding and pausing.
 */
#include "platform/control.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace platform {
namespace {

void on_console_event(int) { ::_exit(2); }  // async-signal-safe: nothing else may run here

}  // namespace

void set_console_ctrl_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_console_event;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGQUIT, &sa, nullptr);
}

void ignore_broken_pipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// _exit runs no atexit handlers and flushes no stdio buffers.
void exit_process(int status) { ::_exit(status); }

void yield_thread() { ::sched_yield(); }

void wait_forever() {
  for (;;) ::pause();
}

}  // namespace platform
