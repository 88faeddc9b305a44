// Test program for the privilege drop.
//
//   priv_probe <report> <user> <group> <exit-code> <secret> [<cert> <key>]
//
// Started as root it resolves user and group and re-executes itself under
// them, handing over the files, and ends as the agent's entry does: 0 when
// the child succeeded, else 1 after "failed to drop privileges, %w" on
// standard error. Started as anyone else it reads the files as the agent
// does (certificate, key, then secret), writes what it saw to <report> and
// exits with <exit-code>; before it reads, it makes a pipe of its own, which
// takes the numbers that were not handed over. With the <exit-code> "block" the unprivileged child
// instead writes "pid=<its pid>" to standard output and waits for a signal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/format.h"
#include "priv/priv.h"

using namespace quorel;

namespace {

std::string FdState(int fd) {
  int f = ::fcntl(fd, F_GETFD);
  if (f < 0) return "closed";
  return (f & FD_CLOEXEC) ? "cloexec" : "inherit";
}

std::string OpenFds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

int Child(const std::vector<std::string>& a) {
  if (a[4] == "block") {
    std::printf("pid=%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::string report;
  report += Sprintf("uid=%d\ngid=%d\neuid=%d\negid=%d\n", ::getuid(), ::getgid(), ::geteuid(), ::getegid());
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  report += Sprintf("resuid=%d,%d,%d\nresgid=%d,%d,%d\n", ru, eu, su, rg, eg, sg);
  // Whether the kernel started this image in its secure mode (undumpable).
  report += Sprintf("secure=%d\n", ::getauxval(AT_SECURE));
  const char* parent = ::getenv(std::string(priv::kDropParentEnv).c_str());
  report += std::string("parent=") + (parent ? parent : "<unset>") + "\n";
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  std::sort(groups.begin(), groups.end());
  std::string g;
  for (gid_t x : groups) g += (g.empty() ? "" : ",") + std::to_string(x);
  report += "groups=" + g + "\n";
  report += Sprintf("pgid=%d\nparent.pgid=%d\n", ::getpgrp(), ::getpgid(::getppid()));
  const char* flag = ::getenv(std::string(priv::kControllerFdReadEnv).c_str());
  report += std::string("flag=") + (flag ? flag : "<unset>") + "\n";
  for (int fd = 3; fd <= 5; ++fd) report += Sprintf("fd%d.before=%s\n", fd, FdState(fd));
  report += "fds=" + OpenFds() + "\n";

  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  report += "stdin=" + in + "\n";
  // A pipe of this process's own, as libraries make before main, takes
  // the lowest free numbers: those that were not handed over.
  int own[2];
  if (::pipe2(own, O_CLOEXEC | O_NONBLOCK) == 0) report += Sprintf("pipe=%d,%d\n", own[0], own[1]);

  struct Want {
    int fd;
    std::string path;
  };
  std::vector<Want> wants;
  std::string cert = a.size() > 6 ? a[6] : "/nonexistent/cert";
  std::string key = a.size() > 7 ? a[7] : "/nonexistent/key";
  wants = {{4, cert}, {5, key}, {3, a[5]}};
  for (const auto& w : wants) {
    priv::FileData d = priv::ReadFile(w.path, w.fd);
    report += Sprintf("fd%d.data=%s\nfd%d.err=%s\nfd%d.after=%s\n", w.fd, d.data, w.fd, d.err.Text(), w.fd,
                      FdState(w.fd));
  }
  std::fputs("probe-stdout\n", stdout);
  std::fflush(stdout);
  std::fputs("probe-stderr\n", stderr);
  std::ofstream(a[1]) << report;
  return std::atoi(a[4].c_str());
}

int Root(const std::vector<std::string>& a) {
  auto ids = priv::GetUserGroup(a[2], a[3]);
  if (!ids) {
    std::cerr << Errorf("failed to get uid:guid, %w", ids.error()).Text() << "\n";
    return 1;
  }
  Error e = a.size() > 7 ? priv::DropPrivWithSecretAndTLS(ids->uid, ids->gid, a[5], a[6], a[7])
                         : priv::DropPrivWithSecret(ids->uid, ids->gid, a[5]);
  if (e) {
    std::cerr << Errorf("failed to drop privileges, %w", e).Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent's entry starts.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
  if (Error e = priv::SettleCredentials()) {
    std::cerr << e.Text() << "\n";
    return 3;
  }
  priv::NoteHandedOver();
  std::vector<std::string> a(argv, argv + argc);
  if (a.size() < 6) {
    std::cerr << "usage: priv_probe <report> <user> <group> <exit-code> <secret> [<cert> <key>]\n";
    return 2;
  }
  return ::getuid() == 0 ? Root(a) : Child(a);
}
