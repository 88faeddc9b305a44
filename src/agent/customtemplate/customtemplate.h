// The operator's custom QCL template (option custom-qcl-template): a text
// template that wraps the main file of every group the controller deploys,
// "{{.QCL}}" standing for the controller's program. Include files are never
// templated.
//
// customQCLTemplate keeps the template in force and the stamp of the file
// as last seen (modification time in nanoseconds and size, so an edit
// within the same second counts). Its read/write lock `mutex` guards both:
// TemplateToQCL and LoadCandidate read under it, commit and skipUntilChanged
// write under it; no other lock is taken while it is held. A changed file is
// taken only once it passed a compile test of the minimal program through
// quoreltest (validateTemplate); a bad file is remembered by its stamp and
// not looked at again until it changes.
//
//   auto t = std::make_shared<customtemplate::customQCLTemplate>(path);
//   if (auto ok = t->Load(); !ok) log::Error(...);      // at start, unchecked
//   a.customQCLTemplate = t;                           // CreateFile applies it
//   if (t->checkAndReload(base, common, params, 0s))   // every 30 seconds
//     ...rewrite and reload every group
//
// Agent::checkAndReloadCustomQCLTemplate (job.cc) is the ticker's job.
// Agent::EffectiveSHA and populateEffectiveSHA (job.cc) give the
// digest of a main file as the template renders it, which the file on disk
// and the stored record's effective digest hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/deploy/deploy.h"
#include "core/error.h"
#include "core/format.h"
#include "core/sync.h"
#include "template/template.h"

namespace quorel::agent::customtemplate {

// The program the check renders through a candidate: a header, an empty
// line, an empty backend.
inline constexpr std::string_view kMinimalQCL = "qcl 4.1;\n\nbackend default none;\n";
// The file the check writes the rendered program to.
inline constexpr std::string_view kValidationQCLFile = "template-validation.qcl";
// How long a check may run when no compile time-out is known.
inline constexpr Duration kDefaultCheckTimeout = std::chrono::seconds(30);
// The period of the watching job.
inline constexpr Duration kCheckPeriod = std::chrono::seconds(30);

// "template rejected": wrapped by every failure that is the template's own
// fault (it does not render, or what it renders does not compile). Other
// failures of a check are of the moment and retried.
const Error& errTemplateRejected();

// One reading of the file: the parsed template (none when reading or
// parsing failed) and the file's stamp.
struct templateCandidate {
  std::optional<tmpl::Template> tmpl;
  int64_t mod = 0;   // modification time, nanoseconds since the epoch
  int64_t size = 0;  // bytes
};

// Renders a template with QCL = source, as every application does.
Result<std::string> renderTemplate(const tmpl::Template& t, std::string_view source);

// Compiles the minimal program rendered through candidate with quoreltest
// in a directory of its own below <baseDir>/tmp, removed on every way out.
// Errors that wrap errTemplateRejected reject the template; others are of
// the moment. timeout 0 or less: kDefaultCheckTimeout.
Error validateTemplate(const tmpl::Template& candidate, std::string_view baseDir, std::string_view commonDir,
                       const std::map<std::string, std::string>& parameters, Duration timeout);

class customQCLTemplate final : public deploy::CustomTemplate {
 public:
  // A record for the template file at path; nothing loaded yet.
  explicit customQCLTemplate(std::string path);

  const std::string& Path() const { return path_; }

  // The first load at start, without a check: true when a template (or a
  // bad file's stamp) was taken, false when the file is unchanged.
  Result<bool> Load();
  // The source run through the template in force; "template defined but
  // not loaded." without one.
  Result<std::string> TemplateToQCL(std::string_view source) override;
  // The SHA-256 (lower-case hex) of the packed source unpacked and
  // templated, and true; fallback and false when a step fails.
  std::pair<std::string, bool> EffectiveSHA(std::string_view packedSource, std::string_view fallback);

  // Reads the file when its stamp changed. Unchanged: neither candidate nor
  // error. A failed status: no candidate, the error. A failed read or parse:
  // a candidate without template, with the error.
  std::pair<std::optional<templateCandidate>, Error> LoadCandidate();
  // Takes the candidate's template and stamp.
  void commit(const templateCandidate& c);
  // Takes the stamp only, keeping the template in force.
  void skipUntilChanged(int64_t mod, int64_t size);

  // Looks at the file and takes a changed one once it passed the check;
  // true only when a new template was taken.
  bool checkAndReload(std::string_view baseDir, std::string_view commonDir,
                      const std::map<std::string, std::string>& parameters, Duration timeout);

  // Whether a stamp was taken (tests, reports).
  bool Loaded() const;

 private:
  const std::string path_;

  // Guarded by mutex.
  bool loaded = false;
  int64_t lastMod = 0;
  int64_t lastSize = 0;
  mutable RWMutex mutex;
  std::optional<tmpl::Template> template_;
};

}  // namespace quorel::agent::customtemplate
