/*
 * Checks values from three sides: their text forms, what a single option accepts, and how a
 * setting travels through SetValForFlag together with its source and configuration-set id. The
 * coercion test works on bare Arg objects, while the later tests use a Harness and look options up
 * by name. The flag test is one running sequence on hb-rate: the first call stores a value, and
 * the later calls are checked against that state, so their order matters.
 */
#include <chrono>

#include "testutil_test.h"

namespace quorel::args {
namespace {

using namespace std::chrono_literals;

TEST(Value, TextForms) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::OfString("a b"), "a b"},
      {Value::OfInt(-7), "-7"},
      {Value::OfUint64(18446744073709551615ull), "18446744073709551615"},
      {Value::OfBool(true), "true"},
      {Value::OfFloat64(0), "0"},
      {Value::OfFloat64(1e6), "1e+06"},
      {Value::OfFloat64(123456.5), "123456.5"},
      {Value::OfFloat64(0.0001), "0.0001"},
      {Value::OfFloat64(0.00001), "1e-05"},
      {Value::OfDuration(3s), "3s"},
      {Value::OfDuration(1min), "1m0s"},
      {Value::OfDuration(24h), "24h0m0s"},
      {Value::OfDuration(1500ms), "1.5s"},
      {Value::OfDuration(0s), "0s"},
      {Value::OfDuration(2us), "2\u00b5s"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(v.String(), want);
  EXPECT_EQ(Value::OfInt(1), Value::OfInt(1));
  EXPECT_FALSE(Value::OfInt(1) == Value::OfInt64(1));  // same number, other kind
}

// setVal per kind of the option: what it accepts, how it stores it, and the
// type-error line for what it refuses.
TEST(Arg, SetValCoercion) {
  EnsureTestLogger();
  struct Case {
    Value def;
    Value given;
    std::optional<Value> stored;  // nothing: refused, value unchanged
  };
  // The kind of def is the kind the option must keep. Widths may change within the signed,
  // unsigned or float family, and the stored value takes the option's kind: an int32 5 given to an
  // int option is stored as int 5. Crossing families is refused even when the number would fit, as
  // with uint64 7 for an int option. In each accepted row the stored value differs from def, so a
  // setVal that did nothing would fail.
  const std::vector<Case> cases = {
      {Value::OfInt(1), Value::OfInt32(5), Value::OfInt(5)},
      {Value::OfInt(1), Value::OfInt64(6), Value::OfInt(6)},
      {Value::OfInt(1), Value::OfInt(7), Value::OfInt(7)},
      {Value::OfInt(1), Value::OfUint64(7), std::nullopt},
      {Value::OfInt(1), Value::OfString("7"), std::nullopt},
      {Value::OfInt64(1), Value::OfInt(8), Value::OfInt64(8)},
      {Value::OfInt64(1), Value::OfInt32(9), Value::OfInt64(9)},
      {Value::OfInt64(1), Value::OfFloat64(9), std::nullopt},
      {Value::OfFloat64(1), Value::OfFloat32(0.5f), Value::OfFloat64(0.5)},
      {Value::OfFloat64(1), Value::OfFloat64(2.5), Value::OfFloat64(2.5)},
      {Value::OfFloat64(1), Value::OfInt(2), std::nullopt},
      {Value::OfUint64(1), Value::OfUint(3), Value::OfUint64(3)},
      {Value::OfUint64(1), Value::OfUint32(4), Value::OfUint64(4)},
      {Value::OfUint64(1), Value::OfInt64(4), std::nullopt},
      {Value::OfString("a"), Value::OfString("b"), Value::OfString("b")},
      {Value::OfString("a"), Value::OfInt(1), std::nullopt},
      {Value::OfBool(false), Value::OfBool(true), Value::OfBool(true)},
      {Value::OfBool(false), Value::OfString("true"), std::nullopt},
      {Value::OfDuration(1s), Value::OfDuration(2s), Value::OfDuration(2s)},
      {Value::OfDuration(1s), Value::OfInt64(2000000000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.def.kind())) + " <- " + std::string(KindName(c.given.kind())));
    Arg a;
    a.Name = "opt";
    // Default and val start out equal, so a refused value must leave getVal returning def.
    a.Default = c.def;
    a.val = c.def;
    bool ok = a.setVal(c.given);
    EXPECT_EQ(ok, c.stored.has_value());
    EXPECT_EQ(a.getVal(), c.stored ? c.stored : std::optional<Value>(c.def));
    if (!ok) {
      auto errors = LoggedTexts(true);
      ASSERT_FALSE(errors.empty());
      // The expected line names the kinds of this case, so the first logged error has to come from
      // this call and not from an earlier refused row.
      EXPECT_EQ(errors.front(), Sprintf("Invalid Type for opt, was: %v expected: %v", KindName(c.given.kind()),
                                        KindName(c.def.kind())));
    }
  }
  Arg a;
  a.Default = Value::OfInt(1);
  a.val = Value::OfInt(1);
  EXPECT_FALSE(a.setVal(std::nullopt));  // an absent value is never stored
  EXPECT_EQ(a.getVal(), Value::OfInt(1));
}

// The names are those KindName gives, so the 64-bit integer option reports "int64" and stays
// distinct from the "int" of mgmt-port.
TEST(Arg, Types) {
  Harness h;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"log", "string"},         {"mgmt-port", "int"},   {"read-only", "bool"},
      {"latitude", "float64"},   {"hb-rate", "time.duration"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(Harness::A(name).getType(), type);
  EXPECT_EQ(Harness::A("max-body-size", "api-gw").getType(), "int64");
}

// A value that setVal refuses leaves value, source and configuration-set id
// as they were.
TEST(SetValForFlag, KeepsValueAndSourceTogether) {
  Harness h;
  ASSERT_FALSE(h.Parse({}));
  Arg& hb = Harness::A("hb-rate");
  // SetValForFlag returns an Error, which is false on success, so EXPECT_FALSE here means the
  // value was taken.
  EXPECT_FALSE(SetValForFlag("hb-rate", Value::OfDuration(7s), kFromConfigset, "agent", 12));
  EXPECT_EQ(hb.getVal(), Value::OfDuration(7s));
  EXPECT_EQ(hb.getFrom(), kFromConfigset);
  EXPECT_EQ(hb.getConfigSetID(), 12);

  // The refused override brings a different source and id 3. Checking all three fields afterwards
  // shows that none was written ahead of the type check.
  Error err = SetValForFlag("hb-rate", Value::OfString("9s"), kFromOverride, "agent", 3);
  EXPECT_EQ(err.Text(), "Invalid Type for hb-rate, was: string expected: time.duration");
  EXPECT_EQ(hb.getVal(), Value::OfDuration(7s));
  EXPECT_EQ(hb.getFrom(), kFromConfigset);
  EXPECT_EQ(hb.getConfigSetID(), 12);

  // An absent value is no error here, although Arg::setVal reports false for it. It still must not
  // move the source to kFromOverride or the id to 4.
  EXPECT_FALSE(SetValForFlag("hb-rate", std::nullopt, kFromOverride, "agent", 4));
  EXPECT_EQ(hb.getFrom(), kFromConfigset);
  EXPECT_EQ(hb.getConfigSetID(), 12);

  EXPECT_TRUE(SetValForFlag("router-name", Value::OfString("r"), kFromOverride, "agent", 0));

  // An integer option takes the 64-bit integers that overrides carry.
  EXPECT_FALSE(SetValForFlag("max-backups", Value::OfInt64(3), kFromOverride, "agent", 0));
  // The int64 3 is stored as int 3, and GetAgentMaxBackups must see the same number as the option
  // itself.
  EXPECT_EQ(Harness::A("max-backups").getVal(), Value::OfInt(3));
  EXPECT_EQ(GetAgentMaxBackups(), 3);
}

}  // namespace
}  // namespace quorel::args
