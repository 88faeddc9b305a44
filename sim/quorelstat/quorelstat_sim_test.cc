// The quorelstat program, run as a real process: fixtures, counters made
// from a quoreld stand-in's state, discovery through the process table and
// the scripted faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/run.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::sim::quorelstat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A directory that lives as long as the object. Declared first in each test, it is destroyed after
// the objects declared later, such as a server that still uses it.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "quorelstat-sim-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the writable buffer. On failure
    // path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(t.data())) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces earlier content, so a test can reuse one script path. The stream closes on return, so a
// program started afterwards reads the complete text.
void Write(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Runs the program to its end and returns its exit code and output. A launch that fails is
// recorded as a test failure and yields a default Outcome, so the caller carries on. Non-zero exit
// codes are left for the caller to compare.
proc::Outcome Stat(const std::vector<std::string>& args, std::vector<std::string> env = {},
                   const std::string& bin = QUORELSTAT_SIM_BIN) {
  proc::Options o;
  o.args = {bin};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(env);  // an explicit, minimal environment, as the agent may give
  o.timeout = std::chrono::seconds(20);
  auto r = proc::Run(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : proc::Outcome{};
}

// A hand-written state.json of the quoreld stand-in.
void WriteState(const std::string& dir, const std::string& programs = "[]") {
  // The programs argument is pasted in as raw JSON, so it must be a complete array.
  Write(dir + "/state.json", "{\"instance\": \"x\", \"worker\": \"running\", \"active\": \"\", \"programs\": " +
                                 programs + "}\n");
}

TEST(QuorelstatSim, FixtureIsPrintedAsItIs) {
  TempDir d;
  // Deliberately not valid JSON: the fixture is copied byte for byte.
  const std::string fixture = "{\"MAIN.a\": {\"flag\": \"c\", \"value\": nan},\n\"ts\": 1";
  Write(d / "f.json", fixture);
  fs::create_directory(d / "state");
  // This name is what the program looks for in a state directory when no fixture is named.
  Write(d / "state/quorelstat.json", fixture);
  // A copy of the program with a configuration file beside it.
  fs::create_directory(d / "bin");
  // The program finds its configuration through /proc/self/exe, which resolves symbolic links, so
  // a real copy is needed for the file beside it to be seen.
  fs::copy_file(QUORELSTAT_SIM_BIN, d / "bin/quorelstat");
  // The path is joined to the directory of the copy, so bin/../f.json reaches the fixture.
  Write(d / "bin/quorelstat-sim.conf", "# paths relative to this file\nfixture = ../f.json\n");

  // The instance names "any" and "x" need not exist. The search for a state directory may fail,
  // but main reports that only when it has to generate counters, and here a fixture is set.
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    std::string bin = QUORELSTAT_SIM_BIN;
  } cases[] = {
      {"flag", {"-j", "--fixture", d / "f.json"}, {}},
      {"env", {"-j", "-n", "any"}, {"QUORELSTAT_SIM_FIXTURE=" + (d / "f.json")}},
      {"state dir", {"-j"}, {"QUORELSTAT_SIM_STATE_DIR=" + (d / "state")}},
      {"conf beside the program", {"-j", "-n", "x"}, {}, d / "bin/quorelstat"},
  };
  for (const auto& c : cases) {
    auto r = Stat(c.args, c.env, c.bin);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, fixture) << c.name;
  }
  auto r = Stat({"-j", "--fixture", d / "missing.json"});
  // A fixture that cannot be read exits with 1, while the wrong usage below exits with 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
  r = Stat({"-j", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

// Parsing is told not to throw, so bad text yields a discarded value, which fails the object
// check. The caller then gets an empty object and can go on with its own checks.
json ParseCounters(const proc::Outcome& r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out;
  return j.is_object() ? j : json::object();
}

// The server runs inside the test while the program runs as its own process, so the two meet only
// through the files in the state directory.
TEST(QuorelstatSim, GeneratedFromQuoreldState) {
  TempDir d;
  Write(d / "group.qcl", "qcl 4.1;\nimport std;\n");
  // The namespaces and keys here decide the ACCG names expected below: dom_7 belongs to qg_3,
  // dom_8 and dom_9 to qg_4. The last key sits under a regular-expression match instead of an
  // equality.
  Write(d / "root.qcl",
        "qcl 4.1;\nimport accounting;\nsub qcl_init {\n"
        "\taccounting.create_namespace(\"qg_3\");\n\taccounting.create_namespace(\"qg_4\");\n}\n"
        "sub qcl_recv {\n"
        "\tif (req.http.X-QController-HostNoPort == \"a.example\") {\n"
        "\t\taccounting.set_namespace(\"qg_3\");\n\t\taccounting.add_keys(\"dom_7\");\n\t\treturn (qcl(label-3));\n\t}\n"
        "\tif (req.http.X-QController-HostNoPort == \"b.example\") {\n"
        "\t\taccounting.set_namespace(\"qg_4\");\n\t\taccounting.add_keys(\"dom_8\");\n\t}\n"
        "\tif (req.http.X-QController-HostNoPort ~ \"c\\.example$\") {\n"
        "\t\taccounting.set_namespace(\"qg_4\");\n\t\taccounting.add_keys(\"dom_9\");\n\t}\n}\n");
  quoreld::Options o;
  o.stateDir = d / "state";
  o.instance = "statsim-a";
  quoreld::Server srv(o);
  // Start returns an error value, so false means success.
  ASSERT_FALSE(srv.Start());
  // The same file is loaded under two names, giving two group programs, and the label is set
  // before the root program that refers to it is loaded.
  for (std::string line : {"qcl.load_files qg3_abc123_1 " + (d / "group.qcl"), std::string("qcl.label label-3 qg3_abc123_1"),
                           "qcl.load_files qg5_ffff_2 " + (d / "group.qcl"),
                           "qcl.load_files root_def_1 " + (d / "root.qcl"), std::string("qcl.use root_def_1")}) {
    quoreld::Answer a = srv.Run(line);
    ASSERT_EQ(a.status, quoreld::kOK) << line << ": " << a.body;
  }
  // The directory has to be named: the process table shows the test's own command line, not one of
  // quoreld, so a search would not find this server.
  std::vector<std::string> env = {"QUORELSTAT_SIM_STATE_DIR=" + o.stateDir};

  auto r1 = Stat({"-j", "-n", "statsim-a"}, env);
  ASSERT_EQ(r1.exit_code, 0) << r1.err;
  json first = ParseCounters(r1);
  EXPECT_TRUE(first["timestamp"].is_string());
  std::set<std::string> flags;
  for (auto& [name, c] : first.items()) {
    // The timestamp is a plain string among the counter objects, so the checks on members must
    // skip it.
    if (name == "timestamp") continue;
    ASSERT_TRUE(c.is_object()) << name;
    for (const char* k : {"description", "flag", "format"}) EXPECT_TRUE(c[k].is_string()) << name << " " << k;
    EXPECT_TRUE(c["value"].is_number()) << name;
    flags.insert(c["flag"].get<std::string>());
  }
  // Comparing whole sets requires each of the four flags to occur and rules out others.
  EXPECT_EQ(flags, (std::set<std::string>{"b", "c", "g", "q"}));
  // The root program creates no namespace qg_5, yet its total is expected, because the loaded
  // program qg5_ffff_2 is enough to bring it in.
  for (const char* n : {"MAIN.uptime", "MAIN.client_req", "QBE.qg3_abc123_1.default.req", "QBE.root_def_1.default.req",
                        "mixkit.qg3_abc123_1.(default).req", "ACCG.qg_3.total.client_req_count",
                        "ACCG.qg_3.dom_7.client_req_count", "ACCG.qg_4.total.client_req_count",
                        "ACCG.qg_4.dom_8.client_req_count", "ACCG.qg_4.dom_9.client_resp_bodybytes",
                        "ACCG.qg_5.total.client_req_count"})
    EXPECT_TRUE(first.contains(n)) << n;
  // These must be absent: a label has no backend counters of its own, the root program has no
  // mixkit entry, and a key shows up only under the namespace it was set with.
  for (const char* n : {"QBE.label-3.default.req", "mixkit.root_def_1.(default).req", "ACCG.qg_3.dom_8.client_req_count",
                        "ACCG.qg_5.dom_7.client_req_count"})
    EXPECT_FALSE(first.contains(n)) << n;
  // Two group programs and the root make 3; the label is not counted.
  EXPECT_EQ(first["MAIN.n_qcl"]["value"], 3);
  // The programs are loaded but "start" has not been run yet, so the worker is not running.
  EXPECT_EQ(first["MAIN.worker_running"]["value"], 0);
  // A namespace total has to cover the sum of its keys, here dom_8 and dom_9.
  EXPECT_GE(first["ACCG.qg_4.total.client_req_count"]["value"].get<uint64_t>(),
            first["ACCG.qg_4.dom_8.client_req_count"]["value"].get<uint64_t>() +
                first["ACCG.qg_4.dom_9.client_req_count"]["value"].get<uint64_t>());

  // A later reading: counters only grow; the worker's start shows.
  ASSERT_EQ(srv.Run("start").status, quoreld::kOK);
  // The counters depend on elapsed time, so the pause gives the second reading something to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto r2 = Stat({"-j", "-n", "statsim-a"}, env);
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  json second = ParseCounters(r2);
  EXPECT_EQ(second["MAIN.worker_running"]["value"], 1);
  for (auto& [name, c] : first.items()) {
    // Only flag "c" is compared, since the other kinds need not grow. The name is tested first
    // because looking up "flag" in the timestamp string would throw.
    if (name == "timestamp" || c["flag"] != "c") continue;
    // Indexing a missing name would insert null and make the conversion below throw, so presence
    // is asserted first.
    ASSERT_TRUE(second.contains(name)) << name;
    if (c["format"] == "d") {
      // Counters of format "d", such as the uptime, may not advance within 60 ms, so equal values
      // pass; the others must have grown.
      EXPECT_GE(second[name]["value"].get<uint64_t>(), c["value"].get<uint64_t>()) << name;
    } else {
      EXPECT_GT(second[name]["value"].get<uint64_t>(), c["value"].get<uint64_t>()) << name;
    }
  }

  auto text = Stat({"-n", "statsim-a"}, env);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("ACCG.qg_3.dom_7.client_req_count"), std::string::npos) << text.out;

  // The directory is given explicitly, so no process is searched for; main compares the name with
  // the instance stored in the state and refuses before printing counters.
  auto other = Stat({"-j", "-n", "statsim-b"}, env);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("\"statsim-b\""), std::string::npos) << other.err;
  EXPECT_TRUE(other.out.empty());
}

TEST(QuorelstatSim, FindsTheRunningQuoreldByItsCommandLine) {
  TempDir d;
  // The pid makes the name unique, so test runs going on at the same time do not find each other's
  // server.
  std::string name = "statsim-proc-" + std::to_string(::getpid());
  proc::Options o;
  // A relative state directory is resolved against the process's own.
  o.args = {QUORELD_SIM_BIN, "-T", "127.0.0.1:0", "-n", name, "--state-dir", "state"};
  // This becomes the child's working directory, which ScanProcesses reads through the cwd link to
  // turn "state" into an absolute path.
  o.dir = d.path();
  o.output = proc::Output::Discard;
  auto p = proc::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The snapshot is written once the port is open.
  for (int i = 0; i < 500 && !fs::exists(d / "state/state.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts at most about 5 seconds, 500 steps of 10 ms.
  ASSERT_TRUE(fs::exists(d / "state/state.json"));

  // Neither a state directory nor an environment is given, so the process table is the way to the
  // counters.
  auto r = Stat({"-j", "-n", name});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ParseCounters(r).contains("MAIN.uptime"));

  // One server is running, but a requested name that matches nothing must fail instead of falling
  // back to it.
  r = Stat({"-j", "-n", name + "-missing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Could not find a running quoreld instance"), std::string::npos) << r.err;
  p->Kill();
  // Waiting collects the killed child before the temporary directory is removed.
  p->Wait();
}

TEST(QuorelstatSim, ScriptedFaults) {
  TempDir d;
  // The empty file name means no program text is scanned for keys, yet the program name qg2_ab_1
  // still leads to the ACCG.qg_2 total used below.
  WriteState(d.path(), "[{\"name\": \"qg2_ab_1\", \"label\": false, \"file\": \"\"}]");
  std::vector<std::string> env = {"QUORELSTAT_SIM_STATE_DIR=" + d.path()};
  // Taken before a fault script exists, as the full output that the cut case is measured against.
  auto full = Stat({"-j"}, env);
  ASSERT_EQ(full.exit_code, 0) << full.err;

  // Each script is paired with the exit code it must give and a check of the output.
  struct Case {
    const char* script;
    int exit;
    std::function<void(const proc::Outcome&)> check;
  } cases[] = {
      {"fail status=3 message=\"quorelstat: boom\" stdout=\"partial\"", 3,
       [](auto& r) {
         // The text for standard output is written as given, while the message gets a newline
         // because it has none.
         EXPECT_EQ(r.out, "partial");
         EXPECT_EQ(r.err, "quorelstat: boom\n");
       }},
      {"fail", 1, [](auto& r) { EXPECT_EQ(r.err, "quorelstat: scripted failure\n"); }},
      {"cut bytes=25", 0, [](auto& r) { EXPECT_EQ(r.out.size(), 25u); }},
      {"cut status=4", 4,
       [&](auto& r) {
         // Without bytes= the first half of the output is kept, which is shorter than the full
         // text and no longer parses as JSON.
         EXPECT_LT(r.out.size(), full.out.size());
         EXPECT_TRUE(json::parse(r.out, nullptr, false).is_discarded());
       }},
      {"text body=\"not json\\n\"", 0, [](auto& r) { EXPECT_EQ(r.out, "not json\n"); }},
      {"value name=MAIN.uptime json=NaN", 0,
       [](auto& r) {
         // NaN is not valid JSON, so the output is searched as text. The match spans the whole
         // entry to show that the value goes in raw and its neighbours stay as they were.
         EXPECT_NE(r.out.find("\"MAIN.uptime\": {\n    \"description\": \"Child process uptime\",\n    \"flag\": \"c\",\n"
                              "    \"format\": \"d\",\n    \"value\": NaN\n  }"),
                   std::string::npos)
             << r.out;
       }},
      {"# odd values\nvalue name=ACCG.*.client_req_count json=\"\\\"42.5\\\"\"\n\nvalue name=MAIN.cache_* json=null", 0,
       [](auto& r) {
         json j = ParseCounters(r);
         // The "*" also spans dots, standing for "qg_2.total" here. Unquoting the script value
         // leaves "42.5" with its quotes, so the result is a JSON string and not a number.
         EXPECT_EQ(j["ACCG.qg_2.total.client_req_count"]["value"], "42.5");
         EXPECT_TRUE(j["MAIN.cache_hit"]["value"].is_null());
         EXPECT_TRUE(j["MAIN.cache_miss"]["value"].is_null());
         EXPECT_TRUE(j["MAIN.client_req"]["value"].is_number());
       }},
      {"explode now", 2, [](auto& r) { EXPECT_NE(r.err.find("line 1: unknown action \"explode\""), std::string::npos) << r.err; }},
      {"cut message=x", 2, [](auto& r) { EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err; }},
  };
  for (const auto& c : cases) {
    // The script lies in the state directory under its default name, so it is picked up without a
    // flag and replaced for each case.
    Write(d / "quorelstat.faults", c.script);
    auto r = Stat({"-j"}, env);
    EXPECT_EQ(r.exit_code, c.exit) << c.script << ": " << r.err;
    c.check(r);
  }

  // A delay holds the output back, which then comes whole.
  Write(d / "quorelstat.faults", "pass delay=200ms\n");
  // The clock starts before the launch, so start-up time is included and only a lower limit can be
  // checked.
  auto start = std::chrono::steady_clock::now();
  auto r = Stat({"-j"}, env);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ParseCounters(r).contains("MAIN.uptime"));

  // skip and times count runs in a file beside the script: only the second
  // run fails.
  Write(d / "quorelstat.faults", "fail skip=1 times=1 status=7  # only the second run\n");
  // Run 0 is below skip and exits 0, run 1 fails with 7, and run 2 reaches skip + times = 2 and
  // exits 0 again. The earlier scripts set neither option, so the count starts at 0.
  std::vector<int> exits;
  for (int i = 0; i < 3; ++i) exits.push_back(Stat({"-j"}, env).exit_code);
  EXPECT_EQ(exits, (std::vector<int>{0, 7, 0}));

  // Value faults need generated counters.
  Write(d / "fixture.json", "{}\n");
  // The pattern matches any counter, so the refusal comes from the fixture and not from a name
  // that fits nothing. With both paths given, no state directory is looked for.
  Write(d / "faults", "value name=* json=1\n");
  r = Stat({"-j", "--fixture", d / "fixture.json", "--faults", d / "faults"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace quorel::sim::quorelstat
