// A tiny raw admin CLI client for the stand-in's tests: it reads frames
// exactly as the wire carries them and computes the authentication digest on
// its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorel::sim::quoreld::testing {

struct Reply {
  std::string header;  // the header line, newline included
  int status = 0;
  std::string body;  // without the closing newline
};

inline std::string Sha256Hex(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends the text as it is (add the newline yourself with Line).
  bool SendRaw(const std::string& s) {
    return fd_ >= 0 && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool Line(const std::string& s) { return SendRaw(s + "\n"); }

  // One byte, or nothing at the end of the stream or after the wait.
  std::optional<char> Byte(int waitMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
    char c;
    if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
    return c;
  }

  // The header line (up to and with its newline), as far as it came.
  std::string HeaderLine(int waitMs = 3000) {
    std::string h;
    while (auto c = Byte(waitMs)) {
      h.push_back(*c);
      if (*c == '\n') break;
    }
    return h;
  }

  // One whole answer; nothing when the header or the body is incomplete or
  // the header does not parse.
  std::optional<Reply> Read(int waitMs = 3000) {
    Reply r;
    r.header = HeaderLine(waitMs);
    if (r.header.empty() || r.header.back() != '\n') return std::nullopt;
    std::istringstream in(r.header);
    long len = -1;
    if (!(in >> r.status >> len) || len < 0) return std::nullopt;
    std::string body;
    for (long i = 0; i <= len; ++i) {
      auto c = Byte(waitMs);
      if (!c) return std::nullopt;
      body.push_back(*c);
    }
    if (body.back() != '\n') return std::nullopt;
    body.pop_back();
    r.body = std::move(body);
    return r;
  }

  std::optional<Reply> Cmd(const std::string& line) {
    if (!Line(line)) return std::nullopt;
    return Read();
  }

  // Everything until the peer closes (or the wait ends); closed tells which.
  std::string Drain(bool& closed, int waitMs = 2000) {
    std::string out;
    closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads the greeting and authenticates with the secret; the auth answer.
  std::optional<Reply> Auth(const std::string& secret) {
    auto g = Read();
    if (!g || g->status != 107) return g;
    std::string challenge = g->body.substr(0, g->body.find('\n'));
    return Cmd("auth " + Sha256Hex(challenge + "\n" + secret + challenge + "\n"));
  }

 private:
  int fd_ = -1;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quoreld-sim-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quorel::sim::quoreld::testing
