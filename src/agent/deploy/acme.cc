// ACME HTTP-01 answers, served by the cache server from the acme directory.
#include "agent/deploy/deploy.h"
#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "helpers/regexp.h"
#include "log/log.h"

namespace quorel::agent::deploy {

namespace {

// 21 or more letters, digits, "-" or "_": a token can never name another
// directory or a hidden file.
const helpers::Regexp& TokenPattern() {
  static const helpers::Regexp re = helpers::Regexp::MustCompile(R"(^[[:alnum:]\-_]{21,}$)");
  return re;
}
// Compiled when the process starts, not at the first answer.
[[maybe_unused]] const helpers::Regexp& kTokenPatternAtStart = TokenPattern();

Result<std::string> SolutionPath(const ds::ACMEChallengeSolution& s, std::string_view baseDir) {
  if (!TokenPattern().MatchString(s.Name)) return Fail(Error::New("invalid ACME token"));
  return path::Join(baseDir, kAcmeChallengeDir, s.Name);
}

}  // namespace

Error acmeDeploySolution(const ds::ACMEChallengeSolution& solution, std::string_view baseDir) {
  auto target = SolutionPath(solution, baseDir);
  if (!target) return target.error();
  log::Debug("ACME: deploying solution to %s", *target);
  const std::string dir = path::Join(baseDir, kAcmeChallengeDir);
  if (Error e = file::CreateDir(dir)) {
    return Errorf("could not create ACME challenge solution directory '%s': %w", dir, e);
  }
  if (Error e = file::Create(*target, solution.Solution)) {
    return Errorf("could not create ACME challenge solution file '%s': %w", *target, e);
  }
  return {};
}

Error acmeUndeploySolution(const ds::ACMEChallengeSolution& solution, std::string_view baseDir) {
  auto target = SolutionPath(solution, baseDir);
  if (!target) return target.error();
  log::Debug("ACME: undeploying solution from %s", *target);
  Error e = file::RemoveFile(path::Join(baseDir, kAcmeChallengeDir), solution.Name);
  if (!e) return {};
  if (IsNotExist(e)) {
    log::Debug("could not find ACME solution file to remove: %s", *target);
    return {};
  }
  return Errorf("could not remove ACME challenge solution file '%s': %w", *target, e);
}

}  // namespace quorel::agent::deploy
