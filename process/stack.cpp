#include "process/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>

namespace process {
namespace {

backtrace_state* state = nullptr;

struct Capture {
  RawFrame* out;
  int max;
  int count;
  bool skipped_self;
};

_Unwind_Reason_Code on_frame(_Unwind_Context* ctx, void* arg) {
  auto* c = static_cast<Capture*>(arg);
  if (!c->skipped_self) {  // the first frame is capture_stack itself
    c->skipped_self = true;
    return _URC_NO_REASON;
  }
  if (c->count >= c->max) return _URC_END_OF_STACK;
  int before = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(ctx, &before);
  if (pc == 0) return _URC_END_OF_STACK;
  RawFrame& f = c->out[c->count++];
  f.pc = pc;
  f.exact = before != 0;
  f.sp = _Unwind_GetCFA(ctx);  // at this point of the walk: the frame's own stack pointer
  f.fp = _Unwind_GetGR(ctx, 6);  // rbp on x86-64
  return _URC_NO_REASON;
}

void ignore_error(void*, const char*, int) {}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

std::uintptr_t lookup(std::uintptr_t pc, bool exact) { return exact ? pc : pc - 1; }

}  // namespace

[[gnu::noinline]] int capture_stack(RawFrame* out, int max) {
  Capture c{out, max, 0, false};
  _Unwind_Backtrace(on_frame, &c);
  return c.count;
}

void init_symbolizer() {
  if (state == nullptr) state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
}

std::vector<SourceFrame> symbolize(std::uintptr_t pc, bool exact) {
  std::vector<SourceFrame> frames;
  if (state == nullptr) init_symbolizer();
  if (state != nullptr && pc != 0) {
    backtrace_pcinfo(
        state, lookup(pc, exact),
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          auto* out = static_cast<std::vector<SourceFrame>*>(data);
          if (function == nullptr) return 0;
          out->push_back({demangle(function), file != nullptr ? file : "", line, true});
          return 0;
        },
        ignore_error, &frames);
  }
  // The symbol table names the real routine in full (debug information may give only its short
  // name), and names it when there is no debug information at all.
  std::string name;
  if (state != nullptr && pc != 0) {
    backtrace_syminfo(
        state, lookup(pc, exact),
        [](void* data, std::uintptr_t, const char* sym, std::uintptr_t, std::uintptr_t) {
          if (sym != nullptr) *static_cast<std::string*>(data) = demangle(sym);
        },
        ignore_error, &name);
  }
  if (frames.empty()) frames.push_back({"?", "", 0, true});
  if (!name.empty()) frames.back().name = name;
  frames.back().inlined = false;
  return frames;
}

std::uintptr_t symbol_start(std::uintptr_t pc, bool exact) {
  if (state == nullptr || pc == 0) return 0;
  std::uintptr_t start = 0;
  backtrace_syminfo(
      state, lookup(pc, exact),
      [](void* data, std::uintptr_t, const char*, std::uintptr_t value, std::uintptr_t) {
        *static_cast<std::uintptr_t*>(data) = value;
      },
      ignore_error, &start);
  return start;
}

std::string display_name(std::string_view name) {
  // Drop the compiler's clone marks and trailing qualifiers, then the parameter list: the last
  // balanced "(...)" at the end, unless it is the name of a call operator given without parameters.
  while (name.ends_with("]")) {
    std::size_t at = name.rfind(" [clone ");
    if (at == std::string_view::npos) break;
    name = name.substr(0, at);
  }
  for (std::string_view q : {" const", " volatile", " &&", " &"}) {
    while (name.size() > q.size() && name.ends_with(q)) name.remove_suffix(q.size());
  }
  // "X::operator()" alone has no parameter list ("X::operator()()" has one).
  if (!name.empty() && name.back() == ')' && !name.ends_with("operator()")) {
    int depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        if (i > 0) name = name.substr(0, i);
        break;
      }
    }
  }
  std::string out(name);
  constexpr std::string_view kProgram = "please::";
  if (out.starts_with(kProgram)) out = "main." + out.substr(kProgram.size());
  return out;
}

}  // namespace process
