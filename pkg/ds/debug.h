// The debug record sent on request: process, run-time, bus and log figures
// (Debug, embedded: its fields are written at the top level) followed by the
// agent's own view (deployments, root program, settings).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/values.h"
#include "log/log.h"

namespace quorel::ds {

// The kept log lines ("Msg" and "Timestamp" per line; "errors", "warnings",
// "infos", "debugs" per level, null for a level not kept).
QUOREL_DS_RECORD(log::Msg);
QUOREL_DS_RECORD(log::Saved);

// The process's allocator figures.
struct RuntimeMemStats {
  uint64_t Alloc = 0;        // bytes in use
  uint64_t TotalAlloc = 0;   // bytes allocated over the process's life
  uint64_t Sys = 0;          // bytes obtained from the system
  uint64_t Lookups = 0;
  uint64_t Mallocs = 0;
  uint64_t Frees = 0;
  uint64_t HeapAlloc = 0;
  uint64_t HeapSys = 0;
  uint64_t HeapIdle = 0;
  uint64_t HeapInuse = 0;
  uint64_t HeapReleased = 0;
  uint64_t HeapObjects = 0;
  uint64_t StackInuse = 0;
  uint64_t StackSys = 0;
  uint64_t MSpanInuse = 0;
  uint64_t MSpanSys = 0;
  uint64_t MCacheInuse = 0;
  uint64_t MCacheSys = 0;
  uint64_t BuckHashSys = 0;
  uint64_t GCSys = 0;
  uint64_t OtherSys = 0;
  uint64_t NextGC = 0;
  uint64_t LastGC = 0;
  uint64_t PauseTotalNs = 0;
  uint32_t NumGC = 0;
  uint32_t NumForcedGC = 0;
  double GCCPUFraction = 0;
  bool EnableGC = false;
  bool DebugGC = false;
};
QUOREL_DS_RECORD(RuntimeMemStats);

// The memory block of the debug record: the allocator figures, and the
// per-collection tables, which are always null.
struct Memory {
  RuntimeMemStats MemStats;  // embedded
  List<uint64_t> PauseNs;
  List<uint64_t> PauseEnd;
  List<uint64_t> BySize;
};
QUOREL_DS_RECORD(Memory);

// Process, run-time, bus and log figures.
struct Debug {
  std::string Version;
  std::string Revision;
  ds::Memory Memory;
  Map<std::string, double> GCPauseQuantiles;  // "0", "0.25", "0.5", "0.75", "1" to seconds
  int64_t GCLastRun = 0;                      // nanoseconds since the Unix epoch
  double GCPauseTotal = 0;                    // seconds
  int64_t GCNumRuns = 0;
  int64_t CPUs = 0;
  int64_t CPUThreads = 0;
  std::string RuntimeVersion;
  int64_t NumTasks = 0;
  bool NatsConnected = false;
  int64_t NatsMaxPayload = 0;
  List<std::string> NatsServers;
  int64_t NatsNumSubscriptions = 0;
  uint64_t NatsStatsInMsgs = 0;
  uint64_t NatsStatsOutMsgs = 0;
  uint64_t NatsStatsInBytes = 0;
  uint64_t NatsStatsOutBytes = 0;
  uint64_t NatsStatsReconnects = 0;
  text::Time StartedTime;
  std::string Uptime;              // whole seconds as decimal text
  std::string DebugFetchDuration;  // left empty by the agent
  log::Saved LogOutputs;
  Map<std::string, std::map<std::string, std::string>> Configuration;
  std::string Hostname;
};
QUOREL_DS_RECORD(Debug);

// The controller's view of an agent's settings; all zero from the agent.
struct AgentConfig {
  int64_t AgentID = 0;
  std::string BaseURL;
  double Latitude = 0;
  double Longitude = 0;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::string QuorelHost;
  int64_t QuorelPort = 0;
  double MaxMbpsHard = 0;
  std::string NICs;
  std::string UtilizationProbeURL;
  std::string UtilizationProbeMethod;
  ds::Duration UtilizationProbeTimeout;
  ds::Duration UtilizationProbeInterval;
  bool UtilizationProbeTLSVerify = false;
  bool SecureCreateFSPerms = false;
  std::string SecureCreateFSGroup;
};
QUOREL_DS_RECORD(AgentConfig);

// The debug record.
struct AgentDebug {
  ds::Debug Debug;  // embedded
  int64_t ID = 0;
  std::string Name;
  std::string CorehubUID;
  Map<int64_t, QCLDeploy> Deployments;  // null in the monitoring form
  FileVersion RootQCL;
  List<std::string> StaticTags;
  std::string State;  // the node state's text
  AgentConfig Config;
  int64_t RootReloads = 0;
  int64_t StatCount = 0;
  uint64_t Mbps = 0;  // TruncateToUint of the utilisation
  double Score = 0;
  int64_t QCLReloads = 0;
};
QUOREL_DS_RECORD(AgentDebug);

}  // namespace quorel::ds
