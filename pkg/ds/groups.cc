/*
 * Describes the controller's group, deployment, upgrade and source records to the codec, and
 * answers a few questions about them. The tables nest: a group or deploy refers to file, state and
 * agent records that have tables of their own, so a change to an inner table alters the text of
 * each record that holds it. The second name of a field is not always the first in camel case, and
 * similar fields are spelled differently from record to record. The methods at the end only read
 * their record and give absent lists, configurations and times a plain default.
 */
#include "ds/groups.h"

#include <algorithm>

namespace quorel::ds {

QUOREL_DS_TABLE(GitConfig) {
  using R = GitConfig;
  // MainQCL is a plain string in this record, not the FileVersion that goes by the same name in
  // QCLGroup, Deploy, DeployLog and RollingUpgrade.
  static const RecordDesc d("GitConfig", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitRepoID>("GitRepoID", "gitRepoId"),
      Field<&R::Dir>("Dir", "dir"),
      Field<&R::Branch>("Branch", "branch"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Exclude>("Exclude", "exclude"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(QGState) {
  using R = QGState;
  // The ids are spelled "qclGroupId" and "agentId" here but "qclGroupID" and "agentID" in
  // DeployState. Both spellings are part of the text form, so making them uniform would change
  // what peers read and write.
  static const RecordDesc d("QGState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupId"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::Deployed>("Deployed", "deployed"),
      Field<&R::Error>("Error", "error"),
      Field<&R::Retries>("Retries", "retries"),
      Field<&R::SHA>("SHA", "sha"),
      Field<&R::RollingUpgrade>("RollingUpgrade", "rollingUpgrade"),
      Field<&R::LastFailed>("LastFailed", "lastFailed"),
      Field<&R::LastRetry>("LastRetry", "lastRetry"),
      Field<&R::DeployedAt>("DeployedAt", "deployedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(QCLGroup) {
  using R = QCLGroup;
  // CompileTimeout is the one field here without a second name, and the one marked kOmitEmpty.
  // RoutingRules and GitConfig are optional, so code that reads them must test for presence first,
  // as HasGitRepo does.
  static const RecordDesc d("QCLGroup", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Root>("Root", "root"),
      Field<&R::TrackLatest>("TrackLatest", "trackLatest"),
      Field<&R::Deployed>("Deployed", "deployed"),
      Field<&R::RoutingRulesID>("RoutingRulesID", "routingRulesId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::RoutingRules>("RoutingRules", "routingRules"),
      Field<&R::GitConfig>("GitConfig", "gitConfig"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::AgentStates>("AgentStates", "agentStates"),
      Field<&R::RouterStates>("RouterStates", "routerStates"),
      Field<&R::Domains>("Domains", "domains"),
      Field<&R::TagSets>("TagSets", "tagSets"),
      Field<&R::CompileTimeout>("CompileTimeout", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(DeployState) {
  using R = DeployState;
  // CompileTime is a ds::Duration, whereas the CompileTimeout of a group is a quorel::Duration;
  // the codec is picked from the member's type, so swapping one for the other can change the
  // written form.
  static const RecordDesc d("DeployState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::AgentID>("AgentID", "agentID"),
      Field<&R::Status>("Status", "status"),
      Field<&R::Error>("Error", "error"),
      Field<&R::CompileTime>("CompileTime", "compileTime"),
  });
  return d;
}

QUOREL_DS_TABLE(Deploy) {
  using R = Deploy;
  // Agents holds whole Agent records, while DeployStates refers to agents by AgentID. FilterTags
  // alone carries kOmitEmpty.
  static const RecordDesc d("Deploy", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitSHA>("GitSHA", "gitSHA"),
      Field<&R::DeployMethod>("DeployMethod", "deployMethod"),
      Field<&R::Detached>("Detached", "detached"),
      Field<&R::Root>("Root", "root"),
      Field<&R::Status>("Status", "status"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::Agents>("Agents", "agents"),
      Field<&R::DeployStates>("DeployStates", "deployStates"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::ExpireAt>("ExpireAt", "expireAt"),
      Field<&R::FilterTags>("FilterTags", "filterTags", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(DeployLog) {
  using R = DeployLog;
  // MainQCL and Includes are full FileVersion records, though MatchesFiles looks only at their
  // FileID and Version.
  static const RecordDesc d("DeployLog", {
      Field<&R::ID>("ID", "id"),
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
  });
  return d;
}

QUOREL_DS_TABLE(RollingUpgradeAgent) {
  using R = RollingUpgradeAgent;
  static const RecordDesc d("RollingUpgradeAgent", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::AgentID>("AgentID", "agentID"),
      Field<&R::Position>("Position", "position"),
      Field<&R::Status>("Status", "status"),
      Field<&R::Error>("Error", "error"),
      Field<&R::StartedAt>("StartedAt", "startedAt"),
      Field<&R::CompletedAt>("CompletedAt", "completedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(RollingUpgrade) {
  using R = RollingUpgrade;
  // Agents here is a list of RollingUpgradeAgent, each with its own position, status and times,
  // unlike the Agent records in Deploy.
  static const RecordDesc d("RollingUpgrade", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitSHA>("GitSHA", "gitSHA"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::Agents>("Agents", "agents"),
      Field<&R::Interval>("Interval", "interval"),
      Field<&R::AutoApply>("AutoApply", "autoApply"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::PausedAt>("PausedAt", "pausedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(File) {
  using R = File;
  static const RecordDesc d("File", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Dir>("Dir", "dir"),
      Field<&R::Branch>("Branch", "branch"),
      Field<&R::Label>("Label", "label"),
      Field<&R::GitRepoID>("GitRepoID", "gitRepoId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(GitRepo) {
  using R = GitRepo;
  // Token goes by "authToken", not by a lower-case form of its member name.
  static const RecordDesc d("GitRepo", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::URL>("URL", "url"),
      Field<&R::Token>("Token", "authToken"),
      Field<&R::Username>("Username", "username"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(UniqID) {
  using R = UniqID;
  // No second names are given, so both fields go by their identifiers alone.
  static const RecordDesc d("UniqID", {
      Field<&R::FileID>("FileID"),
      Field<&R::Version>("Version"),
  });
  return d;
}

// Compares identity, not content: names, sources and digests are ignored. A log with main 1 at
// version 3 and includes 5 at 1 and 6 at 2 matches the same main with includes given as 6 at 2, 5
// at 1; asking for 5 at version 2 fails.
bool DeployLog::MatchesFiles(const FileVersion& main, const std::vector<FileVersion>& includes) const {
  if (MainQCL.FileID != main.FileID || MainQCL.Version != main.Version) return false;
  // An absent list counts as empty, so it matches an empty vector of includes.
  const size_t have = Includes ? Includes->size() : 0;
  if (have != includes.size()) return false;
  for (const FileVersion& want : includes) {
    // Includes needs no further null test: the loop body runs only when includes is non-empty, and
    // the equal sizes then prove that the list is present. Each wanted file scans the whole list,
    // so the cost grows with the square of the count.
    const bool found = std::any_of(Includes->begin(), Includes->end(), [&](const FileVersion& f) {
      return f.FileID == want.FileID && f.Version == want.Version;
    });
    if (!found) return false;
  }
  return true;
}

// The presence test must come first, since it guards the dereference. A present configuration with
// repository id 0 still counts as having no repository.
bool QCLGroup::HasGitRepo() const { return GitConfig && GitConfig->GitRepoID > 0; }
// Goes through HasGitRepo so that an absent configuration is never dereferenced and a negative id
// comes back as 0.
int64_t QCLGroup::GitRepoID() const { return HasGitRepo() ? GitConfig->GitRepoID : 0; }

// A caller cannot tell an absent time from a stored zero time through these three getters; where
// that matters, test the optional member itself.
Time QGState::GetLastFailed() const { return LastFailed.value_or(Time()); }
Time QGState::GetLastRetry() const { return LastRetry.value_or(Time()); }
Time QGState::GetDeployedAt() const { return DeployedAt.value_or(Time()); }

}  // namespace quorel::ds
