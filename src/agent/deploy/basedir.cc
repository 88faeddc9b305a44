// The base directory's fixed structure, the health-check include, temporary
// directories and the secure-permission switch.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "args/accessors.h"
#include "args/registry.h"
#include "core/format.h"
#include "core/path.h"
#include "core/syserr.h"
#include "file/file.h"
#include "log/log.h"
#include "priv/priv.h"

namespace quorel::agent {

// The digest of the file on disk is taken before the write, because afterwards it would match the
// new text whatever was there. A missing or unreadable old file counts as changed. If the text
// cannot be generated, the old file stays as it is.
void Agent::GenerateHealthCheckQCL() {
  log::Debug("Generating health check QCL in common path");
  auto text = HealthCheckQCL(baseDir, kHealthCheckFileName);
  if (!text) {
    log::Error("failed to generate health check template: %v", text.error());
    return;
  }
  const std::string target = path::Join(commonDir, kHealthCheckQCLFile);
  bool changed = true;
  if (file::Exists(target)) {
    auto old = file::SHAFile(target);
    if (!old) {
      log::Error("failed to read %s: %v", target, old.error());
    } else if (*old == file::SHABuf(*text)) {
      changed = false;
    }
  }
  // Written in every case: a rewrite of the same text costs little and
  // repairs a file whose mode or group went astray.
  if (Error e = file::Create(target, *text)) log::Error("failed to create %s on disk: %v", target, e);
  if (changed) reports.HealthCheckIncludeChanged();
}

// The include stands for the whole common directory in this check, so losing either it or the acme
// directory repairs both. A failed acme directory does not stop the rest, but without the common
// directory the include has nowhere to go.
void Agent::ensureBaseStructure() {
  const std::string acme = path::Join(baseDir, qadm::kAcmeDir);
  if (file::Exists(path::Join(commonDir, kHealthCheckQCLFile)) && file::DirExists(acme)) return;
  log::Warning("regenerating missing base directory structure");
  if (Error e = file::CreateDir(acme)) log::Error("failed to create acme dir %s: %v", acme, e);
  if (Error e = file::CreateDir(commonDir)) {
    log::Error("failed to create common dir %s: %v", commonDir, e);
    return;
  }
  GenerateHealthCheckQCL();
}

}  // namespace quorel::agent

namespace quorel::agent::deploy {

namespace {

// When either getgroups call fails, groups stays unset rather than empty, and inGroup treats the
// two differently. The first call, with size 0, asks for the count. The second may return fewer,
// so the copy stops at got.
ProcessIDs RealProcessIDs() {
  ProcessIDs ids;
  ids.euid = ::geteuid();
  ids.egid = ::getegid();
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return ids;
  std::vector<gid_t> list(static_cast<size_t>(n));
  const int got = ::getgroups(n, list.data());
  if (got < 0) return ids;
  ids.groups.emplace(list.begin(), list.begin() + got);
  return ids;
}

// An empty function means the real ids of the process are read.
std::function<ProcessIDs()>& IDSource() {
  static std::function<ProcessIDs()> source;
  return source;
}

}  // namespace

void SetProcessIDsForTest(std::function<ProcessIDs()> ids) { IDSource() = std::move(ids); }

// The ids are fetched anew at each call. Root passes for any group, and an unreadable list gives
// the benefit of the doubt, so the answer is no only when a known list lacks the group.
bool inGroup(int64_t gid) {
  const ProcessIDs ids = IDSource() ? IDSource()() : RealProcessIDs();
  if (ids.euid == 0) return true;
  if (gid == static_cast<int64_t>(ids.egid)) return true;
  if (!ids.groups) return true;
  for (uint32_t g : *ids.groups)
    if (gid == static_cast<int64_t>(g)) return true;
  return false;
}

// Both outcomes set the option's error, the group and the mode, so a repeated call fully replaces
// an earlier result. A gid of -1 means that no group is set, either because none was configured or
// because the legacy mode is in force.
void applySecureCreatePerms() {
  std::string reason;
  if (args::GetSecureCreateFSPerms()) {
    const std::string group = args::GetAgentSecureCreateFSGroup();
    int64_t gid = -1;
    if (!group.empty()) {
      auto id = priv::GetGroupID(group);
      if (!id) {
        reason = Sprintf("could not resolve group %q: %v. Falling back to legacy file permissions.", group,
                         id.error());
      } else if (!inGroup(*id)) {
        reason = Sprintf("agent is not a member of group %q, quoreld would not be able to read agent-managed files. Falling back to legacy file permissions.", group);
      } else {
        gid = *id;
      }
    }
    if (reason.empty()) {
      args::SetAgentSecureCreateFSGroupError("");
      file::SetSecureCreateGroup(gid);
      file::SetSecureCreatePerms(true);
      return;
    }
  }
  if (!reason.empty()) log::Warning("secure-create-fs-perms: %s", reason);
  args::SetAgentSecureCreateFSGroupError(reason);
  file::SetSecureCreateGroup(-1);
  file::SetSecureCreatePerms(false);
}

namespace {

void warnUnmended(const Error& e) {
  log::Warning("others than the agent may remove or rename the entries of a directory that lacks the sticky bit, %v",
               e);
}

}  // namespace

// The parent is mended on its own and its other children are left alone; the walk starts at
// baseDir.
void mendStickyDirs(std::string_view baseDir) {
  if (Error e = file::MendStickyDir(path::Dir(baseDir))) warnUnmended(e);
  const file::StickyMend m = file::MendStickyTree(baseDir);
  for (const Error& e : m.Failed) warnUnmended(e);
  // Failed may hold fewer errors than FailedCount counts, so the remainder is logged as a number.
  if (m.FailedCount > m.Failed.size()) {
    log::Warning("and %d more directories below %s that lack the sticky bit", m.FailedCount - m.Failed.size(),
                 baseDir);
  }
  if (m.Mended > 0) log::Info("gave the sticky bit to %d directories at or below %s", m.Mended, baseDir);
}

// The parent must exist. mkdtemp replaces the six X in place, so tmpl holds the real name from
// then on.
Result<std::string> makeTempDir(std::string_view parent, std::string_view pattern) {
  std::string tmpl = path::Join(parent, std::string(pattern) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("makeTempDir: could not create unique directory under %s: %w", parent,
                       PathError("mkdir", tmpl, errno)));
  }
  Error e;
  if (file::IsSecureCreatePerms()) {
    e = file::ApplyDirPerms(tmpl);
  } else if (::chmod(tmpl.c_str(), 0750) != 0) {
    // Private keys are written here during a compile test: the group may
    // read (the test tool may run under it), others may not.
    e = PathError("chmod", tmpl, errno);
  }
  if (e) {
    std::error_code ec;
    // The half-made directory is removed, and an error from that goes into ec so that the
    // permission error is the one returned.
    std::filesystem::remove_all(tmpl, ec);
    return Fail(Errorf("makeTempDir: could not set permissions on %s: %w", tmpl, e));
  }
  return tmpl;
}

}  // namespace quorel::agent::deploy
