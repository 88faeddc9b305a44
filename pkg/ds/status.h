// Status records: the heartbeat, the statistics report and the health-check
// file. The heartbeat and the statistics report are signed over their
// canonical bytes, so identifiers, order and kinds are wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/values.h"
#include "metrics/metrics.h"

namespace quorel::ds {

// A traffic router's view of one gRPC routing plugin (carried in router
// heartbeats; always empty from the agent).
struct PluginGRPCHealth {
  int64_t RouterID = 0;
  int64_t PluginGRPCID = 0;
  std::string LastConnError;
  std::string LastReqError;
  std::optional<Time> LastConnErrorAt;
  std::optional<Time> LastReqErrorAt;
  bool Connected = false;
  std::optional<Time> UpdatedAt;
};
QUOREL_DS_RECORD(PluginGRPCHealth);

// A traffic router's health probe of one agent and domain (router
// heartbeats only).
struct RoutingHealth {
  int64_t RouterID = 0;
  std::string RouterName;
  int64_t AgentID = 0;
  std::string AgentName;
  int64_t DomainID = 0;
  std::string DomainName;
  std::string Method;
  std::string URL;
  int64_t ExpectedStatus = 0;
  bool Grace = false;
  int64_t WindowSize = 0;
  int64_t Healthy = 0;
  int64_t Threshold = 0;
  double UtilizationMbps = 0;
  double Score = 0;
  NodeState State{};
  std::string LastError;
  Duration AvgProbeTime;
  std::optional<Time> Started;
  std::optional<Time> UpdatedAt;
};
QUOREL_DS_RECORD(RoutingHealth);

// The agent's periodic, signed status report. Keys are the identifiers; the
// cache-server fields and the router fields are left out when empty.
struct Heartbeat {
  NodeState State{};
  double Mbps = 0;
  double Score = 0;
  std::string UID;
  std::string Version;
  std::string Signature;
  int64_t UptimeSeconds = 0;
  std::optional<text::Time> Time;  // never set by the agent: always null
  std::string SHA;
  std::string ConfigSHA;
  std::string QuorelState;
  std::string QuorelVersion;
  List<std::string> StaticTags;
  List<LoadedQCL> LoadedQCLs;
  std::string BaseURLCertificateSHA;
  List<PluginGRPCHealth> GRPCHealth;
  List<ds::RoutingHealth> RoutingHealth;
  bool HealthFull = false;
  std::string HealthSHA;
};
QUOREL_DS_RECORD(Heartbeat);

// One counter sample. The agent sets QCLGroupID, DomainID, Name, Value and
// Flag; the zero Timestamp is written as the zero time.
struct QuorelStatInternal {
  int64_t ID = 0;
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  int64_t RouterID = 0;
  int64_t DomainID = 0;
  std::string Descr;
  std::string Name;
  double Value = 0;
  std::string Flag;
  text::Time Timestamp;
  double Average = 0;
  int64_t Count = 0;
};
QUOREL_DS_RECORD(QuorelStatInternal);

// Description of one counter.
struct StatDescr {
  std::string Name;
  std::string Descr;
  std::string Flag;
  std::string Format;
};
QUOREL_DS_RECORD(StatDescr);

// The agent's signed statistics report.
struct QuorelStatDescr {
  List<QuorelStatInternal> Stats;
  List<StatDescr> Descr;
  std::optional<metrics::CPUStats> CPU;
  std::optional<metrics::MemStats> Memory;
  std::optional<metrics::NetStats> Network;
  std::string Signature;
};
QUOREL_DS_RECORD(QuorelStatDescr);

// The host figures carried in the statistics report (keys are the
// identifiers).
QUOREL_DS_RECORD(metrics::CPUStats);
QUOREL_DS_RECORD(metrics::MemStats);
QUOREL_DS_RECORD(metrics::NetIF);
QUOREL_DS_RECORD(metrics::NetStats);

// The content of the health-check file traffic_router_health.json.
struct HealthCheckResponse {
  int64_t Version = 0;
  HealthCheckStatus Status;
  text::Time UpdatedAt;
  List<std::string> Domains;
  double Mbps = 0;
  double MaxMbps = 0;
  double Score = 0;
};
QUOREL_DS_RECORD(HealthCheckResponse);

}  // namespace quorel::ds
