// The INI-style configuration file of the agent.
//
//   ini::Reader r = ini::New();
//   if (Error err = r.Load(path)) ...;            // the whole file is rejected
//   auto item = r.GetItem("agent", "hb-rate");    // Result<SectionItem>
//
// Grammar: lines split at "\n" and trimmed; empty lines and lines starting
// with "#" or ";" are skipped; "[name]" opens a section; any other line is
// "key = value" split at its first "=". Items before the first header belong
// to the section "global". Section names and keys compare without regard to
// case; values are kept as written (trimmed), so quotes, escapes and "#" at
// the end of a value line are part of the value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::ini {

struct SectionItem {
  std::string Name;   // the key as written (trimmed)
  std::string Value;  // the value as written (trimmed)
};

struct Section {
  std::string Name;                            // the name as written; "global" for the implicit one
  std::map<std::string, SectionItem> Content;  // by lower-cased key
};

class Reader {
 public:
  // Reads the whole file and parses it. A read error is the system's
  // ("open /x: no such file or directory"); a parse error is the first error
  // of the grammar. After an error the reader holds nothing.
  Error Load(std::string_view path);
  // Parses file content (what Load does after reading).
  Error Parse(std::string_view data);

  // The section (name lower-cased first); "Section %s not found".
  Result<Section> Get(std::string_view section) const;
  // The item; "Item %s not found in section %s" for a missing key.
  Result<SectionItem> GetItem(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, Section> sections;  // by lower-cased name
  std::vector<std::string> itemNames;       // emptied at each parse, never filled
};

// An empty reader.
Reader New();

}  // namespace quorel::ini
