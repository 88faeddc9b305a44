// The root routing program against the cache-server stand-in.
#include "agent/root/root.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "agent/naming.h"
#include "agent/root/fixture_test.h"
#include "core/path.h"
#include "file/file.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using testing::CountLogs;
using testing::Dom;
using testing::ReadFile;
using testing::SetOpt;
using testing::WriteFile;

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
    a_.SetBaseHostPort("Agent.Example.net:8443");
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
      if (line.find("create_namespace") != std::string::npos || line.find("add_keys") != std::string::npos ||
          line.find("return (qcl(") != std::string::npos ||
          (line.find("X-QController-HostNoPort ") != std::string::npos && line.starts_with("if (req.http.X-Q"))) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Which label serves a Host header, reading the program's tests in order
  // as the cache server runs them; "404" when none.
  std::string route(std::string host) const {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    RE2::GlobalReplace(&h, ":[0-9]+$", "");
    std::string s = program();
    const RE2 test(R"re(if \(req\.http\.X-QController-HostNoPort (==|~) "([^"]*)"\))re");
    const RE2 label(R"re(return \(qcl\(([^)]*)\)\);)re");
    std::string op, arg;
    bool matched = false;
    for (size_t pos = 0; pos < s.size();) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl - pos);
      pos = nl == std::string::npos ? s.size() : nl + 1;
      std::string l;
      if (RE2::PartialMatch(line, test, &op, &arg)) {
        if (arg == "agent.example.net") continue;  // the base-URL test
        matched = op == "==" ? h == arg : RE2::PartialMatch(h, RE2(arg));
      } else if (matched && RE2::PartialMatch(line, label, &l)) {
        return l;
      }
    }
    return "404";
  }

  // Groups 3, 5 and 7, with exact and wildcard domains.
  void threeGroups() {
    addGroup(7, "seven", {Dom(71, "Www.Seven.example")});
    addGroup(3, "three", {Dom(31, "three.example"), Dom(32, "*.s.example"), Dom(33, "api2.example")});
    addGroup(5, "five", {Dom(51, "*.t.s.example"), Dom(52, "x.s.example")});
  }
};

TEST_F(Root, BuiltInTemplateGolden) {
  SetOpt("domain-stats", args::Value::OfBool(true));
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
  EXPECT_FALSE(a_.GetRootFailing());
  EXPECT_TRUE(a_.GetSendStatDescr());
  // The stored domain lists are sorted by id, highest first.
  EXPECT_EQ(a_.deployments[3].Domains->front().ID, 33);
}

}  // namespace
}  // namespace quorel::agent
