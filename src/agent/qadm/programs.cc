// The program commands: load, label and activate QCL programs, and read
// back the list of loaded programs.
#include <algorithm>
#include <optional>

#include "agent/cliarg.h"
#include "agent/qadm/internal.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "ds/codec.h"
#include "ds/reader.h"
#include "log/log.h"

namespace quorel::agent::qadm {

// One element of the "qcl.list -j" answer.
struct qclListLabel {
  // For a label this is the name of the program it points at, which readList hands out as QCLName.
  std::string name;
};
// Texts the answer leaves out stay empty after decoding. The replacement by "unknown" happens
// later, in readList, so an empty string here means either absent or empty in the answer.
struct qclListEntry {
  std::string name;
  std::string temperature;
  std::string status;
  std::string state;
  // A null and a missing value both end up without a value, which readList turns into 0. Other
  // kinds, such as the text "3", fail the decoding of the entry.
  std::optional<double> busy;
  // It is the presence of this object that tells a label from a program: a missing or null label
  // leaves the entry an ordinary program.
  std::optional<qclListLabel> label;
};

}  // namespace quorel::agent::qadm

namespace quorel::ds {

QUOREL_DS_RECORD(agent::qadm::qclListLabel);
QUOREL_DS_RECORD(agent::qadm::qclListEntry);

// Reached through the label field of qclListEntry, so a nested label is decoded by the same rules
// as the entry around it.
QUOREL_DS_TABLE(agent::qadm::qclListLabel) {
  using agent::qadm::qclListLabel;
  // The description is built on the first call and shared by later ones. C++ guards the
  // initialization of a local static, so threads may ask for it at once.
  static const RecordDesc d("qclListLabel", {
                                                Field<&qclListLabel::name>("name"),
                                            });
  return d;
}

QUOREL_DS_TABLE(agent::qadm::qclListEntry) {
  using agent::qadm::qclListEntry;
  // Key names are matched without regard to case, so "Status" fills status too, and keys that are
  // not listed, such as "extra", are passed over.
  static const RecordDesc d("qclListEntry", {
                                                Field<&qclListEntry::name>("name"),
                                                Field<&qclListEntry::temperature>("temperature"),
                                                Field<&qclListEntry::status>("status"),
                                                Field<&qclListEntry::state>("state"),
                                                Field<&qclListEntry::busy>("busy"),
                                                Field<&qclListEntry::label>("label"),
                                            });
  return d;
}

}  // namespace quorel::ds

namespace quorel::agent::qadm {

using detail::Contains;
using detail::OK;

namespace {

// The kind of a JSON value as the decoder names it.
std::string_view KindName(ds::JsonReader::Token t) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a token kind is added.
  switch (t) {
    case ds::JsonReader::Token::Null: return "null";
    case ds::JsonReader::Token::Bool: return "bool";
    case ds::JsonReader::Token::Number: return "number";
    case ds::JsonReader::Token::String: return "string";
    case ds::JsonReader::Token::Array: return "array";
    case ds::JsonReader::Token::Object: return "object";
    case ds::JsonReader::Token::Bad: break;
  }
  return "invalid";
}

// The answer text has to be matched because the status does not tell the cases apart: 106 comes
// with this text and also with a failed compilation. The match is case-sensitive.
constexpr std::string_view kAlreadyLoaded = "Already a QCL named";

// A program that is already there counts as loaded, so a deployment can be run again from its
// first step without failing on the steps that were done before.
bool LoadAccepted(const quoreladm::ExecResult& r) { return OK(r) || Contains(r.Response.Payload, kAlreadyLoaded); }

// Two wordings mean the same here: "Already a label named lib" and "QCL x already has label lib".
// Either makes a repeated label command succeed.
bool LabelAccepted(const quoreladm::ExecResult& r) {
  return OK(r) || Contains(r.Response.Payload, "Already a label") ||
         Contains(r.Response.Payload, "already has label");
}

// The group's or include's compile timeout: 0 (or less) means 30 seconds.
Duration CompileTimeout(const ds::QCLDeploy& d) {
  return d.CompileTimeout > Duration::zero() ? d.CompileTimeout : kCommandTimeout;
}

// The argument text of a load from the group directory: the include path
// (group directory, then common directory), the loaded name and the file.
Result<std::string> LoadArgs(std::string_view commonDir, std::string_view groupDir, const ds::QCLDeploy& d,
                             const std::string& sha, const std::string& filePath) {
  // Group 12, digest aaa and 3 reloads give the loaded name qg12_aaa_3 in the template, so the
  // same program with a new reload count is loaded under a new name.
  QCLLoad load;
  load.QCLGroupID = d.QCLGroupID;
  load.Reloads = d.Reloads;
  load.SHA = sha;
  load.Path = std::string(groupDir);
  load.FilePath = filePath;
  // Every part must stay one argument: the digest and the file path come
  // from the controller.
  Error e = CheckCLIWord("group directory", groupDir);
  // The first refusal is kept and the later checks are passed over, so the error names one
  // argument.
  if (!e) e = CheckCLIWord("common directory", commonDir);
  if (!e) e = CheckCLIWord("file digest", sha);
  if (!e) e = CheckCLIWord("file path", filePath);
  if (e) return Fail(Errorf("failed to execute template for load qcl, %w", e));
  auto line = ExecuteBuiltin(kTmplLoadQCL, QCLLoadValue(load));
  if (!line) return Fail(Errorf("failed to execute template for load qcl, %w", line.error()));
  return Sprintf("-p %s:%s %s", groupDir, commonDir, *line);
}

}  // namespace

// Holds the driver's deploying flag for the length of a scope, so each return path clears it. The
// flag is a plain bool and not a count: with two guards alive at once, the first to end would
// clear it for both. A command that holds a guard must therefore not call another that makes one;
// UseQCL, called by LoadRootQCL, makes none.
class qAdm::DeployingGuard {
 public:
  explicit DeployingGuard(qAdm& q) : q_(q) { q_.SetDeploying(true); }
  ~DeployingGuard() { q_.SetDeploying(false); }
  // The destructor of a copy would clear the flag while the original is still in its scope.
  DeployingGuard(const DeployingGuard&) = delete;
  DeployingGuard& operator=(const DeployingGuard&) = delete;

 private:
  qAdm& q_;
};

// Loads the group's main program without labelling or activating it; LabelQCL comes after it and
// points the group's label at the same name. MainSHA gives the effective digest when one is set,
// and that digest goes into the name.
Error qAdm::LoadQCL(std::string_view commonDir, std::string_view groupDir, const ds::QCLDeploy& deploy) {
  DeployingGuard deployingFlag(*this);
  auto args = LoadArgs(commonDir, groupDir, deploy, deploy.MainSHA(), deploy.MainQCL.FilePath());
  if (!args) return args.error();
  log::Debug("qadm exec: qcl.load_files %s", *args);
  auto r = exec("qcl.load_files", *args, CompileTimeout(deploy));
  if (!LoadAccepted(r)) {
    // HandleError also records whether the server is there: a refusal with 106 proves it is. With
    // such an answer r.Err is empty and prints as nothing, so the text reads "failed to load QCL:
    // (106 - ...)".
    return HandleError(Errorf("failed to load QCL: %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  return {};
}

// The caller's name must be the one LoadArgs builds from the include's digest, the group and the
// reload count, for example qg12_bbb_3. The load uses the built name and the label command uses
// the caller's, so a difference would put the label on another program or on none.
Error qAdm::LoadAndLabelIncludeQCL(std::string_view commonDir, std::string_view groupDir, std::string_view name,
                                   const ds::FileVersion& include, const ds::QCLDeploy& deploy) {
  auto args = LoadArgs(commonDir, groupDir, deploy, include.SHA, include.FilePath());
  if (!args) return args.error();
  // Label and name are checked before the load is sent, so a refused word leaves no program behind
  // without its label.
  if (Error e = CheckCLIWord("include label", include.Label)) return e;
  if (Error e = CheckCLIWord("program name", name)) return e;

  DeployingGuard deployingFlag(*this);
  log::Debug("qadm exec: qcl.load_files %s", *args);
  auto r = exec("qcl.load_files", *args, CompileTimeout(deploy));
  if (!LoadAccepted(r)) {
    return HandleError(Errorf("failed to load QCL: %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  log::Debug("qadm exec: qcl.label %s %s", include.Label, name);
  // The label comes first and the program second, as in "qcl.label lib qg12_bbb_3".
  r = exec("qcl.label", Sprintf("%s %s", include.Label, name), kCommandTimeout);
  // The program stays loaded when its label is refused. A later attempt then gets "already there"
  // for the load and goes on to the label.
  if (!LabelAccepted(r)) {
    return HandleError(Errorf("failed to label QCL, %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  return {};
}

// Labels the main program that LoadQCL loaded, as in "label-12 qg12_aaa_3". The digest is the one
// text in these arguments, as group and reload count are numbers, so it alone is checked.
Error qAdm::LabelQCL(const ds::QCLDeploy& deploy) {
  QCLLoad load;
  load.QCLGroupID = deploy.QCLGroupID;
  load.Reloads = deploy.Reloads;
  load.SHA = deploy.MainSHA();
  if (Error e = CheckCLIWord("file digest", load.SHA)) {
    return Errorf("failed to execute template for load qcl, %w", e);
  }
  auto args = ExecuteBuiltin(kTmplLabelQCL, QCLLoadValue(load));
  if (!args) return Errorf("failed to execute template for load qcl, %w", args.error());
  log::Debug("qadm exec: qcl.label %s", *args);
  auto r = exec("qcl.label", *args, kCommandTimeout);
  if (!LabelAccepted(r)) {
    return HandleError(Errorf("failed to label QCL, %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  return {};
}

// Unlike a group's program, the root gets its name straight from the caller and only the common
// directory as include path. It is activated as soon as it is loaded.
Error qAdm::LoadRootQCL(std::string_view commonDir, std::string_view path, std::string_view name,
                        Duration timeout) {
  DeployingGuard deployingFlag(*this);
  Error e = CheckCLIWord("common directory", commonDir);
  if (!e) e = CheckCLIWord("root QCL name", name);
  if (!e) e = CheckCLIWord("root QCL path", path);
  if (e) return e;
  const std::string args = Sprintf("-p %s %s %s", commonDir, name, path);
  log::Debug("qadm exec: qcl.load_files %s", args);
  // The default is chosen here because exec would replace 0 by the general command timeout instead
  // of the one for root programs.
  auto r = exec("qcl.load_files", args, timeout > Duration::zero() ? timeout : kRootLoadTimeout);
  if (!LoadAccepted(r)) {
    return HandleError(Errorf("failed to load QCL: %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  // The guard is still alive during this call, so the deploying flag covers the activation as well
  // as the load.
  return UseQCL(name);
}

// There is no "already" answer to accept here: a text such as "Already a QCL named x" with status
// 106 is an error for this command.
Error qAdm::UseQCL(std::string_view name) {
  if (Error e = CheckCLIWord("program name", name)) return e;
  log::Debug("qadm exec: qcl.use %s", name);
  auto r = exec("qcl.use", name, kCommandTimeout);
  if (!OK(r)) {
    return HandleError(Errorf("failed to use QCL: %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                       r.Response.StatusCode);
  }
  return {};
}

// The null pointer means no filter. That differs from an empty list of names, which keeps no
// entry.
QCLListResult qAdm::QCLList() { return readList(nullptr); }

QCLListResult qAdm::QCLList(std::span<const std::string> names) { return readList(&names); }

// Both QCLList forms read the answer here, so they agree on errors. Success does not go through
// HandleError and leaves the connection flag as it was.
QCLListResult qAdm::readList(const std::span<const std::string>* names) {
  QCLListResult out;
  auto r = exec("qcl.list", "-j", kCommandTimeout);
  if (!OK(r)) {
    const int status = r.Response.StatusCode;
    log::Error("failed to get qcl.list -j %v %v", r.Err, status);
    // A complete answer with a bad status is a failure too: reporting it as
    // an empty list would look like a cache server without programs.
    Error err = r.Err ? r.Err
                      : Errorf("failed to get qcl.list -j: status %d (%s)", status,
                               detail::TrimNewlines(r.Response.Payload));
    out.Err = HandleError(err, status);
    return out;
  }
  const std::string_view payload = detail::TrimSpace(r.Response.Payload);
  if (payload.empty() || payload == "null") return out;

  // Read straight from the text, entry by entry. A text that is not JSON
  // at all is refused as a whole, with no entries, whatever was read of it
  // before the fault.
  auto syntax = [&out, payload]() {
    out.QCLs.clear();
    // Validation starts again from the beginning of the text, so the error is the parser's own and
    // does not depend on where the reader stopped.
    out.Err = ds::JsonReader::Validate(payload);
    return static_cast<bool>(out.Err);
  };
  ds::JsonReader reader(payload);
  switch (reader.Peek()) {
    case ds::JsonReader::Token::Array: break;
    // A plain "null" has returned above, so this is reached when more follows it, as in "null x".
    case ds::JsonReader::Token::Null:
      if (!reader.ReadNull() || !reader.Finish()) syntax();
      return out;
    default:
      // Broken JSON is ruled out first, so the message about the wrong kind is given only for a
      // text that parses, such as {"name": "a"}.
      if (syntax()) return out;
      out.Err = Errorf("failed to decode qcl.list -j: a JSON array was expected, not %s", KindName(reader.Peek()));
      return out;
  }
  if (!reader.BeginArray()) {
    syntax();
    return out;
  }
  const ds::TypeCodec& codec = ds::CodecFor<qclListEntry>();
  // NextItem gives a positive number for a further item, 0 at the end of the array and a negative
  // one for a fault in the text.
  for (int more; (more = reader.NextItem()) != 0;) {
    if (more < 0) {
      syntax();
      return out;
    }
    // Numbers, texts and arrays stand before and between the entries.
    if (reader.Peek() != ds::JsonReader::Token::Object) {
      // Skip passes over a whole value with what is nested in it, so an object inside an inner
      // array is not taken for an entry.
      if (!reader.Skip()) {
        syntax();
        return out;
      }
      continue;
    }
    // A new object for each round, so that fields missing from one entry do not keep the values of
    // the one before.
    qclListEntry e;
    ds::ReadCtx ctx;
    if (Error err = ds::DecodeValue(codec, &e, reader, ctx)) {
      // An entry of the wrong kind counts only in a text that is JSON; the
      // entries before it come with its error.
      if (Error bad = ds::JsonReader::Validate(payload)) {
        out.QCLs.clear();
        out.Err = bad;
      } else {
        // In [{"name": "a"}, {"name": "b", "busy": "3"}, {"name": "c"}] the result is a with the
        // error of b, and c is not reported.
        out.Err = err;
      }
      return out;
    }
    if (e.name.empty()) continue;
    // The filter comes after decoding, so an entry of the wrong kind is an error even if nobody
    // asked for its name. Names that the answer lacks are simply absent from the result.
    if (names && std::find(names->begin(), names->end(), e.name) == names->end()) continue;
    ds::LoadedQCL q;
    q.Name = std::move(e.name);
    q.Temp = e.temperature.empty() ? "unknown" : std::move(e.temperature);
    q.Status = e.status.empty() ? "unknown" : std::move(e.status);
    q.State = e.state.empty() ? "unknown" : std::move(e.state);
    q.Busy = e.busy.value_or(0);
    q.Label = e.label.has_value();
    if (e.label) q.QCLName = std::move(e.label->name);
    out.QCLs.push_back(std::move(q));
  }
  // Text after the closing bracket, as in [{"name": "a"}] x, also takes back the entries collected
  // so far.
  if (!reader.Finish()) syntax();
  return out;
}

}  // namespace quorel::agent::qadm
