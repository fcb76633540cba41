// The process entry: the start-up, the program's main, and the normal end.
#include "process/abort.h"
#include "process/startup.h"

namespace please {
void main();
}

// 101 is the highest priority a program may give: this runs before every other static initialiser of
// the program, so the control handler and the standard handles are in place before any facility
// (the HTTP client, the event engine) starts.
[[gnu::constructor(101)]] static void start_up() { process::start(); }

int main() {
  please::main();
  process::end_normally();  // at once: no static destructors, no waiting on the client's threads
}
