// The controller's records of groups, deployments and their sources: the
// QCL group with its per-agent state, deploy orders and their logs, rolling
// upgrades, and the files and git repositories the programs come from. The
// agent meets a QCLGroup inside an Invalidation and leaves it as read.
//
//   ds::QCLGroup g;
//   ds::FromJSON(text, g);
//   if (g.HasGitRepo()) repo = g.GitRepoID();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/nodes.h"
#include "ds/routing.h"
#include "ds/values.h"

namespace quorel::ds {

// Records are declared so that each one follows the records it holds.
// Member types are written with ds:: where a field shares its type's name.

struct GitConfig {
  int64_t QCLGroupID = 0;
  int64_t GitRepoID = 0;
  std::string Dir;
  std::string Branch;
  std::string MainQCL;
  std::string Exclude;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(GitConfig);

struct QGState {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  bool Deployed = false;
  std::string Error;
  int64_t Retries = 0;
  std::string SHA;
  ds::QGRollingUpgradeStatus RollingUpgrade{};
  std::optional<ds::Time> LastFailed;
  std::optional<ds::Time> LastRetry;
  std::optional<ds::Time> DeployedAt;
  // The referenced time, or the zero time when absent.
  ds::Time GetLastFailed() const;
  ds::Time GetLastRetry() const;
  ds::Time GetDeployedAt() const;
};
QUOREL_DS_RECORD(QGState);

struct QCLGroup {
  int64_t ID = 0;
  std::string Name;
  bool Root = false;
  bool TrackLatest = false;
  bool Deployed = false;
  int64_t RoutingRulesID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  std::optional<ds::RoutingRules> RoutingRules;
  std::optional<ds::GitConfig> GitConfig;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  List<ds::QGState> AgentStates;
  List<ds::RouterState> RouterStates;
  List<ds::Domain> Domains;
  ds::TagSet TagSets;
  quorel::Duration CompileTimeout{};
  // GitConfig is present and its GitRepoID is above 0.
  bool HasGitRepo() const;
  // GitConfig's GitRepoID when HasGitRepo, else 0.
  int64_t GitRepoID() const;
};
QUOREL_DS_RECORD(QCLGroup);

struct DeployState {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  ds::DeployStatus Status{};
  std::string Error;
  ds::Duration CompileTime;
};
QUOREL_DS_RECORD(DeployState);

struct Deploy {
  int64_t QCLGroupID = 0;
  std::string GitSHA;
  ds::DeployMethod DeployMethod{};
  bool Detached = false;
  bool Root = false;
  ds::DeployStatus Status{};
  std::optional<ds::Time> CreatedAt;
  List<ds::Agent> Agents;
  List<ds::DeployState> DeployStates;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  std::optional<ds::Time> ExpireAt;
  List<std::string> FilterTags;
};
QUOREL_DS_RECORD(Deploy);

struct DeployLog {
  int64_t ID = 0;
  int64_t QCLGroupID = 0;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  std::optional<ds::Time> CreatedAt;
  // MainQCL has main's FileID and Version, and the includes are the given
  // ones (same count, every given FileID/Version pair present; any order).
  bool MatchesFiles(const ds::FileVersion& main, const std::vector<ds::FileVersion>& includes) const;
};
QUOREL_DS_RECORD(DeployLog);

struct RollingUpgradeAgent {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  int64_t Position = 0;
  ds::RollingUpgradeStatus Status{};
  std::string Error;
  std::optional<ds::Time> StartedAt;
  std::optional<ds::Time> CompletedAt;
};
QUOREL_DS_RECORD(RollingUpgradeAgent);

struct RollingUpgrade {
  int64_t QCLGroupID = 0;
  std::string GitSHA;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  List<ds::RollingUpgradeAgent> Agents;
  quorel::Duration Interval{};
  bool AutoApply = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  std::optional<ds::Time> PausedAt;
};
QUOREL_DS_RECORD(RollingUpgrade);

struct File {
  int64_t ID = 0;
  std::string Name;
  std::string Dir;
  std::string Branch;
  std::string Label;
  int64_t GitRepoID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(File);

struct GitRepo {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Token;
  std::string Username;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(GitRepo);

struct UniqID {
  int64_t FileID = 0;
  int64_t Version = 0;
};
QUOREL_DS_RECORD(UniqID);

}  // namespace quorel::ds
