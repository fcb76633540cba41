#include "process/trace_level.h"

#include <gtest/gtest.h>

#include <string>

namespace process {
namespace {

TEST(TraceLevel, ValuesTable) {
  struct Case {
    std::optional<std::string> value;
    TraceLevel want;
  } cases[] = {
      {std::nullopt, {1, false, false}},
      {"", {1, false, false}},
      {"single", {1, false, false}},
      {"none", {0, false, false}},
      {"all", {1, true, false}},
      {"system", {2, true, false}},
      {"crash", {2, true, true}},
      {"0", {0, true, false}},
      {"1", {1, true, false}},
      {"2", {2, true, false}},
      {"9", {9, true, false}},
      {"-1", {(1u << 30) - 1, true, false}},  // acts as "system"
      {"-0", {0, true, false}},
      {"1073741825", {1, true, false}},      // 2^30 + 1
      {"99999999999999999999999", {914358271, true, false}},  // the number modulo 2^30
      {"+1", {0, true, false}},
      {"abc", {0, true, false}},
      {"-", {0, true, false}},
      {"1x", {0, true, false}},
      {" 1", {0, true, false}},
      {"None", {0, true, false}},  // keywords are exact
      {"SYSTEM", {0, true, false}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(parse_trace_level(v), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace process
