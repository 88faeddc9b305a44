/*
 * Pins the wire form of the request and reply records, and the behaviour of their few methods, by
 * comparing exact text and values. Records are filled by hand and encoded, or decoded from literal
 * JSON and checked field by field; the override list goes both ways. The expected strings fix key
 * spelling, key order and whether an empty field is written, left out or sent as null, so a change
 * to a record's encoding shows up here first. Tables of cases drive the refusals, the durations,
 * the override conversion and the name rules, and print the failing row with the mismatch.
 */
#include "ds/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quorel::ds {
namespace {

// Encodes any record to text for comparison. On an encoding error it returns the error's text in
// angle brackets instead of dereferencing an empty result, so the mismatch shown by EXPECT_EQ
// names the cause.
template <class T>
std::string JSON(const T& v) {
  auto j = ToJSON(v);
  return j ? *j : "<error: " + j.error().Text() + ">";
}

// ---- golden JSON of what the agent writes -------------------------------------

TEST(RequestRecords, GoldenReplies) {
  // Fields left at their defaults are still written here: empty strings as "" and Valid as false.
  Message ping;
  ping.Component = "agent";
  ping.Version = "7.6.0";
  EXPECT_EQ(JSON(ping), R"({"Component":"agent","ComponentID":"","Hostname":"","Valid":false,"Version":"7.6.0"})");

  // Error is an optional, so an unset one is written as null. That is how a reader tells a command
  // that was carried out from one that failed, since Result and Status are present in both
  // replies.
  Command done;
  done.Result = "200 ok";
  done.Status = 200;
  EXPECT_EQ(JSON(done), R"({"command":"","traceID":"","agentId":0,"result":"200 ok","status":200,"error":null})");
  Command failed;
  failed.Error = "dial tcp: connection refused";
  EXPECT_EQ(JSON(failed),
            R"({"command":"","traceID":"","agentId":0,"result":"","status":0,"error":"dial tcp: connection refused"})");

  // Config mixes two rules. With defaults, keys such as override, fallbackConfigSetID and detected
  // are still written (detected as null), while fallbackValue, dataType, default, description,
  // overridable, error and the two times are left out.
  Config c;
  c.Type = "agent";
  c.Name = "Agent name";
  c.Flag = "agent-name";
  c.Value = "a1";
  c.SetFrom = "default";
  ConfigResp ok;
  ok.Configs = std::vector<Config>{c};
  EXPECT_EQ(JSON(ok),
            R"({"ErrorMsg":"","Configs":[{"id":0,"configSetID":0,"hasOverride":false,"type":"agent",)"
            R"("name":"Agent name","flag":"agent-name","override":"","value":"a1","fallbackConfigSetID":0,)"
            R"("fallbackSetFrom":"","setFrom":"default","detected":null}]})");
  // Fills the fields that were left out above, to show that each appears at its own place in the
  // key order once it has a value. UpdatedAt stays absent, so its key is still missing from the
  // expected text.
  c.FallbackValue = "x";
  c.DataType = "string";
  c.Default = "d";
  c.Description = "help";
  c.Overridable = true;
  c.Error = "bad";
  c.Detected = std::vector<std::string>{"h1"};
  c.CreatedAt = Time::FromUnix(0);
  EXPECT_EQ(JSON(c),
            R"({"id":0,"configSetID":0,"hasOverride":false,"type":"agent","name":"Agent name","flag":"agent-name",)"
            R"("override":"","value":"a1","fallbackValue":"x","fallbackConfigSetID":0,"fallbackSetFrom":"",)"
            R"("dataType":"string","setFrom":"default","default":"d","description":"help","overridable":true,)"
            R"("error":"bad","detected":["h1"],"createdAt":"1970-01-01T00:00:00Z"})");
  ConfigResp refused;
  refused.ErrorMsg = "agent is locked";
  EXPECT_EQ(JSON(refused), R"({"ErrorMsg":"agent is locked","Configs":null})");

  // Built by position, so reordering the fields of InvalidationResponse would change what these
  // initialisers mean. The absent Errors list is written as null, not as [].
  InvalidationResponse not_found{"a1", "0-a1", false, std::nullopt};
  EXPECT_EQ(JSON(not_found), R"({"agentName":"a1","agentSubject":"0-a1","domainFound":false,"errors":null})");
  // Unlike Config, this row writes its absent times as null rather than dropping the keys. The -1
  // for an unknown object count goes out as a plain number.
  InvalidationError row;
  row.InvalidationID = 5;
  row.AgentName = "a1";
  row.Host = "shop.test";
  row.Path = "/x";
  row.StatusCode = 200;
  row.ObjectsInvalidated = -1;
  InvalidationResponse found{"a1", "0-a1", true, std::vector<InvalidationError>{row}};
  EXPECT_EQ(JSON(found),
            R"({"agentName":"a1","agentSubject":"0-a1","domainFound":true,"errors":[{"id":0,"invalidationId":5,)"
            R"("agentName":"a1","host":"shop.test","path":"/x","statusCode":200,"error":"",)"
            R"("objectsInvalidated":-1,"createdAt":null,"updatedAt":null,"method":""}]})");

  // An absent header map, body or list is null in this record, so a failed request still carries
  // the full set of keys.
  NATSHTTPResponse http_failed;
  http_failed.Error = "dial tcp: connection refused";
  EXPECT_EQ(JSON(http_failed),
            R"({"Status":"","StatusCode":0,"Proto":"","ProtoMajor":0,"ProtoMinor":0,"Header":null,"Body":null,)"
            R"("Error":"dial tcp: connection refused","ContentLength":0,"TransferEncoding":null,)"
            R"("Uncompressed":false,"Trailer":null})");
  NATSHTTPResponse http_ok;
  http_ok.StatusCode = 200;
  // The map is given X-B first, yet the expected text has Content-Type first: std::map keeps its
  // keys sorted, which makes the output independent of insertion order.
  http_ok.Header = std::map<std::string, std::vector<std::string>>{{"X-B", {"2"}}, {"Content-Type", {"text/plain"}}};
  // The two bytes 'h' and 'i' become the Base64 text "aGk="; the single "=" pads two bytes to a
  // full group of four characters.
  http_ok.Body = std::vector<uint8_t>{'h', 'i'};
  EXPECT_EQ(JSON(http_ok),
            R"({"Status":"","StatusCode":200,"Proto":"","ProtoMajor":0,"ProtoMinor":0,)"
            R"("Header":{"Content-Type":["text/plain"],"X-B":["2"]},"Body":"aGk=","Error":"","ContentLength":0,)"
            R"("TransferEncoding":null,"Uncompressed":false,"Trailer":null})");

  Features f;
  f.QMODs = std::vector<QMOD>{{"geoip", true}, {"s3", false}};
  f.QuorelFeatures = "+http2";
  EXPECT_EQ(JSON(f),
            R"({"qmods":[{"name":"geoip","active":true},{"name":"s3","active":false}],"quorelFeatures":"+http2",)"
            R"("TLSEnabled":false})");
  EXPECT_EQ(JSON(Features{}), R"({"qmods":null,"quorelFeatures":"","TLSEnabled":false})");

  // The field Solution travels under the key "content", so the JSON key cannot be derived from the
  // member's name.
  EXPECT_EQ(JSON(ACMEChallengeSolution{"tok", "shop.test", "tok.key"}),
            R"({"name":"tok","domain":"shop.test","content":"tok.key"})");
}

TEST(ErrorMsg, JSONForms) {
  // Empty fields are dropped from this record, so one with only a trace ID encodes to a single
  // key.
  ErrorMsg only_trace;
  only_trace.TraceID = "t1";
  EXPECT_EQ(only_trace.ToJSON(), R"({"traceId":"t1"})");

  ErrorMsg failed;
  failed.TraceID = "t1";
  failed.ErrorMsg = "compile <error>";
  failed.ErrorCode = 500;
  failed.Data = std::map<std::string, RawJSON>{{"qgID", AnyInt(5)}, {"agentName", AnyText("a1")}};
  EXPECT_EQ(failed.ToJSON(),
            R"({"traceId":"t1","errorMsg":"compile \u003cerror\u003e","errorCode":500,)"
            R"("data":{"agentName":"a1","qgID":5}})");

  // Setting OAuthErrorKey switches ToJSON to the two-key OAuth form. The ErrorCode of 401 does not
  // appear in the body.
  ErrorMsg oauth;
  oauth.OAuthErrorKey = "invalid_token";
  oauth.ErrorMsg = "expired";
  oauth.ErrorCode = 401;
  EXPECT_EQ(oauth.ToJSON(), R"({"error":"invalid_token","error_description":"expired"})");
  EXPECT_EQ((OAuthError{"invalid_token", "expired"}.Error()), "expired");

  // RawJSON is passed through as it stands, so malformed text in Data makes the encoding fail.
  // ToJSON then falls back to its fixed text, which keeps the reply valid JSON.
  ErrorMsg broken;
  broken.Data = std::map<std::string, RawJSON>{{"x", RawJSON{"{not json"}}};
  EXPECT_EQ(broken.ToJSON(), R"({"errorKey": "unknown", "errorMsg": "marshal of error message failed"})");

  // Records what Respond sends. The body is copied into a string because the view passed to Write
  // need not outlive the call; the empty Error returned stands for a successful write.
  struct Writer : ResponseWriter {
    int status = 0;
    std::string body;
    void WriteHeader(int s) override { status = s; }
    Error Write(std::string_view b) override {
      body = b;
      return {};
    }
  } w;
  // Respond changes the record, so this must follow the ToJSON check on the same object. The
  // status 500 reaches the writer although ErrorCode is cleared, and the body has lost errorCode
  // and data while keeping the trace ID and message.
  failed.Respond(w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"traceId":"t1","errorMsg":"compile \u003cerror\u003e"})");
}

// ---- reading what the controller sends -------------------------------------------

TEST(Invalidation, DecodesKeysInAnyCase) {
  // Mixes upper, lower and camel case keys to show that matching ignores case, and adds an unknown
  // key, which is skipped without an error.
  auto inv = Decode<Invalidation>(
      R"({"ID":5,"EXECUTETTL":1500000000,"Method":"BAN","DOMAINS":[{"FQDN":"x.test"}],"paths":["/a","/b"],)"
      R"("headers":{"X-Key":"1"},"tags":[[{"id":1}]],"qclGroup":{"id":3},"monitoredAgents":[],)"
      R"("monitoringReasons":{"7":"slow"},"objectsInvalidated":{"a1":3},"unknown":{"x":1}})");
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_EQ(inv->ID, 5);
  // A numeric TTL counts nanoseconds: 1500000000 is 1.5 seconds. The text form "1.5s" further down
  // must decode to the same value.
  EXPECT_EQ(inv->ExecuteTTL, std::chrono::milliseconds(1500));
  EXPECT_EQ(inv->Method, "BAN");
  ASSERT_TRUE(inv->Domains && inv->Domains->size() == 1);
  EXPECT_EQ((*inv->Domains)[0].FQDN, "x.test");
  EXPECT_EQ(inv->Paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(inv->Headers->at("X-Key"), "1");
  ASSERT_TRUE(inv->Tags && inv->Tags->size() == 1 && (*inv->Tags)[0].size() == 1);
  EXPECT_EQ((*inv->Tags)[0][0].ID, 1);
  ASSERT_TRUE(inv->QCLGroup);
  EXPECT_EQ(inv->QCLGroup->ID, 3);
  // An empty array gives a list that is present but empty, which differs from an absent one; both
  // checks are needed to tell them apart.
  ASSERT_TRUE(inv->MonitoredAgents);
  EXPECT_TRUE(inv->MonitoredAgents->empty());
  // JSON object keys are always strings, so "7" has to be converted to the integer key 7.
  EXPECT_EQ(inv->MonitoringReasons->at(7), "slow");
  EXPECT_EQ(inv->ObjectsInvalidated->at("a1"), 3);
  EXPECT_FALSE(inv->CreatedAt);

  auto text_ttl = Decode<Invalidation>(R"({"executeTTL":"1.5s"})");
  ASSERT_TRUE(text_ttl);
  EXPECT_EQ(text_ttl->ExecuteTTL, inv->ExecuteTTL);

  // an absent invalidation's value types write their empty forms
  const std::string empty = JSON(Invalidation{});
  // Searches for neighbouring keys as one piece, which pins their order as well as their values:
  // domains, headers and tags write empty forms, while the plain list paths writes null.
  EXPECT_NE(empty.find(R"("domains":[],"paths":null,"headers":{},"tags":[],)"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("monitoringReasons":{},)"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("\"qclGroup\""), std::string::npos) << empty;
  // The closing quote in the search text keeps it from matching a longer key that merely starts
  // with agentErrors.
  EXPECT_EQ(empty.find("agentErrors\""), std::string::npos) << empty;
}

TEST(Invalidation, WrongKindsRefuseTheRecord) {
  struct Case {
    const char* json;
    const char* err;  // "" when any error will do
  };
  // One wrong field is enough to refuse the whole record. Where the text is pinned, it names the
  // JSON kind found, the field by its JSON key and the expected type. A null executeTTL is an
  // error here, although null is accepted for the fields in the next test.
  const Case cases[] = {
      {R"({"id":"5"})", "json: cannot unmarshal string into field Invalidation.id of type int64"},
      {R"({"id":1.5})", ""},
      {R"({"executeTTL":null})", "invalid duration <nil>"},
      {R"({"executeTTL":true})", "invalid duration true"},
      {R"({"executeTTL":"soon"})", ""},
      {R"({"method":5})", ""},
      {R"({"domains":{}})", ""},
      {R"({"domains":[{"fqdn":1}]})", ""},
      {R"({"paths":"x"})", ""},
      {R"({"headers":[]})", ""},
      {R"({"headers":{"a":1}})", ""},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field Invalidation.tags of type list"},
      {R"({"qclGroup":[]})", "json: cannot unmarshal array into field Invalidation.qclGroup of type QCLGroup"},
      {R"({"monitoredAgents":{}})", ""},
      {R"({"monitoringReasons":{"a":"b"}})", ""},
      {R"({"createdAt":"yesterday"})", ""},
      {R"({"state":"done"})", ""},
      {R"([1])", ""},
  };
  for (const Case& c : cases) {
    auto r = Decode<Invalidation>(c.json);
    // Has to be an ASSERT: the error is read just below, and a result that succeeded has none.
    ASSERT_FALSE(r) << c.json;
    if (*c.err) {
      EXPECT_EQ(r.error().Text(), c.err) << c.json;
    }
  }
}

TEST(Invalidation, NullByKind) {
  // The fields are filled first and FromJSON decodes into this existing record, so a value that
  // null leaves alone can be told from one that null clears.
  Invalidation inv;
  inv.ID = 9;
  inv.Method = "PURGE";
  inv.Paths = std::vector<std::string>{"/a"};
  inv.Headers = std::map<std::string, std::string>{{"a", "b"}};
  inv.Domains = std::vector<Domain>{};
  inv.CreatedAt = Time::Now();
  inv.Tags = std::vector<std::vector<Tag>>{};
  ASSERT_FALSE(FromJSON(R"({"id":null,"method":null,"paths":null,"headers":null,"domains":null,)"
                        R"("createdAt":null,"tags":null,"qclGroup":null})",
                        inv));
  EXPECT_EQ(inv.ID, 9);          // plain fields stay
  EXPECT_EQ(inv.Method, "PURGE");
  EXPECT_FALSE(inv.Paths);       // references, lists and maps become absent
  EXPECT_FALSE(inv.Headers);
  EXPECT_FALSE(inv.Domains);
  EXPECT_FALSE(inv.CreatedAt);
  EXPECT_FALSE(inv.Tags);
}

TEST(Invalidation, CorehubErrorsAndDuration) {
  Invalidation inv;
  std::vector<std::thread> ts;
  // Four threads append 100 entries each to one record. Losing an append to a race would leave
  // fewer than the 400 expected below.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&inv, t] {
      for (int i = 0; i < 100; ++i) inv.AppendCorehubErr(Sprintf("e%d-%d", t, i));
    });
  // CorehubErrors is read and the record copied without taking its lock, so the writers must have
  // finished first.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(inv.CorehubErrors);
  EXPECT_EQ(inv.CorehubErrors->size(), 400u);
  Invalidation copy = inv;  // a copy has a lock of its own
  copy.AppendCorehubErr("more");
  EXPECT_EQ(copy.CorehubErrors->size(), 401u);

  const Time created = Time::FromUnix(1700000000);
  // 2500 ms plus 600 µs is 2500.6 ms, which CalcDuration(now) must round to 2501.
  const Time now = created.Add(std::chrono::milliseconds(2500) + std::chrono::microseconds(600));
  struct Case {
    int64_t id;
    int64_t state;
    std::optional<Time> created, updated;
    int64_t want_ms;
  };
  // The finished states use UpdatedAt and ignore now: 1500.4 ms rounds down to 1500, and exactly
  // 1500.5 ms rounds up to 1501. The remaining rows give 0 because the ID is 0 or a time the state
  // needs is absent.
  const Case cases[] = {
      {0, 1, created, std::nullopt, 0},
      {1, 1, created, std::nullopt, 2501},  // now - createdAt, rounded
      {1, 2, created, created.Add(std::chrono::microseconds(1500400)), 1500},
      {1, 3, created, created.Add(std::chrono::microseconds(1500500)), 1501},
      {1, 2, created, std::nullopt, 0},
      {1, 1, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Invalidation i;
    i.ID = c.id;
    i.State = static_cast<InvalidationState>(c.state);
    i.CreatedAt = c.created;
    i.UpdatedAt = c.updated;
    EXPECT_EQ(i.CalcDuration(now), std::chrono::milliseconds(c.want_ms)) << c.id << " " << c.state;
  }
  // a span beyond the range saturates, also after rounding
  Invalidation far;
  // State is still its zero value, so the span runs from a default Time to now. That is more than
  // 64-bit nanoseconds can hold (about 292 years), and the result must stop at the maximum instead
  // of wrapping.
  far.ID = 1;
  far.CreatedAt = Time();
  EXPECT_EQ(far.CalcDuration(now).count(), std::numeric_limits<int64_t>::max());
  // State 2 switches to UpdatedAt minus CreatedAt; with the times swapped the span is negative and
  // must stop at the minimum.
  far.State = static_cast<InvalidationState>(2);
  far.CreatedAt = now;
  far.UpdatedAt = Time();
  EXPECT_EQ(far.CalcDuration(now).count(), std::numeric_limits<int64_t>::min());
}

TEST(NATSHTTPRequest, DecodesAndDefaultsTimeout) {
  auto r = Decode<NATSHTTPRequest>(
      R"({"method":"POST","url":"http://127.0.0.1/x","header":{"A":["1","2"]},"body":"aGk=","timeout":-1})");
  // The timeout of -1 decodes without an error and stays in the record; the replacement by 5
  // seconds happens only when EffectiveTimeout is called.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header->at("A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r->Body, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(r->EffectiveTimeout(), std::chrono::seconds(5));
  r->Timeout = std::chrono::seconds(2);
  EXPECT_EQ(r->EffectiveTimeout(), std::chrono::seconds(2));
  r->Timeout = {};
  EXPECT_EQ(r->EffectiveTimeout(), std::chrono::seconds(5));
  EXPECT_FALSE(Decode<NATSHTTPRequest>(R"({"body":"not base64!"})"));
  // This timeout takes a number only. Text such as "5s" is refused, unlike the executeTTL of an
  // Invalidation, which accepts both forms.
  EXPECT_FALSE(Decode<NATSHTTPRequest>(R"({"timeout":"5s"})"));
}

TEST(Message, ReplyKeysInAnyCase) {
  auto m = Decode<Message>(R"({"valid":true,"version":"8.0.1","COMPONENT":"corehub"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Valid);
  EXPECT_EQ(m->Version, "8.0.1");
  EXPECT_EQ(m->Component.value, "corehub");
  auto both = Decode<Message>(R"({"version":"a","Version":"b","VERSION":"c"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Version, "c");  // every spelling names the field: the last one wins
  EXPECT_FALSE(Decode<Message>(R"({"Valid":"yes"})"));
}

TEST(Config, OverrideFileRoundTrip) {
  std::vector<Config> list;
  ASSERT_FALSE(FromJSON(R"([{"flag":"hb-rate","override":"10s","dataType":"time.duration","hasOverride":true,)"
                        R"("setFrom":"override","detected":["a","b"],"createdAt":"2024-05-01T10:00:00.5Z"}])",
                        list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Flag, "hb-rate");
  EXPECT_EQ(list[0].SetFrom.value, "override");
  EXPECT_EQ(list[0].Detected, (std::vector<std::string>{"a", "b"}));
  auto back = ToJSON(list);
  ASSERT_TRUE(back);
  std::vector<Config> again;
  ASSERT_FALSE(FromJSON(*back, again));
  // Compares the two encodings rather than the input text, because encoding adds keys the input
  // left out, such as id. Equal output shows that decoding lost nothing that encoding writes.
  EXPECT_EQ(*ToJSON(again), *back);
}

// ---- override parsing ---------------------------------------------------------

TEST(Config, GetOverrideByDataType) {
  // A row with an empty err expects success and compares want; otherwise want is ignored and only
  // the error text counts.
  struct Case {
    std::string type;
    std::string text;
    OverrideValue want;
    std::string err;  // "" for success
  };
  const std::string int_err = "value must be an integer (e.g. 10) for opt";
  // Rows sit on both sides of each limit, such as 2147483647 and 2147483648 for int32. Narrow
  // integers come back widened to 64 bits. A leading "+" is accepted for signed types but refused
  // for unsigned ones. Hex is refused for integers yet read for floats: 0x1.8p1 is 1.5 times 2, so
  // 3.0. For float32, 1e39 fails because the largest value is about 3.4e38.
  const std::vector<Case> cases = {
      {"int", "-42", int64_t{-42}, ""},
      {"int", "+7", int64_t{7}, ""},
      {"int", "9223372036854775807", int64_t{9223372036854775807}, ""},
      {"int", "-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"int", "9223372036854775808", {}, int_err},
      {"int", "0x10", {}, int_err},
      {"int", "1_000", {}, int_err},
      {"int", "", {}, int_err},
      {"int64", "12", int64_t{12}, ""},
      {"int32", "2147483647", int64_t{2147483647}, ""},
      {"int32", "-2147483648", int64_t{-2147483648LL}, ""},
      {"int32", "2147483648", {}, int_err},
      {"uint", "18446744073709551615", std::numeric_limits<uint64_t>::max(), ""},
      {"uint", "+1", {}, int_err},
      {"uint", "-1", {}, int_err},
      {"uint32", "4294967295", uint64_t{4294967295u}, ""},
      {"uint32", "4294967296", {}, int_err},
      {"uint64", "5", uint64_t{5}, ""},
      {"bool", "True", true, ""},
      {"bool", "f", false, ""},
      {"bool", "yes", {}, "value must be a boolean ('true' or 'false') for opt"},
      {"float64", "1.5e3", 1500.0, ""},
      {"float64", "0x1.8p1", 3.0, ""},
      {"float64", "-Inf", -std::numeric_limits<double>::infinity(), ""},
      {"float64", "1e400", {}, "value must be a float (e.g. 10.11) for opt"},
      {"float64", "1_0.5", {}, "value must be a float (e.g. 10.11) for opt"},
      {"float32", "0.1", 0.1f, ""},
      {"float32", "1e39", {}, "value must be a float (e.g. 10.11) for opt"},
      {"string", " any text ", std::string(" any text "), ""},
      {"time.duration", "1h30m", quorel::Duration(std::chrono::minutes(90)), ""},
      {"time.duration", "10", {}, "value must be a duration (e.g. 10s) for opt"},
      {"Int", "x", {}, ""},  // unknown types give no value and no error
      {"", "x", {}, ""},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Flag = "opt";
    cfg.DataType = c.type;
    cfg.Override = c.text;
    auto got = cfg.GetOverride();
    if (!c.err.empty()) {
      EXPECT_FALSE(got) << c.type << " " << c.text;
      // The check above does not stop the test, so the error is read only if there is one, and the
      // remaining rows still run.
      if (!got) {
        EXPECT_EQ(got.error().Text(), c.err) << c.type << " " << c.text;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.type << " " << c.text << ": " << got.error().Text();
    // The index shows which alternative was chosen, so a float returned as a double, or a signed
    // value as unsigned, is reported as a wrong type and not just as a wrong value.
    EXPECT_EQ(got->index(), c.want.index()) << c.type << " " << c.text;
    EXPECT_TRUE(*got == c.want) << c.type << " " << c.text;
  }
  // NaN is kept out of the table because it compares unequal to itself, so the equality check
  // there could not pass.
  Config nan;
  nan.DataType = "float64";
  nan.Override = "NaN";
  auto v = nan.GetOverride();
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(std::get<double>(*v)));
}

// ---- names ---------------------------------------------------------------------

TEST(Names, ValidateAndSanitize) {
  // A lone "-" is a valid name, although SanitizeName would trim it to nothing.
  for (const char* ok : {"agent-1", "A", "-", "edge01-fra"}) EXPECT_FALSE(ValidateName(ok)) << ok;
  // The last name ends in the two UTF-8 bytes of an accented letter; neither is ASCII, so the name
  // is refused.
  for (const char* bad : {"", "a_b", "a.b", "a b", "caf\xc3\xa9"}) {
    Error e = ValidateName(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Text(), std::string(bad) + " is not a valid name");
  }
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a..__b" the run of four characters collapses to one "-", and the two bytes of the accented
  // letter likewise give a single "-". "._." first becomes "-" and is then trimmed away, so the
  // result can be empty, which ValidateName refuses.
  const Case cases[] = {
      {"my_host.example.com", "my-host-example-com"},
      {"a..__b", "a-b"},
      {"._.", ""},
      {"--a--", "a"},
      {"Host-01", "Host-01"},
      {"h\xc3\xa9te", "h-te"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorel::ds
