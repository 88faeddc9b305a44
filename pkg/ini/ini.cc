/*
 * Parses INI text into sections of key-value items and looks them up without regard to ASCII case.
 * Load reads a file and passes its text to Parse, which goes line by line, remembers the current
 * section and fills the map; Get and GetItem then search that map. Map keys are lower-cased on
 * both paths, while the stored names keep their spelling. A failed load or parse leaves no
 * sections behind.
 */
#include "ini/ini.h"

#include <cstring>

#include "core/format.h"
#include "core/textform.h"
#include "file/file.h"

namespace quorel::ini {

namespace {

using text::TrimSpace;

std::string Lower(std::string_view s) { return text::ToLowerASCII(s); }

// Plain range checks do not depend on the locale, and bytes outside ASCII are refused.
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

}  // namespace

Reader New() { return Reader(); }

Error Reader::Load(std::string_view path) {
  auto data = file::ReadFile(path);
  if (!data) {
    sections.clear();
    return data.error();
  }
  return Parse(*data);
}

Error Reader::Parse(std::string_view data) {
  sections.clear();
  itemNames.clear();
  // Drops what was parsed so far, so callers never see half a file.
  auto fail = [&](Error e) {
    sections.clear();
    return e;
  };
  std::string current = "global";  // the current section as written
  size_t pos = 0;
  // The text after the last newline is handled as a line too, so a file need not end with one.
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
      // Also refuses "[]", whose name is empty.
      if (!ValidSectionName(key)) {
        return fail(Error::New(Sprintf("Invalid section name [%s]. Only alphanumerics are allowed", key)));
      }
      sections[key] = Section{std::string(name), {}};
      current = std::string(name);
      continue;
    }

    // The first "=" separates, so "a=b=c" gives key "a" and value "b=c".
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
    // Reached only for items before any header, since a header enters its section at once. A later
    // "[global]" is then a duplicate.
    if (it == sections.end()) {
      it = sections.emplace(lsection, Section{"global", {}}).first;
    }
    // Copied into strings, because the views point into text that Load frees on return.
    it->second.Content[lkey] = SectionItem{std::string(key), std::string(value)};
  }
  return Error();
}

Result<Section> Reader::Get(std::string_view section) const {
  std::string key = Lower(section);
  auto it = sections.find(key);
  if (it == sections.end()) return Fail(Error::New(Sprintf("Section %s not found", key)));
  // Handed out by value, so a later Parse does not affect it.
  return it->second;
}

Result<SectionItem> Reader::GetItem(std::string_view section, std::string_view key) const {
  std::string lsection = Lower(section);
  auto it = sections.find(lsection);
  // A missing section and a missing item give different messages, both with the lower-cased names.
  if (it == sections.end()) return Fail(Error::New(Sprintf("Section %s not found", lsection)));
  std::string lkey = Lower(key);
  auto item = it->second.Content.find(lkey);
  if (item == it->second.Content.end()) {
    return Fail(Error::New(Sprintf("Item %s not found in section %s", lkey, lsection)));
  }
  return item->second;
}

}  // namespace quorel::ini
