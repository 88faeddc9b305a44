// Reconciliation: the deployment map is the truth, and a pass
// (Agent::VerifyDeployments) brings the cache server and the group files in
// line with it. It regenerates the root program, re-resolves certificates,
// rewrites group files that drifted on disk, loads groups the cache server
// no longer shows as loaded, discards what nothing uses (root programs,
// then labels, then programs; never the active program, a busy one or the
// default program), checks that the root or the default program is loaded
// and, only when all of that went well, writes the manifests and the
// start-up file and, when asked, takes a backup.
//
// The start-up link never names a root program that leaves out a group the
// pass loaded: a pass that loads groups after making the root makes it
// again before it writes anything, and a pass that changed the active root
// takes a backup whether asked or not.
//
// Every pass runs with depMutex held for writing, which also guards
// rootQCL's writers, so the pass reads rootQCL without rootQCLMutex; only
// DiscardUnused takes rootQCLMutex (for reading), as GenerateRootQCL holds
// it for writing while it calls VerifyRootQCL.
//
// After a restore at start that failed, discards are held
// (Deployments::DiscardsHeld): the pass loads but discards no program, label or
// certificate, and logs what it would have discarded.
//
//   WriteLock l(agent.deps.depMutex);
//   agent.VerifyDeployments(true);   // after a deploy: with a backup
#pragma once

#include <string_view>

namespace quorel::agent::reconcile {

// Failure texts that stop the manifests and the backup of a pass.
inline constexpr std::string_view kTLSFailed = "verifyDeployments failed for TLS certificates: %v";
inline constexpr std::string_view kRootFailed = "failed to verify root QCL, %v";
inline constexpr std::string_view kTempFailed = "failed to verify temp QCL, %v";
inline constexpr std::string_view kClearTLSFailed = "could not clear quorel from running certificates,%v";

}  // namespace quorel::agent::reconcile
