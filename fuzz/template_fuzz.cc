// Fuzz target: arbitrary template texts are parsed and, when they parse,
// executed over a small data set. Neither step may crash, hang or leak;
// errors are the expected result for most inputs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "template/template.h"

namespace {

using quorel::tmpl::List;
using quorel::tmpl::Map;
using quorel::tmpl::Record;
using quorel::tmpl::Value;

const Value& FuzzData() {
  static const Value* data = new Value(Map{
      {"Name", "qg"},
      {"N", 3},
      {"U", uint64_t{7}},
      {"F", 1.5},
      {"T", true},
      {"Empty", ""},
      {"Nil", nullptr},
      {"List", List{"a", "b", "c"}},
      {"Ints", List{1, -2, 3}},
      {"Nested", List{List{1, 2}, List{}, Map{{"k", "v"}}}},
      {"M", Map{{"b", 2}, {"a", 1}}},
      {"Rec", Record("Rec", {{"A", 1}, {"B", Record("Inner", {{"C", "deep"}, {"L", List{1.25, false}}})}})},
  });
  return *data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  quorel::tmpl::Options opts;
  // Small budgets keep each run short; the defaults are far larger.
  opts.max_steps = 200000;
  opts.max_output = size_t{1} << 20;
  auto t = quorel::tmpl::Template::Parse("fuzz", text, opts);
  if (!t) return 0;
  auto out = t->Execute(FuzzData());
  (void)out;
  return 0;
}
