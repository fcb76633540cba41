#pragma once
// The process start-up: everything the program's facilities need, made once before main runs.

namespace process {

// start, in this order: the console control handler (before anything else, so it is in force for the
// whole run); broken pipes made harmless; the standard handles taken and tested once; the trace level
// read; the symbolizer, the out-of-memory handler and the main task's record. Later calls do nothing.
void start();

}  // namespace process
