// Fuzz target: arbitrary bytes are the body of a message on the agent's
// HTTP relay subject, handed to the subscription's own callback (payload
// decode, the relay, the reply). Behind it a loopback HTTP peer of this
// file answers by path: "/redirect?to=X" 302 to X (only to itself, or to a
// URL of another scheme, which the relay must not follow), "/status/NNN"
// that status, "/big" 200 KiB, anything else 200 with the request it got
// as the body. Every request is answered on a connection of its own.
//
// The text "PEER" in an input stands for the peer's "127.0.0.1:port" and is
// replaced before delivery, so that seeds stay valid whatever port the
// peer got. Inputs whose URL could name another host over HTTP are not run
// (return -1): the relay may reach any host, the fuzzer must not. Nor are
// those with a time-out under a second (a request the peer still reads
// would race with the next input).
//
// Checked for every input:
// - a body that does not decode gets no reply and makes no connection; one
//   that does gets exactly one NATSHTTPResponse on the reply subject;
// - a URL that is not HTTP or HTTPS, a bad method or header, is refused with
//   an error and makes no connection; a redirect to another scheme is not
//   followed;
// - what the peer got is what the record asked: its method, every header
//   value of the record on a line of its own and no header lines beyond
//   those and the client's few, the record's body, byte for byte;
// - a relayed answer carries the peer's status, headers and body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ds/request.h"
#include "fuzz/agent_handler_peer.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;
using namespace std::chrono_literals;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// One request as the peer read it.
struct Got {
  bool http = false;  // a request line and headers (else other bytes: TLS, another protocol)
  bool framed = true;  // the body arrived as its framing announced
  std::string method, target, head, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string answerBody;
};

class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fuzz::Broken("peer listen");
    }
    port_ = ntohs(a.sin_port);
    addr_ = "127.0.0.1:" + std::to_string(port_);
    std::thread([this] { Serve(); }).detach();
  }
  const std::string& Addr() const { return addr_; }

  std::vector<Got> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(got_, {});
  }
  size_t Connections() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(conns_, 0);
  }

 private:
  // Reads until pred holds on buf, the peer hangs up or three seconds
  // pass (a client that sent "Expect" waits a second before the body).
  template <class P>
  static bool ReadUntil(int fd, std::string& buf, P pred) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!pred()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        ++conns_;
      }
      Got g = Read(c);
      std::string out;
      if (g.http) out = Answer(g);
      {
        // Recorded before the answer goes: the relay's reply may follow at once.
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(std::move(g));
      }
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  static Got Read(int c) {
    Got g;
    std::string buf;
    size_t end = std::string::npos;
    // A handshake or another protocol shows in the first byte: no wait for a
    // head that will not come.
    ReadUntil(c, buf, [&] {
      return (!buf.empty() && !IsTokenChar(static_cast<unsigned char>(buf[0]))) ||
             (end = buf.find("\r\n\r\n")) != std::string::npos || buf.size() > (1 << 20);
    });
    if (end == std::string::npos) return g;
    g.head = buf.substr(0, end);
    const size_t eol = g.head.find("\r\n");
    const std::string_view line = std::string_view(g.head).substr(0, eol);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return g;
    g.http = true;
    g.method = std::string(line.substr(0, sp1));
    g.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t length = 0;
    bool chunked = false;
    std::string_view rest = eol == std::string::npos ? std::string_view() : std::string_view(g.head).substr(eol + 2);
    while (!rest.empty()) {
      const size_t e = rest.find("\r\n");
      const std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const size_t colon = h.find(':');
      std::string_view name = h.substr(0, colon), value;
      if (colon != std::string_view::npos) value = h.substr(colon + 1);
      value = Trim(value);
      g.headers.emplace_back(std::string(name), std::string(value));
      if (IEquals(name, "Content-Length")) length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      if (IEquals(name, "Transfer-Encoding") && Lower(value).find("chunked") != std::string::npos) chunked = true;
    }
    std::string body = buf.substr(end + 4);
    if (chunked) {
      // Chunks until the last one, no trailers expected.
      std::string out;
      size_t at = 0;
      for (;;) {
        size_t nl;
        if (!ReadUntil(c, body, [&] { return (nl = body.find("\r\n", at)) != std::string::npos; })) {
          g.framed = false;
          break;
        }
        const size_t n = std::strtoul(body.substr(at, nl - at).c_str(), nullptr, 16);
        if (!ReadUntil(c, body, [&] { return body.size() >= nl + 2 + n + 2; })) {
          g.framed = false;
          break;
        }
        out += body.substr(nl + 2, n);
        at = nl + 2 + n + 2;
        if (n == 0) break;
      }
      g.body = std::move(out);
    } else {
      if (!ReadUntil(c, body, [&] { return body.size() >= length; })) g.framed = false;
      g.body = body.substr(0, std::min(length, body.size()));
    }
    return g;
  }

  std::string Answer(Got& g) {
    std::string_view path = g.target;
    std::string extra;
    g.status = 200;
    if (path.starts_with("/redirect?to=")) {
      const std::string to(path.substr(13));
      const std::string low = Lower(to);
      const bool http = low.find("http") != std::string::npos;
      // A path of its own; "//host" and "/\\host" name another host (the
      // header's leading blanks are not part of its value).
      const std::string_view lead(low.c_str() + std::min(low.find_first_not_of(" \t"), low.size()));
      const bool slash = lead.starts_with("/") || lead.starts_with("\\");
      const bool own = slash && lead.size() > 1 && lead[1] != '/' && lead[1] != '\\' && lead[0] == '/';
      const bool self = low.starts_with("http://" + addr_ + "/") || own;
      if ((http || slash) && !self) {
        g.status = 400;
      } else {
        g.status = 302;
        extra = "Location: " + to + "\r\n";
      }
      g.answerBody = "moved\n";
    } else if (path.starts_with("/status/")) {
      int s = std::atoi(std::string(path.substr(8, 3)).c_str());
      g.status = s >= 200 && s <= 599 && s != 204 && s != 304 && (s < 300 || s > 399) ? s : 200;
      g.answerBody = "status\n";
    } else if (path == "/big") {
      g.answerBody.assign(200 * 1024, 'b');
    } else {
      g.answerBody = g.head + "\r\n\r\n" + g.body;
    }
    if (g.method == "HEAD") g.answerBody.clear();
    std::string out = "HTTP/1.1 " + std::to_string(g.status) + " Status\r\nX-Echo: " + g.method +
                      "\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: close\r\n" + extra +
                      "Content-Length: " + std::to_string(g.method == "HEAD" ? 0 : g.answerBody.size()) + "\r\n\r\n";
    return out + g.answerBody;
  }

  int fd_ = -1;
  int port_ = 0;
  std::string addr_;
  std::mutex mu_;
  std::vector<Got> got_;
  size_t conns_ = 0;
};

struct Fixture {
  Peer peer;
  fuzz::AgentHandlerFixture f{"httprequest"};
};

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header lines the client adds by itself.
bool ClientOwn(std::string_view name) {
  for (std::string_view n : {"Host", "Accept", "Content-Length", "Content-Type", "Expect", "Transfer-Encoding",
                             "User-Agent", "Accept-Encoding", "Connection"}) {
    if (IEquals(name, n)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* s = new Fixture();
  fuzz::AgentHandlerFixture& f = s->f;
  std::string body(reinterpret_cast<const char*>(data), size);
  for (size_t at = body.find("PEER"); at != std::string::npos; at = body.find("PEER", at + s->peer.Addr().size())) {
    body.replace(at, 4, s->peer.Addr());
  }

  auto decoded = qnats::decodePayload<ds::NATSHTTPRequest>(body);
  bool toPeer = false;
  if (decoded) {
    const std::string url = Lower(decoded->URL);
    for (std::string_view scheme : {"http://", "https://"}) {
      const std::string base = std::string(scheme) + s->peer.Addr();
      if (url.starts_with(base) && (url.size() == base.size() || std::string_view("/?#").find(url[base.size()]) !=
                                                                      std::string_view::npos)) {
        toPeer = true;
      }
    }
    if (!toPeer && url.find("http") != std::string::npos) return -1;
    if (decoded->Timeout > Duration::zero() && decoded->Timeout < 1s) return -1;
  }

  f.Deliver(f.agent.identity.Subjects()->AgentHTTPRequest(), body);
  std::vector<qnats::Msg> out = f.bus.TakePublished();
  std::vector<Got> got = s->peer.Take();
  const size_t conns = s->peer.Connections();
  if (!decoded) {
    if (!out.empty() || conns != 0) fuzz::Broken("a body that does not decode was relayed or answered");
    return 0;
  }
  if (out.size() != 1 || out[0].Subject != fuzz::kReply) fuzz::Broken("replies: " + std::to_string(out.size()));
  ds::NATSHTTPResponse resp;
  if (Error e = ds::FromJSON(out[0].Data, resp)) fuzz::Broken("reply does not decode: " + e.Text());
  const ds::NATSHTTPRequest& r = *decoded;

  const std::string method = r.Method.empty() ? "GET" : r.Method;
  bool valid = toPeer && ValidToken(method);
  if (r.Header) {
    for (const auto& [k, vs] : *r.Header) {
      if (!ValidToken(k)) valid = false;
      for (const auto& v : vs)
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) valid = false;
    }
  }
  if (!valid) {
    if (resp.Error.empty() && !toPeer) fuzz::Broken("a request outside HTTP was relayed: " + r.URL);
    if (!toPeer && conns != 0) fuzz::Broken("a connection for a refused request: " + r.URL);
    if (toPeer && resp.Error.empty()) fuzz::Broken("a bad method or header was relayed");
    if (toPeer && !got.empty()) fuzz::Broken("a bad method or header reached the peer");
    return 0;
  }
  for (const Got& g : got) {
    if (!g.http && !Lower(r.URL).starts_with("https")) fuzz::Broken("the peer got no HTTP request");
  }
  if (got.empty() || !got[0].http) {
    if (resp.Error.empty()) fuzz::Broken("an answer without a request");
    return 0;
  }

  // The first request is the record's.
  const Got& first = got[0];
  if (first.method != method) fuzz::Broken("method " + first.method + " for " + method);
  if (!first.framed) fuzz::Broken("the request announced a body it did not send");
  const std::string want = r.Body ? std::string(r.Body->begin(), r.Body->end()) : std::string();
  if (first.body != want && method != "HEAD") fuzz::Broken("the body sent is not the record's");
  size_t own = 0;
  if (r.Header) {
    for (const auto& [k, vs] : *r.Header) {
      for (const auto& v : vs) {
        ++own;
        const bool seen = std::any_of(first.headers.begin(), first.headers.end(),
                                      [&](const auto& h) { return IEquals(h.first, k) && h.second == Trim(v); });
        if (!seen && !ClientOwn(k)) fuzz::Broken("header " + k + " not sent as given");
      }
    }
  }
  size_t others = 0;
  for (const auto& [k, v] : first.headers) {
    if (!ClientOwn(k)) ++others;
  }
  if (others > own) fuzz::Broken("header lines the record did not ask for");

  // The answer relayed is the last one the peer gave.
  const Got& last = got.back();
  if (!resp.Error.empty()) return 0;
  if (resp.StatusCode != last.status) fuzz::Broken("status " + std::to_string(resp.StatusCode));
  const std::string gotBody = resp.Body ? std::string(resp.Body->begin(), resp.Body->end()) : std::string();
  if (gotBody != last.answerBody) fuzz::Broken("the body relayed is not the peer's");
  if (!resp.Header || !resp.Header->contains("X-Echo") || (*resp.Header)["Set-Cookie"].size() != 2) {
    fuzz::Broken("the headers relayed are not the peer's");
  }
  return 0;
}
