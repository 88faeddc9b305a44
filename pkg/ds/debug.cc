/*
 * Lays out the debug record and its parts as JSON, one field table per record. Each table is a
 * function-local static, built on the first call and shared by later ones. An entry ties a struct
 * member to its key, and an entry with a single name uses that name as the key. The tables nest:
 * AgentDebug embeds Debug, which holds a Memory under "memory", which in turn embeds
 * RuntimeMemStats. DecodeFields tries the entry after the last match before it searches, so a
 * table in the order of the written members is the quick path.
 */
#include "ds/debug.h"

namespace quorel::ds {

// The member Text goes under the key "Msg", so renaming the C++ member leaves the JSON unchanged,
// while changing the string does not.
QUOREL_DS_TABLE(log::Msg) {
  static const RecordDesc d("Msg", {
      Field<&log::Msg::Text>("Msg"),
      Field<&log::Msg::Timestamp>("Timestamp"),
  });
  return d;
}

// One list per level. A level that was not kept is null, and reading that null empties the list
// instead of failing.
QUOREL_DS_TABLE(log::Saved) {
  // the ring positions are not exported
  static const RecordDesc d("Saved", {
      Field<&log::Saved::Errors>("Errors", "errors"),
      Field<&log::Saved::Warnings>("Warnings", "warnings"),
      Field<&log::Saved::Infos>("Infos", "infos"),
      Field<&log::Saved::Debugs>("Debugs", "debugs"),
  });
  return d;
}

// No separate keys are given, so the names are themselves the JSON keys, capitals included, unlike
// the lower-case style of most keys in Debug. Changing a name here changes the written form.
QUOREL_DS_TABLE(RuntimeMemStats) {
  using M = RuntimeMemStats;
  static const RecordDesc d("RuntimeMemStats", {
      Field<&M::Alloc>("Alloc"),
      Field<&M::TotalAlloc>("TotalAlloc"),
      Field<&M::Sys>("Sys"),
      Field<&M::Lookups>("Lookups"),
      Field<&M::Mallocs>("Mallocs"),
      Field<&M::Frees>("Frees"),
      Field<&M::HeapAlloc>("HeapAlloc"),
      Field<&M::HeapSys>("HeapSys"),
      Field<&M::HeapIdle>("HeapIdle"),
      Field<&M::HeapInuse>("HeapInuse"),
      Field<&M::HeapReleased>("HeapReleased"),
      Field<&M::HeapObjects>("HeapObjects"),
      Field<&M::StackInuse>("StackInuse"),
      Field<&M::StackSys>("StackSys"),
      Field<&M::MSpanInuse>("MSpanInuse"),
      Field<&M::MSpanSys>("MSpanSys"),
      Field<&M::MCacheInuse>("MCacheInuse"),
      Field<&M::MCacheSys>("MCacheSys"),
      Field<&M::BuckHashSys>("BuckHashSys"),
      Field<&M::GCSys>("GCSys"),
      Field<&M::OtherSys>("OtherSys"),
      Field<&M::NextGC>("NextGC"),
      Field<&M::LastGC>("LastGC"),
      Field<&M::PauseTotalNs>("PauseTotalNs"),
      Field<&M::NumGC>("NumGC"),
      Field<&M::NumForcedGC>("NumForcedGC"),
      Field<&M::GCCPUFraction>("GCCPUFraction"),
      Field<&M::EnableGC>("EnableGC"),
      Field<&M::DebugGC>("DebugGC"),
  });
  return d;
}

// MemStats is embedded, so its figures stand beside PauseNs rather than under a "MemStats" key:
// inside Debug, Alloc is found at memory, then Alloc. A new entry must therefore not reuse a key
// of RuntimeMemStats.
QUOREL_DS_TABLE(Memory) {
  static const RecordDesc d("Memory", {
      Field<&Memory::MemStats>("MemStats", kEmbedded),
      Field<&Memory::PauseNs>("PauseNs"),
      Field<&Memory::PauseEnd>("PauseEnd"),
      Field<&Memory::BySize>("BySize"),
  });
  return d;
}

// Keys do not always follow from the member names: the NatsStats members drop "Stats", as in
// NatsStatsInMsgs and "natsInMsgs", and "CPUs" and "CPUThreads" keep their capitals. Check the key
// itself before renaming or adding an entry. Because AgentDebug embeds this record, these keys
// share one level with its own.
QUOREL_DS_TABLE(Debug) {
  using D = Debug;
  static const RecordDesc d("Debug", {
      Field<&D::Version>("Version", "version"),
      Field<&D::Revision>("Revision", "revision"),
      Field<&D::Memory>("Memory", "memory"),
      Field<&D::GCPauseQuantiles>("GCPauseQuantiles", "gcPauseQuantiles"),
      Field<&D::GCLastRun>("GCLastRun", "gcLastRun"),
      Field<&D::GCPauseTotal>("GCPauseTotal", "gcPauseTotal"),
      Field<&D::GCNumRuns>("GCNumRuns", "gcNumRuns"),
      Field<&D::CPUs>("CPUs", "CPUs"),
      Field<&D::CPUThreads>("CPUThreads", "CPUThreads"),
      Field<&D::RuntimeVersion>("RuntimeVersion", "runtimeVersion"),
      Field<&D::NumTasks>("NumTasks", "numTasks"),
      Field<&D::NatsConnected>("NatsConnected", "natsConnected"),
      Field<&D::NatsMaxPayload>("NatsMaxPayload", "natsMaxPayload"),
      Field<&D::NatsServers>("NatsServers", "natsServers"),
      Field<&D::NatsNumSubscriptions>("NatsNumSubscriptions", "natsNumSubscriptions"),
      Field<&D::NatsStatsInMsgs>("NatsStatsInMsgs", "natsInMsgs"),
      Field<&D::NatsStatsOutMsgs>("NatsStatsOutMsgs", "natsOutMsgs"),
      Field<&D::NatsStatsInBytes>("NatsStatsInBytes", "natsInBytes"),
      Field<&D::NatsStatsOutBytes>("NatsStatsOutBytes", "natsOutBytes"),
      Field<&D::NatsStatsReconnects>("NatsStatsReconnects", "natsReconnects"),
      Field<&D::StartedTime>("StartedTime", "startedTime"),
      Field<&D::Uptime>("Uptime", "uptime"),
      Field<&D::DebugFetchDuration>("DebugFetchDuration", "debugFetchDuration"),
      Field<&D::LogOutputs>("LogOutputs", "logOutputs"),
      Field<&D::Configuration>("Configuration", "configuration"),
      Field<&D::Hostname>("Hostname", "hostname"),
  });
  return d;
}

// The five UtilizationProbe entries carry kOmitEmpty and may be missing from the JSON, while the
// others are written even when zero. DecodeFields touches only the members it meets, so a missing
// probe setting keeps whatever the target held before; decode into a fresh AgentConfig to get the
// defaults.
QUOREL_DS_TABLE(AgentConfig) {
  using A = AgentConfig;
  static const RecordDesc d("AgentConfig", {
      Field<&A::AgentID>("AgentID", "agentId"),
      Field<&A::BaseURL>("BaseURL", "baseURL"),
      Field<&A::Latitude>("Latitude", "latitude"),
      Field<&A::Longitude>("Longitude", "longitude"),
      Field<&A::IPv4>("IPv4", "ipv4"),
      Field<&A::IPv6>("IPv6", "ipv6"),
      Field<&A::CNAME>("CNAME", "cname"),
      Field<&A::QuorelHost>("QuorelHost", "quorelHost"),
      Field<&A::QuorelPort>("QuorelPort", "quorelPort"),
      Field<&A::MaxMbpsHard>("MaxMbpsHard", "maxMbpsHard"),
      Field<&A::NICs>("NICs", "nics"),
      Field<&A::UtilizationProbeURL>("UtilizationProbeURL", "utilizationProbeURL", kOmitEmpty),
      Field<&A::UtilizationProbeMethod>("UtilizationProbeMethod", "utilizationProbeMethod", kOmitEmpty),
      Field<&A::UtilizationProbeTimeout>("UtilizationProbeTimeout", "utilizationProbeTimeout", kOmitEmpty),
      Field<&A::UtilizationProbeInterval>("UtilizationProbeInterval", "utilizationProbeInterval", kOmitEmpty),
      Field<&A::UtilizationProbeTLSVerify>("UtilizationProbeTLSVerify", "utilizationProbeTLSVerify", kOmitEmpty),
      Field<&A::SecureCreateFSPerms>("SecureCreateFSPerms", "secureCreateFSPerms"),
      Field<&A::SecureCreateFSGroup>("SecureCreateFSGroup", "secureCreateFSGroup"),
  });
  return d;
}

// Debug is embedded first, so its keys open the object and the agent's own follow at the same
// level. "config" here and "configuration" in Debug are thus neighbours and must stay distinct. To
// reach an embedded member, DecodeFields walks a path of two steps, the Debug member and then the
// field within it. The keys of "deployments" are integers written as text, so "7" reads back as 7
// and a key that is not a number fails the decode.
QUOREL_DS_TABLE(AgentDebug) {
  using A = AgentDebug;
  static const RecordDesc d("AgentDebug", {
      Field<&A::Debug>("Debug", kEmbedded),
      Field<&A::ID>("ID", "id"),
      Field<&A::Name>("Name", "name"),
      Field<&A::CorehubUID>("CorehubUID", "corehubUID"),
      Field<&A::Deployments>("Deployments", "deployments"),
      Field<&A::RootQCL>("RootQCL", "rootQCL"),
      Field<&A::StaticTags>("StaticTags", "staticTags"),
      Field<&A::State>("State", "state"),
      Field<&A::Config>("Config", "config"),
      Field<&A::RootReloads>("RootReloads", "rootReloads"),
      Field<&A::StatCount>("StatCount", "statCount"),
      Field<&A::Mbps>("Mbps", "mbps"),
      Field<&A::Score>("Score", "score"),
      Field<&A::QCLReloads>("QCLReloads", "qclReloads"),
  });
  return d;
}

}  // namespace quorel::ds
