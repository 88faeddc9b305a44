#include "ini/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "core/syserr.h"

namespace quorel::ini {

namespace {

// Length of the white-space character that ends s (0 when none), in the
// Unicode sense: ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune at s[i] (length in *n); invalid sequences count as one
// non-space byte.
uint32_t RuneAt(std::string_view s, size_t i, size_t* n) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *n = 1;
  if (c < 0x80) return c;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0xFFFD;
  uint32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (d & 0x3F);
  }
  *n = len;
  return r;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!IsSpaceRune(RuneAt(s, 0, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
    size_t n = 0;
    uint32_t r = RuneAt(s, i, &n);
    if (i + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "^[A-Za-z0-9]([A-Za-z0-9-_.]*[A-Za-z0-9])?$": a letter or digit at both
// ends, letters, digits, "-", "_" and "." between.
bool ValidSectionName(std::string_view s) {
  if (s.empty() || !AlnumASCII(s.front()) || !AlnumASCII(s.back())) return false;
  for (char c : s) {
    if (!AlnumASCII(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(Sprintf("open %s: %s", p, ErrnoText(errno))));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::New(Sprintf("read %s: %s", p, ErrnoText(e))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Reader New() { return Reader(); }

Error Reader::Load(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) {
    sections.clear();
    return data.error();
  }
  return Parse(*data);
}

Error Reader::Parse(std::string_view data) {
  sections.clear();
  itemNames.clear();
  auto fail = [&](Error e) {
    sections.clear();
    return e;
  };
  std::string current = "global";  // the current section as written
  size_t pos = 0;
  for (bool last = false; !last;) {
    size_t nl = data.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = data.substr(pos);
      last = true;
    } else {
      line = data.substr(pos, nl - pos);
      pos = nl + 1;
    }
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      std::string key = Lower(name);
      if (sections.contains(key)) {
        return fail(Error::New(Sprintf("Duplicate section names not allowed: [%s]", key)));
      }
      if (!ValidSectionName(key)) {
        return fail(Error::New(Sprintf("Invalid section name [%s]. Only alphanumerics are allowed", key)));
      }
      sections[key] = Section{std::string(name), {}};
      current = std::string(name);
      continue;
    }

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(Error::New(Sprintf("No valid key-value separator found here: %s", line)));
    }
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    std::string lkey = Lower(key);
    std::string lsection = Lower(current);
    auto it = sections.find(lsection);
    if (it != sections.end() && it->second.Content.contains(lkey)) {
      return fail(Error::New(Sprintf("Duplicate item %s in section [%s]", lkey, lsection)));
    }
    if (it == sections.end()) {
      it = sections.emplace(lsection, Section{"global", {}}).first;
    }
    it->second.Content[lkey] = SectionItem{std::string(key), std::string(value)};
  }
  return Error();
}

Result<Section> Reader::Get(std::string_view section) const {
  std::string key = Lower(section);
  auto it = sections.find(key);
  if (it == sections.end()) return Fail(Error::New(Sprintf("Section %s not found", key)));
  return it->second;
}

Result<SectionItem> Reader::GetItem(std::string_view section, std::string_view key) const {
  std::string lsection = Lower(section);
  auto it = sections.find(lsection);
  if (it == sections.end()) return Fail(Error::New(Sprintf("Section %s not found", lsection)));
  std::string lkey = Lower(key);
  auto item = it->second.Content.find(lkey);
  if (item == it->second.Content.end()) {
    return Fail(Error::New(Sprintf("Item %s not found in section %s", lkey, lsection)));
  }
  return item->second;
}

}  // namespace quorel::ini
