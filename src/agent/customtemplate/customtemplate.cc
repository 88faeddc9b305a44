// The custom QCL template record: reading, applying and checking the file.
#include "agent/customtemplate/customtemplate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "agent/naming.h"
#include "agent/validate/validate.h"
#include "core/path.h"
#include "core/syserr.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent::customtemplate {

namespace {

// Keeps a text template in step with its file and renders program source through it. LoadCandidate
// compares the file's stamp with the stored one and reads and parses the file only when they
// differ; commit then puts the result in force. Load does this unchecked, while checkAndReload
// first has validateTemplate compile a minimal program through the candidate. Errors that wrap
// errTemplateRejected decide whether the stamp is remembered or the file is tried again. File
// reading and the check run without the lock, which covers only the stored state and rendering
// from it.
constexpr std::string_view kTemplateName = "customQCL";

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// One shared instance, wrapped with %w by validateTemplate and recognised with Is in
// checkAndReload.
const Error& errTemplateRejected() {
  static const Error e = Error::New("template rejected");
  return e;
}

Result<std::string> renderTemplate(const tmpl::Template& t, std::string_view source) {
  return t.Execute(tmpl::Record("customQCLData", {{"QCL", tmpl::Value(std::string(source))}}));
}

customQCLTemplate::customQCLTemplate(std::string path) : path_(std::move(path)) {}

bool customQCLTemplate::Loaded() const {
  std::shared_lock<RWMutex> l(mutex);
  return loaded;
}

std::pair<std::optional<templateCandidate>, Error> customQCLTemplate::LoadCandidate() {
  bool wasLoaded;
  int64_t mod, size;
  {
    // Copies the stored stamp and releases the lock, so slow file access does not hold up a
    // commit.
    std::shared_lock<RWMutex> l(mutex);
    wasLoaded = loaded;
    mod = lastMod;
    size = lastSize;
  }
  // The stamp is taken before the content. If the file is edited in between, the older stamp is
  // stored and the next look sees a difference and reads again.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {std::nullopt, PathError("stat", path_, errno)};
  templateCandidate c;
  c.mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  c.size = static_cast<int64_t>(st.st_size);
  // Without wasLoaded, the initial zero stamp would count as a file already seen.
  if (wasLoaded && c.mod == mod && c.size == size) return {std::nullopt, Error()};

  auto text = readFile(path_);
  // The candidate goes back with its stamp but no template, which lets checkAndReload skip this
  // content until the file changes.
  if (!text) return {std::move(c), text.error()};
  auto parsed = tmpl::Template::Parse(kTemplateName, *text);
  if (!parsed) return {std::move(c), parsed.error()};
  c.tmpl = std::move(*parsed);
  return {std::move(c), Error()};
}

Result<bool> customQCLTemplate::Load() {
  auto [c, err] = LoadCandidate();
  // A failed read or parse ends here, before commit, so neither template nor stamp is taken.
  if (err) return Fail(err);
  if (!c) return false;
  commit(*c);
  return true;
}

// Template and stamp change under one exclusive lock, so a reader cannot see one without the
// other. The callers here pass a candidate that holds a template.
void customQCLTemplate::commit(const templateCandidate& c) {
  std::unique_lock<RWMutex> l(mutex);
  template_ = c.tmpl;
  lastMod = c.mod;
  lastSize = c.size;
  loaded = true;
}

void customQCLTemplate::skipUntilChanged(int64_t mod, int64_t size) {
  std::unique_lock<RWMutex> l(mutex);
  lastMod = mod;
  lastSize = size;
  loaded = true;
}

Result<std::string> customQCLTemplate::TemplateToQCL(std::string_view source) {
  std::shared_lock<RWMutex> l(mutex);
  // Both are tested because skipUntilChanged sets loaded even when no template was ever committed.
  if (!loaded || !template_) return Fail(Error::New("template defined but not loaded."));
  return renderTemplate(*template_, source);
}

std::pair<std::string, bool> customQCLTemplate::EffectiveSHA(std::string_view packedSource,
                                                             std::string_view fallback) {
  ds::FileVersion f;
  f.Source = std::string(packedSource);
  auto bytes = deploy::UnpackSource(f);
  // If unpacking or rendering fails, the caller gets its fallback digest and false.
  if (!bytes) return {std::string(fallback), false};
  auto out = TemplateToQCL(*bytes);
  if (!out) return {std::string(fallback), false};
  return {file::SHABuf(*out), true};
}

Error validateTemplate(const tmpl::Template& candidate, std::string_view baseDir, std::string_view commonDir,
                       const std::map<std::string, std::string>& parameters, Duration timeout) {
  auto rendered = renderTemplate(candidate, kMinimalQCL);
  if (!rendered) {
    return Errorf("failed to render validation QCL with candidate template: %v: %w", rendered.error(),
                  errTemplateRejected());
  }
  const std::string tmpParent = path::Join(baseDir, "tmp");
  if (Error e = file::CreateDir(tmpParent)) return Errorf("failed to create validation directory %s, %v", tmpParent, e);
  auto tmp = deploy::makeTempDir(tmpParent, validate::kTemplateDirPattern);
  if (!tmp) return Errorf("failed to create tmpDir for template validation, %v", tmp.error());
  // Removes the directory on each return below; the error_code overload keeps a failed removal
  // from throwing out of the destructor.
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{*tmp};

  const std::string qclPath = path::Join(*tmp, kValidationQCLFile);
  if (Error e = file::Create(qclPath, *rendered)) return Errorf("failed to create file %s, %v", qclPath, e);

  QTC data;
  data.MainQCLPath = std::string(kValidationQCLFile);
  data.QCLPath = *tmp + ":" + std::string(commonDir);
  auto script = templateValidationQTC(data);
  if (!script) return Errorf("failed to generate QTC, %v", script.error());
  const std::string scriptPath = path::Join(*tmp, "test.qtc");
  if (Error e = file::Create(scriptPath, *script)) return Errorf("failed to create file %s, %v", scriptPath, e);

  if (timeout <= Duration::zero()) timeout = kDefaultCheckTimeout;
  validate::ToolRun run = validate::runQuorelTest(parameters, timeout, scriptPath);
  // Returned without the rejection mark, so trouble running the tool leads to a retry and not to a
  // skipped template.
  if (run.err) return run.err;
  // Text on stderr rejects the template even when the exit code is 0.
  if (!run.stderrText.empty()) return Errorf("%s: %w", run.stderrText, errTemplateRejected());
  if (run.exitCode != 0) {
    std::string msg = validate::resolveQTCError(run.stdoutText);
    // Strips the temporary directory, so its path followed by /template-validation.qcl is logged
    // as just /template-validation.qcl. The search resumes at the same position because the erased
    // text has closed up.
    for (size_t at = msg.find(*tmp); at != std::string::npos; at = msg.find(*tmp, at)) msg.erase(at, tmp->size());
    if (msg.empty()) {
      return Errorf("qtc error could not be resolved, exitCode: %d: %w", run.exitCode, errTemplateRejected());
    }
    return Errorf("%s: %w", msg, errTemplateRejected());
  }
  return {};
}

bool customQCLTemplate::checkAndReload(std::string_view baseDir, std::string_view commonDir,
                                       const std::map<std::string, std::string>& parameters, Duration timeout) {
  auto [c, err] = LoadCandidate();
  // No candidate means an unchanged file or a failed stat; only the latter is logged, and it
  // recurs on each call while it lasts.
  if (!c) {
    if (err) log::Error("could not load custom QCL template: %v", err);
    return false;
  }
  if (err) {
    log::Error("custom QCL template changed but failed to load, keeping previous template: %v", err);
    skipUntilChanged(c->mod, c->size);
    return false;
  }
  // A candidate without an error holds a template, so the dereference is valid here.
  Error v = validateTemplate(*c->tmpl, baseDir, commonDir, parameters, timeout);
  if (!v) {
    commit(*c);
    return true;
  }
  if (v.Is(errTemplateRejected())) {
    log::Error("custom QCL template changed but failed validation, keeping previous template: %v", v);
    skipUntilChanged(c->mod, c->size);
    return false;
  }
  // The stamp is left as it was, so the next call finds the same file changed and checks it again.
  log::Error("could not validate custom QCL template, will retry: %v", v);
  return false;
}

}  // namespace quorel::agent::customtemplate
