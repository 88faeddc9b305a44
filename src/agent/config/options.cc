// Readers of the options a configuration reload applies one by one.
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "args/accessors.h"
#include "args/internal.h"
#include "args/registry.h"
#include "core/format.h"

namespace quorel::agent::config {

// Turns option text into the values the agent works with: a comma-separated list into compiled
// regular expressions, CSV text into one flat list of fields, and a URL into its host and port.
// The three functions do not call one another. The latter two take their text as an argument and
// report bad input through their Result. The NIC reader works on the args registry instead: it
// clears the stored error, records a failure there and still returns the items that compiled. An
// item with neither ^ nor $ is anchored, so eth0 becomes ^eth0$ and matches only the whole name.
std::vector<helpers::Regexp> getNicRegexp() {
  args::SetAgentUtilNICsError("");
  std::vector<helpers::Regexp> out;
  const std::string option = args::GetAgentUtilNICs();
  if (option.empty()) return out;
  std::string_view rest = option;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    if (item.find('^') == std::string::npos && item.find('$') == std::string::npos) item = "^" + item + "$";
    auto re = helpers::Regexp::Compile(item);
    if (!re) {
      args::SetAgentUtilNICsError(Sprintf("failed to validate NIC regexp, %v", re.error()));
    } else {
      out.push_back(std::move(*re));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Appends the fields of all records to one list, so "a,b" and "c,d" on two lines yield a, b, c, d.
// Empty text gives an empty list; one malformed record fails the whole call.
Result<std::vector<std::string>> ParseStatsFilter(std::string_view text) {
  std::vector<std::string> out;
  size_t width = 0;  // of the first record; 0 before it
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    // A blank line is no record.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    // A quoted field may span lines and advance line, so the record's first line is kept for the
    // field-count error.
    const int recordLine = line;
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      const size_t fieldStart = i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) {
            return Fail(Errorf("parse error on line %d: extraneous or missing \" in quoted-field", line));
          }
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n') ++line;
          field.push_back(c);
          ++i;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          return Fail(Errorf("parse error on line %d: extraneous or missing \" in quoted-field", line));
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          if (text[i] == '"') {
            return Fail(Errorf("parse error on line %d, column %d: bare \" in non-quoted field", line,
                               i - fieldStart + 1));
          }
          field.push_back(text[i]);
          ++i;
        }
      }
      fields.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        // A comma promises another field even at the end of the text: "a," gives a and an empty
        // field.
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size()) {
      // The field loops stop at a comma, LF, CRLF or the end, and commas are consumed above, so a
      // CR here starts a CRLF.
      i += text[i] == '\r' ? 2 : 1;
      ++line;
    }
    // Every record has at least one field, so 0 can only mean that no record came before.
    if (width == 0) width = fields.size();
    if (fields.size() != width) return Fail(Errorf("record on line %d: wrong number of fields", recordLine));
    for (auto& f : fields) out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> BaseHostPort(std::string_view url) {
  if (Error e = args::internal::ParseURL(url)) return Fail(e);
  // The fragment goes first, so a '?' inside it is not taken for the start of a query.
  std::string_view u = url.substr(0, url.find('#'));
  u = u.substr(0, u.find('?'));
  // The authority follows "scheme://" (or a leading "//").
  std::string_view authority;
  if (size_t s = u.find("//"); s != std::string_view::npos) {
    const std::string_view before = u.substr(0, s);
    // A "//" inside a path is no authority: in "/a//b" the text before it is "/a", which does not
    // end in a colon.
    const bool schemeOnly = before.empty() || (before.back() == ':' && before.find('/') == std::string_view::npos);
    if (schemeOnly) {
      authority = u.substr(s + 2);
      authority = authority.substr(0, authority.find('/'));
    }
  }
  // Drops user information: "user:pw@host:80" becomes "host:80". This must precede the port split.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Colons inside brackets belong to the address, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const size_t end = authority.find(']');
    host = authority.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (end != std::string_view::npos && end + 1 < authority.size() && authority[end + 1] == ':') {
      port = authority.substr(end + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string out(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

}  // namespace quorel::agent::config
