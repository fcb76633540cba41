// The title search over a large page: the block search beside the standard library's.

#include <benchmark/benchmark.h>

#include <string>

#include "process/title.h"

namespace {

// An HTML-like page of `size` bytes with many "<" and the title at its very end.
std::string page(std::size_t size) {
  const std::string line = "<tr><td class=\"n\"><a href=\"/x\">item</a></td><td>1</td></tr>\n";
  std::string text;
  text.reserve(size + line.size());
  while (text.size() + 32 < size) text += line;
  text.resize(size - 32, ' ');
  text += "<title>end</title>\n";
  return text;
}

void BM_TitleBlockSearch(benchmark::State& state) {
  std::string text = page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(process::find(text, "<title>"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TitleStringFind(benchmark::State& state) {
  std::string text = page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::string_view(text).find("<title>"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_TitleBlockSearch)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_TitleStringFind)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
