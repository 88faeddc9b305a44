// The start-up command file: the admin CLI lines a freshly started cache
// server runs to hold the same programs, labels, active program and
// certificates as before, under the same names the live loads use.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/cliarg.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "core/path.h"
#include "log/log.h"

namespace quorel::agent::qadm {

namespace {

// Builds the command text in memory: each step appends finished lines to one list, which is joined
// at the end, and the first error from a deployment, the root program or a certificate drops the
// whole text. Deployments are sorted first, since that order decides which root group counts and
// how the lines follow one another. A root deployment supplies the program lines alone; otherwise
// each group is loaded and labelled, and the root file is loaded and activated. Certificate lines
// come next and the default program last. Strings pass a check before they enter a line.
constexpr std::string_view kRootQCLFile = "root.qcl";

// Values that stand as one argument of a line.
Error Words(std::initializer_list<std::pair<std::string_view, std::string_view>> words) {
  // Values go into the lines unquoted, so a blank would split one argument into two and a line
  // break would start a second command. The first refusal ends the loop, and its text names the
  // value by what.
  for (const auto& [what, value] : words)
    if (Error e = CheckCLIWord(what, value)) return e;
  return {};
}

// "<group>/<file>" after the program name: loadqcl of the group, digest and
// file.
Result<std::string> LoadLine(std::string_view groupDir, std::string_view commonDir, const ds::QCLDeploy& d,
                             const std::string& sha, const ds::FileVersion& f) {
  // The path is relative to the group directory; one that climbs out, such as
  // "../../etc/main.qcl", is refused here before any text is built.
  auto filePath = f.CheckedFilePath();
  if (!filePath) return Fail(Errorf("failed to execute template for load qcl, %w", filePath.error()));
  if (Error e = Words({{"group directory", groupDir},
                       {"common directory", commonDir},
                       {"file digest", sha},
                       {"file path", *filePath}})) {
    return Fail(Errorf("failed to execute template for load qcl, %w", e));
  }
  // The template turns these fields into the program name and the file argument: group 3, digest
  // eff3 and 11 reloads give "qg3_eff3_11 <base>/3/src/main.qcl".
  QCLLoad load;
  load.QCLGroupID = d.QCLGroupID;
  load.Reloads = d.Reloads;
  load.SHA = sha;
  load.Path = std::string(groupDir);
  load.FilePath = *filePath;
  auto line = ExecuteBuiltin(kTmplLoadQCL, QCLLoadValue(load));
  if (!line) return Fail(Errorf("failed to execute template for load qcl, %w", line.error()));
  return Sprintf("qcl.load_files -p %s:%s %s", groupDir, commonDir, *line);
}

// The lines of a root deployment: its labelled includes, its main program,
// and the switch to it.
Error RootDeploymentLines(std::string_view baseDir, std::string_view commonDir, const ds::QCLDeploy& r,
                          std::vector<std::string>& lines) {
  const std::string groupDir = path::Join(baseDir, std::to_string(r.QCLGroupID));
  if (r.Includes) {
    for (const auto& inc : *r.Includes) {
      // An include without a label gets no lines of its own.
      if (inc.Label.empty()) continue;
      auto load = LoadLine(groupDir, commonDir, r, inc.SHA, inc);
      if (!load) return load.error();
      // This name has to equal the one the template wrote into the load line, as the label would
      // otherwise point at a program that was not loaded.
      auto name = QCLName(inc, r);
      if (!name) return Errorf("failed to get name for QCL, %w", name.error());
      // The label is written unquoted as well, so "a b" is refused.
      if (Error e = Words({{"include label", inc.Label}})) return Errorf("failed to get name for QCL, %w", e);
      lines.push_back(std::move(*load));
      lines.push_back(Sprintf("qcl.label %s %s", inc.Label, *name));
    }
  }
  // The main program follows the labelled includes, so their labels exist by the time it is
  // loaded.
  auto name = QCLName(r);
  if (!name) return Errorf("failed to get name for mainQCL, %w", name.error());
  auto filePath = r.MainQCL.CheckedFilePath();
  if (!filePath) return Errorf("failed to get name for mainQCL, %w", filePath.error());
  // This load line is written without the template, so the full path is joined here and checked as
  // one word.
  const std::string mainPath = path::Join(groupDir, *filePath);
  if (Error e = Words({{"group directory", groupDir},
                       {"common directory", commonDir},
                       {"program name", *name},
                       {"file path", mainPath}})) {
    return Errorf("failed to get name for mainQCL, %w", e);
  }
  lines.push_back(Sprintf("qcl.load_files -p %s:%s %s %s", groupDir, commonDir, *name, mainPath));
  lines.push_back("qcl.use " + *name);
  return {};
}

// The lines of a regular group: its main program and its label.
Error RegularDeploymentLines(std::string_view baseDir, std::string_view commonDir, const ds::QCLDeploy& d,
                             std::vector<std::string>& lines) {
  const std::string groupDir = path::Join(baseDir, std::to_string(d.QCLGroupID));
  // An effective digest set on the main file takes the place of its own: with m3 and eff3 the name
  // carries eff3. Load and label share this one value, so both mean the same program.
  const std::string sha = d.MainSHA();
  auto load = LoadLine(groupDir, commonDir, d, sha, d.MainQCL);
  if (!load) return load.error();
  // Path and FilePath stay unset, as the label line holds just the label and the program name,
  // such as "label-7 qg7_m7_12".
  QCLLoad l;
  l.QCLGroupID = d.QCLGroupID;
  l.Reloads = d.Reloads;
  l.SHA = sha;
  auto label = ExecuteBuiltin(kTmplLabelQCL, QCLLoadValue(l));
  if (!label) return Errorf("failed to execute template for load qcl, %w", label.error());
  lines.push_back(std::move(*load));
  lines.push_back("qcl.label " + *label);
  return {};
}

}  // namespace

// Puts the newest first: includes by descending file id, then descending version, and domains by
// descending id. Files 1, 3, 2 and a second version of 3 come out as 3v2, 3v1, 2, 1. Absent lists
// are left alone.
void SortDeploymentLists(ds::QCLDeploy& d) {
  if (d.Includes) {
    std::stable_sort(d.Includes->begin(), d.Includes->end(), [](const ds::FileVersion& a, const ds::FileVersion& b) {
      if (a.FileID != b.FileID) return a.FileID > b.FileID;
      return a.Version > b.Version;
    });
  }
  if (d.Domains) {
    std::stable_sort(d.Domains->begin(), d.Domains->end(),
                     [](const ds::Domain& a, const ds::Domain& b) { return a.ID > b.ID; });
  }
}

Result<std::string> qAdm::GenerateCLICmds(std::string_view baseDir, std::string_view commonDir,
                                          std::vector<ds::QCLDeploy>& deployments, bool reloadableTLS,
                                          const ds::FileVersion& root, const TLS& plan) {
  // Sorts the caller's own vector by ascending group id, so the text does not depend on the order
  // in which the records arrive.
  std::stable_sort(deployments.begin(), deployments.end(),
                   [](const ds::QCLDeploy& a, const ds::QCLDeploy& b) { return a.QCLGroupID < b.QCLGroupID; });
  for (auto& d : deployments) SortDeploymentLists(d);

  // The last match wins, which after the sort is the root group with the highest id: of roots 9
  // and 2, group 9 is taken. The pointer refers into deployments, so the vector must not be
  // reordered or resized from here on.
  const ds::QCLDeploy* rootDeployment = nullptr;
  for (const auto& d : deployments)
    if (d.Root) rootDeployment = &d;

  std::vector<std::string> lines;
  if (rootDeployment) {
    if (Error e = RootDeploymentLines(baseDir, commonDir, *rootDeployment, lines)) return Fail(e);
  } else {
    // Regular groups and the root file count just when no root deployment exists; with one,
    // neither gets a line.
    for (const auto& d : deployments)
      if (Error e = RegularDeploymentLines(baseDir, commonDir, d, lines)) return Fail(e);
    // An empty digest means there is no root program, and then the groups are loaded and labelled
    // without any of them being activated.
    if (!root.SHA.empty()) {
      auto name = RootQCLName(root);
      if (!name) return Fail(Errorf("failed to retrieve name for root QCL, %w", name.error()));
      const std::string rootPath = path::Join(baseDir, kRootQCLFile);
      if (Error e = Words({{"common directory", commonDir}, {"root QCL name", *name}, {"root QCL path", rootPath}})) {
        return Fail(Errorf("failed to retrieve name for root QCL, %w", e));
      }
      lines.push_back(Sprintf("qcl.load_files -p %s %s %s", commonDir, *name, rootPath));
      lines.push_back("qcl.use " + *name);
    }
  }

  // The loads stand between closing and opening the sockets, and one commit follows the last of
  // them. Without loads the whole block is left out, "start" included.
  if (reloadableTLS && !plan.Loads.empty()) {
    lines.push_back("socket.close");
    lines.push_back("start");
    for (const auto& load : plan.Loads) {
      // A load command holds several arguments, so blanks are allowed here, unlike in Words; a
      // line break is still refused.
      if (Error e = CheckCLIText("certificate load", load.Command)) return Fail(e);
      lines.push_back("tls.cert.load " + load.Command);
    }
    lines.push_back("tls.cert.commit");
    lines.push_back("socket.open");
  }

  // A failure here costs just the default program's lines and a warning; the text built so far is
  // still returned.
  if (Error e = CreateTmpQCL(false)) {
    log::Warning("failed to generate output for temp QCL for the CLI file, %v", e);
  } else {
    const std::string name = std::string(kTempRootPrefix) + DefaultQCLSHA();
    lines.push_back(
        Sprintf("qcl.load_files -p %s %s %s", commonDir, name, path::Join(baseDir, kTempRootFile)));
    // With deployments present the default program is loaded but not made active.
    if (deployments.empty()) lines.push_back("qcl.use " + name);
  }

  // The lines joined by line ends, and one more line end.
  std::string text = lines.empty() ? "\n" : "";
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

}  // namespace quorel::agent::qadm
