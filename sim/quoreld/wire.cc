// Text helpers of the admin CLI wire.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "core/format.h"
#include "core/textform.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

// Both fields are padded on the right: status 200 with length 0 gives "200 0", seven blanks and a
// newline, 13 bytes in all.
std::string Header(int status, size_t length) {
  return Sprintf("%-3d %-8d\n", status, static_cast<uint64_t>(length));
}

// The length counts the body without its closing newline, so a reader has to take length + 1 bytes
// after the header.
std::string Frame(int status, std::string_view body) {
  std::string out = Header(status, body.size());
  out.append(body);
  out.push_back('\n');
  return out;
}

// A quote has meaning only at the start of a word: ab"c is an ordinary word, while "" gives an
// empty one. A line of blanks yields no words and no error.
Result<std::vector<std::string>> SplitLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) {
          char e = line[i++];
          switch (e) {
            case 'n': w.push_back('\n'); break;
            case 't': w.push_back('\t'); break;
            case 'r': w.push_back('\r'); break;
            default: w.push_back(e); break;
          }
          continue;
        }
        w.push_back(c);
      }
      if (!closed) return Fail(Error::New("Syntax Error: unterminated quoted word"));
      // Refuses "a"b instead of splitting it silently into two words.
      if (i < line.size() && !blank(line[i])) return Fail(Error::New("Syntax Error: text after closing quote"));
    } else {
      while (i < line.size() && !blank(line[i])) w.push_back(line[i++]);
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::string JSONString(std::string_view s) { return text::QuoteJSON(s); }

// Returns an empty string when the digest cannot be computed, so the result is either empty or 64
// hex digits.
std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string NewChallenge() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  std::string c;
  // Maps each byte to a letter: 0 gives 'a', 25 gives 'z' and 27 gives 'b'. The challenge thus has
  // no blank or newline that could disturb the line format.
  for (unsigned char b : raw) c.push_back(static_cast<char>('a' + b % 26));
  return c;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(std::error_code(errno, std::generic_category()).message()));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::New(std::error_code(e, std::generic_category()).message()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending: a file of exactly 64 MiB passes, and memory use exceeds the limit
    // by at most one buffer.
    if (out.size() > (64u << 20)) {
      ::close(fd);
      return Fail(Error::New("file too large"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace quorel::sim::quoreld
