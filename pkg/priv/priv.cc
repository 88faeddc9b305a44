#include "priv/priv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/envprefix.h"
#include "core/format.h"
#include "core/syserr.h"
#include "core/path.h"
#include "core/run.h"
#include "log/log.h"

namespace quorel::priv {
namespace {

// The real group id of the drop's child when its own group is root's: the
// kernel's overflow group, which no file or process should have.
constexpr uint32_t kOtherRealGID = 65534;

// Parent copies of the handed-over files are closed this long after the start.
constexpr auto kCloseAfter = std::chrono::seconds(5);
// A name service that does not answer must not hold the start up forever.
constexpr auto kGetentTimeout = std::chrono::seconds(30);

std::mutex seams_mu;
Seams& CurrentSeams() {
  static Seams s;
  return s;
}
Seams GetSeams() {
  std::lock_guard<std::mutex> g(seams_mu);
  return CurrentSeams();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, i - pos));
    pos = i + 1;
  }
}

// The id text as a decimal number of at most 32 bits (no sign, no prefix).
Result<uint32_t> ParseID(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", s));
  }
  return v;
}

// The id field (third) of the entry called name in a passwd (7 fields) or
// group (4 fields) file.
Result<std::string> LookupLocal(const std::string& file, std::string_view name, size_t fields,
                                std::string_view kind) {
  std::ifstream in(file);
  if (!in) return Fail(PathError("open", file, errno ? errno : ENOENT));
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#' || l.front() == '+' || l.front() == '-') continue;
    auto parts = Split(l, ':');
    if (parts.size() != fields || parts[0] != name) continue;
    return std::string(parts[2]);
  }
  return Fail(Errorf("%s: unknown %s %s", kind, kind, name));
}

// Asks the system's name services: "getent <database> <name>".
Result<std::string> getent(std::string_view database, std::string_view name) {
  proc::Options o;
  o.args = {GetSeams().getent, std::string(database), std::string(name)};
  o.env = proc::HelperEnviron(kEnvPrefix);
  o.output = proc::Output::Combined;
  o.timeout = kGetentTimeout;
  o.max_output = 1 << 20;
  o.parent_death_signal = SIGKILL;
  auto r = proc::Run(o);
  if (!r) return Fail(r.error());
  if (Error e = r->Err()) return Fail(e);
  auto parts = Split(r->out, ':');
  if (parts.size() > 3 && parts[0] == name) return std::string(parts[2]);
  return Fail(Error::New("not found"));
}

// Name to id through the local file, then getent.
Result<uint32_t> NameToID(std::string_view name, std::string_view file, size_t fields,
                          std::string_view kind, std::string_view database) {
  auto local = LookupLocal(path::Join(GetSeams().etc_dir, file), name, fields, kind);
  std::string id;
  if (local) {
    id = *local;
  } else {
    auto remote = getent(database, name);
    if (!remote) return Fail(Error::New(local.error().Text() + "," + remote.error().Text()));
    id = *remote;
  }
  return ParseID(id);
}

Result<uint32_t> getUser(std::string_view name) { return NameToID(name, "passwd", 7, "user", "passwd"); }
Result<uint32_t> getGroup(std::string_view name) { return NameToID(name, "group", 4, "group", "group"); }

// The arguments this process was started with.
std::vector<std::string> OwnArgs() {
  if (auto a = GetSeams().args) return *a;
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos < all.size()) {
    size_t z = all.find('\0', pos);
    if (z == std::string::npos) z = all.size();
    args.push_back(all.substr(pos, z - pos));
    pos = z + 1;
  }
  return args;
}

// The user's group ids (primary and supplementary) from the user database.
Result<std::vector<uint32_t>> GroupsOfUID(uint32_t uid) {
  long bufsize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(bufsize > 0 ? static_cast<size_t>(bufsize) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return Fail(Errorf("failed to lookup user of uid %v", uid));
  int n = 64;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  for (int tries = 0; tries < 8; ++tries) {
    int want = n;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &want) >= 0) {
      gids.resize(static_cast<size_t>(want));
      return std::vector<uint32_t>(gids.begin(), gids.end());
    }
    if (want <= n) break;  // failed for another reason than room
    n = want;
    gids.resize(static_cast<size_t>(n));
  }
  return Fail(Errorf("failed to lookup groups for user with uid %v", uid));
}

// Closes the parent's copies of the handed-over files five seconds after
// the start, never before the child has been started, and at the latest
// when dropPriv returns (so a descriptor number is never closed after it
// was reused).
class Closer {
 public:
  explicit Closer(std::vector<int> fds) : fds_(std::move(fds)) {
    try {
      thread_ = std::thread([this] { Body(); });
    } catch (const std::exception&) {
      // No thread to be had: the copies are closed when dropPriv returns.
    }
  }
  ~Closer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      for (int fd : fds_) ::close(fd);
    }
  }
  void Started() {
    {
      std::lock_guard<std::mutex> g(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Body() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kCloseAfter, [this] { return done_; });
    cv_.wait(lk, [this] { return started_ || done_; });
    for (int fd : fds_) ::close(fd);
  }

  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool done_ = false;
  std::thread thread_;  // started once the fields above exist
};

}  // namespace

void SetSeamsForTest(Seams s) {
  std::lock_guard<std::mutex> g(seams_mu);
  CurrentSeams() = std::move(s);
}

void ResetSeamsForTest() { SetSeamsForTest(Seams{}); }

Result<UserGroup> GetUserGroup(std::string_view user, std::string_view group) {
  auto uid = getUser(user);
  if (!uid) return Fail(uid.error());
  auto gid = getGroup(group);
  if (!gid) return Fail(gid.error());
  return UserGroup{*uid, *gid};
}

Result<uint32_t> GetGroupID(std::string_view group) { return getGroup(group); }

Error dropPriv(uint32_t uid, uint32_t gid, std::string_view secret, std::string_view cert,
               std::string_view key) {
  if (uid == 0) return Error::New("cannot use root(0) as user");
  log::Debug("Dropping privileges to user, group: %d %d", uid, gid);

  proc::Options o;
  o.args = OwnArgs();
  if (o.args.empty() || o.args[0].empty()) return Error::New("cannot read the arguments of this process");

  auto groups = GroupsOfUID(uid);
  if (!groups) return groups.error();
  o.credentials = proc::Credentials{uid, gid, *groups, gid != 0 ? 0 : kOtherRealGID};
  // The child is this program itself: it stays in the parent's process
  // group, so that the terminal's signals (an interrupt, job control) reach
  // it as they reach the parent, and it never outlives an interrupted start.
  o.own_group = false;
  // Nor does it outlive the parent: a stop that signals only the parent's
  // pid (a pid file, a service manager) ends the child too. The signal
  // follows the thread that starts the child, which is the one that then
  // waits for it. The exec clears it (the real and effective group ids
  // differ there), so the child asks for it again, told the parent's pid.
  o.parent_death_signal = SIGTERM;
  o.input = proc::Input::Inherit;
  o.output = proc::Output::Inherit;
  o.max_output = 0;
  // Not a helper: the child is the agent, which reads its options (tokens
  // included) from this environment.
  o.env = proc::Environ();

  std::vector<std::string> files;
  if (!secret.empty()) files.emplace_back(secret);
  if (!cert.empty() && !key.empty()) {
    files.emplace_back(cert);
    files.emplace_back(key);
  }
  if (!files.empty()) o.env.push_back(Sprintf("%s=%s", kControllerFdReadEnv, "true"));
  o.env.push_back(Sprintf("%s=%d", kDropParentEnv, ::getpid()));

  std::vector<int> opened;
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error e = PathError("open", f, errno);
      log::ErrorSync("Failed to open file: %s (%v)", f, e);
      for (int o2 : opened) ::close(o2);
      return e;
    }
    opened.push_back(fd);
  }
  for (size_t i = 0; i < opened.size(); ++i) {
    o.fds.push_back({kSecretFd + static_cast<int>(i), opened[i]});
  }

  Closer closer(opened);
  auto child = proc::Start(o);
  closer.Started();
  if (!child) return child.error();
  return child->Wait().Err();
}

Error DropPrivWithSecret(uint32_t uid, uint32_t gid, std::string_view secret) {
  return dropPriv(uid, gid, secret, "", "");
}

Error DropPrivWithSecretAndTLS(uint32_t uid, uint32_t gid, std::string_view secret,
                               std::string_view cert, std::string_view key) {
  return dropPriv(uid, gid, secret, cert, key);
}

Error SettleCredentials() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) {
    return Errorf("could not read the credentials of the process: %s", ErrnoText(errno));
  }
  if (ruid == 0 || (rgid == egid && sgid == egid)) return {};
  if (::setresgid(egid, egid, egid) != 0) {
    return Errorf("could not take the group id %d for good: %s", egid, ErrnoText(errno));
  }
  if (::getresgid(&rgid, &egid, &sgid) != 0 || rgid != egid || sgid != egid) {
    return Errorf("could not take the group id %d for good", egid);
  }
  const char* parent = ::getenv(std::string(kDropParentEnv).c_str());
  if (parent == nullptr) return {};
  long pid = 0;
  const std::string_view p = parent;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
  // Not needed any more, and not the agent's to hand on.
  ::unsetenv(std::string(kDropParentEnv).c_str());
  if (ec != std::errc() || end != p.data() + p.size() || pid <= 0) return {};
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
    return Errorf("could not ask for a signal at the end of the parent: %s", ErrnoText(errno));
  }
  if (::getppid() != static_cast<pid_t>(pid)) return Errorf("the parent process %d has ended", pid);
  return {};
}

namespace {

// Bit n: descriptor n was open at NoteHandedOver; all set before it ran.
std::atomic<unsigned> handedOver{~0u};

}  // namespace

void NoteHandedOver() {
  // Libraries may have made descriptors of their own before main (the
  // profiler's unwinder makes a pipe when it is loaded), taking the lowest
  // free numbers; they make them close-on-exec, while a descriptor that
  // came through exec never is.
  unsigned inherited = 0;
  for (int fd : {kSecretFd, kCertFd, kKeyFd}) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited |= 1u << fd;
  }
  handedOver.store(inherited);
}

bool HandedOver(int fd) { return fd >= 0 && fd < 32 && (handedOver.load() & (1u << fd)) != 0; }

FileData ReadFile(std::string_view path, int fd) {
  log::DebugSync("Opening file: %s", path);
  FileData res;
  const char* flag = ::getenv(std::string(kControllerFdReadEnv).c_str());
  bool from_fd = flag != nullptr && std::string_view(flag) == "true";
  int use = fd;
  if (from_fd) {
    log::DebugSync("opening file %s from FD:%d", path, fd);
    // A number the parent did not hand over may be any descriptor of this
    // process by now.
    if (!HandedOver(fd)) {
      res.err = Errorf("read error: file name=%s, file descriptor=%d, error=%w", path, fd,
                       PathError("read", path, EBADF));
      return res;
    }
  } else {
    use = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (use < 0) {
      res.err = Errorf("could not open file %s: %w", path, PathError("open", path, errno));
      return res;
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(use, buf, sizeof buf);
    if (n > 0) {
      res.data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    res.err = Errorf("read error: file name=%s, file descriptor=%d, error=%w", path, fd,
                     PathError("read", path, errno));
    break;
  }
  if (from_fd) {
    // Kept open, but no program started later inherits the secret or key.
    int flags = ::fcntl(use, F_GETFD);
    if (flags >= 0) ::fcntl(use, F_SETFD, flags | FD_CLOEXEC);
  } else {
    ::close(use);
  }
  return res;
}

}  // namespace quorel::priv
