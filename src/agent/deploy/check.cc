// The intake check of a deploy record and the check of its texts.
#include "agent/deploy/check.h"

#include <string>
#include <string_view>

#include "core/format.h"

namespace quorel::agent::deploy {

namespace {

// Returns the words that end the error text, or null when the byte may stay. The order of the
// tests picks the words: a newline is also below 0x20, and is called a line break only because
// that test runs first.
const char* Reason(unsigned char c, bool word) {
  if (c == '\n' || c == '\r') return "a line break";
  if (c == 0) return "a NUL character";
  if (c < 0x20 || c == 0x7f) return "a control character";
  if (c == '"') return "a double quote";
  if (c == '\\') return "a backslash";
  if (word && c == ' ') return "a blank";
  return nullptr;
}

Error Check(int64_t group, std::string_view field, std::string_view value, bool word) {
  for (char ch : value) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted: as an unsigned value, 0xC3 is 195 and
    // not a negative number below 0x20.
    if (const char* r = Reason(static_cast<unsigned char>(ch), word)) {
      return Errorf("invalid %s %q of QCLGroup %d: it holds %s", field, value, group, r);
    }
  }
  return {};
}

// An empty digest passes the text check, which has no byte to refuse, and is stopped here by the
// length.
bool LowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error CheckDigest(const ds::QCLDeploy& r, const std::string& field, const std::string& sha) {
  if (LowerHex64(sha)) return {};
  return Errorf("invalid %s %q of QCLGroup %d: it is not 64 lower-case hex digits", field, sha, r.QCLGroupID);
}

// Stops at the first bad field. The packed Source is not looked at.
Error CheckFile(int64_t group, const std::string& prefix, const ds::FileVersion& f) {
  if (Error e = Check(group, prefix + ".Name", f.Name, true)) return e;
  if (Error e = Check(group, prefix + ".Dir", f.Dir, true)) return e;
  if (Error e = Check(group, prefix + ".Label", f.Label, true)) return e;
  return Check(group, prefix + ".SHA", f.SHA, true);
}

}  // namespace

Error CheckDeployTexts(const ds::QCLDeploy& r) {
  const int64_t g = r.QCLGroupID;
  // The group name is the one text here that may hold blanks, hence false for word.
  if (Error e = Check(g, "QCLGroupName", r.QCLGroupName, false)) return e;
  if (r.Domains) {
    for (size_t i = 0; i < r.Domains->size(); ++i) {
      if (Error e = Check(g, Sprintf("Domains[%d].FQDN", i), (*r.Domains)[i].FQDN, true)) return e;
    }
  }
  if (Error e = CheckFile(g, "MainQCL", r.MainQCL)) return e;
  if (r.Includes) {
    for (size_t i = 0; i < r.Includes->size(); ++i) {
      if (Error e = CheckFile(g, Sprintf("Includes[%d]", i), (*r.Includes)[i])) return e;
    }
  }
  return {};
}

Error CheckDeployIntake(const ds::QCLDeploy& record) {
  if (Error e = CheckDeployTexts(record)) return e;
  // A file that would land outside the group's directory is refused
  // before anything is staged.
  if (auto p = record.MainQCL.CheckedFilePath(); !p) return p.error();
  if (record.Includes) {
    for (const auto& f : *record.Includes) {
      if (auto p = f.CheckedFilePath(); !p) return p.error();
    }
  }
  // Digests come last, so one that holds a quote has already been refused by the text check, with
  // "it holds a double quote" as the reason.
  if (Error e = CheckDigest(record, "MainQCL.SHA", record.MainQCL.SHA)) return e;
  if (record.Includes) {
    for (size_t i = 0; i < record.Includes->size(); ++i) {
      if (Error e = CheckDigest(record, Sprintf("Includes[%d].SHA", i), (*record.Includes)[i].SHA)) return e;
    }
  }
  return {};
}

}  // namespace quorel::agent::deploy
