// The codec's rules on small records of every kind.
#include "ds/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "ds/values.h"

namespace quorel::ds {
namespace testrec {

struct Inner {
  std::string Name;
  int64_t N = 0;
};

// One member per kind the codec handles. The defaults matter: EveryKindZeroValues writes an
// untouched Kinds and KindsAndOrder sets only some members, so a changed default changes the
// expected text of both.
struct Kinds {
  bool B = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Raw;
  Time T;
  std::optional<Time> TRef;
  quorel::Duration Nanos{};
  ds::Duration D;
  Inner Rec;
  std::unique_ptr<Inner> Ptr;
  List<std::string> L;
  // A plain vector has no absent state, so it writes [] where the untouched List above writes
  // null.
  std::vector<int64_t> Plain;
  Map<std::string, int64_t> M;
  std::map<int64_t, std::string> IM;
  MapStringString MSS;
  NodeState St{};
  std::optional<std::string> OptText;
};

// Every member is registered with kOmitEmpty, so what still appears in the output shows which
// kinds never count as empty.
struct Omit {
  bool B = false;
  int64_t I = 0;
  double F = 0;
  std::string S;
  std::vector<uint8_t> Raw;
  std::optional<Inner> Ref;
  List<int64_t> L;
  Map<std::string, std::string> M;
  std::optional<std::string> OptText;
  Time T;
  Inner Rec;
  ds::Duration D;
};

// Two keys that differ only in case.
struct Cased {
  int64_t A = 0;
  int64_t B = 0;
};

// The outer Name wins over the embedded one.
struct Outer {
  Inner In;
  std::string Name;
  int64_t Hidden = 0;
};

// The example record of the canonical bytes.
struct Example {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  bool Ok = false;
  List<std::string> Tags;
  std::string Signature;
  int64_t internal = 0;  // not in the table
};

// Contributes nothing to the canonical bytes, which lets Holder compare a null pointer with a
// pointer to a record that has no content.
struct NoFields {};
struct Holder {
  std::unique_ptr<NoFields> P;
};
struct TimeHolder {
  std::optional<Time> P;
};

}  // namespace testrec

QUOREL_DS_RECORD(testrec::Inner);
QUOREL_DS_RECORD(testrec::Kinds);
QUOREL_DS_RECORD(testrec::Omit);
QUOREL_DS_RECORD(testrec::Cased);
QUOREL_DS_RECORD(testrec::Outer);
QUOREL_DS_RECORD(testrec::Example);
QUOREL_DS_RECORD(testrec::NoFields);
QUOREL_DS_RECORD(testrec::Holder);
QUOREL_DS_RECORD(testrec::TimeHolder);

QUOREL_DS_TABLE(testrec::Inner) {
  // This name is what error text shows: as the type in "field Kinds.Rec of type Inner", and as the
  // owner in "Inner.N" when the record is an element of a top-level list.
  static const RecordDesc d("Inner", {
      Field<&testrec::Inner::Name>("Name"),
      Field<&testrec::Inner::N>("N"),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::Kinds) {
  using K = testrec::Kinds;
  // Table order is output order, for JSON and for the canonical bytes alike. Adding or moving an
  // entry means updating the expected strings in EveryKindZeroValues, EveryKindFilled and
  // KindsAndOrder.
  static const RecordDesc d("Kinds", {
      Field<&K::B>("B"), Field<&K::I32>("I32"), Field<&K::I64>("I64"), Field<&K::U8>("U8"),
      Field<&K::U64>("U64"), Field<&K::F32>("F32"), Field<&K::F64>("F64"), Field<&K::S>("S"),
      Field<&K::Raw>("Raw"), Field<&K::T>("T"), Field<&K::TRef>("TRef"), Field<&K::Nanos>("Nanos"),
      Field<&K::D>("D"), Field<&K::Rec>("Rec"), Field<&K::Ptr>("Ptr"), Field<&K::L>("L"),
      Field<&K::Plain>("Plain"), Field<&K::M>("M"), Field<&K::IM>("IM"), Field<&K::MSS>("MSS"),
      Field<&K::St>("St"), Field<&K::OptText>("OptText"),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::Omit) {
  using O = testrec::Omit;
  static const RecordDesc d("Omit", {
      Field<&O::B>("B", kOmitEmpty), Field<&O::I>("I", kOmitEmpty), Field<&O::F>("F", kOmitEmpty),
      Field<&O::S>("S", kOmitEmpty), Field<&O::Raw>("Raw", kOmitEmpty), Field<&O::Ref>("Ref", kOmitEmpty),
      Field<&O::L>("L", kOmitEmpty), Field<&O::M>("M", kOmitEmpty), Field<&O::OptText>("OptText", kOmitEmpty),
      Field<&O::T>("T", kOmitEmpty), Field<&O::Rec>("Rec", kOmitEmpty), Field<&O::D>("D", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::Cased) {
  // With two strings, the second is the JSON key. The keys here differ only in case, so a reader
  // that folded case before trying an exact match would send both to the same field.
  static const RecordDesc d("Cased", {
      Field<&testrec::Cased::A>("A", "name"),
      Field<&testrec::Cased::B>("B", "Name"),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::Outer) {
  // The embedded record is registered as "Inner" although the member is In, and the canonical
  // bytes use the registered name. kEmbedded lifts its fields into the outer JSON object; kNoJSON
  // keeps Hidden out of JSON in both directions but not out of the canonical bytes.
  static const RecordDesc d("Outer", {
      Field<&testrec::Outer::In>("Inner", kEmbedded),
      Field<&testrec::Outer::Name>("Name"),
      Field<&testrec::Outer::Hidden>("Hidden", kNoJSON),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::Example) {
  using E = testrec::Example;
  static const RecordDesc d("Example", {
      Field<&E::Name>("Name"), Field<&E::Count>("Count"), Field<&E::Ratio>("Ratio"),
      Field<&E::Ok>("Ok"), Field<&E::Tags>("Tags"), Field<&E::Signature>("Signature"),
  });
  return d;
}

QUOREL_DS_TABLE(testrec::NoFields) {
  static const RecordDesc d("NoFields", {});
  return d;
}

QUOREL_DS_TABLE(testrec::Holder) {
  static const RecordDesc d("Holder", {Field<&testrec::Holder::P>("P")});
  return d;
}

QUOREL_DS_TABLE(testrec::TimeHolder) {
  static const RecordDesc d("TimeHolder", {Field<&testrec::TimeHolder::P>("P")});
  return d;
}

namespace {

using testrec::Kinds;

// Uses EXPECT because an ASSERT cannot return from a non-void function. On failure it reports the
// error text and returns an empty string, so the caller's comparison runs without reading a
// missing result.
std::string JSON(const auto& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

TEST(Writer, EveryKindZeroValues) {
  Kinds k;
  // Absence has three spellings here: null for the references, L and M; [] or {} for Plain and IM,
  // which cannot be absent; and {} for MSS, which can be absent but is not written as null.
  EXPECT_EQ(JSON(k),
            R"({"B":false,"I32":0,"I64":0,"U8":0,"U64":0,"F32":0,"F64":0,"S":"","Raw":"",)"
            R"("T":"0001-01-01T00:00:00Z","TRef":null,"Nanos":0,"D":"0s","Rec":{"Name":"","N":0},)"
            R"("Ptr":null,"L":null,"Plain":[],"M":null,"IM":{},"MSS":{},"St":0,"OptText":null})");
}

TEST(Writer, EveryKindFilled) {
  Kinds k;
  k.B = true;
  k.I32 = -7;
  // The magnitude 9223372036854775808 does not fit in int64_t, so a writer that negated the value
  // before printing would overflow.
  k.I64 = std::numeric_limits<int64_t>::min();
  k.U8 = 255;
  k.U64 = std::numeric_limits<uint64_t>::max();
  // Written as 0.1, the shortest text that gives this float back. Widening to double first would
  // print 0.10000000149011612, which is what the canonical form does.
  k.F32 = 0.1f;
  k.F64 = 1e21;
  k.S = "a\"b\\c\n\t\x01<&>\u2028\u2029\xff\u00e9";
  // Seven bytes leave one over after two groups of three, so the base64 text must end in two
  // padding signs.
  k.Raw = {'f', 'o', 'o', 'b', 'a', 'r', '!'};
  // The instant is 22:13:20 UTC. The offset of 3600 seconds makes it 23:13:20 with +01:00, and the
  // half second is written as .5 without trailing zeros.
  k.T = Time::FromUnix(1700000000, 500000000, 3600);
  k.TRef = Time::FromUnix(0);
  // The same 90 seconds go into Nanos and D: the plain duration writes its nanosecond count, the
  // ds one writes "1m30s".
  k.Nanos = std::chrono::seconds(90);
  k.D = std::chrono::seconds(90);
  k.Rec = {"r", 1};
  k.Ptr = std::make_unique<testrec::Inner>(testrec::Inner{"p", 2});
  // A list that is present but empty writes [], unlike the null of an absent one.
  k.L = std::vector<std::string>{};
  k.Plain = {1, 2};
  k.M = std::map<std::string, int64_t>{{"b", 2}, {"a", 1}};
  // Integer keys are ordered by their text, not their value: "-1", then "10", then "9", because
  // '1' sorts before '9'.
  k.IM = {{10, "ten"}, {9, "nine"}, {-1, "minus"}};
  k.MSS = std::map<std::string, std::string>{};
  k.St = NodeState::Locked;
  k.OptText = "";
  EXPECT_EQ(JSON(k),
            R"({"B":true,"I32":-7,"I64":-9223372036854775808,"U8":255,"U64":18446744073709551615,)"
            R"("F32":0.1,"F64":1e+21,)"
            R"("S":"a\"b\\c\n\t\u0001\u003c\u0026\u003e\u2028\u2029\ufffdé","Raw":"Zm9vYmFyIQ==",)"
            R"("T":"2023-11-14T23:13:20.5+01:00","TRef":"1970-01-01T00:00:00Z","Nanos":90000000000,)"
            R"("D":"1m30s","Rec":{"Name":"r","N":1},"Ptr":{"Name":"p","N":2},"L":[],"Plain":[1,2],)"
            R"("M":{"a":1,"b":2},"IM":{"-1":"minus","10":"ten","9":"nine"},"MSS":{},"St":5,"OptText":""})");
}

TEST(Writer, OmitEmpty) {
  testrec::Omit o;
  // records and times are never empty; everything else is left out
  EXPECT_EQ(JSON(o), R"({"T":"0001-01-01T00:00:00Z","Rec":{"Name":"","N":0}})");
  o.L = std::vector<int64_t>{};       // present but empty: still left out
  o.M = std::map<std::string, std::string>{};
  o.Ref = testrec::Inner{};           // a reference to an empty record is not empty
  o.OptText = "";                     // nor is a reference to an empty text
  // Negative zero compares equal to zero, so it counts as empty and F stays out.
  o.F = -0.0;
  EXPECT_EQ(JSON(o), R"({"Ref":{"Name":"","N":0},"OptText":"","T":"0001-01-01T00:00:00Z","Rec":{"Name":"","N":0}})");
  o.D = std::chrono::milliseconds(1);
  o.I = 3;
  EXPECT_EQ(JSON(o), R"({"I":3,"Ref":{"Name":"","N":0},"OptText":"","T":"0001-01-01T00:00:00Z",)"
                     R"("Rec":{"Name":"","N":0},"D":"1ms"})");
}

TEST(Writer, RefusesWhatCannotBeWritten) {
  Kinds k;
  k.F64 = std::numeric_limits<double>::quiet_NaN();
  auto r = ToJSON(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  // Each refused value is put back to zero before the next is set, so every failure comes from the
  // value being tested.
  k.F64 = 0;
  k.F32 = -std::numeric_limits<float>::infinity();
  r = ToJSON(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: -Inf");
  k.F32 = 0;
  // The first second after 9999-12-31T23:59:59Z, the last one that fits the four-digit year of the
  // time format.
  k.TRef = Time::FromUnix(253402300800);  // year 10000
  EXPECT_FALSE(ToJSON(k));
}

TEST(Writer, EmbeddedFieldsFlattenAndOuterWins) {
  testrec::Outer o{{"inner", 5}, "outer", 9};
  // N leads because the embedded record is first in the table. Its own Name is dropped in favour
  // of the outer one, which is written at the outer field's position.
  EXPECT_EQ(JSON(o), R"({"N":5,"Name":"outer"})");
  // FromJSON returns an Error that is true on failure, so ASSERT_FALSE means the read succeeded.
  // ToJSON is the other way round: its result is true on success.
  ASSERT_FALSE(FromJSON(R"({"Name":"x","N":6,"Hidden":1})", o));
  EXPECT_EQ(o.Name, "x");
  EXPECT_EQ(o.In.Name, "inner");
  EXPECT_EQ(o.In.N, 6);
  EXPECT_EQ(o.Hidden, 9);  // not read from JSON...
  // ...but part of the canonical bytes, as is the embedded record's name
  EXPECT_EQ(ToBytes(o), "InnerNameinnerN6NamexHidden9");
}

TEST(Reader, KeysMatchExactlyThenWithoutCase) {
  testrec::Cased c;
  // "name" sets A to 1 and "Name" sets B to 2, both exactly. "NAME" matches neither exactly, so it
  // falls back to the first field that matches without case and overwrites A with 3.
  ASSERT_FALSE(FromJSON(R"({"name":1,"Name":2,"NAME":3})", c));
  EXPECT_EQ(c.A, 3);  // "NAME" folds to the first field
  EXPECT_EQ(c.B, 2);  // "Name" matches the second exactly
  ASSERT_FALSE(FromJSON(R"({"nAmE":4,"name":5})", c));
  EXPECT_EQ(c.A, 5);  // applied in document order: the last one wins
  testrec::Inner in;
  // The unknown key is skipped together with its whole nested value, and the reader carries on
  // with the keys after it.
  ASSERT_FALSE(FromJSON(R"({"name":"a","unknown":{"deep":[1,2,{"x":null}]},"NAME":"b","n":1,"N":2})", in));
  EXPECT_EQ(in.Name, "b");
  EXPECT_EQ(in.N, 2);
  // the two letters that fold to ASCII ones match too
  Kinds k;
  // The bytes are U+017F, the long s, which case folding maps to the ASCII letter S.
  ASSERT_FALSE(FromJSON("{\"\xc5\xbf\":\"long s\"}", k));
  EXPECT_EQ(k.S, "long s");
}

TEST(Reader, RoundTripsEveryKind) {
  Kinds k;
  k.B = true;
  k.I32 = std::numeric_limits<int32_t>::min();
  k.I64 = std::numeric_limits<int64_t>::max();
  k.U64 = std::numeric_limits<uint64_t>::max();
  // Close to the largest float, about 3.4028e38, so a reader that is too strict about overflow
  // would refuse it.
  k.F32 = 3.4e38f;
  // The smallest positive double. It would read back as zero if subnormal values were lost.
  k.F64 = 5e-324;
  k.S = "é\u2028<";
  k.Raw = {0, 1, 254, 255};
  k.T = Time::FromUnix(1700000000, 123456789, -3600);
  k.D = std::chrono::milliseconds(1500);
  k.Ptr = std::make_unique<testrec::Inner>(testrec::Inner{"p", 2});
  k.L = std::vector<std::string>{"x"};
  k.IM = {{10, "ten"}, {-3, "m"}};
  k.MSS = std::map<std::string, std::string>{{"k", "v"}};
  k.St = NodeState::ReadOnly;
  const std::string first = JSON(k);
  Kinds back;
  ASSERT_FALSE(FromJSON(first, back));
  // Comparing the two texts covers every field at once. T and F32 are also compared as values,
  // since a loss in the writer would look the same in both texts.
  EXPECT_EQ(JSON(back), first);
  EXPECT_EQ(back.T, k.T);
  EXPECT_EQ(back.F32, k.F32);
}

TEST(Reader, NullPerKind) {
  Kinds k;
  ASSERT_FALSE(FromJSON(R"({"B":true,"I64":4,"S":"s","T":"2023-11-14T22:13:20Z","TRef":"2023-11-14T22:13:20Z",)"
                        R"("Rec":{"Name":"r"},"Ptr":{"N":1},"L":["a"],"Plain":[1],"M":{"a":1},"IM":{"1":"x"},)"
                        R"("MSS":{"a":"b"},"Raw":"AQ==","OptText":"t"})",
                        k));
  // Reads into the same record on purpose: the values from the first read show which kinds a null
  // leaves alone and which it clears. D is not in the list because null is an error for it.
  ASSERT_FALSE(FromJSON(R"({"B":null,"I64":null,"S":null,"T":null,"Rec":null,"TRef":null,"Ptr":null,"L":null,)"
                        R"("Plain":null,"M":null,"IM":null,"MSS":null,"Raw":null,"OptText":null})",
                        k));
  // plain values keep what they had
  EXPECT_TRUE(k.B);
  EXPECT_EQ(k.I64, 4);
  EXPECT_EQ(k.S, "s");
  EXPECT_EQ(k.T.Unix(), 1700000000);
  EXPECT_EQ(k.Rec.Name, "r");
  // references, lists and maps become absent (or empty where they cannot be absent)
  EXPECT_FALSE(k.TRef);
  EXPECT_FALSE(k.Ptr);
  EXPECT_FALSE(k.L);
  EXPECT_TRUE(k.Plain.empty());
  EXPECT_FALSE(k.M);
  EXPECT_TRUE(k.IM.empty());
  EXPECT_FALSE(k.MSS);
  EXPECT_TRUE(k.Raw.empty());
  EXPECT_FALSE(k.OptText);
  // an absent map value type is written as {} again
  EXPECT_NE(JSON(k).find(R"("MSS":{})"), std::string::npos);
}

TEST(Reader, NestedRecordsMergeAndDuplicatesApplyInOrder) {
  Kinds k;
  // The second "Rec" has no Name, and the one from the first survives: a repeated record key
  // merges into the record instead of starting it afresh.
  ASSERT_FALSE(FromJSON(R"({"Rec":{"Name":"a"},"Rec":{"N":2},"S":"x","S":"y","M":{"a":1},"M":{"b":2}})", k));
  EXPECT_EQ(k.Rec.Name, "a");
  EXPECT_EQ(k.Rec.N, 2);
  EXPECT_EQ(k.S, "y");
  EXPECT_EQ(k.M->size(), 2u);  // maps read into the map they have
}

// Numbers are quoted in errors as they were written, and 1e3 is refused for an integer although
// its value is whole. A bad list element names the list's field but the element's type, as in
// "Kinds.L of type string"; a nested record extends the path, as in "Kinds.Rec.N".
TEST(Reader, WrongKindRefusesTheRecord) {
  struct Case {
    const char* json;
    const char* err;  // expected text, or empty for "any error"
  } cases[] = {
      {R"({"B":"true"})", "json: cannot unmarshal string into field Kinds.B of type bool"},
      {R"({"I64":1.5})", "json: cannot unmarshal number 1.5 into field Kinds.I64 of type int64"},
      {R"({"I64":1e3})", "json: cannot unmarshal number 1e3 into field Kinds.I64 of type int64"},
      {R"({"I64":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field Kinds.I64 of type int64"},
      {R"({"I64":-9223372036854775809})", ""},
      {R"({"I32":2147483648})", "json: cannot unmarshal number 2147483648 into field Kinds.I32 of type int32"},
      {R"({"U8":256})", "json: cannot unmarshal number 256 into field Kinds.U8 of type uint8"},
      {R"({"U64":-1})", "json: cannot unmarshal number -1 into field Kinds.U64 of type uint64"},
      {R"({"U64":18446744073709551616})", ""},
      {R"({"St":"Running"})", ""},
      {R"({"S":5})", "json: cannot unmarshal number 5 into field Kinds.S of type string"},
      {R"({"F64":"1"})", "json: cannot unmarshal string into field Kinds.F64 of type float64"},
      {R"({"F32":1e39})", "json: cannot unmarshal number 1e39 into field Kinds.F32 of type float32"},
      {R"({"L":"x"})", "json: cannot unmarshal string into field Kinds.L of type list"},
      {R"({"L":[1]})", "json: cannot unmarshal number 1 into field Kinds.L of type string"},
      {R"({"M":[]})", "json: cannot unmarshal array into field Kinds.M of type map"},
      {R"({"Rec":5})", "json: cannot unmarshal number 5 into field Kinds.Rec of type Inner"},
      {R"({"Rec":{"N":"1"}})", "json: cannot unmarshal string into field Kinds.Rec.N of type int64"},
      {R"({"T":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"T":"yesterday"})", ""},
      {R"({"Raw":"!!"})", ""},
      {R"({"Raw":"Zm9"})", ""},
      {R"({"Raw":[1,256]})", ""},
      {R"({"IM":{"x":"a"}})", ""},
      {R"({"Nanos":"1s"})", ""},
      {R"({"B":true,"I64":"late"})", ""},  // earlier fields read, the record is still refused
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing read before one failure carries over to the next.
    Kinds k;
    Error e = FromJSON(c.json, k);
    ASSERT_TRUE(e) << c.json;
    // The first character of an empty text is the terminator, so these cases check only that there
    // is an error.
    if (*c.err) {
      EXPECT_EQ(e.Text(), c.err) << c.json;
    }
  }
  // the same at the top level and through a list
  std::vector<testrec::Inner> list;
  Error e = FromJSON(R"([{"N":1},{"N":"2"}])", list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into field Inner.N of type int64");
  // With no record around the value there is no field to name, so the error says "value" instead.
  int64_t i = 0;
  e = FromJSON("true", i);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal bool into value of type int64");
}

TEST(Reader, IntegerAndFloatLimits) {
  Kinds k;
  ASSERT_FALSE(FromJSON(R"({"I64":-9223372036854775808,"U64":18446744073709551615,"I32":-2147483648,)"
                        R"("F32":0.1,"F64":12345678901234567890,"U8":255})",
                        k));
  EXPECT_EQ(k.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(k.U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(k.I32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(k.F32, 0.1f);
  // The number is above the int64 range and has more digits than a double holds. It must round to
  // the nearest double, just as the literal here does.
  EXPECT_EQ(k.F64, 12345678901234567890.0);
  // 1e-50 lies below the smallest float. Unlike 1e39, which is too large and refused, it is
  // accepted.
  ASSERT_FALSE(FromJSON(R"({"F32":1e-50,"F64":-0.5e-3})", k));
  EXPECT_EQ(k.F32, 0.0f);  // underflow reads as zero
  EXPECT_EQ(k.F64, -0.0005);
}

TEST(Reader, TextIsCleanedBeforeParsing) {
  Kinds k;
  // The literal is split because b is a hex digit and would otherwise be taken into the \xff
  // escape.
  ASSERT_FALSE(FromJSON("{\"S\":\"a\xff" "b\"}", k));
  EXPECT_EQ(k.S, "a\xEF\xBF\xBD" "b");
  // A high and a low surrogate standing alone each become U+FFFD. The proper pair at the end
  // combines into one character of four bytes.
  ASSERT_FALSE(FromJSON(R"({"S":"x\ud800y\udc00z\ud83d\ude00"})", k));
  EXPECT_EQ(k.S, "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xF0\x9F\x98\x80");
  ASSERT_FALSE(FromJSON(R"({"S":"\\ud800"})", k));  // an escaped backslash, not an escape
  EXPECT_EQ(k.S, "\\ud800");
}

TEST(Reader, SyntaxErrors) {
  Kinds k;
  // Covers empty input, an unclosed object, cut-off literals, text after the value, single quotes,
  // and a real line break inside a string. The last literal spans two source lines to get that
  // break, so it must not be joined.
  for (const char* bad : {"", "{", "nul", "{}x", R"({"B":tru})", "{'B':1}", R"({"S":"a
b"})"}) {
    EXPECT_TRUE(FromJSON(bad, k)) << bad;
  }
  // The brackets are never closed either, so the exact error text shows that the depth limit is
  // reached before the end of the input is.
  std::string deep(20000, '[');
  std::vector<int64_t> v;
  Error e = FromJSON(deep, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "exceeded max depth");
}

TEST(Duration, Forms) {
  struct Write {
    // The largest fitting unit is chosen below a second, so 1500 microseconds give "1.5ms". From
    // an hour up the smaller units are kept even when zero, as in "1h0m0s".
    quorel::Duration d;
    const char* json;
  } writes[] = {
      {std::chrono::seconds(90), R"("1m30s")"},
      {std::chrono::microseconds(1500), R"("1.5ms")"},
      {std::chrono::hours(1), R"("1h0m0s")"},
      {quorel::Duration(0), R"("0s")"},
      {std::chrono::microseconds(2), "\"2\xC2\xB5s\""},
  };
  for (const auto& w : writes) EXPECT_EQ(JSON(ds::Duration(w.d)), w.json);

  struct Read {
    const char* json;
    // A bare number counts nanoseconds and is cut toward zero, so 1.9 gives 1 and -1.9 gives -1.
    // Unlike an int64 field, 1e3 is accepted. Text needs a unit, except "0": "2h45m" is 9900
    // seconds.
    int64_t ns;
  } reads[] = {
      {"1500000000", 1500000000}, {R"("1.5s")", 1500000000}, {"1.9", 1}, {"-1.9", -1},
      {R"("2h45m")", 9900000000000}, {R"("0")", 0}, {"1e3", 1000}, {R"("300\u00b5s")", 300000},
  };
  for (const auto& r : reads) {
    ds::Duration d;
    ASSERT_FALSE(FromJSON(r.json, d)) << r.json;
    EXPECT_EQ(d.count(), r.ns) << r.json;
  }

  struct Bad {
    const char* json;
    // The refused value is shown in its printed form, not as JSON: null is <nil>, an object is
    // map[a:1], and list elements are separated by spaces. 1e19 is a number but exceeds the int64
    // range of nanoseconds.
    const char* err;
  } bads[] = {
      {"null", "invalid duration <nil>"},
      {"true", "invalid duration true"},
      {R"({"a":1})", "invalid duration map[a:1]"},
      {"[1,\"x\"]", "invalid duration [1 x]"},
      {"1e19", "invalid duration 1e+19"},
      {R"("5")", "time: missing unit in duration \"5\""},
      {R"("")", "time: invalid duration \"\""},
  };
  for (const auto& b : bads) {
    ds::Duration d;
    Error e = FromJSON(b.json, d);
    ASSERT_TRUE(e) << b.json;
    EXPECT_EQ(e.Text(), b.err);
  }
  // a null Duration refuses the record it is in
  Kinds k;
  EXPECT_TRUE(FromJSON(R"({"D":null})", k));
  EXPECT_EQ(Sprintf("%v", ds::Duration(std::chrono::seconds(90))), "1m30s");
}

TEST(Canonical, ExampleRecord) {
  // The 42 goes into internal and must not show up in the bytes. The empty Signature adds its name
  // but no value.
  testrec::Example e{"web", 3, 0.25, true, std::vector<std::string>{"a", "b"}, "", 42};
  EXPECT_EQ(ToBytes(e), "NamewebCount3Ratio0.25OktrueTagsabSignature");
  // A pointer gives the bytes of what it points to, and a null one gives none. The cast below
  // supplies a typed null, which is checked separately from a bare nullptr.
  EXPECT_EQ(ToBytes(&e), ToBytes(e));
  EXPECT_EQ(ToBytes(static_cast<const testrec::Example*>(nullptr)), "");
  EXPECT_EQ(ToBytes(nullptr), "");
}

TEST(Canonical, KindsAndOrder) {
  Kinds k;
  k.I32 = -7;
  k.U8 = 200;
  // Widened to double before printing, hence 0.10000000149011612 and not the 0.1 of the JSON form.
  k.F32 = 0.1f;
  // Written out in full digits, where JSON would use 1e+21.
  k.F64 = 1e21;
  k.S = "<x>";
  // Each byte is written as a decimal number, not as base64: 1, 20 and 255 run together as 120255.
  k.Raw = {1, 20, 255};
  k.T = Time::FromUnix(1700000000);
  k.TRef = Time::FromUnix(1700000000);
  k.Nanos = std::chrono::seconds(2);
  k.D = std::chrono::seconds(90);
  k.L = std::vector<std::string>{"a", "b"};
  // Keys are sorted by byte value, so upper case comes first: B3, a1, b2, after the field name M.
  k.M = std::map<std::string, int64_t>{{"b", 2}, {"a", 1}, {"B", 3}};
  k.IM = {{10, "ten"}, {9, "nine"}};
  k.St = NodeState::Running;
  // identifiers, not keys; no separators; text forms of enumerations and
  // custom JSON forms never used; times give their name only
  EXPECT_EQ(ToBytes(k),
            "BfalseI32-7I640U8200U640F320.10000000149011612F641000000000000000000000S<x>Raw120255"
            "TTRefNanos2000000000D90000000000RecNameN0PtrLabPlainMB3a1b2IM10ten9nineMSSSt1OptText");
}

TEST(Canonical, NullPointerEqualsRecordWithoutFields) {
  testrec::Holder empty;
  testrec::Holder full;
  full.P = std::make_unique<testrec::NoFields>();
  EXPECT_EQ(ToBytes(empty), "P");
  EXPECT_EQ(ToBytes(full), ToBytes(empty));
  testrec::TimeHolder t1;
  // The current time differs on every run, yet the bytes must match those of an absent time,
  // because only the field name P is written.
  testrec::TimeHolder t2{Time::Now()};
  EXPECT_EQ(ToBytes(t1), ToBytes(t2));
}

TEST(Canonical, Floats) {
  struct Case {
    // Small values never switch to an exponent: 1e-7 is written as 0.0000001. NaN has a canonical
    // text too, although ToJSON refuses it.
    double v;
    const char* want;
  } cases[] = {{2, "2"}, {0.000001, "0.000001"}, {-0.5, "-0.5"}, {1e-7, "0.0000001"}};
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.v), c.want);
  EXPECT_EQ(ToBytes(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Values, MapIntStringKeys) {
  MapIntString m;
  EXPECT_EQ(JSON(m), "{}");
  ASSERT_FALSE(FromJSON(R"({"10":"a","-2":"b"})", m));
  EXPECT_EQ(JSON(m), R"({"-2":"b","10":"a"})");
  // A key must be a decimal integer from end to end, so trailing letters and the hex prefix are
  // both refused.
  EXPECT_TRUE(FromJSON(R"({"1x":"a"})", m));
  EXPECT_TRUE(FromJSON(R"({"0x10":"a"})", m));
  ASSERT_FALSE(FromJSON("null", m));
  EXPECT_FALSE(m);
}

TEST(Values, RawJSONKeepsWhatItRead) {
  RawJSON r;
  // Spaces outside strings are dropped and "<" is escaped, but the key order and the digits of
  // 2.50 stay as they were. Parsing into values and writing them again could lose both.
  ASSERT_FALSE(FromJSON(R"( {"b": [1, 2.50, "<"], "a": null} )", r));
  EXPECT_EQ(r.json, R"({"b":[1,2.50,"\u003c"],"a":null})");
  EXPECT_EQ(JSON(r), r.json);
  EXPECT_EQ(JSON(RawJSON{}), "null");
  // The held text is checked when written, so an unclosed object is an error and does not end up
  // in the output.
  EXPECT_FALSE(ToJSON(RawJSON{"{"}));
}

}  // namespace
}  // namespace quorel::ds
