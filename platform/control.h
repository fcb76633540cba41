#pragma once
// The console control handler and the other process-wide signal settings made at start.

namespace platform {

// set_console_ctrl_handler: from now on an interrupt (Ctrl-C) or a quit (Ctrl-Break) ends the process
// at once with status 2, writing nothing and running no clean-up. Hang-up and termination keep the
// system's default handling.
void set_console_ctrl_handler();

// ignore_broken_pipe: a write to a pipe or socket whose reader has gone fails with an error instead
// of ending the process.
void ignore_broken_pipe();

// exit_process ends the process at once with `status`: no static destructors, no flushing, no
// waiting on other threads.
[[noreturn]] void exit_process(int status);

// yield_thread gives the processor to another runnable thread.
void yield_thread();

// wait_forever parks the calling thread for good.
[[noreturn]] void wait_forever();

}  // namespace platform
