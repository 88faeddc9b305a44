// The hand matchers of counter names against the name patterns themselves.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorelstat/internal.h"

namespace quorel::quorelstat::detail {
namespace {

// Every function against its pattern, for one name.
void ExpectSame(const std::string& name) {
  EXPECT_EQ(dynamicBackendCounter(name), regexp::dynamicBackendCounter(name)) << "backend: " << name;

  std::string buf;
  // The view returned may point into name or into buf, so both must outlive the comparison; the
  // copy into a std::string happens while they do.
  EXPECT_EQ(std::string(cleanCounterName(std::string_view(name), buf)), regexp::cleanCounterName(name))
      << "clean: " << name;
  // The overload that returns a string tells by the data pointer whether the cleaned text is in
  // its buffer, so both outcomes, kept and rewritten, need checking apart from the view overload.
  EXPECT_EQ(cleanCounterName(name), regexp::cleanCounterName(name)) << "clean: " << name;

  // A marker that no replacement yields for these names, to show that out is not written when the
  // function returns false.
  std::string reduced = "untouched";
  const bool held = reduceProgramNames(name, reduced);
  const std::string want = regexp::reduceProgramNames(name);
  if (held) {
    EXPECT_EQ(reduced, want) << "reduce: " << name;
  } else {
    // A replacement drops at least the two underscores of a program name, so the pattern's result
    // equals name only when nothing matched.
    EXPECT_EQ(want, name) << "reduce: " << name;
    EXPECT_EQ(reduced, "untouched") << "reduce: " << name;
  }

  std::string program;
  lastProgramName(name, program);
  EXPECT_EQ(program, regexp::lastProgramName(name)) << "program: " << name;
}

// Edge cases picked by hand. In "qg1_a_qg2_b_3" the first match ends after "qg1_a_" with no
// digits, the second starts right there, so reducing gives "qg1qg2" and the last program is
// "qg2_b_3". "s3.a.(b).(c).d" loses only its last group and becomes "s3.a.(b).d".
TEST(Names, AgreeWithThePatternsOnATable) {
  const std::vector<std::string> names = {
      "", "MAIN.cache_hit", "(", ")", ".(", ").", "s3.", "s3..(x).", "s3.a.(b).c", "s3.a.(b).(c).d",
      "s3.a.(b)", "s3.(b).c", "s3.a(b).c", "xs3.a.(b).c.s3.d.(e).f", "s3.a.(b).c).d", "s3.a.((b)).c",
      "s3.a.().c", "s3.a.(b.c", "s3.s3.a.(b).c", "a.(b).s3.c", "s3.a.(b).c\n", "s3.a\n.(b).c",
      "s3.a.(b)\n.c", "s3.\xff.(\xfe).c", "s3.\xc3\xa9.(b).c", "mixkit.d.(x)", "mixkit.d.(x).y",
      "mixkit.(x)", "mixkit..(x)", "mixkit.d(x)", "mixkit.d.(x", "mixkit.d.x)", "mixkit.d.(x).(y)",
      "mixkit.a(b.(c)", "a.mixkit.d.(x).y", "mixkit.mixkit.d.(x)", "mixkit.(a).mixkit.b.(c)",
      "mixkit.d.(x)\n.y", "mixkit.d\n.(x)", "mixkit.\xff.(x)", "mixkit.d.(\xff)", "mixkit.d.(x))",
      "s3.a.(b).c.mixkit.d.(x)", "mixkit.d.(x).s3.a.(b).c", "VBE.hopkit.be1.(10.0.0.1).req",
      "hopkit.x.(", "x.hopkit.x.(", ".hopkit.(", ".hopkit..(", ".hopkitab(", ".hopkit.a(", ".hopkit.ab",
      ".hopkit.abc.(", ".hopkit.a-b(", ".hopkit.a-(", "\n.hopkit.a.(", "a\nhopkit.a.(", "ahopkit\n.(",
      ".hopkit.\n(", ".hopkit.\xff.(", ".hopkit.\xc3\xa9.(", "hopkithopkit.a.(", "xhopkit",
      "qg", "qg_", "qg__", "qg1_a_1", "qg12_abc_3", "qg_a_", "qgqg1_a_2", "qg1_a_qg2_b_3", "qg1_aqg2_b_3",
      "VBE.qg4_aa_1.n", "X.qg1_a_1.qg2_b_2.n", "qcl.qg12_abc_3.x.qg4_d_5.req", "qg1_a-b_2",
      "qg1__2.qg3_x_", "Qg1_a_1", "qG1_a_1", "qg1_\xff_1", "qg1_a_1\nqg2_b_2", "x\nqg2_b_2",
      "qg1_a_1\n", "\xffqg1_a_1", "qg1_a_1.(x).mixkit.d.(y)", "s3.qg1_a_1.(b).c",
  };
  for (const auto& n : names) ExpectSame(n);
}

TEST(Names, AgreeWithThePatternsOnGeneratedNames) {
  // Names built from the pieces that the patterns care about, with line
  // feeds, invalid and multi-byte UTF-8 among them.
  const std::vector<std::string> pieces = {
      "s3", "mixkit", "hopkit", "qg", "qg1", "_", "_a", "_0", "12", ".", ".", ".", "(", ")", "(x)",
      "a", "B", "-", "\n", "\xff", "\xc3\xa9", "MAIN", "VBE", "QBE", "ACCG", "dom_5", "total",
  };
  // The fixed seed and the plain remainder below give the same names on every run, so a failure
  // can be repeated.
  std::mt19937 rng(20240501);
  for (int i = 0; i < 40000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) name += pieces[rng() % pieces.size()];
    ExpectSame(name);
    // EXPECT_EQ does not end the test, so this stops at the first name that differs instead of
    // reporting thousands.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quorel::quorelstat::detail
