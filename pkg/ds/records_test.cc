// Golden JSON and canonical bytes of the shared records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "ds/ds.h"
#include "ds/database.h"
#include "ds/nodes.h"

namespace quorel::ds {
namespace {

// EXPECT is used because the ASSERT macros return without a value and so need a void function.
// When encoding fails, the error text is reported and an empty string goes back, so the caller's
// comparison fails too and the rest of the test still runs.
std::string JSON(const auto& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

// The top-level keys of a JSON object, in order.
std::vector<std::string> Keys(const std::string& json) {
  // The parsed tree keeps member names in the order of the text, which is what lets a test check
  // field order. Nested objects keep their own names, so only the outermost ones come back; a text
  // that does not parse gives an empty list.
  auto v = ParseJSON(json);
  EXPECT_TRUE(v);
  return v ? v->keys : std::vector<std::string>{};
}

// What a default FileVersion writes: zero numbers, empty texts, and null for the creation time
// that is not there. It is spliced into the expected text of a deploy whose main file was never
// filled in, so a new field in that record has to be added here as well.
constexpr const char* kEmptyFileVersion =
    R"({"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"","dir":"","gitSHA":"","createdAt":null})";

// The two output forms treat unset fields differently. JSON leaves the status fields out
// altogether, while the canonical bytes still carry their identifiers, so the two expected texts
// are not the same list of fields.
TEST(Heartbeat, WithoutStatusChange) {
  Heartbeat hb;
  hb.State = NodeState::Running;
  hb.Mbps = 12.5;
  hb.Score = 0.75;
  hb.UID = "uid-1";
  hb.Version = "7.6.0";
  hb.UptimeSeconds = 42;
  hb.SHA = "1f2e";
  EXPECT_EQ(JSON(hb),
            R"({"State":1,"Mbps":12.5,"Score":0.75,"UID":"uid-1","Version":"7.6.0","Signature":"",)"
            R"("UptimeSeconds":42,"Time":null,"SHA":"1f2e","ConfigSHA":""})");
  // The bytes are each identifier followed directly by its value, with no separators. Empty texts
  // and absent values leave just the identifier: Signature is followed at once by UptimeSeconds42,
  // and Time by SHA1f2e. Plain numbers and booleans do write their zero, as in HealthFullfalse.
  EXPECT_EQ(ToBytes(hb),
            "State1Mbps12.5Score0.75UIDuid-1Version7.6.0SignatureUptimeSeconds42TimeSHA1f2eConfigSHA"
            "QuorelStateQuorelVersionStaticTagsLoadedQCLsBaseURLCertificateSHAGRPCHealthRoutingHealth"
            "HealthFullfalseHealthSHA");
}

TEST(Heartbeat, WithStatus) {
  Heartbeat hb;
  // The state goes out as its number, 4 for ReadOnly, and must come back as the same enumerator at
  // the end of the test.
  hb.State = NodeState::ReadOnly;
  hb.Version = "7.6.0";
  hb.QuorelState = "running";
  hb.QuorelVersion = "2.1";
  hb.StaticTags = std::vector<std::string>{"edge", "eu"};
  // The values are positional and follow the order of the JSON below: agentId, name, label,
  // qclName, temp, status, state, busy. Reordering the struct's members would silently shift them
  // where the types agree.
  hb.LoadedQCLs = std::vector<LoadedQCL>{{0, "qg7_ab_1", false, "", "warm", "active", "auto", 0},
                                         {0, "label-7", true, "qg7_ab_1", "unknown", "unknown", "unknown", 2}};
  hb.BaseURLCertificateSHA = "c0ffee";
  EXPECT_EQ(JSON(hb),
            R"({"State":4,"Mbps":0,"Score":0,"UID":"","Version":"7.6.0","Signature":"","UptimeSeconds":0,)"
            R"("Time":null,"SHA":"","ConfigSHA":"","QuorelState":"running","QuorelVersion":"2.1",)"
            R"("StaticTags":["edge","eu"],"LoadedQCLs":[)"
            R"({"agentId":0,"name":"qg7_ab_1","label":false,"qclName":"","temp":"warm","status":"active","state":"auto","busy":0},)"
            R"({"agentId":0,"name":"label-7","label":true,"qclName":"qg7_ab_1","temp":"unknown","status":"unknown","state":"unknown","busy":2}],)"
            R"("BaseURLCertificateSHA":"c0ffee"})");
  // an empty but present tag list is still left out
  hb.StaticTags = std::vector<std::string>{};
  EXPECT_EQ(JSON(hb).find("StaticTags"), std::string::npos);

  // The record read back is the one with the empty tag list, so this also covers a text in which
  // StaticTags is missing altogether.
  Heartbeat back;
  ASSERT_FALSE(FromJSON(JSON(hb), back));
  EXPECT_EQ(back.LoadedQCLs->size(), 2u);
  EXPECT_EQ((*back.LoadedQCLs)[1].QCLName, "qg7_ab_1");
  EXPECT_EQ(back.State, NodeState::ReadOnly);
}

// Only four fields that get written are set, so the golden texts pin what each untouched field
// looks like: null for absent lists, 0, false or an empty text for the others. The fifth,
// effectiveMainSHA, is for use in memory and must show up in neither form.
TEST(QCLDeploy, ResultWithFewFields) {
  QCLDeploy r;
  r.TraceID = "t-1";
  r.QCLGroupID = 7;
  r.Error = "load failed";
  r.effectiveMainSHA = "never-written";
  const std::string want = std::string(R"({"TraceID":"t-1","MainQCL":)") + kEmptyFileVersion +
                           R"(,"Includes":null,"Domains":null,"Reloads":0,"Root":false,"Deployed":false,)"
                           R"("QCLGroupID":7,"QCLGroupName":"","Error":"load failed","Status":"",)"
                           R"("CompileTimeout":0,"UID":"","Signature":"","SHA":""})";
  EXPECT_EQ(JSON(r), want);
  const std::string bytes = ToBytes(r);
  EXPECT_EQ(bytes,
            "TraceIDt-1MainQCLFileID0NameDescriptionLabelVersion0SourceSHADirGitSHACreatedAt"
            "IncludesDomainsReloads0RootfalseDeployedfalseQCLGroupID7QCLGroupNameErrorload failedStatus"
            "CompileTimeout0UIDSignatureSHA");
  // An absent Domains list leaves its own identifier and nothing of the records it could hold, so
  // no FQDN identifier may appear.
  EXPECT_EQ(bytes.find("FQDN"), std::string::npos);
  EXPECT_EQ(bytes.find("never-written"), std::string::npos);
}

// The input has its members out of record order, leaves many out and carries one the record does
// not know. Writing it again gives the full set in record order, so the input text is not compared
// with the output; the output is compared with a second pass instead.
TEST(QCLDeploy, FullRecordRoundTrip) {
  const std::string in = R"({
    "TraceID": "t-2", "QCLGroupID": 3, "QCLGroupName": "shop", "SHA": "d1", "UID": "u",
    "CompileTimeout": 30000000000, "Reloads": 2, "Root": false,
    "MainQCL": {"fileId": 1, "name": "main.qcl", "version": 4, "source": "H4sI", "sha": "aa", "dir": "/",
                "createdAt": "2024-01-02T03:04:05.5+01:00"},
    "Includes": [{"fileId": 2, "name": "inc.qcl", "dir": "lib/"}],
    "Domains": [{"id": 9, "fqdn": "*.example.com",
                 "certificate": {"id": 5, "name": "wild", "locationType": 2,
                                 "locationDetails": {"details": {"certificatePath": "/etc/c.pem"}}}}],
    "Signature": "", "Unknown": {"x": [1]}
  })";
  QCLDeploy d;
  ASSERT_FALSE(FromJSON(in, d));
  // The compile timeout is a plain count of nanoseconds in JSON: 30000000000 is 30 seconds.
  EXPECT_EQ(d.CompileTimeout, std::chrono::seconds(30));
  // The zone of the text is kept rather than converted to UTC: +01:00 is 3600 seconds. The written
  // time below depends on it, as it must show the same offset and the same half second.
  EXPECT_EQ(d.MainQCL.CreatedAt->Offset(), 3600);
  // The directory "/" joins to "/main.qcl", which loses its leading slash; "lib/" joins without
  // doubling the slash.
  EXPECT_EQ(d.MainQCL.FilePath(), "main.qcl");
  EXPECT_EQ((*d.Includes)[0].FilePath(), "lib/inc.qcl");
  ASSERT_TRUE(d.Domains && d.Domains->size() == 1);
  const Domain& dom = (*d.Domains)[0];
  EXPECT_TRUE(dom.IsWildcard());
  EXPECT_TRUE(d.HasCertificates());
  // locationType 2 in the input is what makes the details a DiskDetails; the details object itself
  // names no type.
  ASSERT_TRUE(std::holds_alternative<DiskDetails>(dom.Certificate.LocationDetails.Details));
  EXPECT_EQ(std::get<DiskDetails>(dom.Certificate.LocationDetails.Details).CertificatePath, "/etc/c.pem");

  const std::string out = JSON(d);
  EXPECT_NE(out.find(R"("createdAt":"2024-01-02T03:04:05.5+01:00")"), std::string::npos);
  // Members the input left out are written with their empty values, such as "privateKeyPath",
  // while the absent "extended" part is dropped from JSON. The bytes checked at the end of the
  // test do keep its identifier.
  EXPECT_NE(out.find(R"("Domains":[{"id":9,"fqdn":"*.example.com","certificate":{"id":5,"name":"wild",)"
                     R"("serial":"","commonName":"","san":null,"cipherSuites":null,"minVersion":"","maxVersion":"",)"
                     R"("loadAllSans":false,"notBefore":null,"notAfter":null,"upstreamValidations":null,)"
                     R"("locationType":2,"locationDetails":{"details":{"certificatePath":"/etc/c.pem",)"
                     R"("privateKeyPath":"","separatePrivateKey":false}}}}])"),
            std::string::npos)
      << out;
  // One pass through JSON must lose nothing: the second text equals the first, and the canonical
  // bytes of both records agree. A receiver can therefore rebuild the same bytes from the JSON it
  // was sent.
  QCLDeploy again;
  ASSERT_FALSE(FromJSON(out, again));
  EXPECT_EQ(JSON(again), out);
  EXPECT_EQ(ToBytes(again), ToBytes(d));
  // every nested record's identifiers are in the signed bytes
  const std::string bytes = ToBytes(d);
  // Nested identifiers follow their parent's without a gap: the field Certificate and then the
  // record's ID5 and Namewild give "CertificateID5Namewild", and LocationDetails followed by its
  // own Details gives "LocationDetailsDetails".
  for (const char* id : {"FQDN*.example.com", "CertificateID5Namewild", "LocationType2", "LocationDetailsDetails",
                         "CertificatePath/etc/c.pem", "Extended", "CompileTimeout30000000000"})
    EXPECT_NE(bytes.find(id), std::string::npos) << id;
}

// Keys match whatever their case, in nested records too. Two spellings of one key are the same
// field, and the later one wins: "traceid" sets "lower", then "TRACEID" replaces it with "upper".
TEST(QCLDeploy, KeysInAnyCase) {
  QCLDeploy d;
  ASSERT_FALSE(FromJSON(R"({"traceid":"lower","qclgroupid":4,"TRACEID":"upper","mainqcl":{"NAME":"m"}})", d));
  EXPECT_EQ(d.TraceID, "upper");
  EXPECT_EQ(d.QCLGroupID, 4);
  EXPECT_EQ(d.MainQCL.Name, "m");
  QCLGroupTrace t;
  ASSERT_FALSE(FromJSON(R"({"TraceID":"v","QCLDeploy":{"QCLGroupID":8}})", t));
  EXPECT_EQ(t.QCLDeploy.QCLGroupID, 8);
  // A number in quotes is not taken for an integer field; the whole read reports an error.
  EXPECT_TRUE(FromJSON(R"({"QCLGroupID":"8"})", d));
  EXPECT_TRUE(FromJSON(R"({"CompileTimeout":"30s"})", d));  // plain nanoseconds, not a duration text
}

TEST(QCLDeploy, SmallOperations) {
  QCLDeploy d;
  d.MainQCL.SHA = "main";
  // Until an effective SHA is set, the main file's own SHA is the answer. After that the effective
  // one takes its place, but stays out of the JSON.
  EXPECT_EQ(d.MainSHA(), "main");
  d.SetMainEffectiveSHA("rendered");
  EXPECT_EQ(d.MainSHA(), "rendered");
  EXPECT_EQ(JSON(d).find("rendered"), std::string::npos);
  EXPECT_FALSE(d.HasCertificates());
  // Having domains is not enough: a certificate counts by its nonzero ID. Two default domains both
  // have ID 0 and give false; setting the second one to 3 gives true, so the search cannot stop at
  // the first domain.
  d.Domains = std::vector<Domain>{Domain{}, Domain{}};
  EXPECT_FALSE(d.HasCertificates());
  (*d.Domains)[1].Certificate.ID = 3;
  EXPECT_TRUE(d.HasCertificates());

  // The set starts in descending group order on purpose, so that the hash has to sort it. The same
  // records in ascending order go into the second vector before the call, because the call
  // reorders its argument.
  std::vector<QCLDeploy> set(2);
  set[0].QCLGroupID = 7;
  set[0].SHA = "b";
  set[1].QCLGroupID = 3;
  set[1].SHA = "a";
  std::vector<QCLDeploy> same{set[1], set[0]};
  std::string h = QCLDeploysSHASimple(set);
  EXPECT_EQ(set[0].QCLGroupID, 3);  // sorted in place
  // FNV-1a of "a3b7"
  uint64_t want = 0xcbf29ce484222325ULL;
  // The hashed text is each record's SHA followed by its group ID, in ascending ID order: "a" and
  // 3, then "b" and 7. Working the hash out here keeps the expected value independent of the
  // function under test.
  for (char c : std::string("a3b7")) {
    want ^= static_cast<unsigned char>(c);
    want *= 0x100000001b3ULL;
  }
  // Sixteen hex digits hold 64 bits, plus one byte for the terminating zero. The format has no
  // padding, so a hash with leading zero digits is a shorter text.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(want));
  EXPECT_EQ(h, buf);
  EXPECT_EQ(QCLDeploysSHASimple(same), h);
  std::vector<QCLDeploy> none;
  // With nothing to hash, the result is the FNV-1a starting value itself.
  EXPECT_EQ(QCLDeploysSHASimple(none), "cbf29ce484222325");
}

// Directory and name are joined, "." and ".." steps and doubled slashes are resolved, and one
// leading slash is dropped. For example "a/b/.." with "x.qcl" becomes "a/b/../x.qcl" and then
// "a/x.qcl". The result is a plain text operation and may still point upwards, as the last row
// shows.
TEST(FileVersion, FilePath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "x.qcl", "x.qcl"},
      {"/a/b/", "x.qcl", "a/b/x.qcl"},
      {"/", "x.qcl", "x.qcl"},
      {"/", "./y//x.qcl", "y/x.qcl"},
      {"a//b/./c", "x.qcl", "a/b/c/x.qcl"},
      {"a/b/..", "x.qcl", "a/x.qcl"},
      {"//etc", "passwd", "/etc/passwd"},  // only one leading slash is removed
      {"", "x/../../etc/y", "x/../../etc/y"},  // an empty directory leaves the name as it is
  };
  for (const auto& c : cases) {
    FileVersion f;
    f.Dir = c.dir;
    f.Name = c.name;
    EXPECT_EQ(f.FilePath(), c.want) << c.dir << " " << c.name;
  }
}

TEST(FileVersion, CheckedFilePathRefusesEveryWayOut) {
  // The inputs are string views with explicit lengths because two rows contain a zero byte, where
  // a C string would end early and test something else.
  struct Case {
    std::string_view dir;
    std::string_view name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "main.qcl", "main.qcl"},
      {"/inc/", "a.qcl", "inc/a.qcl"},
      {"inc", "../a.qcl", "a.qcl"},  // stays inside
      {"", "x/../y.qcl", "y.qcl"},
      {"", "x/../../etc/y", nullptr},
      {"a", "../../x", nullptr},
      {"../", "x", nullptr},
      {"..", "", nullptr},
      {"", "..", nullptr},
      {"", "/etc/passwd", nullptr},
      {"//etc", "passwd", nullptr},
      {"a/../..", "x", nullptr},
      {"a/b", "../../../x", nullptr},
      {"", "", nullptr},
      {"", ".", nullptr},
      {"a", "..", nullptr},  // the group directory itself
      {"", std::string_view("..\0x", 4), nullptr},  // the system calls would see ".."
      {std::string_view("a\0", 2), "x.qcl", nullptr},
  };
  // Unlike FilePath, the checked form also resolves the name when the directory is empty:
  // "x/../y.qcl" gives "y.qcl". What matters is where the path ends up, not whether it contains
  // "..": "inc" with "../a.qcl" is accepted, while "a" with "../../x" resolves to "../x" and is
  // refused.
  for (const auto& c : cases) {
    FileVersion f;
    f.Dir = c.dir;
    f.Name = c.name;
    auto p = f.CheckedFilePath();
    if (c.want) {
      // ASSERT leaves the test here, so the value is not read from a failed result on the next
      // line. The refusal branch does the same before it reads the error.
      ASSERT_TRUE(p) << c.dir << " " << c.name << ": " << p.error().Text();
      EXPECT_EQ(*p, c.want);
    } else {
      ASSERT_FALSE(p) << c.dir << " " << c.name << " gave " << *p;
      // The message quotes name and directory as they were given, not the resolved path, and in
      // that order.
      EXPECT_EQ(p.error().Text(), Sprintf("file %q (dir %q) leaves the group directory", c.name, c.dir));
    }
  }
}

TEST(Certificate, LocationDetailsByType) {
  // The number in locationType picks the alternative, not the members found in the details. Null
  // or missing details still select it as long as locationDetails is there, but without
  // locationDetails nothing is selected, and type 4 selects none even with a certificate in the
  // details.
  struct Case {
    const char* json;
    size_t index;  // variant index: 0 none, 1 database, 2 disk, 3 ACME
  } cases[] = {
      {R"({"locationType":1,"locationDetails":{"details":{"certificate":"C","separatePrivateKey":true}}})", 1},
      {R"({"locationType":2,"locationDetails":{"details":null}})", 2},
      {R"({"locationType":2,"locationDetails":null})", 2},
      {R"({"locationType":3,"locationDetails":{}})", 3},
      {R"({"locationType":4,"locationDetails":{"details":{"certificate":"C"}}})", 0},
      {R"({"locationType":1})", 0},
      {R"({"locationType":1,"LOCATIONDETAILS":{"Details":{"Certificate":"C"}}})", 1},
  };
  // Each case needs a fresh certificate, because details already held survive a text that does not
  // mention them; a shared one would carry an index over from the row before.
  for (const auto& c : cases) {
    CertificateTLS t;
    ASSERT_FALSE(FromJSON(c.json, t)) << c.json;
    EXPECT_EQ(t.LocationDetails.Details.index(), c.index) << c.json;
  }
  // This certificate is kept for the reads that follow: the first row fills it with database
  // details, which the next read must leave in place.
  CertificateTLS t;
  ASSERT_FALSE(FromJSON(cases[0].json, t));
  const auto& db = std::get<DatabaseDetails>(t.LocationDetails.Details);
  EXPECT_EQ(db.Certificate, "C");
  EXPECT_TRUE(db.SeparatePrivateKey);
  // reading again replaces the plain fields, keeps details the JSON does not speak of
  t.Name = "old";
  ASSERT_FALSE(FromJSON(R"({"locationType":1,"id":4})", t));
  EXPECT_EQ(t.Name, "");
  EXPECT_EQ(t.ID, 4);
  EXPECT_EQ(t.LocationDetails.Details.index(), 1u);
  // wrong kinds inside the details refuse the certificate
  EXPECT_TRUE(FromJSON(R"({"locationType":2,"locationDetails":{"details":{"certificatePath":1}}})", t));
  EXPECT_TRUE(FromJSON(R"({"locationType":2,"locationDetails":"x"})", t));
  EXPECT_TRUE(FromJSON(R"({"locationType":"2"})", t));

  // With no alternative selected, the location details are written as an empty object, without a
  // "details" member, and the absent extended part does not appear at all.
  CertificateTLS none;
  EXPECT_EQ(JSON(none),
            R"({"id":0,"name":"","serial":"","commonName":"","san":null,"cipherSuites":null,"minVersion":"",)"
            R"("maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,"upstreamValidations":null,)"
            R"("locationType":0,"locationDetails":{}})");
  // Creating the extended part is enough to have it written. Inside it absent lists show up as
  // null, in contrast to the part as a whole, which is left out while absent.
  none.Extended.emplace().PossibleFQDNs = std::vector<std::string>{"a.test"};
  EXPECT_NE(JSON(none).find(R"("extended":{"linkedAgents":null,)"), std::string::npos);
  EXPECT_NE(JSON(none).find(R"("possibleFQDNs":["a.test"]})"), std::string::npos);
}

// Covers optional nested records, one of them absent, next to a list of records. Memory stays
// unset, so it is null in JSON and a bare identifier in the bytes.
TEST(QuorelStatDescr, Golden) {
  QuorelStatDescr s;
  QuorelStatInternal st;
  st.QCLGroupID = 3;
  st.DomainID = 11;
  st.Name = "qg_3.dom_11.hits";
  st.Value = 1.5;
  st.Flag = "c";
  s.Stats = std::vector<QuorelStatInternal>{st};
  s.CPU = metrics::CPUStats{};
  s.CPU->User = 5;
  s.CPU->CPUPct = 12.25;
  s.Network = metrics::NetStats{std::vector<metrics::NetIF>{{"eth0", 1, 2}}};
  // The timestamp is not optional, so an unset one is written in JSON as the zero time, year 1,
  // rather than null. In the bytes below the same unset time adds nothing after its identifier:
  // TimestampAverage0.
  EXPECT_EQ(JSON(s),
            R"({"Stats":[{"ID":0,"QCLGroupID":3,"AgentID":0,"RouterID":0,"DomainID":11,"Descr":"",)"
            R"("Name":"qg_3.dom_11.hits","Value":1.5,"Flag":"c","Timestamp":"0001-01-01T00:00:00Z",)"
            R"("Average":0,"Count":0}],"Descr":null,)"
            R"("CPU":{"User":5,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,"Softirq":0,"Steal":0,)"
            R"("Guest":0,"GuestNice":0,"Total":0,"CPUCount":0,"StatCount":0,"CPUPct":12.25},)"
            R"("Memory":null,"Network":{"NetInterfaces":[{"Name":"eth0","RxBytes":1,"TxBytes":2}]},"Signature":""})");
  EXPECT_EQ(ToBytes(s),
            "StatsID0QCLGroupID3AgentID0RouterID0DomainID11DescrNameqg_3.dom_11.hitsValue1.5Flagc"
            "TimestampAverage0Count0DescrCPUUser5Nice0System0Idle0Iowait0Irq0Softirq0Steal0Guest0"
            "GuestNice0Total0CPUCount0StatCount0CPUPct12.25MemoryNetworkNetInterfacesNameeth0RxBytes1TxBytes2"
            "Signature");
  StatDescr sd{"hits", "Cache hits", "c", "i"};
  EXPECT_EQ(JSON(sd), R"({"name":"hits","descr":"Cache hits","flag":"c","format":"i"})");
}

TEST(HealthCheckResponse, AbsentVersusEmptyDomains) {
  HealthCheckResponse h;
  h.Version = 1;
  h.Status = kHealthCheckHealthy;
  // The second argument is nanoseconds: 250000000 is a quarter of a second, written as ".25" with
  // the trailing zeros dropped.
  h.UpdatedAt = Time::FromUnix(1700000000, 250000000);
  h.MaxMbps = 10000;
  h.Score = 1;
  EXPECT_EQ(JSON(h),
            R"({"version":1,"status":"healthy","updated_at":"2023-11-14T22:13:20.25Z","domains":null,)"
            R"("mbps":0,"max_mbps":10000,"score":1})");
  // A list that is present but empty is written as [], and an absent one as null. Here the
  // difference must survive, unlike the heartbeat's tag list, which is left out in both cases.
  h.Domains = std::vector<std::string>{};
  EXPECT_NE(JSON(h).find(R"("domains":[])"), std::string::npos);
  h.Domains->push_back("a.example.com");
  HealthCheckResponse back;
  ASSERT_FALSE(FromJSON(JSON(h), back));
  EXPECT_EQ(back.Status, h.Status);
  EXPECT_EQ(back.UpdatedAt, h.UpdatedAt);
  EXPECT_EQ(*back.Domains, *h.Domains);
}

// The debug record embedded in this one has its fields written at the top level, ahead of the
// agent's own. The test checks the order of all top-level names first, then selected stretches of
// the text, and finally a full pass through reading and writing.
TEST(AgentDebug, Layout) {
  AgentDebug a;
  a.Debug.Version = "7.6.0";
  a.Debug.GCPauseQuantiles = std::map<std::string, double>{{"0", 0}, {"0.25", 0.001}, {"1", 0.5}};
  a.Debug.StartedTime = Time::FromUnix(1700000000);
  a.Debug.Uptime = "3600";
  a.Debug.LogOutputs.Errors = std::vector<log::Msg>{
      {"ERROR x <y>", std::chrono::system_clock::time_point(std::chrono::seconds(1))}};
  a.Debug.LogOutputs.Warnings = std::vector<log::Msg>{};
  // Set to a nonzero value to show that it is not written: the expected logOutputs object below
  // ends right after "debugs".
  a.Debug.LogOutputs.errorPtr = 1;
  a.Debug.Configuration = std::map<std::string, std::map<std::string, std::string>>{{"agent", {{"log", "info"}}}};
  a.Name = "edge-1";
  a.Deployments = std::map<int64_t, QCLDeploy>{};
  (*a.Deployments)[10].QCLGroupID = 10;
  (*a.Deployments)[9].QCLGroupID = 9;
  a.State = "Running";
  // The fraction is cut off, not rounded, so 12.9 becomes the 12 expected in the text below.
  a.Mbps = TruncateToUint(12.9);
  const std::string out = JSON(a);
  // the embedded record's fields come first, at the top level
  EXPECT_EQ(Keys(out), (std::vector<std::string>{
                           "version", "revision", "memory", "gcPauseQuantiles", "gcLastRun", "gcPauseTotal",
                           "gcNumRuns", "CPUs", "CPUThreads", "runtimeVersion", "numTasks", "natsConnected",
                           "natsMaxPayload", "natsServers", "natsNumSubscriptions", "natsInMsgs", "natsOutMsgs",
                           "natsInBytes", "natsOutBytes", "natsReconnects", "startedTime", "uptime",
                           "debugFetchDuration", "logOutputs", "configuration", "hostname", "id", "name",
                           "corehubUID", "deployments", "rootQCL", "staticTags", "state", "config",
                           "rootReloads", "statCount", "mbps", "score", "qclReloads"}));
  for (const char* part : {
           R"("GCCPUFraction":0,"EnableGC":false,"DebugGC":false,"PauseNs":null,"PauseEnd":null,"BySize":null},)",
           R"("gcPauseQuantiles":{"0":0,"0.25":0.001,"1":0.5},)",
           R"("startedTime":"2023-11-14T22:13:20Z","uptime":"3600","debugFetchDuration":"",)",
           R"("logOutputs":{"errors":[{"Msg":"ERROR x \u003cy\u003e","Timestamp":"1970-01-01T00:00:01Z"}],)"
           R"("warnings":[],"infos":null,"debugs":null},"configuration":{"agent":{"log":"info"}},)",
           R"("deployments":{"10":{"TraceID":"",)",
           R"("state":"Running","config":{"agentId":0,"baseURL":"","latitude":0,"longitude":0,"ipv4":"",)"
           R"("ipv6":"","cname":"","quorelHost":"","quorelPort":0,"maxMbpsHard":0,"nics":"",)"
           R"("secureCreateFSPerms":false,"secureCreateFSGroup":""},"rootReloads":0,"statCount":0,)"
           R"("mbps":12,"score":0,"qclReloads":0})",
       })
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  EXPECT_LT(out.find(R"("10":{)"), out.find(R"("9":{)"));  // map keys sorted as texts
  // the monitoring form: no deployments at all
  a.Deployments.reset();
  EXPECT_NE(JSON(a).find(R"("deployments":null)"), std::string::npos);

  // The text was made before the deployments were reset, so two of them come back.
  AgentDebug back;
  ASSERT_FALSE(FromJSON(out, back));
  EXPECT_EQ(back.Debug.LogOutputs.Errors->at(0).Text, "ERROR x <y>");
  EXPECT_EQ(back.Debug.LogOutputs.Errors->at(0).Timestamp,
            std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  EXPECT_FALSE(back.Debug.LogOutputs.Infos);
  EXPECT_EQ(back.Deployments->size(), 2u);
  // Comparing the whole text also proves that absent and empty stay apart on reading: the warnings
  // were [] and the infos null, and both must be written that way again.
  EXPECT_EQ(JSON(back), out);
}

TEST(AgentConfig, ProbeSettingsOmittedWhenEmpty) {
  AgentConfig c;
  // One search is enough for both settings, since their keys share this beginning.
  EXPECT_EQ(JSON(c).find("utilization"), std::string::npos);
  c.UtilizationProbeTimeout = std::chrono::seconds(5);
  c.UtilizationProbeTLSVerify = true;
  // This duration is a text, "5s", whereas a deploy's compile timeout is a count of nanoseconds.
  // The two forms are not interchangeable.
  const std::string out = JSON(c);
  EXPECT_NE(out.find(R"("nics":"","utilizationProbeTimeout":"5s","utilizationProbeTLSVerify":true,)"), std::string::npos)
      << out;
}

TEST(Values, Enumerations) {
  // The conversion is case-sensitive, and a text it does not know gives Unknown instead of an
  // error. The text it reads and the one ToText writes can differ, as the two spellings around
  // "restarting" show.
  EXPECT_EQ(ConvertQuorelState("running"), QuorelState::Running);
  EXPECT_EQ(ConvertQuorelState("Running"), QuorelState::Unknown);
  EXPECT_EQ(ConvertQuorelState("died, (restarting)"), QuorelState::DiedRestarting);
  EXPECT_EQ(ToText(QuorelState::DiedRestarting), "Died, restarting");
  // A number outside the enumeration still has a text. Its spelling depends on the type: "Unknown"
  // here, "unknown" for the routing identifier and the rolling upgrade status below.
  EXPECT_EQ(ToText(static_cast<QuorelState>(9)), "Unknown");
  EXPECT_EQ(ToText(CertificateLocation::AcmeDB), "ACME-DB");
  // Two enumerations have an enumerator of the same name but spell its text differently, so their
  // texts must not be swapped.
  EXPECT_EQ(ToText(Subdecision::LeastUtilized), "Leastutilized");
  EXPECT_EQ(ToText(RoutingTypeIdentifier::LeastUtilized), "LeastUtilized");
  EXPECT_EQ(ToText(static_cast<RoutingTypeIdentifier>(0)), "unknown");
  EXPECT_EQ(Type(RoutingTypeIdentifier::GeoIP).value, "GeoIP");
  EXPECT_EQ(ToText(DeployMethod::TagAll), "tag-all");
  EXPECT_EQ(ToText(RollingUpgradeStatus::Pending), "pending");
  EXPECT_EQ(ToText(static_cast<QGRollingUpgradeStatus>(7)), "unknown");
  EXPECT_EQ(ToText(SessionKind::APIToken), "API Token");
  EXPECT_EQ(ToText(AcmeState::PrepareCheck), "Prepare check");
  // Formatting with %v goes by the enumerator's text, not its number.
  EXPECT_EQ(Sprintf("%v", CertificateLocation::Disk), "Disk");

  // The argument decides which form is accepted: with true, a type followed by a colon and a
  // value; with false, the bare type. "Tagsx" fails although it begins with a known type, because
  // the colon is missing.
  EXPECT_TRUE(RoutingType("Tags:eu").Valid(true));
  EXPECT_FALSE(RoutingType("Tags:eu").Valid(false));
  EXPECT_TRUE(RoutingType("score").Valid(false));
  EXPECT_FALSE(RoutingType("score").Valid(true));
  EXPECT_TRUE(RoutingType("geolocation:x").Valid(true));
  EXPECT_FALSE(RoutingType("Tagsx").Valid(true));
  EXPECT_TRUE(RoutingPluginType("GRPC").Valid());
  EXPECT_FALSE(RoutingPluginType("http").Valid());

  // An absent list is written as [] here, not as null, although reading null makes it absent
  // again. Writing and reading back therefore does not keep absent and empty apart.
  DomainInvalidation di;
  EXPECT_EQ(JSON(di), "[]");
  ASSERT_FALSE(FromJSON(R"([{"fqdn":"a.example.com"}])", di));
  EXPECT_EQ(di->at(0).FQDN, "a.example.com");
  ASSERT_FALSE(FromJSON("null", di));
  EXPECT_FALSE(di);

  // Converting a double outside the target's range, or NaN, to an integer is undefined in C++, so
  // those inputs have fixed results: 0 for negative values and NaN, the largest value for anything
  // too big.
  EXPECT_EQ(TruncateToUint(12.9), 12u);
  EXPECT_EQ(TruncateToUint(-3), 0u);
  EXPECT_EQ(TruncateToUint(std::nan("")), 0u);
  EXPECT_EQ(TruncateToUint(1e30), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace quorel::ds
