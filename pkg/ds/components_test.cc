// The other components' records: JSON forms, reading, canonical bytes and
// the small helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds/accounts.h"
#include "ds/api.h"
#include "ds/configsets.h"
#include "ds/database.h"
#include "ds/groups.h"
#include "ds/kinds.h"
#include "ds/nodes.h"
#include "ds/routing.h"
#include "ds/request.h"

namespace quorel::ds {
namespace {

// A failed encoding is recorded as a test failure and gives an empty string, so the caller's
// comparison fails as well and a missing result is never dereferenced.
std::string JSON(const auto& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : std::string();
}

// ---- JSON forms ---------------------------------------------------------------

TEST(OtherRecords, GoldenJSON) {
  // Absent references, lists and records by the plain rules; TagSet writes
  // [] when absent; CompileTimeout (keyed by its identifier) is left out at 0.
  EXPECT_EQ(JSON(QCLGroup{}),
            R"({"id":0,"name":"","root":false,"trackLatest":false,"deployed":false,"routingRulesId":0,)"
            R"("createdAt":null,"updatedAt":null,"routingRules":null,"gitConfig":null,)"
            R"("mainQCL":{"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"",)"
            R"("dir":"","gitSHA":"","createdAt":null},"includes":null,"agentStates":null,"routerStates":null,)"
            R"("domains":null,"tagSets":[]})");

  // The embedded health check is written at the record's own level, first;
  // the route records that are not serialised are not written.
  RoutingRules rr;
  rr.HealthCheck.HealthCheckPath = "/up";
  // Durations are written as text with the larger units split off: 90 seconds gives "1m30s", and
  // an unset one gives "0s".
  rr.HealthCheck.HealthCheckInterval = std::chrono::seconds(90);
  rr.ID = 4;
  // The expected text below is compared whole, so a key for this route would show up at once if
  // the record began to be written.
  rr.TagRoute.Name = "memory only";
  EXPECT_EQ(JSON(rr),
            R"({"healthCheckMethod":"","healthCheckPath":"/up","healthCheckStatus":0,"healthCheckWindowSize":0,)"
            R"("healthCheckThreshold":0,"healthCheckStartHealthy":false,"healthCheckInterval":"1m30s",)"
            R"("healthCheckVerifyTLS":false,"healthCheckTimeout":"0s","healthCheckHeaders":{},"id":4,"name":"",)"
            R"("dns":false,"http":false,"retryAfterHeader":"0s","debugHeaders":false,"debugHeader":"",)"
            R"("historyTTL":"0s","historySkipUtil":false,"headers":{},"lookupOrder":null,"dnsRecordTTL":"0s",)"
            R"("dnsNoOfReplies":0,"ipv4MinMask":0,"ipv6MinMask":0,"createdAt":null,"updatedAt":null,)"
            R"("excludeDomains":null,"externalRoutes":null})");
  // The accessor reads the same embedded record that was filled through the HealthCheck member
  // above.
  EXPECT_EQ(rr.HealthCheckConf()->HealthCheckPath, "/up");

  // Omitted-when-empty keys and identifier keys.
  EXPECT_EQ(JSON(ConfigValue{}), R"({"configSetID":0,"flag":"","value":""})");
  // Description stays empty here, so its key is missing from the expected text while the two other
  // optional keys appear.
  ConfigValue cv{.ConfigSetID = 2, .Flag = "f", .Value = "v", .Overridable = true, .DataType = "int"};
  EXPECT_EQ(JSON(cv), R"({"configSetID":2,"flag":"f","value":"v","overridable":true,"dataType":"int"})");
  EXPECT_EQ(JSON(UniqID{.FileID = 1, .Version = 2}), R"({"FileID":1,"Version":2})");
  EXPECT_EQ(JSON(CustomSession{.Expire = "1h", .Label = "l", .RoleID = 3}),
            R"({"Expire":"1h","Label":"l","RoleID":3})");
  GeolocationTag gt;
  gt.LocationType = helpers::GeolocationType::Country;
  // The enum is written as its number. The comma in the pattern keeps 3 from matching a longer
  // number that starts with 3.
  EXPECT_NE(JSON(gt).find(R"("locationType":3,)"), std::string::npos);
  Perm p;
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // of the first key written.
  EXPECT_EQ(JSON(p).rfind(R"({"resourceType":"",)", 0), 0u);  // id 0 is left out
  RegExpTag re;
  // Only the absence of this key is checked, so other fields of the record may change without
  // touching this test.
  EXPECT_EQ(JSON(re).find("RegCompiled"), std::string::npos);
}

// ---- reading ----------------------------------------------------------------------

TEST(OtherRecords, DecodeTable) {
  // One input exercises several reading rules together: "NAME" matches the key "name" despite its
  // case, the key "unknown" is skipped, and CompileTimeout is a plain count of nanoseconds,
  // 30000000000 for 30 seconds.
  auto g = Decode<QCLGroup>(
      R"({"id":7,"NAME":"web","gitConfig":{"gitRepoId":3,"dir":"qcl"},"routingRules":{"id":2,)"
      R"("healthCheckPath":"/hc","healthCheckTimeout":"2s","TagRoute":{"name":"x"},"externalRoutes":)"
      R"([{"id":9,"healthCheckStatus":204,"cname":"c.test"}]},"tagSets":[[{"id":1,"name":"eu"}],[]],)"
      R"("agentStates":[{"agentId":5,"rollingUpgrade":2,"lastFailed":"2024-05-01T10:00:00Z"}],)"
      R"("CompileTimeout":30000000000,"unknown":1})");
  // The lines below dereference the result, so the test must stop here when reading fails.
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->ID, 7);
  EXPECT_EQ(g->Name, "web");
  EXPECT_TRUE(g->HasGitRepo());
  EXPECT_EQ(g->GitRepoID(), 3);
  ASSERT_TRUE(g->RoutingRules);
  // healthCheckPath stands directly among the routing rules in the input, yet lands in the
  // embedded record, mirroring how it is written.
  EXPECT_EQ(g->RoutingRules->HealthCheck.HealthCheckPath, "/hc");
  EXPECT_EQ(g->RoutingRules->HealthCheck.HealthCheckTimeout, std::chrono::seconds(2));
  // The input does hold a TagRoute object with a name, so the empty name shows that the key was
  // ignored and not merely missing.
  EXPECT_EQ(g->RoutingRules->TagRoute.Name, "");  // not read
  // Presence and size are asserted before indexing, because a missing or short list would make the
  // next lines undefined.
  ASSERT_TRUE(g->RoutingRules->ExternalRoutes && g->RoutingRules->ExternalRoutes->size() == 1);
  EXPECT_EQ((*g->RoutingRules->ExternalRoutes)[0].HealthCheckConf()->HealthCheckStatus, 204);
  EXPECT_EQ((*g->RoutingRules->ExternalRoutes)[0].CNAME, "c.test");
  // The second inner list is empty and still counts as an element.
  ASSERT_TRUE(g->TagSets && g->TagSets->size() == 2);
  EXPECT_EQ((*g->TagSets)[0][0].Name, "eu");
  ASSERT_TRUE(g->AgentStates && g->AgentStates->size() == 1);
  const QGState& st = (*g->AgentStates)[0];
  EXPECT_EQ(st.RollingUpgrade, QGRollingUpgradeStatus::Ongoing);
  // The time is turned back into JSON, so it can be compared with the very text that was read.
  EXPECT_EQ(JSON(st.GetLastFailed()), R"("2024-05-01T10:00:00Z")");
  // lastRetry is not in the input; its getter answers with the zero time instead of requiring a
  // value.
  EXPECT_TRUE(st.GetLastRetry().IsZero());
  EXPECT_EQ(g->CompileTimeout, std::chrono::seconds(30));

  // HasGitRepo needs more than a GitConfig being present: a default one, whose repository id is 0,
  // still counts as no repository.
  QCLGroup none;
  EXPECT_FALSE(none.HasGitRepo());
  none.GitConfig.emplace();
  EXPECT_FALSE(none.HasGitRepo());
  EXPECT_EQ(none.GitRepoID(), 0);

  struct Case {
    const char* json;
    const char* err;  // "" when any error will do
  };
  // Rows with a message pin it exactly, the others only require a failure. They cover wrong
  // shapes, errors deep inside nested records, and CompileTimeout given as "30s", which is refused
  // although healthCheckTimeout accepts such text.
  const Case bad[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into field QCLGroup.id of type int64"},
      {R"({"routingRules":{"healthCheckInterval":null}})", "invalid duration <nil>"},
      {R"({"routingRules":[]})", ""},
      {R"({"tagSets":[{"id":1}]})", ""},
      {R"({"domains":[{"certificate":{"extended":{"linkedAgents":[{"state":"up"}]}}}]})", ""},
      {R"({"agentStates":[{"lastFailed":"today"}]})", ""},
      {R"({"CompileTimeout":"30s"})", ""},
  };
  for (const Case& c : bad) {
    auto r = Decode<QCLGroup>(c.json);
    // The error is read next, so a row that was wrongly accepted must end the test; the input is
    // printed to tell which row it was.
    ASSERT_FALSE(r) << c.json;
    if (*c.err) {
      EXPECT_EQ(r.error().Text(), c.err) << c.json;
    }
  }
  // The location type must be a whole number in range. A name is refused, as are 1.5 and
  // 4294967296, which is 2^32 and would turn into 0 if it were cut to 32 bits.
  const Case bad_geo[] = {
      {R"({"locationType":"City"})",
       "json: cannot unmarshal string into field GeolocationTag.locationType of type GeolocationType"},
      {R"({"locationType":1.5})", ""},
      {R"({"locationType":4294967296})", ""},
  };
  for (const Case& c : bad_geo) {
    auto r = Decode<GeolocationTag>(c.json);
    ASSERT_FALSE(r) << c.json;
    if (*c.err) {
      EXPECT_EQ(r.error().Text(), c.err) << c.json;
    }
  }
  auto geo = Decode<GeolocationTag>(R"({"locationType":2,"tag":{"name":"t"}})");
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->LocationType, helpers::GeolocationType::Subdivision);
}

TEST(OtherRecords, CertificateExtendedInformation) {
  CertificateTLS c;
  // FromJSON returns an error that tests true on failure, so ASSERT_FALSE here means that reading
  // succeeded.
  ASSERT_FALSE(FromJSON(R"({"id":1,"extended":{"linkedAgents":[{"id":4,"name":"a1","state":1}],)"
                        R"("possibleFQDNs":["x.test"],"linkedRouters":[{"id":2,"routingHealth":[{"agentId":4}]}]}})",
                        c));
  ASSERT_TRUE(c.Extended);
  ASSERT_TRUE(c.Extended->LinkedAgents && c.Extended->LinkedAgents->size() == 1);
  EXPECT_EQ((*c.Extended->LinkedAgents)[0].State, NodeState::Running);
  EXPECT_EQ((*(*c.Extended->LinkedRouters)[0].RoutingHealth)[0].AgentID, 4);

  // a copy owns its own extended data
  CertificateTLS copy = c;
  (*copy.Extended->LinkedAgents)[0].Name = "changed";
  EXPECT_EQ((*c.Extended->LinkedAgents)[0].Name, "a1");

  // The record is already filled at this point, so this shows that an explicit null clears the
  // earlier extended data.
  ASSERT_FALSE(FromJSON(R"({"extended":null})", c));
  EXPECT_FALSE(c.Extended);
  EXPECT_EQ(JSON(c).find("extended"), std::string::npos);
  // Here a true result is the expected failure: a list cannot be read as the extended record.
  EXPECT_TRUE(FromJSON(R"({"extended":[]})", c));
}

// ---- canonical bytes ------------------------------------------------------------------

TEST(OtherRecords, CanonicalBytesOfNestedExtendedInformation) {
  // A certificate inside a signed deployment: its extended data is traversed
  // as the record (identifiers and values, no separators); absent, only the
  // identifier.
  Domain d;
  d.ID = 1;
  d.FQDN = "a.test";
  // These bytes are taken before any extended data is set and serve as the baseline for the
  // comparison further down.
  const std::string plain = ToBytes(d);
  EXPECT_NE(plain.find("LocationDetailsDetailsExtended"), std::string::npos) << plain;
  // Cutting off the last characters by the length of the word makes this an ends-with check:
  // nothing may follow the identifier.
  EXPECT_EQ(plain.substr(plain.size() - std::string("Extended").size()), "Extended");

  ExtendedInformation ext;
  Agent a;
  a.ID = 5;
  a.Name = "n1";
  a.StopRouting = true;
  a.Mbps = 0.5;
  a.AccessLevel = 2;
  ext.LinkedAgents = std::vector<Agent>{a};
  ext.PossibleFQDNs = std::vector<std::string>{"x.test", "y.test"};
  d.Certificate.Extended = ext;
  const std::string full = ToBytes(d);
  // The assertion also guards the next line, since taking a substring from beyond the end of a
  // shorter text would throw.
  ASSERT_EQ(full.rfind(plain, 0), 0u);  // same prefix, extended data appended
  const std::string tail = full.substr(plain.size());
  // Identifier and value run together, so ID 5 and Name n1 give "ID5Namen1", and an unset time
  // leaves just its identifier. The text pins names and order, so a renamed or moved field shows
  // up here.
  EXPECT_EQ(tail.rfind("LinkedAgentsID5Namen1UptimeSeconds0PrivateTokenID0QuorelVersionQuorelState"
                       "AgentVersionState0StopRoutingtrueMbps0.5LastStateChangeLastHbCreatedAtUpdatedAtSHA"
                       "ConfigSHATagsStaticTagsLoadedQCLsCertificateID0",
                       0),
            0u)
      << tail;
  // List elements are joined without a separator too, giving "x.testy.test". The text is searched
  // for anywhere, because what lies between the two checked stretches is not pinned.
  EXPECT_NE(tail.find("AccessLevel2PossibleAgentsLinkedRoutersPossibleRoutersLinkedDomainsPossibleDomains"
                      "PossibleFQDNsx.testy.test"),
            std::string::npos)
      << tail;
}

// ---- helpers ------------------------------------------------------------------------------

TEST(OtherRecords, Helpers) {
  FileVersion main{.FileID = 1, .Version = 3};
  DeployLog log;
  log.MainQCL = main;
  log.Includes = std::vector<FileVersion>{{.FileID = 2, .Version = 1}, {.FileID = 3, .Version = 7}};
  // The includes are passed in the opposite order to the log's, so the match must not depend on
  // order.
  EXPECT_TRUE(log.MatchesFiles(main, {{.FileID = 3, .Version = 7}, {.FileID = 2, .Version = 1}}));
  // The three refusals differ in one point each: another version of an include, a missing include,
  // and another version of the main file.
  EXPECT_FALSE(log.MatchesFiles(main, {{.FileID = 3, .Version = 8}, {.FileID = 2, .Version = 1}}));
  EXPECT_FALSE(log.MatchesFiles(main, {{.FileID = 3, .Version = 7}}));
  EXPECT_FALSE(log.MatchesFiles({.FileID = 1, .Version = 4}, *log.Includes));
  DeployLog bare;
  bare.MainQCL = main;
  // A log with no include list matches an empty list of files.
  EXPECT_TRUE(bare.MatchesFiles(main, {}));

  Agent a;
  a.QuorelState = "running";
  EXPECT_EQ(a.ConvertQuorelState(), QuorelState::Running);
  a.QuorelState = "Running";
  // The state text is matched with its exact case; the capitalised form falls back to Unknown.
  EXPECT_EQ(a.ConvertQuorelState(), QuorelState::Unknown);

  Org org;
  // An organisation whose account list is absent has no members, and asking is not an error.
  EXPECT_FALSE(org.IsMember(1));
  org.Accounts = std::vector<Account>{Account{.ID = 4}, Account{.ID = 9}};
  EXPECT_TRUE(org.IsMember(9));
  EXPECT_FALSE(org.IsMember(5));

  LoadedQCL l{.AgentID = 77, .Name = "qg_1", .Label = true, .QCLName = "q1", .Temp = "t", .Status = "active",
              .State = "warm", .Busy = 1e6};
  // The fixed digests guard the form that is hashed. The second one follows a change of three
  // fields at once, so the pair does not tell which of them made the difference.
  EXPECT_EQ(HashCode(l), "fd72d82665c06da441b39441bf0f72bc480759ed627726e99e80264e9a315107");
  l.AgentID = 1;
  l.Label = false;
  l.Busy = 0.25;
  EXPECT_EQ(HashCode(l), "690863025ba83f7769ba724c42a2ab7c5ddbf42f2d6b39369ec9b27d3f046ded");

  LogEntry e;
  // The cast gives the null pointer a record type; even so, nothing is entered as the key type.
  e.SetKey(static_cast<const QCLGroup*>(nullptr));
  EXPECT_EQ(e.KeyType, "");
  QCLGroup g;
  g.ID = 12;
  e.SetKey(&g);
  EXPECT_EQ(e.KeyType, "qclgroup");
  EXPECT_EQ(e.KeyID, 12);
  e.SetKey(UniqID{.FileID = 1});  // no ID field: only the type
  EXPECT_EQ(e.KeyType, "uniqid");
  // The id is still the 12 set from the group: SetKey leaves KeyID alone when the record has no
  // ID.
  EXPECT_EQ(e.KeyID, 12);

  EXPECT_EQ(Table(g), "qcl_groups");
  EXPECT_EQ(Table(CertificateTLS{}), "certificates_tls");
  EXPECT_EQ(Table(StatDescr{}), "quorel_stat_descr");
  EXPECT_EQ(TableName(DomainMap{}), "cidr_domain_maps");

  const auto& kinds = ResourceKinds();
  // The exact count makes an added or dropped kind fail here until the number is updated.
  EXPECT_EQ(kinds.size(), 44u);
  EXPECT_TRUE(kinds.contains("qclgroup"));
  EXPECT_TRUE(kinds.contains("basicinvalidationrequest"));
  // Addresses are compared, so the map must point to the one shared codec and not to an equal
  // copy.
  EXPECT_EQ(kinds.at("idp"), &CodecFor<IDP>());
  EXPECT_EQ(CheckedKinds().size(), 2u);
  EXPECT_TRUE(CheckedKinds().contains("gitconfig"));
}

}  // namespace
}  // namespace quorel::ds
