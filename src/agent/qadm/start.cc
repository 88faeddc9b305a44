// Starting the cache server's worker and the default program "temp_root".
#include <mutex>
#include <shared_mutex>

#include "agent/cliarg.h"
#include "agent/qadm/internal.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent::qadm {

using detail::Contains;
using detail::OK;

namespace {
// These texts are searched for inside the answer, because the status alone cannot tell the cases
// apart: a refused start and a worker that already runs can both come with 300.
constexpr std::string_view kNoQCL = "No QCL available";
constexpr std::string_view kRunning = "Child in state running";
constexpr std::string_view kAlreadyLoaded = "Already a QCL named";
}  // namespace

StartResult qAdm::StartQuorel() {
  auto r = exec("start", "", kCommandTimeout);
  StartResult out{r.Response.StatusCode, std::move(r.Response.Payload), Error()};
  // An answer of 300 with "Child in state running" is a success, while 300 with "Child in state
  // stopping" goes on to become "start failed".
  if ((!r.Err && out.StatusCode == 200) || Contains(out.Payload, kRunning)) return out;
  out.Err = HandleError(Error::New("start failed"), out.StatusCode);
  return out;
}

Error qAdm::Start(std::string_view commonDir) {
  StartResult first = StartQuorel();
  // StartQuorel reports this case as an error too, so the payload decides whether the start can be
  // rescued by activating a program.
  const bool noQCL = Contains(first.Payload, kNoQCL);
  if (first.Err && !noQCL) return Errorf("Quorel init failed: %w", first.Err);
  if (noQCL) {
    // No active program, so the worker cannot start: activate the default
    // program and try again.
    if (Error e = DeployTempQCL(commonDir)) return e;
    StartResult second = StartQuorel();
    if (second.Err) return Errorf("start failed: %w", second.Err);
  }
  // Runs only after a successful start and returns nothing, so a limit that cannot be raised does
  // not fail the start.
  prepareCLIOnce();
  return {};
}

Error qAdm::CreateTmpQCL(bool force) {
  std::string text;
  bool custom = false;
  if (!customDefaultQCL.empty()) {
    if (file::Exists(customDefaultQCL)) {
      if (auto content = file::ReadFile(customDefaultQCL)) {
        text = std::move(*content);
        custom = true;
      } else {
        log::Warning("failed to read custom default QCL, using default one.");
      }
    } else {
      log::Warning("custom default QCL doesn't exist, using default one.");
    }
  }
  // Rendered even when a custom program was read; a template failure is then only logged, and is
  // returned just when the built-in text is needed.
  auto rendered = RenderTmpRootQCL(path::Join(baseDir, kAcmeDir));
  if (!rendered) log::Error("failed to generate root qcl from template %v", rendered.error());
  if (!custom) {
    // Never write an empty default program.
    if (!rendered) return Errorf("failed to create temp QCL: %w", rendered.error());
    text = std::move(*rendered);
  }
  {
    // The digest follows the text chosen now, even when an existing file is kept below because
    // force is off.
    std::unique_lock<RWMutex> l(mutex);
    defaultQCLSHA = file::SHABuf(text);
  }
  const std::string file = path::Join(baseDir, kTempRootFile);
  if (force || !file::Exists(file)) {
    if (Error e = file::Create(file, text)) return Errorf("failed to create temp QCL: %w", e);
  }
  return {};
}

Error qAdm::DeployTempQCL(std::string_view commonDir) {
  // Forcing the write keeps the file in step with the digest in the name, so a listed program of
  // that name has this very text and needs no load.
  if (Error e = CreateTmpQCL(true)) return e;
  const std::string name = DefaultQCLName();
  const std::string file = path::Join(baseDir, kTempRootFile);
  // Both paths go unquoted into the space-separated arguments of the load, so they are checked
  // before any command is sent.
  if (Error e = CheckCLIWord("common directory", commonDir)) return e;
  if (Error e = CheckCLIWord("default QCL path", file)) return e;

  QCLListResult list = QCLList();
  if (list.Err) return Errorf("failed to get QCLs: %w", list.Err);
  bool loaded = false;
  for (const auto& q : list.QCLs) loaded = loaded || q.Name == name;

  if (!loaded) {
    auto r = exec("qcl.load_files", Sprintf("-p %s %s %s", commonDir, name, file), kCommandTimeout);
    // The name may have been loaded since the list was read, so that refusal counts as loaded.
    if (!OK(r) && !Contains(r.Response.Payload, kAlreadyLoaded)) {
      return HandleError(
          Errorf("failed to load qcl temp: %w, (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
          r.Response.StatusCode);
    }
  }
  // Needed even when the load was skipped, since a loaded program is not necessarily the active
  // one.
  auto r = exec("qcl.use", name, kCommandTimeout);
  if (!OK(r)) {
    return HandleError(
        Errorf("failed to use qcl temp: %w, (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
        r.Response.StatusCode);
  }
  return {};
}

}  // namespace quorel::agent::qadm
