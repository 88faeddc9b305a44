// One QCL file of a group, from the packed source the controller sends.
#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "core/format.h"
#include "core/path.h"
#include "core/textform.h"
#include "file/file.h"
#include "log/log.h"
#include "zip/zip.h"

namespace quorel::agent {

Error Agent::CreateFile(std::string_view dir, bool main, const ds::FileVersion& in) {
  const ds::FileVersion f = in;
  // On the wire: Base64 of gzip of Base64 of the file's bytes.
  auto unpacked = zip::Unpack(f.Source);
  if (!unpacked) return Errorf("failed to unpack source for %q, %w", f.Name, unpacked.error());
  auto bytes = text::Base64Decode(*unpacked);
  if (!bytes) return Errorf("failed to decode source for file %q, %w", f.Name, bytes.error());

  std::string content = std::move(*bytes);
  if (main && customQCLTemplate) {
    auto templated = customQCLTemplate->TemplateToQCL(content);
    if (templated) {
      content = std::move(*templated);
    } else {
      log::Warning("failed to apply custom QCL template for file, %s, %v", f.Name, templated.error());
    }
  }

  // The controller names the file; it must stay below dir.
  auto rel = f.CheckedFilePath();
  if (!rel) return rel.error();
  const std::string target = path::Join(dir, *rel);
  const std::string fileDir = path::Dir(target);
  if (Error e = file::CreateDir(fileDir)) {
    return Errorf("failed to create dir for %q for file %q, %v", fileDir, f.Name, e);
  }
  if (Error e = file::Create(target, content)) return Errorf("failed to create file %q, %v", f.Name, e);
  log::Debug("created file: %s", target);
  return {};
}

}  // namespace quorel::agent
