// Fixtures shared by the file package's tests.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"

namespace quorel::file::testing {

// A fresh working directory per test, removed afterwards; creation settings
// and the umask are reset around each test. Paths are relative to it, so
// directory creation never walks over the system's own directories.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorel-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    oldUmask_ = ::umask(022);
    SetSecureCreateGroup(-1);
    SetSecureCreatePerms(false);
  }
  void TearDown() override {
    SetSecureCreateGroup(-1);
    SetSecureCreatePerms(false);
    ::umask(oldUmask_);
    if (!oldCwd_.empty()) (void)!::chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string P(const std::string& rel) { return rel; }

  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static gid_t Gid(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_gid;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& content, unsigned mode = 0644) {
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }
  // The names in a directory, sorted.
  static std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A real group other than the process's own, for ownership checks.
  static gid_t OtherGroup() {
    for (const char* name : {"nogroup", "nobody"}) {
      if (group* g = ::getgrnam(name)) return g->gr_gid;
    }
    return static_cast<gid_t>(-1);
  }

  // The user nobody and its group, when root may become them.
  struct Unprivileged {
    uid_t uid;
    gid_t gid;
  };
  static std::optional<Unprivileged> Nobody() {
    if (::geteuid() != 0) return std::nullopt;
    passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
    return Unprivileged{pw->pw_uid, pw->pw_gid};
  }
  // Runs body in a child process as user u (no supplementary groups) and
  // returns what body returned; the test's directory is opened to everyone
  // first so that the child can reach it.
  std::string RunAs(const Unprivileged& u, const std::function<std::string()>& body) {
    EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    return InChild([&] {
      return ::setgroups(0, nullptr) == 0 && ::setgid(u.gid) == 0 && ::setuid(u.uid) == 0
                 ? body()
                 : std::string("could not become the user");
    });
  }
  // Runs body in a child process, so that what it changes of the process
  // stays there, and returns what body returned.
  static std::string InChild(const std::function<std::string()>& body) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      ::close(pipefd[0]);
      const std::string out = body();
      (void)!::write(pipefd[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
  }
  static ino_t Inode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  std::string dir_;
  std::string oldCwd_;
  mode_t oldUmask_ = 022;
};

}  // namespace quorel::file::testing
