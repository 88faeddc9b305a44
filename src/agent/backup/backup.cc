// Taking a backup, moving the start-up link and pruning old backups.
#include "agent/backup/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/seams.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "core/format.h"
#include "core/path.h"
#include "core/syserr.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace backup {

std::string RestoreScript(std::string_view host, int64_t port, std::string_view secret) {
  constexpr std::string_view kNote =
      "NOTE: Make sure to stop the agent first, otherwise the loaded QCLs will be overwridden by the agent.";
  return Sprintf("#!/bin/sh\necho \"%s\"\ncat %s | quoreladm -T %s:%d -S %s\n", kNote, kCLILink, host, port,
                 secret);
}

}  // namespace backup

namespace {

namespace fs = std::filesystem;

// The start-up file the agent keeps current; the link falls back to it.
constexpr std::string_view kCurrentCLIFile = "cmds-current.cli";
constexpr std::string_view kRootFile = "root.qcl";

// The relative target of the link into the backup named name.
std::string LinkTargetOf(std::string_view name) {
  return Sprintf("%s/%s/%s", backup::kBackupDir, name, backup::kCLILink);
}

unsigned ScriptMode() { return file::IsSecureCreatePerms() ? 0750 : 0755; }

std::string Timestamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return Sprintf("%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// The target of the link, empty when it cannot be read.
std::string ReadLink(const std::string& p) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

namespace backup {

Error ReplaceCLILink(std::string_view baseDir, std::string_view target, const std::function<void()>& made) {
  const std::string base(baseDir);
  const std::string link = path::Join(base, kCLILink);
  std::string temp = path::Join(base, kLinkTemp);
  // An entry of another user at the temporary name that cannot be removed
  // (the group may add entries to the base directory) leaves a unique name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) temp = path::Join(base, file::HiddenName(kCLILink, "link"));
  const std::string t(target);
  int rc = -1;
  for (int i = 0; i < 8; ++i) {
    do {
      rc = ::symlink(t.c_str(), temp.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != EEXIST) break;
    temp = path::Join(base, file::HiddenName(kCLILink, "link"));
  }
  if (rc != 0) return PathError("symlink", temp, errno);
  if (made) made();
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return PathError("rename", link, err);
  }
  // The rename is durable once the directory is.
  if (const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    if (::fsync(fd) != 0) log::Warning("failed to sync %s: %v", base, PathError("sync", base, errno));
    ::close(fd);
  }
  return {};
}

}  // namespace backup

// Replaces the link <base>/cmds.cli with one to target (see backup.h),
// telling writeSteps of each step.
static Error ReplaceCLILink(const Agent& a, std::string_view target) {
  Error e = backup::ReplaceCLILink(a.baseDir, target, [&a] {
    if (a.writeSteps) a.writeSteps->BackupStep(backup::kLinkMadeStep);
  });
  if (!e && a.writeSteps) a.writeSteps->BackupStep(backup::kLinkedStep);
  return e;
}

static void PointLinkAtCurrent(const Agent& a) {
  if (Error e = ReplaceCLILink(a, kCurrentCLIFile)) {
    log::Warning("failed to update CLI symlink to current file: %v", e);
    return;
  }
  log::Debug("Updated CLI symlink to point to current file: %s -> %s", backup::kCLILink, kCurrentCLIFile);
}

// The name of the backup the link points into, empty when none.
static std::string LinkedBackup(const Agent& a) {
  const std::string target = ReadLink(path::Join(a.baseDir, backup::kCLILink));
  const size_t slash = target.find('/');
  if (slash == std::string::npos || target.substr(0, slash) != backup::kBackupDir) return {};
  const std::string rest = target.substr(slash + 1);
  return rest.substr(0, rest.find('/'));
}

namespace {

struct BackupEntry {
  std::string name;
  std::optional<struct timespec> mtime;
  bool dir = false;
};

}  // namespace

// The entries of <base>/backup, newest first by modification time, the
// order retention keeps; an entry without a time never goes before another.
// Entries of other users are left out: the group may add entries to the
// directory and give them any time, and one of a member's, counted, would
// push the agent's own backups out of retention.
static Result<std::vector<BackupEntry>> ListBackups(const Agent& a) {
  const std::string root = path::Join(a.baseDir, backup::kBackupDir);
  std::vector<BackupEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Fail(PathError("open", root, ec.value()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    BackupEntry e{.name = it->path().filename().string()};
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid()) continue;
      e.mtime = st.st_mtim;
      e.dir = S_ISDIR(st.st_mode);
    } else {
      e.dir = it->is_directory(ec);
    }
    entries.push_back(std::move(e));
  }
  if (ec) return Fail(PathError("read", root, ec.value()));

  std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& x, const BackupEntry& y) {
    if (!x.mtime || !y.mtime) return x.mtime.has_value() && !y.mtime.has_value();
    if (x.mtime->tv_sec != y.mtime->tv_sec) return x.mtime->tv_sec > y.mtime->tv_sec;
    return x.mtime->tv_nsec > y.mtime->tv_nsec;
  });
  return entries;
}

static Error PruneBackups(const Agent& a) {
  const std::string root = path::Join(a.baseDir, backup::kBackupDir);
  auto entries = ListBackups(a);
  if (!entries) return Errorf("failed to clean up old backups: %w", entries.error());
  std::error_code ec;
  const std::string linked = LinkedBackup(a);
  const int64_t keep = args::GetAgentMaxBackups();
  int64_t count = 0;
  for (const BackupEntry& e : *entries) {
    if (!e.dir) continue;
    if (count++ < keep) continue;
    if (!linked.empty() && e.name == linked) {
      log::Debug("Backup %s is about to be deleted, updating %s symlink to point to %s", e.name, backup::kCLILink,
                 kCurrentCLIFile);
      PointLinkAtCurrent(a);
    }
    fs::remove_all(path::Join(root, e.name), ec);
    if (ec) {
      log::Warning("failed to remove backup dir: %s %v", e.name, PathError("remove", e.name, ec.value()));
      continue;
    }
    log::Debug("removed backup dir %s", e.name);
    if (a.writeSteps) a.writeSteps->BackupStep(std::string(backup::kPrunedStep) + e.name);
  }
  return {};
}

// What a backup taken now into dir would hold, as CreateBackup writes it;
// nothing when the current start-up file cannot be read (the backup then
// fails on it).
static std::optional<backup::Content> WouldHold(const Agent& a, const std::string& dir, bool rootGroup)
    REQUIRES(a.deps.depMutex) {
  backup::Content c;
  for (const auto& [id, d] : a.deps.deployments) {
    c.copies.emplace_back(std::to_string(id), deploy::GroupDir(a.baseDir, id));
  }
  c.copies.emplace_back(qadm::kTempRootFile, path::Join(a.baseDir, qadm::kTempRootFile));
  if (!rootGroup) c.copies.emplace_back(kRootFile, path::Join(a.baseDir, kRootFile));
  if (file::DirExists(a.commonDir)) c.copies.emplace_back(path::Base(a.commonDir), a.commonDir);
  if (const std::string certDir = path::Join(a.baseDir, kBaseURLCertificateDir); file::DirExists(certDir)) {
    c.copies.emplace_back(kBaseURLCertificateDir, certDir);
  }
  auto current = file::ReadFile(path::Join(a.baseDir, kCurrentCLIFile), file::kRegularFile);
  if (!current) return std::nullopt;
  c.written.push_back({std::string(backup::kCLILink), ReplaceAll(*current, a.baseDir, dir), 0});
  c.written.push_back({std::string(backup::kRestoreScript),
                       backup::RestoreScript(args::GetQuorelHost(), args::GetQuorelAdminPort(),
                                             args::GetQuorelSecret()),
                       ScriptMode()});
  return c;
}

// The backup the link names, when no backup is newer and it holds what a
// backup taken now would; empty otherwise. A link that names anything else
// means the newest backup may never have been flushed whole (an agent
// killed before its link moved) or that the operator moved the link: a new
// backup is taken then, as the one the link may move to.
static std::string UnchangedBackup(const Agent& a, bool rootGroup) REQUIRES(a.deps.depMutex) {
  auto entries = ListBackups(a);
  if (!entries) return {};
  const std::string target = ReadLink(path::Join(a.baseDir, backup::kCLILink));
  const auto linked = std::find_if(entries->begin(), entries->end(),
                                   [&](const BackupEntry& e) { return e.dir && LinkTargetOf(e.name) == target; });
  if (linked == entries->end() || !linked->mtime) return {};
  // Newest first: a directory before the linked one with a later time is
  // newer (one of the same time may stand before it).
  const struct timespec& t = *linked->mtime;
  for (auto e = entries->begin(); e != linked; ++e) {
    if (e->dir && (!e->mtime || e->mtime->tv_sec != t.tv_sec || e->mtime->tv_nsec != t.tv_nsec)) return {};
  }
  const std::string dir = path::Join(a.baseDir, backup::kBackupDir, linked->name);
  const auto content = WouldHold(a, dir, rootGroup);
  if (!content || !backup::Holds(dir, *content)) return {};
  return linked->name;
}

Error Agent::CreateBackup() {
  if (deps.deployments.empty()) {
    log::Debug("Skipping backup creation, there are no deployments.");
    return {};
  }
  bool rootGroup = false;
  for (const auto& [id, d] : deps.deployments) rootGroup = rootGroup || d.Root;
  // A copy of the newest backup would count against max-backups like a
  // distinct one; retention still applies, as max-backups may have changed.
  if (const std::string same = UnchangedBackup(*this, rootGroup); !same.empty()) {
    log::Debug("Skipping backup creation, backup %s holds the same content.", same);
    return PruneBackups(*this);
  }

  auto step = [this](std::string_view s) {
    if (writeSteps) writeSteps->BackupStep(s);
  };
  const std::string stamp = Timestamp(health.Now());
  const std::string dir = path::Join(baseDir, backup::kBackupDir, stamp);
  const std::string linkTarget = LinkTargetOf(stamp);

  // A second backup within the same second rewrites the directory the link
  // may name; the cache server starts from the current file meanwhile, so
  // that it never reads a backup half old and half new.
  if (LinkedBackup(*this) == stamp) PointLinkAtCurrent(*this);

  // Nothing in the backup directory is replaced and nothing reads it before
  // the link names it: each file is created once and flushed, each
  // directory flushed once when it is complete, and the whole tree before
  // the link moves.
  auto tree = file::NewTree::Make(dir);
  if (!tree) return Errorf("failed to create backup directory %s, %w", dir, tree.error());

  for (const auto& [id, d] : deps.deployments) {
    const std::string from = deploy::GroupDir(baseDir, id);
    // The cache server would start without this group: the backup is not
    // complete and the link stays where it is.
    if (Error e = tree->CopyDir(from, std::to_string(id))) {
      return Errorf("failed to copy group directory %s: %w", from, e);
    }
    step(std::string(backup::kGroupStep) + std::to_string(id));
  }

  if (Error e = tree->CopyFile(path::Join(baseDir, qadm::kTempRootFile), qadm::kTempRootFile)) {
    return Errorf("failed to copy temp root QCL %v: %w", qadm::kTempRootFile, e);
  }
  step(backup::kTempRootStep);

  if (!rootGroup) {
    if (Error e = tree->CopyFile(path::Join(baseDir, kRootFile), kRootFile)) {
      return Errorf("failed to copy root QCL %v: %w", kRootFile, e);
    }
    step(backup::kRootQCLStep);
  }

  if (file::DirExists(commonDir)) {
    if (Error e = tree->CopyDir(commonDir, path::Base(commonDir))) {
      return Errorf("failed to copy common directory: %w", e);
    }
    step(backup::kCommonStep);
  }

  if (const std::string certDir = path::Join(baseDir, kBaseURLCertificateDir); file::DirExists(certDir)) {
    if (Error e = tree->CopyDir(certDir, kBaseURLCertificateDir)) {
      return Errorf("failed to copy base_url_certificate directory: %w", e);
    }
    step(backup::kBaseURLStep);
  }

  auto current = file::ReadFile(path::Join(baseDir, kCurrentCLIFile), file::kRegularFile);
  if (!current) return Errorf("failed to read %v: %w", kCurrentCLIFile, current.error());
  if (Error e = tree->Create(backup::kCLILink, ReplaceAll(*current, baseDir, dir))) {
    return Errorf("failed to write %s to backup file: %w", backup::kCLILink, e);
  }
  step(backup::kCLIFileStep);

  // The helper script completes the backup before the link names it.
  if (Error e = tree->Create(backup::kRestoreScript, backup::RestoreScript(args::GetQuorelHost(),
                                                                          args::GetQuorelAdminPort(),
                                                                          args::GetQuorelSecret()))) {
    return Errorf("failed to create helper script for backup, %w", e);
  }
  if (Error e = tree->Chmod(backup::kRestoreScript, ScriptMode())) {
    return Errorf("failed to chmod helper sript for backup, %w", e);
  }
  step(backup::kScriptStep);

  if (Error e = tree->Close()) return Errorf("failed to sync backup directory %s, %w", dir, e);

  if (Error e = ReplaceCLILink(*this, linkTarget)) return Errorf("failed to update CLI symlink to backup: %w", e);
  log::Info("Updated CLI symlink to point to backup: %s -> %s", backup::kCLILink, linkTarget);

  return PruneBackups(*this);
}

}  // namespace quorel::agent
