// The database forms: column values of the value types and certificate
// location details from a binary composite.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ds/database.h"

namespace quorel::ds {
namespace {

// ---- column forms ---------------------------------------------------------------------------

TEST(OtherRecords, ColumnForms) {
  // The default MapStringString is absent rather than empty, so the call succeeds while the
  // optional inside the result holds nothing, which stands for SQL NULL.
  auto none = Value(MapStringString{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = Value(MapIntString(std::map<int64_t, std::string>{{7, "x"}}));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, R"({"7":"x"})");
  // A list that is present but has no elements is stored as the text "[]", which keeps it distinct
  // from an absent one.
  auto empty_list = Value(DomainInvalidation(std::vector<Domain>{}));
  ASSERT_TRUE(empty_list && *empty_list);
  EXPECT_EQ(**empty_list, "[]");

  // This type alone accepts NULL, and reads it as a map that is present and empty.
  MapStringString ss;
  ASSERT_FALSE(Scan(ss, ColumnValue{}));
  ASSERT_TRUE(ss);
  EXPECT_TRUE(ss->empty());
  MapIntString is;
  Error e = Scan(is, ColumnValue{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Failed to unmarshal JSONB value:<nil>");
  EXPECT_EQ(Scan(is, ColumnValue{int64_t{5}}).Text(), "Failed to unmarshal JSONB value:5");
  ASSERT_FALSE(Scan(is, ColumnValue{std::string(R"({"3":"c"})")}));
  EXPECT_EQ(is->at(3), "c");
  // The text is valid JSON, but the key "x" does not parse as the integer this map needs.
  EXPECT_TRUE(Scan(is, ColumnValue{std::string(R"({"x":"c"})")}));
  TagSet ts;
  // The bytes spell [[]], an outer list holding one empty list, hence the size of 1.
  ASSERT_FALSE(Scan(ts, ColumnValue{std::vector<uint8_t>{'[', '[', ']', ']'}}));
  ASSERT_TRUE(ts && ts->size() == 1);

  Duration d;
  ASSERT_FALSE(Scan(d, ColumnValue{int64_t{1500}}));
  EXPECT_EQ(d.count(), 1500);
  // The fraction is dropped, not rounded: 2.9 becomes 2 nanoseconds.
  ASSERT_FALSE(Scan(d, ColumnValue{2.9}));
  EXPECT_EQ(d.count(), 2);
  ASSERT_FALSE(Scan(d, ColumnValue{std::string("1m30s")}));
  EXPECT_EQ(d, std::chrono::seconds(90));
  EXPECT_TRUE(Scan(d, ColumnValue{std::string("soon")}));
  EXPECT_EQ(Scan(d, ColumnValue{}).Text(), "invalid duration <nil>");
  EXPECT_EQ(Scan(d, ColumnValue{true}).Text(), "invalid duration true");
}

// ---- composite location details ---------------------------------------------------------------

struct Composite {
  // Encoded fields only; the leading field count is not known until Done puts it in front.
  std::vector<uint8_t> b;
  int fields = 0;
  // Most significant byte first, as PostgreSQL's binary format requires: 23 becomes 00 00 00 17 in
  // hex.
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  // A field is its type number, its byte length and its value, so an int4 takes 12 bytes.
  Composite& Int4(int32_t v) {
    U32(23);
    U32(4);
    U32(static_cast<uint32_t>(v));
    ++fields;
    return *this;
  }
  Composite& Text(std::string_view s) {
    U32(25);
    U32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    ++fields;
    return *this;
  }
  Composite& Bool(bool v) {
    U32(16);
    U32(1);
    b.push_back(v ? 1 : 0);
    ++fields;
    return *this;
  }
  // A length of all ones, -1 when signed, marks NULL, and no value bytes follow it.
  Composite& Null(uint32_t oid) {
    U32(oid);
    U32(0xffffffffu);
    ++fields;
    return *this;
  }
  // Copies the bytes into a new buffer, so the result outlives the temporary builder it is chained
  // from.
  ColumnValue Done() const {
    Composite out;
    out.U32(static_cast<uint32_t>(fields));
    out.b.insert(out.b.end(), b.begin(), b.end());
    return out.b;
  }
};

// One v passes through all the Scan cases, so each starts from what the last one left in it.
TEST(OtherRecords, CompositeLocationDetails) {
  CertificateLocationDetails v;
  v.Details = DiskDetails{.CertificatePath = "/keep"};
  ASSERT_FALSE(Scan(v, ColumnValue{}));
  EXPECT_EQ(std::get<DiskDetails>(v.Details).CertificatePath, "/keep");
  EXPECT_EQ(Scan(v, ColumnValue{std::string("(2,/a,/b,f)")}).Text(),
            "cannot scan plain text query result, binary query result required");
  EXPECT_EQ(Scan(v, Composite().Int4(0).Text("x").Done()).Text(), "no certificate location type found");
  EXPECT_EQ(Scan(v, Composite().Int4(4).Done()).Text(), "unknown certificate location type");

  // The type, the three DiskDetails fields in declaration order, then a surplus field that must be
  // ignored.
  ASSERT_FALSE(Scan(v, Composite().Int4(2).Text("/c.pem").Text("/k.pem").Bool(true).Text("extra").Done()));
  const auto& disk = std::get<DiskDetails>(v.Details);
  EXPECT_EQ(disk.CertificatePath, "/c.pem");
  EXPECT_EQ(disk.PrivateKeyPath, "/k.pem");
  EXPECT_TRUE(disk.SeparatePrivateKey);

  // a field value of the wrong kind: the details are stored, the error returned
  Error e = Scan(v, Composite().Int4(1).Int4(5).Null(25).Done());
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<DatabaseDetails>(v.Details));

  // a truncated value is refused
  ColumnValue cut = Composite().Int4(2).Text("/c.pem").Done();
  // The count takes 4 bytes and the int4 field 12, so 20 bytes end just after the text field's
  // type number, before its length.
  std::get<std::vector<uint8_t>>(cut).resize(20);
  EXPECT_TRUE(Scan(v, cut));

  // Empty data lacks even a field count, yet the expected errors concern the target, which is
  // therefore checked first.
  int64_t n = 0;
  EXPECT_EQ(DecodeComposite("", 0, CodecFor<int64_t>(), &n).Text(), "target has to be a struct");
  std::optional<DiskDetails> ref;
  EXPECT_EQ(DecodeComposite("", 0, CodecFor<std::optional<DiskDetails>>(), &ref).Text(),
            "target should not be a pointer");
}

}  // namespace
}  // namespace quorel::ds
