#include "quoreladm/quoreladm.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/textform.h"
#include "log/log.h"

namespace quorel::quoreladm {

namespace detail {

Duration CommandTimeout(Duration timeout) { return timeout == Duration::zero() ? kDefaultTimeout : timeout; }

Duration ConnectLimit(Duration timeout) { return std::min(kConnectLimit, CommandTimeout(timeout)); }

}  // namespace detail

namespace {

using detail::Clock;
using detail::Conn;

// Serialises every admin CLI command of the process, from before the connect
// until the connection is closed.
std::mutex execMutex;

// Empty, or blanks and tabs only.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t") == s.npos; }

// A text of the peer (or of the bus) as it may appear in a log line or an
// error: cut after kMaxEcho bytes, at the start of a character, with a note
// of the whole length.
constexpr size_t kMaxEcho = 4096;
std::string Clip(std::string_view s) {
  if (s.size() <= kMaxEcho) return std::string(s);
  size_t cut = kMaxEcho;
  // Back off to the start of a UTF-8 sequence (at most three bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  return Sprintf("%s... (%d bytes in all)", s.substr(0, cut), s.size());
}

bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) != s.npos; }

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

Clock::time_point After(Duration d) {
  const auto now = Clock::now();
  // Saturate instead of overflowing on absurd timeouts.
  if (d > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// SHA-256 in lower-case hex of challenge, "\n", secret, challenge, "\n".
std::string AuthDigest(std::string_view challenge, std::string_view secret) {
  std::string input;
  input.reserve(2 * challenge.size() + secret.size() + 2);
  input.append(challenge).append("\n").append(secret).append(challenge).append("\n");
  // Fetched once: an implicit fetch on every digest costs a lookup in the
  // provider tables each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  const int ok = sha256 != nullptr && EVP_Digest(input.data(), input.size(), md, &mdLen, sha256, nullptr);
  OPENSSL_cleanse(input.data(), input.size());  // it holds the secret
  if (ok != 1) return {};
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), mdLen));
}

// Reads the header line (without its newline and the blanks before it).
Result<std::string_view> ReadHeaderLine(Conn& c) {
  auto line = c.ReadLine(kMaxHeaderLine, ' ');
  if (!line && line.error() == detail::ErrLineTooLong) {
    return Fail(Errorf("CLI response header longer than %d bytes", kMaxHeaderLine));
  }
  return line;
}

// Parses "status length", blanks around and between the two numbers; the
// length is not checked against the limit. On failure the status is the
// first number when it could be read, else 0.
Error ParseHeader(std::string_view line, int* status, int64_t* length) {
  *status = 0;
  std::string_view fields[3];
  size_t count = 0;
  size_t i = 0;
  while (i < line.size() && count < 3) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    fields[count++] = line.substr(start, i - start);
  }
  if (count == 0) return Errorf("invalid CLI response header %q: no status", line);
  auto st = text::ParseDecimal(fields[0], 32);
  if (!st) return Errorf("invalid CLI response header %q: %w", line, st.error());
  *status = static_cast<int>(*st);
  if (count < 2) return Errorf("invalid CLI response header %q: no body length", line);
  if (count > 2) return Errorf("invalid CLI response header %q: more than two fields", line);
  auto len = text::ParseDecimal(fields[1], 64);
  if (!len) return Errorf("invalid CLI response header %q: %w", line, len.error());
  *length = *len;
  return {};
}

// Reads one answer: header, then the body and its closing newline.
ExecResult ReadAnswer(Conn& c) {
  auto line = ReadHeaderLine(c);
  if (!line) return {{0, ""}, line.error()};
  int status = 0;
  int64_t length = 0;
  if (Error e = ParseHeader(*line, &status, &length)) return {{status, ""}, e};
  // The body of a truncated answer is not read, so whatever length it
  // announces does not matter.
  if (status == kStatusTruncated) {
    return {{status, ""}, Error::New("CLI response is truncated, consider increasing the cli_limit parameter value")};
  }
  if (length < 0 || length > kCLILimit) {
    return {{status, ""},
            Errorf("invalid CLI response header %q: body length %d outside 0..%d", *line, length, kCLILimit)};
  }
  // The body and its closing newline.
  auto body = c.ReadFull(static_cast<size_t>(length) + 1);
  if (!body) return {{status, ""}, body.error()};
  return {{status, std::move(*body)}, {}};
}

// Sends "command args\n" (the blank even when args is empty) and reads the
// answer.
ExecResult Request(Conn& c, std::string_view command, std::string_view args) {
  // The server answers a blank line with nothing at all: the caller would
  // wait out its timeout while every other command waits for the lock.
  if (IsBlank(command)) return {{kStatusNotSent, ""}, Error::New("empty command given")};
  std::string line;
  line.reserve(command.size() + args.size() + 2);
  line.append(command).append(" ").append(args).append("\n");
  if (Error e = c.Write(line)) return {{kStatusNoConnection, ""}, e};
  return ReadAnswer(c);
}

}  // namespace

Error Quoreladm::Init() {
  addr.reset();
  if (text::EqualFoldASCII(Host, "localhost")) Host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (Host.find('\0') != std::string::npos || ::getaddrinfo(Host.c_str(), nullptr, &hints, &res) != 0) {
    return Errorf("IP lookup failed for host %q", Host);
  }
  std::optional<detail::Endpoint> ep;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(sockaddr_storage)) {
      ep.emplace();
      std::memcpy(&ep->ss, ai->ai_addr, ai->ai_addrlen);
      ep->len = ai->ai_addrlen;
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!ep) return Errorf("cannot extract ip from host %q", Host);
  if (Port < 1 || Port > 65535) return Errorf("invalid port number %d", Port);
  const auto port = htons(static_cast<uint16_t>(Port));
  if (ep->ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ep->ss)->sin_port = port;
  } else {
    reinterpret_cast<sockaddr_in6*>(&ep->ss)->sin6_port = port;
  }
  addr = ep;
  return {};
}

std::string Quoreladm::Address() const { return addr ? detail::EndpointText(*addr) : std::string(); }

ExecResult Quoreladm::Exec(std::string_view command, std::string_view args, Duration timeout) {
  // A line break inside the line would let its caller append commands of its
  // own to the one connection; nothing is sent then.
  if (HasLineBreak(command) || HasLineBreak(args)) {
    return {{kStatusNotSent, ""},
            Errorf("CLI command %q with args %q not sent: it holds a line feed, carriage return or NUL", Clip(command),
                   Clip(args))};
  }
  std::lock_guard<std::mutex> lock(execMutex);
  timeout = detail::CommandTimeout(timeout);
  std::optional<Conn> c = connect(timeout);
  if (!c) {
    return {{kStatusNoConnection, ""},
            Errorf("No Quorel admin interface connection available (%s:%d), is quorel running?", Host, Port)};
  }
  if (Error e = c->SetDeadline(After(timeout))) {
    return {{kStatusNoConnection, ""}, Errorf("Unable to set tcp deadline on connection, %s", e.Text())};
  }
  ExecResult r = Request(*c, command, args);
  c->Close();
  return r;
}

std::optional<Conn> Quoreladm::connect(Duration timeout) {
  if (!addr) return std::nullopt;
  auto c = Conn::Dial(*addr, After(detail::ConnectLimit(timeout)));
  if (!c) return std::nullopt;
  if (Error e = c->SetDeadline(After(kAuthTimeout))) {
    log::Error("Failed to set connection deadline (%s:%d): %v", Host, Port, e);
    return std::nullopt;
  }
  if (Error e = authenticate(*c)) {
    log::Error("Failed to authorize connection (%s:%d): %v", Host, Port, e);
    return std::nullopt;
  }
  return std::move(*c);
}

Error Quoreladm::authenticate(Conn& c) {
  // The server speaks first: status 107 and the challenge.
  ExecResult hello = ReadAnswer(c);
  if (hello.Err) return hello.Err;
  if (hello.Response.StatusCode != kStatusAuthRequired) {
    return Errorf("authentication to Quorel admin interface (%s:%d) failed with message: %v (statusCode: %v)", Host,
                  Port, Clip(TrimNewlines(hello.Response.Payload)), hello.Response.StatusCode);
  }
  std::string_view payload = hello.Response.Payload;
  std::string_view challenge = payload.substr(0, payload.find('\n'));
  std::string digest = AuthDigest(challenge, Secret);
  if (digest.empty()) return Error::New("cannot compute the SHA-256 digest of the challenge");
  ExecResult r = Request(c, "auth", digest);
  if (r.Err) return r.Err;
  if (r.Response.StatusCode != kStatusOK) return Error::New("Invalid secret, authentication with Quorel failed");
  return {};
}

}  // namespace quorel::quoreladm
