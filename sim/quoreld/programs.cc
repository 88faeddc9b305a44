// QCL programs and labels: load, label, use, discard, list, and the modules
// they import.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "core/format.h"
#include "core/path.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

namespace {

// Program and label names: a letter first, then letters, digits, "_", "-", ".".
bool ValidName(std::string_view n) {
  // The empty check protects n[0]. The casts matter because the <cctype> functions are undefined
  // for negative values, which a plain char above 127 can have.
  if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Splits a colon-separated list of directories and drops empty parts: "/a::/b:" gives "/a" and
// "/b", and an empty text gives an empty list.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = p.find(':', start);
    std::string_view part = p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start);
    if (!part.empty()) out.emplace_back(part);
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The quoted name of an include statement on the line, if it is one.
std::optional<std::string> IncludeOf(std::string_view line) {
  // Only a statement that begins its line is found, which also keeps lines starting with a comment
  // sign out.
  line = TrimLeft(line);
  if (!line.starts_with("include")) return std::nullopt;
  line.remove_prefix(7);
  // After the 7 letters a blank or the quote must follow: include"x" is taken, while a longer word
  // such as "includes" is not.
  if (line.empty() || (line.front() != ' ' && line.front() != '\t' && line.front() != '"')) return std::nullopt;
  line = TrimLeft(line);
  if (line.empty() || line.front() != '"') return std::nullopt;
  size_t end = line.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  // For "inc.qcl" in quotes the closing quote is at 8, so 7 characters from position 1 are the
  // name. Escapes are not interpreted.
  return std::string(line.substr(1, end - 1));
}

// The module name of an import statement on the line, if it is one.
std::optional<std::string> ImportOf(std::string_view line) {
  line = TrimLeft(line);
  if (!line.starts_with("import ") && !line.starts_with("import\t")) return std::nullopt;
  // Drops "import" and the blank after it. The name then ends at the first character that is not a
  // letter, digit or underscore, so "import std;" gives "std".
  line = TrimLeft(line.substr(7));
  size_t n = 0;
  while (n < line.size() && (std::isalnum(static_cast<unsigned char>(line[n])) || line[n] == '_')) ++n;
  if (n == 0) return std::nullopt;
  return std::string(line.substr(0, n));
}

struct Compiled {
  std::string file;  // the resolved main file
  std::vector<std::string> modules;
};

// Reads the main file and, recursively, the files it includes; the include
// names are looked up in the include path and then beside the including
// file. Returns the compiler's message on failure.
Result<Compiled> Compile(const std::string& name, const std::vector<std::string>& incPath) {
  // The first include directory with a readable file of that name wins. The fallback is returned
  // unchecked, so callers have to deal with a path that cannot be read. The main file has no
  // including file and is then used as given, relative to the working directory.
  auto resolve = [&incPath](const std::string& n, const std::string& from) -> std::string {
    if (path::IsAbs(n)) return n;
    for (const auto& d : incPath) {
      std::string p = path::Join(d, n);
      if (::access(p.c_str(), R_OK) == 0) return p;
    }
    if (!from.empty()) return path::Join(path::Dir(from), n);
    return n;
  };
  Compiled c;
  c.file = resolve(name, "");
  // Used as a stack of files still to be read, each with its include depth; the main file has
  // depth 0.
  std::vector<std::pair<std::string, int>> todo{{c.file, 0}};
  std::vector<std::string> seen;
  while (!todo.empty()) {
    // A copy, not a reference, because pop_back destroys the element on the next line.
    auto [file, depth] = todo.back();
    todo.pop_back();
    // A file included twice is read once, and files that include each other come to an end here.
    // Paths are compared as text; for one file reached under ever new spellings the depth limit
    // ends the loop.
    if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
    seen.push_back(file);
    auto text = ReadWholeFile(file);
    if (!text) {
      std::string msg = Sprintf("Message:\n\tCannot read file '%s' (%s)", file, text.error().Text());
      return Fail(Error::New(msg + "\nQCL compilation failed"));
    }
    size_t start = 0;
    std::string_view t = *text;
    while (start <= t.size()) {
      size_t nl = t.find('\n', start);
      std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (auto inc = IncludeOf(line)) {
        // A file at depth 15 may still include another, one at depth 16 may not.
        if (depth >= 16) return Fail(Error::New("Message:\n\tIncludes nested too deep\nQCL compilation failed"));
        std::string p = resolve(*inc, file);
        // Checked before the file is queued, while the including file is still known and can be
        // named in the message.
        if (::access(p.c_str(), R_OK) != 0) {
          return Fail(Errorf("Message:\n\tCannot read file '%s' (included from '%s')\nQCL compilation failed",
                             *inc, file));
        }
        todo.emplace_back(p, depth + 1);
      } else if (auto mod = ImportOf(line)) {
        // Each module is kept once per program, which makes the counts of DebugQmod a number of
        // programs and not of import lines.
        if (std::find(c.modules.begin(), c.modules.end(), *mod) == c.modules.end()) c.modules.push_back(*mod);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return c;
}

double UnixNow() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Programs and labels share one list, and so one set of names. Takes no lock itself: SetBusy calls
// it with mu_ held, and locking the same std::mutex again would be undefined. The pointer goes
// into entries_ and must not be used after an entry is added or erased.
Entry* Cache::FindEntry(std::string_view name) {
  for (auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

// The cast is sound because the other overload only reads; the result is const again.
const Entry* Cache::FindEntry(std::string_view name) const { return const_cast<Cache*>(this)->FindEntry(name); }

// A label is reported as available even when its target is the active program.
std::string Cache::StatusOf(const Entry& e) const {
  return !e.label && e.name == active_ ? "active" : "available";
}

// Locks mu_ itself. Unknown names and labels give false and leave the generation alone; a program
// raises it even when the number stays the same.
bool Cache::SetBusy(std::string_view name, int busy) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = FindEntry(name);
  if (!e || e->label) return false;
  e->busy = busy;
  Changed();
  return true;
}

// Sorts the words into include directories and the rest: name, file and an optional state. "-p"
// may stand anywhere and be repeated. For "qcl.load_files -p /d boot /d/boot.qcl" the directories
// are {/d}, the rest is {boot, /d/boot.qcl} and the state is auto. The entry is added only after
// every check and the compilation have passed, so a failed load changes neither the list nor the
// generation.
Answer Cache::QclLoad(const Args& a) {
  std::vector<std::string> incPath, rest;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-p") {
      if (i + 1 >= a.size()) return {kTooFew, "Too few parameters"};
      for (auto& d : SplitPath(a[++i])) incPath.push_back(std::move(d));
    } else {
      rest.push_back(a[i]);
    }
  }
  if (rest.size() < 2) return {kTooFew, "Too few parameters"};
  if (rest.size() > 3) return {kTooMany, "Too many parameters"};
  const std::string& name = rest[0];
  std::string state = rest.size() == 3 ? rest[2] : "auto";
  if (state != "auto" && state != "cold" && state != "warm")
    return {kParam, "State must be one of auto, cold or warm."};
  if (!ValidName(name)) return {kParam, Sprintf("Illegal character in QCL name %q", name)};
  if (const Entry* e = FindEntry(name))
    return {kParam, Sprintf(e->label ? "Already a label named %s" : "Already a QCL named %s", name)};
  auto c = Compile(rest[1], incPath);
  if (!c) return {kParam, c.error().Text()};
  Entry e;
  e.name = name;
  e.file = c->file;
  e.includePath = std::move(incPath);
  e.modules = std::move(c->modules);
  e.state = state;
  entries_.push_back(std::move(e));
  Changed();
  return {kOK, "QCL compiled."};
}

// Creates a label or points an existing one at another program; a must hold at least three words.
Answer Cache::QclLabel(const Args& a) {
  const std::string& label = a[1];
  const std::string& target = a[2];
  if (!ValidName(label)) return {kParam, Sprintf("Illegal character in label name %q", label)};
  const Entry* t = FindEntry(target);
  if (!t) return {kParam, Sprintf("No QCL named %s", target)};
  // Keeps every label one step away from a program, so QclDiscard finds all users of a program by
  // comparing targets once.
  if (t->label) return {kParam, "QCL labels cannot point to labels"};
  Entry* l = FindEntry(label);
  if (l && !l->label) return {kParam, Sprintf("%s is a QCL, not a label", label)};
  if (l && l->target == target) return {kCant, Sprintf("QCL %s already has label %s", target, label)};
  if (l) {
    l->target = target;
  } else {
    Entry e;
    e.name = label;
    e.label = true;
    e.target = target;
    entries_.push_back(std::move(e));
  }
  Changed();
  return {kOK, ""};
}

// Using the program that is already active succeeds without raising the generation, since nothing
// changes. a must hold at least two words.
Answer Cache::QclUse(const Args& a) {
  const Entry* e = FindEntry(a[1]);
  if (!e) return {kParam, Sprintf("No QCL named %s", a[1])};
  if (e->label) return {kCant, Sprintf("%s is a label; only a QCL can be made active", a[1])};
  if (active_ != e->name) {
    active_ = e->name;
    Changed();
  }
  return {kOK, Sprintf("QCL '%s' now active", a[1])};
}

// Keeps active_ and the targets of labels from naming a program that is gone: the active program
// and a labelled one are refused, a label can go at any time. If "lbl" points to "boot", "lbl" has
// to be discarded or moved before "boot".
Answer Cache::QclDiscard(const Args& a) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == a[1]; });
  if (it == entries_.end()) return {kParam, Sprintf("No QCL named %s", a[1])};
  if (!it->label) {
    if (it->name == active_) return {kCant, Sprintf("Cannot discard active QCL %s", a[1])};
    for (const auto& e : entries_)
      if (e.label && e.target == it->name)
        return {kCant, Sprintf("Cannot discard QCL %s, it is used by label %s", a[1], e.name)};
  }
  entries_.erase(it);
  Changed();
  return {kOK, ""};
}

Answer Cache::QclList(const Args& a) const {
  bool json = a.size() == 2 && a[1] == "-j";
  if (a.size() == 2 && !json) return {kParam, Sprintf("Unknown option %q", a[1])};
  std::string out;
  if (json) {
    // The version, command and time come first, so each entry can start with a comma and an empty
    // list still gives valid JSON.
    out = Sprintf("[ 2, [\"qcl.list\", \"-j\"], %.3f", UnixNow());
    for (const auto& e : entries_) {
      std::string temp = "warm";
      // Only a program loaded as cold and not active counts as cold; auto and labels are reported
      // as warm.
      if (!e.label && e.state == "cold" && e.name != active_) temp = "cold";
      out += Sprintf(",\n  {\n    \"status\": %s,\n    \"state\": %s,\n    \"temperature\": %s,\n    \"busy\": %d,\n"
                     "    \"name\": %s",
                     JSONString(StatusOf(e)), JSONString(e.label ? "label" : e.state), JSONString(temp), e.busy,
                     JSONString(e.name));
      if (e.label) out += Sprintf(",\n    \"label\": {\n      \"name\": %s\n    }", JSONString(e.target));
      out += "\n  }";
    }
    out += "\n]";
    return {kOK, out};
  }
  for (const auto& e : entries_) {
    std::string line = Sprintf("%-10s %-16s %6d %s", StatusOf(e), (e.label ? "label" : e.state) + "/warm", e.busy,
                               e.name);
    if (e.label) line += " -> " + e.target;
    // The separator goes before each line but the first, so the body does not end in a newline.
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return {kOK, out};
}

Answer Cache::DebugQmod() const {
  // Counts the programs that import each module, sorted by name because of the map; labels are
  // stored without modules and add nothing.
  std::map<std::string, int> refs;
  for (const auto& e : entries_)
    for (const auto& m : e.modules) ++refs[m];
  std::string dir = opts_.qmodPath;
  if (const Param* p = FindParam("qmod_path")) {
    auto dirs = SplitPath(p->value);
    // The parameter wins over the start option, and only its first directory is used. With "/a:/b"
    // and two programs importing std, the line shows 2, std and libqmod_std.so under /a.
    dir = dirs.empty() ? "" : dirs[0];
  }
  std::string out;
  for (const auto& [m, n] : refs) {
    if (!out.empty()) out.push_back('\n');
    out += Sprintf("%6d %-12s %s", n, m, path::Join(dir, "libqmod_" + m + ".so"));
  }
  return {kOK, out};
}

}  // namespace quorel::sim::quoreld
