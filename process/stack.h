#pragma once
// The call stack of the calling thread: captured by the unwinder, named from the program's debug
// information (inlined routines included).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace process {

// RawFrame: one frame as the unwinder sees it.
struct RawFrame {
  std::uintptr_t pc = 0;   // the return point (or, for a signal frame, the instruction itself)
  std::uintptr_t sp = 0;   // the frame's stack position: its stack pointer at the call it waits on
  std::uintptr_t fp = 0;   // the frame pointer register in this frame
  bool exact = false;      // pc is the instruction itself, not a return address
};

// kMaxRawFrames: the deepest stack captured; a trace shows fewer.
inline constexpr int kMaxRawFrames = 256;

// capture_stack fills `out` innermost first, starting with the caller of capture_stack, and returns
// the count. It allocates nothing.
int capture_stack(RawFrame* out, int max);

// SourceFrame: one routine at a pc; inlined routines come before the routine that holds them.
struct SourceFrame {
  std::string name;  // demangled, with its parameter list
  std::string file;  // empty when the routine has no debug information
  int line = 0;
  bool inlined = false;
};

// init_symbolizer reads nothing yet; it prepares the state that names frames. Called once at start.
void init_symbolizer();

// symbolize: the routines at `frame`'s pc, innermost first; the last one is the real frame.
std::vector<SourceFrame> symbolize(std::uintptr_t pc, bool exact);

// symbol_start: the start of the routine whose code holds the pc, 0 when unknown.
std::uintptr_t symbol_start(std::uintptr_t pc, bool exact);

// display_name: a routine's name as a trace shows it: without its parameter list, and with the
// program's own namespace written as its module "main".
std::string display_name(std::string_view demangled);

}  // namespace process
