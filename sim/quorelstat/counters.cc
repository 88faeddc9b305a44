// Counters made from the quoreld stand-in's state, and their output forms.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/textform.h"
#include "core/path.h"
#include "core/syserr.h"
#include "sim/quorelstat/stat.h"

namespace quorel::sim::quorelstat {

namespace {

// Reaching the limit ends the reading without an error, so the caller gets the beginning of a
// larger file. The result can be longer than the limit by up to one buffer less a byte, since
// whole chunks are appended.
Result<std::string> ReadFile(const std::string& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", p, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

// The 64-bit FNV-1a hash: xor first, then multiply, wrapping on overflow. Unlike std::hash it
// gives the same value in every build, so a counter name keeps its start and rate between runs.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A counter's value at this time: a fixed start plus a steady rate of 100
// to 900 per second, both derived from the name, times the scale.
uint64_t Grow(std::string_view name, std::chrono::milliseconds elapsed, uint64_t scale = 1) {
  uint64_t h = Fnv(name);
  uint64_t ms = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  // For a hash of 1234 the start is 234 and the factor 1 + 1234 % 9 = 2; after 2000 ms the value
  // is 234 + 2000 * 2 / 10 = 634. Multiplying before dividing keeps short intervals from being
  // rounded away. The value never falls as time passes, and a negative time counts as zero.
  return (h % 1000 + ms * (1 + h % 9) / 10) * scale;
}

std::string JSONString(std::string_view s) { return text::QuoteJSON(s); }

std::string Num(uint64_t v) { return std::to_string(v); }

bool Digits(std::string_view s) {
  // An empty part is not a number; GroupOfProgram relies on this before it converts.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The decimal number at the start of s (at most 18 digits), or -1.
int64_t LeadingNumber(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 18 && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  if (n == 0) return -1;
  // Eighteen digits always fit into int64_t, so stoll cannot throw here. Digits after the
  // eighteenth are ignored.
  return std::stoll(std::string(s.substr(0, n)));
}

}  // namespace

// Tolerant about single fields: a missing one, or one of the wrong type, keeps its default. It
// fails only when the file cannot be read, the text is not a JSON object, or an entry of
// "programs" is not an object.
Result<QuoreldState> ReadState(const std::string& dir) {
  std::string p = path::Join(dir, "state.json");
  auto text = ReadFile(p, size_t{64} << 20);
  if (!text) return Fail(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("%s: not a JSON object", p));
  QuoreldState st;
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  st.instance = str(j, "instance");
  st.running = str(j, "worker") == "running";
  st.active = str(j, "active");
  if (auto it = j.find("sockets_open"); it != j.end() && it->is_boolean()) st.socketsOpen = it->get<bool>();
  if (auto it = j.find("programs"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(Errorf("%s: a program is not an object", p));
      Program pr;
      pr.name = str(e, "name");
      pr.file = str(e, "file");
      if (auto l = e.find("label"); l != e.end() && l->is_boolean()) pr.label = l->get<bool>();
      // Entries without a name are dropped, since the name becomes part of the counter names.
      if (!pr.name.empty()) st.programs.push_back(std::move(pr));
    }
  }
  return st;
}

// Adds the keys found in the text to what the caller already has. A domain belongs to the last
// group key before it: "qg_7 dom_3 dom_4 qg_8" gives group 7 with domains 3 and 4, and group 8
// with none. Domains ahead of the first group are skipped, and the current group is not carried
// over to the next call.
void ScanAccounting(std::string_view text, AccountingKeys& into) {
  int64_t group = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    // A key starts a word: "qg_12" inside "xqg_12" is not one.
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_')) continue;
    std::string_view rest = text.substr(i);
    if (rest.starts_with("qg_")) {
      int64_t id = LeadingNumber(rest.substr(3));
      if (id >= 0) {
        group = id;
        // Creates the entry even when no domain follows, so the group still gets its totals. Group
        // 0 is accepted here, whereas domain 0 is not.
        into[id];
      }
    } else if (rest.starts_with("dom_") && group >= 0) {
      int64_t id = LeadingNumber(rest.substr(4));
      if (id > 0) into[group].insert(id);
    }
  }
}

// Accepts "qg", digits, "_", letters or digits, "_", digits, and returns the first number:
// "qg12_ab3_4" gives 12. Names of another form give -1. The bound of 18 digits keeps stoll from
// overflowing.
int64_t GroupOfProgram(std::string_view name) {
  if (!name.starts_with("qg")) return -1;
  std::string_view rest = name.substr(2);
  size_t u1 = rest.find('_');
  if (u1 == std::string_view::npos || !Digits(rest.substr(0, u1)) || u1 > 18) return -1;
  size_t u2 = rest.find('_', u1 + 1);
  if (u2 == std::string_view::npos) return -1;
  for (char c : rest.substr(u1 + 1, u2 - u1 - 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return -1;
  if (!Digits(rest.substr(u2 + 1))) return -1;
  return std::stoll(std::string(rest.substr(0, u1)));
}

// Computes everything from its arguments and keeps no counts between calls: the same state, keys
// and time give the same values.
std::vector<Counter> Generate(const QuoreldState& st, const AccountingKeys& keys, std::chrono::milliseconds elapsed) {
  std::vector<Counter> out;
  auto add = [&out](std::string name, std::string desc, std::string flag, std::string format, uint64_t v) {
    out.push_back({std::move(name), std::move(desc), std::move(flag), std::move(format), Num(v)});
  };
  size_t programs = 0;
  for (const auto& p : st.programs) programs += p.label ? 0 : 1;
  uint64_t seconds = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) / 1000 : 0;

  add("MAIN.uptime", "Child process uptime", "c", "d", seconds);
  for (const char* n : {"MAIN.sess_conn", "MAIN.client_req", "MAIN.cache_hit", "MAIN.cache_miss"}) {
    // Has to list the same names as the loop, because at() throws for one that is missing.
    static const std::map<std::string_view, const char*> desc = {
        {"MAIN.sess_conn", "Sessions accepted"},
        {"MAIN.client_req", "Good client requests received"},
        {"MAIN.cache_hit", "Cache hits"},
        {"MAIN.cache_miss", "Cache misses"}};
    add(n, desc.at(n), "c", "i", Grow(n, elapsed));
  }
  add("MAIN.s_resp_bodybytes", "Response body bytes", "c", "B", Grow("MAIN.s_resp_bodybytes", elapsed, 512));
  // A gauge that moves a little: with two programs after 27 seconds it is 200 + 27 % 13 = 201.
  add("MAIN.n_object", "object structs made", "g", "i", 100 * programs + seconds % 13);
  add("MAIN.n_qcl", "Number of loaded QCLs in total", "g", "i", programs);
  add("MAIN.worker_running", "Worker process running", "q", "i", st.running ? 1 : 0);
  add("MAIN.status", "Worker state bits: 1 running, 2 sockets open", "b", "b",
      (st.running ? 1u : 0u) | (st.socketsOpen ? 2u : 0u));

  // A copy, because groups known only from program names are added below.
  AccountingKeys groups = keys;
  for (const auto& p : st.programs) {
    // Labels get no backend counters of their own, just as they are left out of the program count
    // above.
    if (p.label) continue;
    std::string be = "QBE." + p.name + ".default.";
    add(be + "happy", "Happy health probes", "b", "b", 255);
    add(be + "req", "Backend requests sent", "c", "i", Grow(be + "req", elapsed));
    add(be + "bereq_hdrbytes", "Request header bytes", "c", "B", Grow(be + "bereq_hdrbytes", elapsed, 256));
    add(be + "conn", "Concurrent connections used", "g", "i", Fnv(be) % 4 + seconds % 3);
    if (int64_t g = GroupOfProgram(p.name); g >= 0) {
      std::string mk = "mixkit." + p.name + ".(default).req";
      add(mk, "Requests through the director", "c", "i", Grow(mk, elapsed));
      // The bare lookup inserts the group if it is new. A loaded program thus brings its group's
      // totals even when no accounting key was found for it.
      groups[g];
    }
  }

  struct AccCounter {
    const char* name;
    const char* desc;
    const char* format;
    uint64_t scale;
  };
  static const AccCounter kAcc[] = {
      {"client_req_count", "Client requests", "i", 1},
      {"client_req_hdrbytes", "Client request header bytes", "B", 300},
      {"client_resp_bodybytes", "Client response body bytes", "B", 2000},
      {"backend_req_count", "Backend requests", "i", 1},
  };
  for (const auto& [g, doms] : groups) {
    std::string ns = Sprintf("ACCG.qg_%d.", g);
    for (const auto& c : kAcc) {
      // The total covers the domains' requests and those without a domain key.
      uint64_t total = Grow(ns + "total." + c.name, elapsed, c.scale);
      // Held back because the total is complete only after the loop over the domains but has to be
      // listed before them.
      std::vector<Counter> perDomain;
      for (int64_t d : doms) {
        std::string n = Sprintf("%sdom_%d.%s", ns, d, c.name);
        uint64_t v = Grow(n, elapsed, c.scale);
        // The total starts from a growing share of its own, so it is at least the sum of its
        // domains and never falls behind them.
        total += v;
        perDomain.push_back({n, c.desc, "c", c.format, Num(v)});
      }
      add(ns + "total." + c.name, c.desc, "c", c.format, total);
      for (auto& pd : perDomain) out.push_back(std::move(pd));
    }
  }
  return out;
}

// Written by hand, which keeps the counters in the order given; the default nlohmann object would
// sort them by name. Each value goes in unquoted and therefore has to be the text of a number, as
// Num makes it.
std::string RenderJSON(const std::vector<Counter>& counters, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
  // The timestamp comes first, so each counter can begin with a comma and an empty list still
  // gives valid JSON. The time is UTC.
  std::string out = "{\n  \"timestamp\": " + JSONString(ts);
  for (const auto& c : counters) {
    out += ",\n  " + JSONString(c.name) + ": {\n";
    out += "    \"description\": " + JSONString(c.description) + ",\n";
    out += "    \"flag\": " + JSONString(c.flag) + ",\n";
    out += "    \"format\": " + JSONString(c.format) + ",\n";
    out += "    \"value\": " + c.value + "\n  }";
  }
  out += "\n}\n";
  return out;
}

std::string RenderText(const std::vector<Counter>& counters) {
  std::string out;
  for (const auto& c : counters) out += Sprintf("%-50s %20s  %s\n", c.name, c.value, c.description);
  return out;
}

// Only "*" is special; it stands for any run of characters, including none. The whole name has to
// match, not just a part.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  // Greedy matching with backtracking to the last "*".
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star is and lets it match nothing at first; mark is the position in
      // the name from which the rest of the pattern is tried.
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes in one more character and the rest is tried again. For
      // "a*c" and "abcc" it takes "b", then also the first "c" because a character was left over,
      // and the final "c" matches. Earlier stars need no second try.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up; what is left of the pattern may only have been stars, so "ab*" matches
  // "ab" but "abc" does not.
  return p == pattern.size();
}

}  // namespace quorel::sim::quorelstat
