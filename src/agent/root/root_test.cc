// The root routing program against the cache-server stand-in.
#include "agent/root/root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/naming.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "core/path.h"
#include "file/file.h"
#include "template/template.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using testing::CountLogs;
using testing::Dom;
using testing::ReadFile;
using testing::SetOpt;
using testing::WriteFile;
namespace sq = quorel::sim::quoreld;

// The program as the built-in template writes it for groups 3, 5 and 7 with
// domain statistics on; the base directory reads <base>.
constexpr std::string_view kGolden = R"qcl(# DO NOT EDIT!
# ----------------------------------------
# root.qcl is automatically generated.
# All changes will be overwritten.

qcl 4.1;

import file;
import std;
import accounting;
import pathkit;
import fieldkit;

# backend default none;
backend default {
	.host = "0:0";
}

include "traffic_router_health.qcl";

sub qcl_init {
	accounting.create_namespace("qg_3");
	accounting.create_namespace("qg_5");
	accounting.create_namespace("qg_7");
	new acme = file.init("<base>/acme");
}

sub qcl_recv {
	if (req.url ~ "^/\.well-known/acme-challenge/") {
		set req.backend_hint = acme.backend();
		return (pass);
	}

	# The host without a trailing port, in lower case.
	set req.http.X-QController-HostNoPort = std.tolower(regsub(req.http.Host, ":[0-9]+$", ""));

	# Addressed to the agent's base URL: the first path segment names the host.
	if (req.http.X-QController-HostNoPort == "agent.example.net") {
		set req.http.X-QController-HostNoPort = std.tolower(pathkit.url_get(0, 0, leading_slash=FALSE, trailing_slash=FALSE));
		set req.http.Host = req.http.X-QController-HostNoPort;
		set req.http.X-Routed-For = "agent.example.net:8443";
		pathkit.url_delete_range(0, 0);
		pathkit.write();
	}

	set req.http.X-Agent-Name = "edge1";

	if (req.url ~ "^/\.well-known/acme-challenge/") {
		set req.backend_hint = acme.backend();
		return (pass);
	}

	if (req.http.X-QController-HostNoPort == "api2.example") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "three";
		accounting.set_namespace("qg_3");
		accounting.add_keys("dom_33");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-3));
	}

	if (req.http.X-QController-HostNoPort == "three.example") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "three";
		accounting.set_namespace("qg_3");
		accounting.add_keys("dom_31");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-3));
	}

	if (req.http.X-QController-HostNoPort == "x.s.example") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "five";
		accounting.set_namespace("qg_5");
		accounting.add_keys("dom_52");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-5));
	}

	if (req.http.X-QController-HostNoPort == "www.seven.example") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "seven";
		accounting.set_namespace("qg_7");
		accounting.add_keys("dom_71");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-7));
	}

	# Wildcards, checked after exact so exact wins. Longest suffix first.

	if (req.http.X-QController-HostNoPort ~ "^[^.]+\.t\.s\.example$") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "five";
		accounting.set_namespace("qg_5");
		accounting.add_keys("dom_51");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-5));
	}

	if (req.http.X-QController-HostNoPort ~ "^[^.]+\.s\.example$") {
		unset req.http.X-QController-HostNoPort;
		set req.http.X-QCLGroup-Name = "three";
		accounting.set_namespace("qg_3");
		accounting.add_keys("dom_32");
		fieldkit.init(req);
		fieldkit.write_req0();
		return (qcl(label-3));
	}

	return (synth(404));
}

sub qcl_synth {
	unset resp.http.Server;
	unset resp.http.X-Quorel;
	return (deliver);
}
)qcl";

class Root : public testing::DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    a_.settings.SetBaseHostPort("Agent.Example.net:8443");
  }

  std::string rootFile() const { return path::Join(a_.baseDir, "root.qcl"); }

  // The rendered program with the base directory replaced by <base>.
  std::string program() const {
    std::string s = ReadFile(rootFile());
    for (size_t p; (p = s.find(a_.baseDir)) != std::string::npos;) s.replace(p, a_.baseDir.size(), "<base>");
    return s;
  }

  // The lines of the program that depend on the deployments: namespaces,
  // route tests, domain keys and label switches, trimmed.
  std::vector<std::string> routing() const {
    std::vector<std::string> out;
    std::string s = program();
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl - pos);
      pos = nl == std::string::npos ? s.size() : nl + 1;
      line.erase(0, line.find_first_not_of('\t'));
      if (line.find("agent.example.net") != std::string::npos) continue;  // the base-URL test
      if (line.find("create_namespace") != std::string::npos || line.find("add_keys") != std::string::npos ||
          line.find("return (qcl(") != std::string::npos ||
          (line.find("X-QController-HostNoPort ") != std::string::npos && line.starts_with("if (req.http.X-Q"))) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::string route(std::string host) const { return testing::RouteOf(program(), std::move(host)); }

  // Groups 3, 5 and 7, with exact and wildcard domains.
  void threeGroups() {
    addGroup(7, "seven", {Dom(71, "Www.Seven.example")});
    addGroup(3, "three", {Dom(31, "three.example"), Dom(32, "*.s.example"), Dom(33, "api2.example")});
    addGroup(5, "five", {Dom(51, "*.t.s.example"), Dom(52, "x.s.example")});
  }
};

TEST_F(Root, BuiltInTemplateGolden) {
  SetOpt(args::flag::kDomainStats, args::Value::OfBool(true));
  threeGroups();
  commands();
  ASSERT_TRUE(generate());
  EXPECT_EQ(program(), kGolden);

  const ds::FileVersion r = rootRecord();
  EXPECT_EQ(r.Source, ReadFile(rootFile()));
  EXPECT_EQ(r.SHA, file::SHABuf(r.Source));
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.Name, "root_" + r.SHA + "_1");
  EXPECT_EQ(srv_->State().active, r.Name);
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "qcl.list -j",
                            "qcl.list -j",
                            "qcl.load_files -p " + a_.commonDir + " " + r.Name + " " + rootFile(),
                            "qcl.use " + r.Name,
                        }));
  EXPECT_FALSE(a_.identity.GetRootFailing());
  EXPECT_TRUE(a_.settings.GetSendStatDescr());
  // The stored domain lists are sorted by id, highest first.
  EXPECT_EQ(a_.deps.DeploymentsForTest()[3].Domains->front().ID, 33);
}

// Requests by host, as the generated program routes them.
TEST_F(Root, HostsReachTheirGroups) {
  threeGroups();
  ASSERT_TRUE(generate());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.t.s.example", "label-5"},      // the longer wildcard suffix first
      {"b.s.example", "label-3"},        // one label before the shorter suffix
      {"a.b.s.example", "404"},          // a wildcard covers exactly one label
      {"x.s.example", "label-5"},        // an exact domain beats another group's wildcard
      {"API2.example:8080", "label-3"},  // lower case, trailing port removed
      {"api.example", "404"},            // digits inside a host name stay
      {"WWW.Seven.Example", "label-7"},
      {"s.example", "404"},
      {"evil.example/x.s.example", "404"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(route(host), want) << host;

  // Without a base URL there is no base-URL test: a request without a Host
  // header must not take its path apart.
  a_.settings.SetBaseHostPort("");
  ASSERT_TRUE(generate());
  EXPECT_EQ(program().find("X-Routed-For"), std::string::npos);
}

struct GroupSpec {
  int64_t id;
  std::string name;
  std::vector<ds::Domain> domains;
  bool loaded = true;
  bool stale = false;  // label loaded, program of the current name not
};

struct RoutingCase {
  std::string name;
  std::vector<GroupSpec> groups;
  bool domainStats = false;
  std::vector<std::string> lines;
  std::vector<int64_t> failed;  // groups marked not deployed
};

TEST_F(Root, RoutingByDeployments) {
  const std::string exact3 = "if (req.http.X-QController-HostNoPort == \"three.example\") {";
  const std::string exact7 = "if (req.http.X-QController-HostNoPort == \"seven.example\") {";
  const std::vector<RoutingCase> cases = {
      {"exact routes in group order",
       {{7, "seven", {Dom(71, "seven.example")}}, {3, "three", {Dom(31, "three.example")}}},
       false,
       {"accounting.create_namespace(\"qg_3\");", "accounting.create_namespace(\"qg_7\");", exact3,
        "return (qcl(label-3));", exact7, "return (qcl(label-7));"}},
      {"domain keys with statistics on",
       {{3, "three", {Dom(31, "three.example"), Dom(39, "Nine.Example")}}},
       true,
       {"accounting.create_namespace(\"qg_3\");",
        "if (req.http.X-QController-HostNoPort == \"nine.example\") {", "accounting.add_keys(\"dom_39\");",
        "return (qcl(label-3));", exact3, "accounting.add_keys(\"dom_31\");", "return (qcl(label-3));"}},
      {"namespaces follow exact routes, then wildcards",
       {{2, "two", {Dom(21, "*.two.example")}}, {8, "eight", {Dom(81, "eight.example")}}},
       false,
       {"accounting.create_namespace(\"qg_8\");", "accounting.create_namespace(\"qg_2\");",
        "if (req.http.X-QController-HostNoPort == \"eight.example\") {", "return (qcl(label-8));",
        "if (req.http.X-QController-HostNoPort ~ \"^[^.]+\\.two\\.example$\") {", "return (qcl(label-2));"}},
      {"equal suffix lengths keep group order",
       {{4, "four", {Dom(41, "*.bb.example")}}, {6, "six", {Dom(61, "*.aa.example")}}},
       false,
       {"accounting.create_namespace(\"qg_4\");", "accounting.create_namespace(\"qg_6\");",
        "if (req.http.X-QController-HostNoPort ~ \"^[^.]+\\.bb\\.example$\") {", "return (qcl(label-4));",
        "if (req.http.X-QController-HostNoPort ~ \"^[^.]+\\.aa\\.example$\") {", "return (qcl(label-6));"}},
      {"groups not loaded get no route",
       {{3, "three", {Dom(31, "three.example")}},
        {7, "seven", {Dom(71, "seven.example")}, false},
        {9, "nine", {Dom(91, "nine.example")}, true, true}},
       false,
       {"accounting.create_namespace(\"qg_3\");", exact3, "return (qcl(label-3));"}},
      {"a group whose texts the program cannot hold is left out",
       {{3, "three", {Dom(31, "three.example")}}, {7, "se\"ven", {Dom(71, "seven.example")}}},
       false,
       {"accounting.create_namespace(\"qg_3\");", exact3, "return (qcl(label-3));"},
       {7}},
      {"a domain with a line break is refused too",
       {{3, "three", {Dom(31, "three.example")}}, {7, "seven", {Dom(71, "seven.example\n}")}}},
       false,
       {"accounting.create_namespace(\"qg_3\");", exact3, "return (qcl(label-3));"},
       {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      WriteLock l(a_.deps.depMutex);
      a_.deps.deployments.clear();
    }
    startServer();
    SetOpt(args::flag::kDomainStats, args::Value::OfBool(c.domainStats));
    for (const auto& g : c.groups) {
      ds::QCLDeploy& d = addGroup(g.id, g.name, g.domains, g.loaded);
      if (g.stale) ++d.Reloads;
    }
    ASSERT_TRUE(generate());
    EXPECT_EQ(routing(), c.lines);
    for (const auto& [id, d] : a_.deps.DeploymentsForTest()) {
      const bool failed = std::find(c.failed.begin(), c.failed.end(), id) != c.failed.end();
      EXPECT_EQ(d.Deployed, !failed) << id;
      EXPECT_EQ(d.Error, failed ? "failed to add domain routing." : "") << id;
    }
  }
}

TEST_F(Root, RegeneratesOnlyWhenNeeded) {
  threeGroups();
  ASSERT_TRUE(generate());
  const ds::FileVersion first = rootRecord();
  commands();

  // Same groups: nothing is loaded.
  EXPECT_FALSE(generate());
  EXPECT_EQ(commands(), (std::vector<std::string>{"qcl.list -j", "qcl.list -j"}));
  EXPECT_EQ(rootRecord().Name, first.Name);

  // A changed health-check include is compiled in under a new version; the
  // old program is discarded.
  a_.reports.HealthCheckIncludeChanged();
  ASSERT_TRUE(generate());
  const ds::FileVersion second = rootRecord();
  EXPECT_EQ(second.SHA, first.SHA);
  EXPECT_EQ(second.Version, 2);
  EXPECT_FALSE(a_.reports.HealthCheckIncludeDirty());
  EXPECT_EQ(srv_->State().active, second.Name);
  auto names = loaded();
  EXPECT_EQ(std::count(names.begin(), names.end(), first.Name), 0);

  // The program gone from the cache server: loaded again under its name.
  ASSERT_FALSE(a_.qadm->DeployTempQCL(a_.commonDir));
  ASSERT_EQ(srv_->Run("qcl.discard " + second.Name).status, 200);
  ASSERT_TRUE(generate());
  EXPECT_EQ(rootRecord().Name, second.Name);
  EXPECT_EQ(srv_->State().active, second.Name);

  // A group operation waiting for the lock, or read-only: nothing happens.
  commands();
  a_.deps.opsWaitingForDepMutex.store(1);
  EXPECT_FALSE(generate());
  a_.deps.opsWaitingForDepMutex.store(0);
  SetOpt(args::flag::kReadOnly, args::Value::OfBool(true));
  EXPECT_FALSE(generate());
  SetOpt(args::flag::kReadOnly, args::Value::OfBool(false));
  EXPECT_TRUE(commands().empty());
}

TEST_F(Root, CustomTemplate) {
  threeGroups();
  const std::string custom = root_ + "/root-custom.tmpl";
  SetOpt(args::flag::kRootQcl, args::Value::OfString(custom));

  WriteFile(custom,
            "{{range .Routes}}{{.Host}} {{.Label}} {{.QCLGroupName}} {{.DomainID}}\n{{end}}"
            "{{range .WildcardRoutes}}{{.Suffix}} {{.SuffixRegex}} {{.QCLGroupID}}\n{{end}}"
            "{{.BaseHost}} {{.BaseHostNoPort}} {{.AgentName}} {{.DomainStats}} {{.Namespaces}}\n");
  ASSERT_TRUE(generate());
  EXPECT_EQ(ReadFile(rootFile()),
            "api2.example label-3 three 33\n"
            "three.example label-3 three 31\n"
            "x.s.example label-5 five 52\n"
            "www.seven.example label-7 seven 71\n"
            "t.s.example ^[^.]+\\.t\\.s\\.example$ 5\n"
            "s.example ^[^.]+\\.s\\.example$ 3\n"
            "agent.example.net:8443 agent.example.net edge1 false [3 5 7]\n");
  EXPECT_EQ(srv_->State().active, rootRecord().Name);

  // A template that does not parse: the built-in one is used.
  WriteFile(custom, "{{if}}");
  ASSERT_TRUE(generate());
  EXPECT_TRUE(program().starts_with("# DO NOT EDIT!\n"));
  EXPECT_EQ(CountLogs(log::kError, "tried to load custom root template but failed, using default template: "), 1);
  const ds::FileVersion builtin = rootRecord();

  // A template that fails while running: nothing changes but the flag.
  WriteFile(custom, "{{.NoSuchField}}");
  EXPECT_FALSE(generate());
  EXPECT_EQ(CountLogs(log::kError, "failed to generate root qcl from template "), 1);
  EXPECT_TRUE(a_.identity.GetRootFailing());
  EXPECT_EQ(rootRecord().Name, builtin.Name);
  EXPECT_EQ(rootRecord().Source, builtin.Source);
  EXPECT_EQ(ReadFile(rootFile()), builtin.Source);
  EXPECT_EQ(srv_->State().active, builtin.Name);
}

TEST_F(Root, FailedListQueryKeepsTheRecord) {
  threeGroups();
  ASSERT_TRUE(generate());
  const ds::FileVersion first = rootRecord();

  // No list given and none to be had: nothing changes, not even the flag.
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"});
  EXPECT_FALSE(generate());
  EXPECT_EQ(CountLogs(log::kError, "failed to get loaded QCLs "), 1);
  EXPECT_FALSE(a_.identity.GetRootFailing());

  // A new domain, and the query after rendering fails: the record keeps
  // digest, text, version and name together.
  a_.deps.DeploymentsForTest()[7].Domains->push_back(Dom(72, "new.seven.example"));
  auto list = a_.qadm->QCLList();
  ASSERT_FALSE(list.Err);
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"});
  EXPECT_FALSE(generate(&list.QCLs));
  EXPECT_EQ(CountLogs(log::kError, "failed to get QCLs: "), 1);
  EXPECT_TRUE(a_.identity.GetRootFailing());
  const ds::FileVersion kept = rootRecord();
  EXPECT_EQ(kept.SHA, first.SHA);
  EXPECT_EQ(kept.Source, first.Source);
  EXPECT_EQ(kept.Version, first.Version);
  EXPECT_EQ(kept.Name, first.Name);

  // The next pass takes the new routes live.
  ASSERT_TRUE(generate());
  EXPECT_EQ(rootRecord().Version, 2);
  EXPECT_EQ(route("new.seven.example"), "label-7");
  EXPECT_EQ(srv_->State().active, rootRecord().Name);
  EXPECT_FALSE(a_.identity.GetRootFailing());
}

TEST_F(Root, LoadFailureKeepsThePreviousProgramActive) {
  threeGroups();
  ASSERT_TRUE(generate());
  const ds::FileVersion first = rootRecord();

  a_.deps.DeploymentsForTest()[3].Domains->push_back(Dom(34, "more.example"));
  srv_->AddFault({.command = "qcl.load_files", .match = " root_", .action = sq::FaultAction::Answer,
                  .status = 106, .body = "Message:\n\tQCL compilation failed"});
  EXPECT_FALSE(generate());
  EXPECT_EQ(a_.identity.GetState(), ds::NodeState::Failing);
  EXPECT_TRUE(a_.identity.GetRootFailing());
  EXPECT_EQ(srv_->State().active, first.Name);
  const ds::FileVersion failing = rootRecord();
  EXPECT_EQ(failing.Version, 2);
  EXPECT_NE(failing.SHA, first.SHA);

  // Retried under the same name by the next generation.
  ASSERT_TRUE(generate());
  EXPECT_EQ(rootRecord().Name, failing.Name);
  EXPECT_EQ(srv_->State().active, failing.Name);
  EXPECT_FALSE(a_.identity.GetRootFailing());
}

TEST_F(Root, WithoutGroupsTheDefaultProgramServes) {
  threeGroups();
  ASSERT_TRUE(generate());
  const ds::FileVersion first = rootRecord();

  a_.deps.DeploymentsForTest().clear();
  EXPECT_FALSE(generate());
  EXPECT_EQ(srv_->State().active, a_.qadm->DefaultQCLName());
  auto names = loaded();
  EXPECT_EQ(std::count(names.begin(), names.end(), first.Name), 0);
  EXPECT_FALSE(fs::exists(rootFile()));
  const ds::FileVersion cleared = rootRecord();
  EXPECT_TRUE(cleared.SHA.empty() && cleared.Source.empty() && cleared.Name.empty() && cleared.Version == 0);

  // The version counter goes on.
  addGroup(4, "four", {Dom(41, "four.example")});
  ASSERT_TRUE(generate());
  EXPECT_EQ(rootRecord().Version, 2);
}

TEST_F(Root, RootGroupReplacesTheRoutingProgram) {
  addGroup(3, "three", {Dom(31, "three.example")});
  addGroup(9, "root", {Dom(91, "nine.example")}, false).Root = true;
  a_.identity.SetRootFailing(true);
  commands();
  EXPECT_FALSE(generate());
  EXPECT_FALSE(fs::exists(rootFile()));
  EXPECT_TRUE(rootRecord().Name.empty());
  EXPECT_FALSE(a_.identity.GetRootFailing());
  EXPECT_EQ(commands(), (std::vector<std::string>{"qcl.list -j"}));
}

TEST(RootText, HostNoPortAndQuoteMeta) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"agent.example:8443", "agent.example"}, {"agent.example", "agent.example"}, {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},                      {"::1", "::1"},                     {"host:", "host"},
  };
  for (const auto& [in, want] : hosts) EXPECT_EQ(root::HostNoPort(in), want) << in;
  EXPECT_EQ(root::QuoteMeta("a.b-c*d+e?f(g)h|i[j]k{l}m^n$o\\p"),
            "a\\.b-c\\*d\\+e\\?f\\(g\\)h\\|i\\[j\\]k\\{l\\}m\\^n\\$o\\\\p");
  // The text -root-qcl-show prints parses as it stands.
  EXPECT_TRUE(tmpl::Template::Parse("rootqcl", root::RootQCLTemplate()));
}

}  // namespace
}  // namespace quorel::agent
