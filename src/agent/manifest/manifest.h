// Manifests: what the agent has deployed, kept on disk so that a restarted
// agent takes up the same state and a restarted cache server loads the same
// programs and certificates.
//
// In the base directory:
//
//   dep_manifest.json       {"<group id>": QCLDeploy, ...}, trace id and status
//                           emptied; holds private keys: 0600
//   root_manifest.json      the root program's FileVersion
//   base_url_manifest.json  the base-URL CertificateTLS; holds a private key: 0600
//   cmds-current.cli        the start-up command file (qAdm::GenerateCLICmds)
//
// Agent::GenerateManifest (manifest/generate.cc) writes each file, through
// the atomic create routine, only when its text changed since this process
// last wrote it or the file is missing; the closing step of a clean
// reconciliation pass calls it with depMutex held for writing. A kill at any
// instant leaves every file with its old or its new text.
//
// Agent::LoadManifests (manifest/load.cc) runs once at start: it binds the
// stored UID, restores deployments, root record, reload counters and the
// base-URL certificate, and runs a reconciliation pass with backup. A
// manifest that exists but cannot be read or decoded is renamed aside to
// "<name>.corrupt" (replacing an older one) and logged at error level; the
// agent then starts empty, and holds every discard (DiscardsHeld) until a
// group operation arrives, so that the lost restore never reads as "nothing
// is deployed" and wipes the running cache server. While discards are held
// no manifest and no start-up file is written either.
//
//   {
//     WriteLock l(agent.deps.depMutex);
//     agent.GenerateManifest();
//   }
//   agent.LoadManifests();   // at start, before the bus connects
#pragma once

#include <string_view>

namespace quorel::agent::manifest {

inline constexpr std::string_view kDepManifest = "dep_manifest.json";
inline constexpr std::string_view kRootManifest = "root_manifest.json";
inline constexpr std::string_view kBaseURLManifest = "base_url_manifest.json";
inline constexpr std::string_view kCLIFile = "cmds-current.cli";
// Appended to the name of a manifest that could not be restored.
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

}  // namespace quorel::agent::manifest
