// The handler of agent.validate: compiles a group as it would be deployed in
// a throw-away instance of the test tool and replies with an error record.
#include <filesystem>
#include <system_error>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/validate/validate.h"
#include "args/accessors.h"
#include "core/path.h"
#include "ds/request.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

// Removes a test directory with its content when the scope ends.
class DirRemover {
 public:
  // Takes over the duty to delete the directory. Copying is disabled because two owners would both
  // remove the same path.
  explicit DirRemover(std::string dir) : dir_(std::move(dir)) {}
  ~DirRemover() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) log::Warning("failed to remove validation tmpdir %s, %v", dir_, ec.message());
  }
  DirRemover(const DirRemover&) = delete;
  DirRemover& operator=(const DirRemover&) = delete;

 private:
  std::string dir_;
};

// The compile test of one group; the failure text or empty on success.
// REQUIRES: nothing held.
Error validateGroup(Agent& a, const ds::QCLDeploy& qg) {
  // A domain whose certificate id is 0 has no certificate and stays out of the list. With an empty
  // list the TLS check and the TLS plan are both skipped.
  std::vector<ds::Domain> certDomains;
  if (qg.Domains) {
    for (const ds::Domain& d : *qg.Domains)
      if (d.Certificate.ID != 0) certDomains.push_back(d);
  }
  if (!certDomains.empty()) {
    // Checked before the test directory is made, so a refusal here leaves nothing on disk.
    auto [validVersion, confEnabled] = a.certs.ReloadableTLS();
    if (!(validVersion && confEnabled)) {
      if (validVersion) {
        // The hyphens of the manual page name are U+2010, as the message
        // has always been written.
        // clang-format off
        return Error::New("Quorel instance supports TLS, but TLS has not been enabled. Set the -A <tls.conf> parameter in Quorel to enable, see `man quorel‐tls‐conf` for details.");
        // clang-format on
      }
      return Errorf(
          "Quorel instance does not support reloadable certificates, quorel version with reloadable certificates: "
          "%t, TLS enabled: %t",
          validVersion, confEnabled);
    }
  }

  const std::string tmpParent = path::Join(a.baseDir, "tmp");
  if (Error e = file::CreateDir(tmpParent)) return Errorf("failed to create validation directory %s, %v", tmpParent, e);
  auto tmp = deploy::makeTempDir(tmpParent, validate::kValidationDirPattern);
  if (!tmp) return Errorf("failed to create tmpDir for validation of QG %d, %v", qg.QCLGroupID, tmp.error());
  log::Debug("create validation tmpdir: %s", *tmp);
  // Placed right after the directory exists and before a file goes into it, so the returns below,
  // early or late, remove it.
  DirRemover remover(*tmp);

  if (Error e = a.CreateFile(*tmp, true, qg.MainQCL)) {
    return Errorf("failed to create file %q, %v", path::Join(*tmp, qg.MainQCL.Name), e);
  }
  // Set by one include with a label; together with Root it picks the script further down.
  bool labelled = false;
  if (qg.Includes) {
    for (const ds::FileVersion& inc : *qg.Includes) {
      if (Error e = a.CreateFile(*tmp, false, inc)) {
        return Errorf("failed to create file %q, %s", path::Join(*tmp, inc.Name), e);
      }
      if (!inc.Label.empty()) labelled = true;
    }
  }
  std::string mainPath = qg.MainQCL.FilePath();
  // The path is given to the tool relative to the search path, so "/main.qcl" becomes "main.qcl".
  if (mainPath.starts_with('/')) mainPath.erase(0, 1);

  QTC data;
  if (!certDomains.empty()) {
    // Carries just the group id and the domains with a certificate, so prepareTLS plans for this
    // group's certificates alone and places their files below the test directory.
    ds::QCLDeploy reduced;
    reduced.QCLGroupID = qg.QCLGroupID;
    reduced.Domains = certDomains;
    auto [plan, errs] = a.certs.prepareTLS(*tmp, {}, {&reduced}, false, a.health.Now());
    // The most specific error is reported first: the group's own, then that of the base-URL
    // certificate, then the joined text of the pass.
    if (errs && errs->HasErrors()) {
      if (Error g = errs->GetError(qg.QCLGroupID)) return Errorf("Validation of QCLGroup failed: %v", g);
      if (Error b = errs->GetError(kBaseURLGroup)) {
        return Errorf("QCLGroup validation failed: unable to resolve the related BaseURL certificate. Error: %v", b);
      }
      return Errorf("QCLGroup validation failed: %v", errs->Error());
    }
    // A skipped certificate of this group fails the validation, since the compile would otherwise
    // pass without it. Skips under other ids are let through.
    if (errs && errs->HasSkipped()) {
      if (Error s = errs->GetSkipped(qg.QCLGroupID)) return Errorf("Validation of QCLGroup failed: %v", s);
    }
    data.TLS = std::move(plan);
  }
  data.QG = qg;
  data.MainQCLPath = mainPath;
  // A colon-separated search path with the test directory ahead of the common one.
  data.QCLPath = *tmp + ":" + a.commonDir;

  // The condition groups as (Root and labelled): a root group without a labelled include gets the
  // shared script.
  auto script = qg.Root && labelled ? RootDeploymentQTC(data) : SharedDeploymentQTC(data);
  if (!script) return Errorf("failed to generate QTC, %v", script.error());
  const std::string scriptPath = path::Join(*tmp, "test.qtc");
  if (Error e = file::Create(scriptPath, *script)) return Errorf("failed to create file %s, %v", scriptPath, e);

  std::map<std::string, std::string> params;
  if (a.qadm) params = a.qadm->GetQTCParams();
  validate::ToolRun run = validate::runQuorelTest(params, qg.CompileTimeout, scriptPath);
  // The order of the checks matters: a run that could not start has no output to judge, and text
  // on standard error is a failure even when the exit code is 0.
  if (run.err) return run.err;
  if (!run.stderrText.empty()) return Error::New(run.stderrText);
  if (run.exitCode != 0) {
    std::string msg = validate::resolveQTCError(run.stdoutText);
    // Error texts name files by their full path; with the random directory erased,
    // "<tmp>/main.qcl" reads "/main.qcl" to the user.
    for (size_t at = msg.find(*tmp); at != std::string::npos; at = msg.find(*tmp, at)) msg.erase(at, tmp->size());
    // Reached when the tool printed nothing useful, for example after a kill at the time-out,
    // where the exit code is -1.
    if (msg.empty()) return Errorf("qtc error could not be resolved, exitCode: %d", run.exitCode);
    return Error::New(std::move(msg));
  }
  return {};
}

// A failure text too long for one bus message (the tool's output can run to
// megabytes) is cut so that the reply still goes out.
void fitReply(ds::ErrorMsg& msg, int64_t maxPayload) {
  constexpr std::string_view kCut = "\n[message cut to fit the bus]";
  // Without a positive limit the message is left whole.
  if (maxPayload <= 0) return;
  for (int i = 0; i < 8; ++i) {
    // The limit applies to the encoded message, so the JSON is measured again in each round;
    // escapes make it longer than the plain text.
    const int64_t size = static_cast<int64_t>(msg.ToJSON().size());
    if (size <= maxPayload) return;
    // The 64 is slack on top of the note's 29 bytes. A reply of 1100000 bytes against a limit of
    // 1048576 is 51424 too long, so over becomes 51517. As over is at least 94, a later round also
    // cuts off the note added by the round before.
    const int64_t over = size - maxPayload + static_cast<int64_t>(kCut.size()) + 64;
    // Later rounds cut a growing multiple of the excess, and the text bottoms out at the note
    // alone.
    int64_t keep = static_cast<int64_t>(msg.ErrorMsg.size()) - over * (i + 1);
    if (keep < 0) keep = 0;
    // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx, so the cut does not
    // split a character.
    size_t cut = static_cast<size_t>(keep);
    while (cut > 0 && (static_cast<unsigned char>(msg.ErrorMsg[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    msg.ErrorMsg = msg.ErrorMsg.substr(0, cut) + std::string(kCut);
  }
}

}  // namespace

void Agent::Validate(const std::string&, const std::string& reply, std::unique_ptr<ds::QCLGroupTrace> request) {
  // A body of JSON null arrives as a null pointer and gets no reply.
  if (!request) return;
  // Both references point into the request, which this method owns until it returns.
  const ds::QCLGroupTrace& trace = *request;
  const ds::QCLDeploy& qg = trace.QCLDeploy;
  log::Debug("%s got validation of QCLGroup %d request", trace.TraceID, qg.QCLGroupID);
  ds::ErrorMsg msg;
  msg.TraceID = trace.TraceID;
  // Sent with success and failure alike, so the receiver can match the answer to group and agent.
  msg.Data = std::map<std::string, ds::RawJSON>{{"qgID", ds::AnyInt(qg.QCLGroupID)},
                                                {"agentName", ds::AnyText(args::GetAgentName())}};

  const Error failure = validateGroup(*this, qg);
  // Fetched after the compile, which can take as long as the group's time-out, so the reply uses
  // the connection that is current by then.
  auto nc = bus.Connection();
  if (failure) {
    log::Error("%s validation failed: %s", trace.TraceID, failure.Text());
    msg.ErrorMsg = failure.Text();
    msg.ErrorCode = 500;
    // Fitting needs the limit of the live connection. Without a connection the publish is replaced
    // by an error that goes to HandleNatsError.
    if (nc) fitReply(msg, nc->MaxPayload());
    Error e = nc ? nc->Publish(reply, msg) : Error::New("not connected");
    HandleNatsError(e, {"validate"});
    return;
  }
  log::Debug("%s compile succeeded for QG %d", trace.TraceID, qg.QCLGroupID);
  // A success reply carries no error text or code; the receiver tells the two outcomes apart by
  // that.
  Error e = nc ? nc->Publish(reply, msg) : Error::New("not connected");
  HandleNatsError(e, {"compile"});
}

}  // namespace quorel::agent
