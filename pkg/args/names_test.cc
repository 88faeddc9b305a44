// The option names against the table: each constant names an option, each
// accessor reads an option of its component, and a lookup of a name the
// component lacks stops instead of reading a zero value.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "args/accessors.h"
#include "args/internal.h"
#include "args/names.h"
#include "args/registry.h"

namespace quorel::args {
namespace {

// Checks the constants of names.h, the lists of the registry and the typed accessors against each
// other, in both directions where two sets must match. Each test runs on a registry reset by the
// fixture and looks options up by component and name. The components searched are the ones in this
// array, so a component missing here would have its options left out of the comparison. The last
// test covers the failing path, where a lookup has to end the process.
constexpr std::string_view kComponents[] = {"agent", "api-gw", "router", "corehub", "ui-server"};

class Names : public ::testing::Test {
 protected:
  // Runs before each test, so the lookups in a test body see the registry as this reset leaves it,
  // not as an earlier test left it.
  void SetUp() override { Registry::ResetForTest("testhost"); }
};

// Compares the two sets both ways: first each constant must be found in at least one component,
// then each record of the component lists must have its name among the constants. One direction
// alone would miss either a leftover constant or an undeclared option.
TEST_F(Names, EachConstantNamesOneOptionOfTheTable) {
  std::set<std::string_view> seen;
  for (std::string_view name : flag::kAll) {
    SCOPED_TRACE(name);
    // insert reports false in second when the text is already in the set, which is how two
    // constants with different identifiers but the same name are caught.
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    bool found = false;
    // One component is enough, since many options belong to a single list; the || skips the
    // remaining lookups after the first hit.
    for (std::string_view c : kComponents) found = found || Registry::Get().getArgForName(c, name) != nullptr;
    EXPECT_TRUE(found) << "no component has it";
  }
  for (std::string_view c : kComponents) {
    // Reads the name through each pointer of the list, so a list must not hold a null entry.
    for (const Arg* a : Registry::Get().getArrayForType(c)) {
      EXPECT_TRUE(seen.contains(a->Name)) << c << " " << a->Name << " has no constant";
    }
  }
}

TEST_F(Names, AccessorsReadOptionsOfTheirComponent) {
  // With an empty span the loop below would pass without checking anything, so the test stops here
  // in that case.
  ASSERT_FALSE(internal::AccessorOptions().empty());
  for (const internal::OptionRef& o : internal::AccessorOptions()) {
    EXPECT_NE(Registry::Get().getArgForName(o.component, o.name), nullptr) << o.component << " " << o.name;
  }
  // Compares addresses, not contents: the accessor must hand out the very record the registry
  // holds, so that a value set on that record is what the accessor reads.
  EXPECT_EQ(&internal::AccessorOption("router", flag::kRouterName),
            Registry::Get().getArgForName("router", flag::kRouterName));
  // Follows one typed accessor to its end: its result must equal the duration read directly from
  // the agent's record.
  EXPECT_EQ(GetHbRate(), Registry::Get().getArgForName("agent", flag::kHbRate)->GetDuration());
}

using NamesDeathTest = Names;

// Uses the Names fixture under an alias ending in DeathTest, a suffix GoogleTest uses to run such
// suites ahead of the others.
TEST_F(NamesDeathTest, AnUnknownNameStopsTheAccessor) {
  // The threadsafe style starts the test binary anew for the child process instead of going on
  // from a plain fork, so threads already running in the parent don't disturb it. The fixture's
  // set-up therefore runs in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view component, name;
  };
  // Three ways to miss: a name that is no option at all, a real option asked of a component that
  // lacks it (agent-name on the router), and a real option of an unknown component.
  for (const Case& c : {Case{"agent", "no-such-option"}, Case{"router", flag::kAgentName},
                        Case{"no-such-component", flag::kHbRate}}) {
    SCOPED_TRACE(std::string(c.component) + " " + std::string(c.name));
    // The expected text is a regular expression searched for in the child's standard error. The
    // names used here hold only letters and hyphens, so they match literally without escaping.
    EXPECT_DEATH(internal::AccessorOption(c.component, c.name),
                 "option accessor: " + std::string(c.component) + " has no option " + std::string(c.name));
  }
}

}  // namespace
}  // namespace quorel::args
