// Fuzz target: the body of a group order (the deployment record) on the
// bus, through the agent's typed subscription to its handler and the group
// operation it starts, against the cache-server stand-in. The first byte
// picks the subject (mod 3: agent.deploy, agent.undeploy, qcl.reload), the
// rest is the body. Group 1 stays deployed between inputs, so undeploy and
// reload find a group to act on.
//
// Invariants:
// - A body that does not decode, or decodes to null, and a record that the
//   gate refuses (a UID that is not the bound one), get no result, a log
//   line, and change nothing: not the deployments, not the base directory,
//   not the stand-in's programs.
// - A deploy gets exactly one result on agent.deployed, signed with the
//   agent's key, that echoes the record's trace id, group and SHA. A failed
//   one ("Deployment failed (state: ...") leaves the deployments (the
//   group's name too) and the stand-in's programs as they were, and the
//   base directory but for the backup its pass took and the files that
//   only the failed attempt wrote in the group's directory (every file the
//   group had is back as it was); one the intake check refuses leaves the
//   base directory wholly as it was.
// - An undeploy or reload of a group that is not deployed gets no result
//   and changes nothing; of a deployed group, exactly one signed result on
//   agent.undeployed (the group and its directory gone) or agent.deployed
//   (no SHA, the group still stored).
// - Nothing is written beside the base directory.
// After an input that changed the agent, every group but group 1 is
// undeployed and group 1 deployed again when it went; the deployments, the
// files below the base directory and the stand-in's programs stay bounded.
// AGENT_DEPLOY_FUZZ_TRACE=1 prints each result's outcome to stderr.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/deploy/check.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/packedfile_test.h"
#include "agent/ops/ops.h"
#include "ds/codec.h"
#include "ds/deploy.h"
#include "file/file.h"
#include "fuzz/agent_peer.h"
#include "qnats/payload.h"
#include "zip/zip.h"

namespace {

using namespace quorel;
using fuzz::Broken;

constexpr int64_t kKeptGroup = 1;

using agent::deploy::testing::PackedFile;

// Group 1: a main file that includes one file, with one domain.
ds::QCLDeploy KeptGroup() {
  ds::QCLDeploy d;
  d.TraceID = "fuzz-keep";
  d.UID = std::string(fuzz::kUID);
  d.QCLGroupID = kKeptGroup;
  d.QCLGroupName = "kept";
  d.SHA = "kept-sha";
  d.MainQCL = PackedFile("main.qcl", "/", "qcl 4.1;\ninclude \"inc/lib.qcl\";\n", 1);
  d.Includes = std::vector<ds::FileVersion>{PackedFile("lib.qcl", "/inc", "sub lib {}\n", 2)};
  ds::Domain dom;
  dom.ID = 1;
  dom.FQDN = "kept.example";
  d.Domains = std::vector<ds::Domain>{dom};
  return d;
}

// The deployments as text, to compare.
std::map<int64_t, std::string> Deployments(agent::Agent& a) {
  ReadLock l(a.deps.depMutex);
  std::map<int64_t, std::string> out;
  for (const auto& [id, d] : a.deps.deployments) {
    auto j = ds::ToJSON(d);
    out[id] = j ? *j : "?";
  }
  return out;
}

struct Seen {
  fuzz::Tree tree;
  std::vector<std::string> programs;
  std::map<int64_t, std::string> deployments;
};

Seen Take(fuzz::AgentPeer& p) {
  return Seen{fuzz::ReadTree(p.a.baseDir), fuzz::Programs(*p.srv), Deployments(p.a)};
}

void Same(const Seen& before, const Seen& after, std::string_view what) {
  if (before.deployments != after.deployments) Broken(what, "deployments changed");
  if (before.programs != after.programs) {
    std::string t = "the stand-in's programs changed:";
    for (const auto& l : before.programs) t += "\n  - " + l;
    for (const auto& l : after.programs) t += "\n  + " + l;
    Broken(what, t);
  }
  if (before.tree != after.tree) Broken(what, fuzz::TreeDiff(before.tree, after.tree));
}

// Drops the entry dir and everything below it.
void Without(fuzz::Tree& t, const std::string& dir) {
  std::erase_if(t, [&](const auto& e) { return e.first == dir || e.first.starts_with(dir + "/"); });
}

ds::QCLDeploy ResultOf(fuzz::AgentPeer& p, const qnats::Msg& m, const std::string& subject) {
  if (m.Subject != subject) Broken("result on the wrong subject", m.Subject);
  ds::QCLDeploy r;
  if (Error e = ds::FromJSON(m.Data, r)) Broken("result does not decode", m.Data);
  if (!p.Signed(r)) Broken("result not signed", m.Data);
  return r;
}

// Undeploys every group but group 1 and deploys group 1 when it went.
void Reset(fuzz::AgentPeer& p) {
  std::vector<int64_t> ids;
  for (const auto& [id, d] : Deployments(p.a)) {
    if (id != kKeptGroup) ids.push_back(id);
  }
  for (int64_t id : ids) {
    ds::QCLDeploy o;
    o.TraceID = "fuzz-reset";
    o.UID = std::string(fuzz::kUID);
    o.QCLGroupID = id;
    p.a.PerformUndeploy(o);
  }
  if (!Deployments(p.a).contains(kKeptGroup)) p.a.PerformDeploy(KeptGroup());
  (void)p.bus->TakePublished();
  const auto deps = Deployments(p.a);
  if (deps.size() != 1 || !deps.contains(kKeptGroup)) Broken("reset did not leave group 1 alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::AgentPeer* p = [] {
    auto* peer = new fuzz::AgentPeer();
    peer->a.PerformDeploy(KeptGroup());
    (void)peer->bus->TakePublished();
    if (!Deployments(peer->a).contains(kKeptGroup)) Broken("group 1 not deployed at set-up");
    return peer;
  }();
  static Seen baseline = Take(*p);
  static const size_t treeLimit = baseline.tree.size() + 64;
  static const size_t programLimit = baseline.programs.size() + 8;
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string subject = kind == 0   ? p->a.identity.Subjects()->AgentDeploy()
                              : kind == 1 ? p->a.identity.Subjects()->AgentUndeploy()
                                          : p->a.identity.Subjects()->AgentReload();

  auto decoded = qnats::decodePayload<std::unique_ptr<ds::QCLDeploy>>(body);
  const bool record = decoded && *decoded;
  p->BeginInput();
  const Seen before = Take(*p);
  if (!p->bus->Deliver(subject, "_INBOX.deploy.1", body)) Broken("not subscribed", subject);
  p->a.WaitGroupOps();
  const std::vector<qnats::Msg> out = p->bus->TakePublished();
  const Seen after = Take(*p);
  p->CheckRoot();

  auto none = [&](std::string_view why, std::string_view line) {
    if (!out.empty()) Broken(why, out[0].Subject + " " + out[0].Data);
    if (!p->Logged(line)) Broken(why, "not logged");
    Same(before, after, why);
  };
  if (!record) {
    none(decoded ? "null body" : "undecodable body", decoded ? "no record on subject" : "could not unmarshal JSON");
    return 0;
  }
  const ds::QCLDeploy& rec = **decoded;
  if (rec.UID != fuzz::kUID) {
    none("foreign UID", "cannot run op, not state running.");
    return 0;
  }
  const bool wasDeployed = before.deployments.contains(rec.QCLGroupID);
  if (kind != 0 && !wasDeployed) {
    none("order for a group not deployed", kind == 1 ? "not deployed" : "cannot reload QCL, did not exists");
    return 0;
  }
  if (out.size() != 1) Broken("not exactly one result", std::to_string(out.size()));
  const ds::QCLDeploy r =
      ResultOf(*p, out[0], kind == 1 ? p->a.identity.Subjects()->AgentUndeployed() : p->a.identity.Subjects()->AgentDeployed());
  if (std::getenv("AGENT_DEPLOY_FUZZ_TRACE")) {
    std::fprintf(stderr, "kind %d group %lld: deployed %d error %s\n", kind, static_cast<long long>(rec.QCLGroupID),
                 r.Deployed, r.Error.c_str());
  }
  if (r.TraceID != rec.TraceID || r.QCLGroupID != rec.QCLGroupID) Broken("result of another order", out[0].Data);

  if (kind == 0) {
    if (r.SHA != rec.SHA) Broken("deploy result without the record's SHA", out[0].Data);
    if (!r.Deployed) {
      if (!r.Error.starts_with("Deployment failed (state: ")) Broken("failed deploy without its error", out[0].Data);
      if (before.deployments != after.deployments) {
        auto b = before.deployments.find(rec.QCLGroupID);
        auto a = after.deployments.find(rec.QCLGroupID);
        Broken("a failed deploy changed the deployments",
               (b == before.deployments.end() ? "-" : b->second) + "\n" +
                   (a == after.deployments.end() ? "-" : a->second));
      }
      if (agent::deploy::CheckDeployIntake(rec)) {
        Same(before, after, "a refused deploy");
      } else {
        // The pass at the end took a backup, which the link names. A first
        // deploy that fails leaves the files it wrote in the group's
        // directory; a redeploy that fails restores the stored group's
        // files, and those that only the failed attempt wrote stay beside
        // them. Nothing else changes.
        Seen was = before, kept = after;
        for (const char* d : {"/backup", "/cmds.cli"}) {
          Without(was.tree, d);
          Without(kept.tree, d);
        }
        const std::string group = "/" + std::to_string(rec.QCLGroupID);
        std::vector<std::string> strays;
        for (const auto& [k, v] : kept.tree) {
          if (!was.tree.contains(k) && (k == group || k.starts_with(group + "/"))) strays.push_back(k);
        }
        for (const auto& k : strays) kept.tree.erase(k);
        if (!wasDeployed) Without(was.tree, group);
        // Removed as an operator would, so the base directory stays bounded.
        std::error_code ec;
        if (!wasDeployed) {
          std::filesystem::remove_all(agent::deploy::GroupDir(p->a.baseDir, rec.QCLGroupID), ec);
        } else {
          for (auto it = strays.rbegin(); it != strays.rend(); ++it) {
            std::filesystem::remove_all(p->a.baseDir + *it, ec);
          }
        }
        Same(was, kept, "a failed deploy");
      }
    } else if (!after.deployments.contains(rec.QCLGroupID)) {
      Broken("deployed group not stored", out[0].Data);
    }
  } else if (kind == 1) {
    if (r.Deployed || !r.Status.empty() || !r.SHA.empty()) Broken("undeploy result", out[0].Data);
    if (after.deployments.contains(rec.QCLGroupID)) Broken("undeployed group still stored");
    if (std::filesystem::exists(agent::deploy::GroupDir(p->a.baseDir, rec.QCLGroupID))) {
      Broken("undeployed group's directory still there");
    }
  } else {
    if (!r.SHA.empty()) Broken("reload result with a SHA", out[0].Data);
    if (!after.deployments.contains(rec.QCLGroupID)) Broken("reloaded group no longer stored");
  }

  Reset(*p);
  baseline = Take(*p);
  if (baseline.tree.size() > treeLimit) Broken("the base directory grows", std::to_string(baseline.tree.size()));
  if (baseline.programs.size() > programLimit) Broken("the stand-in's programs grow");
  return 0;
}
