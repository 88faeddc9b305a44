// A loopback admin CLI peer for the fuzz targets: it accepts one connection
// at a time, writes the bytes given for it at once, closes its sending side
// and reads until the client hangs up. The client therefore always meets an
// end of input: a read that waits for more than the bytes hold must end in
// an error, never in a wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorel::fuzz {

class CLIPeer {
 public:
  // Listens on 127.0.0.1 at a free port; aborts when it cannot.
  CLIPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int Port() const { return port_; }

  // What the next connection is answered with.
  void Answer(std::string_view bytes) {
    std::lock_guard<std::mutex> l(mu_);
    bytes_.assign(bytes);
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string out;
      {
        std::lock_guard<std::mutex> l(mu_);
        out = bytes_;
      }
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string bytes_;
};

// The greeting and the accepted authentication that come before the answer
// to a command, as the cache server sends them.
inline std::string Authenticated(std::string_view answer) {
  static constexpr std::string_view challenge = "abcdefghijklmnopqrstuvwxyzabcdef";
  std::string s = "107 59     \n";
  s.append(challenge).append("\n\nAuthentication required.\n\n");
  s.append("200 0      \n\n");
  s.append(answer);
  return s;
}

// "200 <length>" and the body with its newline.
inline std::string OKAnswer(std::string_view body) {
  std::string s = "200 " + std::to_string(body.size()) + "\n";
  s.append(body).append("\n");
  return s;
}

}  // namespace quorel::fuzz
