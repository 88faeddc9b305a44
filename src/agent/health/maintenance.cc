// The maintenance marker file: reported when changed by hand, switched by
// the controller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "agent/health/monitor.h"
#include "core/syserr.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"

namespace quorel::agent {

namespace health {

namespace {

constexpr auto kMaintenanceLogEvery = std::chrono::seconds(60);

// Makes the marker as a new empty file. An entry that exists already is
// left as it is (never truncated, never written through a symbolic link);
// it counts as made when it is the marker the status is read from.
Error createMarker(const std::string& path) {
  const bool secure = file::IsSecureCreatePerms();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        secure ? 0640 : 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && file::Exists(path)) return {};
    return PathError("open", path, err);
  }
  Error result;
  if (secure) {
    const int64_t gid = file::SecureCreateGroup();
    if (gid >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
      result = PathError("chown", path, errno);
    } else if (::fchmod(fd, 0640) != 0) {
      result = PathError("chmod", path, errno);
    }
  }
  if (::close(fd) != 0 && !result) result = PathError("close", path, errno);
  if (result) ::unlink(path.c_str());
  return result;
}

// Removes the marker when it is a regular file; a missing one counts as
// removed, anything else is refused.
Error removeMarker(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Errorf("remove %s: not a regular file", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

}  // namespace

std::pair<bool, bool> HealthCheck::CheckMaintenanceChanged() {
  MutexLock l(mu);
  const bool on = maintenanceFileExists();
  const bool changed = on != lastMaintenance;
  lastMaintenance = on;
  const auto t = clock->Now();
  if (on && (lastMaintenanceLog == std::chrono::system_clock::time_point{} ||
             t - lastMaintenanceLog >= kMaintenanceLogEvery)) {
    log::Info("agent in maintenance mode");
    lastMaintenanceLog = t;
  }
  if (changed && !on) {
    log::Info("agent no longer in maintenance mode");
    lastMaintenanceLog = {};
  }
  return {changed, on};
}

Error HealthCheck::SetMaintenance(bool on) {
  MutexLock l(mu);
  if (on) {
    log::Info("agent in maintenance mode");
    lastMaintenanceLog = clock->Now();
    if (Error e = createMarker(maintenanceFilePath)) return Errorf("could not create maintenance file: %w", e);
  } else {
    log::Info("agent no longer in maintenance mode");
    lastMaintenanceLog = {};
    if (Error e = removeMarker(maintenanceFilePath)) return Errorf("could not remove maintenance file: %w", e);
  }
  lastMaintenance = on;
  return {};
}

}  // namespace health

void Agent::MaintenanceCheck() {
  if (!identity.GetCorehubVerified()) return;
  const auto [changed, on] = health.CheckMaintenanceChanged();
  if (!changed) return;
  auto conn = bus.Connection();
  auto subjects = identity.Subjects();
  // A change seen while disconnected is not sent later; the next one is.
  if (!conn || !subjects || !conn->IsConnected()) return;
  const bool value = on;
  if (Error e = conn->Publish(subjects->AgentMaintenanceUpdate(), value)) {
    log::Error("failed to publish maintenance update: %v", e);
  }
}

}  // namespace quorel::agent
