/*
 * Describes the status records to the codec: the heartbeat, the statistics report with its host
 * figures, and the content of the health-check file. An entry with one name uses the identifier as
 * its JSON key as well, while an entry with two gives the key separately. Nested records keep
 * their own style, so a Heartbeat with identifier keys holds RoutingHealth records with camel-case
 * ones.
 */
#include "ds/status.h"

namespace quorel::ds {

// The error texts are plain strings but their times are optional, so an unset time stays distinct
// from a real one.
QUOREL_DS_TABLE(PluginGRPCHealth) {
  using P = PluginGRPCHealth;
  static const RecordDesc d("PluginGRPCHealth", {
      Field<&P::RouterID>("RouterID", "routerId"),
      Field<&P::PluginGRPCID>("PluginGRPCID", "pluginGRPCId"),
      Field<&P::LastConnError>("LastConnError", "lastConnError"),
      Field<&P::LastReqError>("LastReqError", "lastReqError"),
      Field<&P::LastConnErrorAt>("LastConnErrorAt", "lastConnErrorAt"),
      Field<&P::LastReqErrorAt>("LastReqErrorAt", "lastReqErrorAt"),
      Field<&P::Connected>("Connected", "connected"),
      Field<&P::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(RoutingHealth) {
  using R = RoutingHealth;
  // The names of router and agent are dropped when empty, while their IDs have no such flag.
  // DomainName has no kOmitEmpty either, so it is written even when it is empty.
  static const RecordDesc d("RoutingHealth", {
      Field<&R::RouterID>("RouterID", "routerId"),
      Field<&R::RouterName>("RouterName", "routerName", kOmitEmpty),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::AgentName>("AgentName", "agentName", kOmitEmpty),
      Field<&R::DomainID>("DomainID", "domainId"),
      Field<&R::DomainName>("DomainName", "domainName"),
      Field<&R::Method>("Method", "method"),
      Field<&R::URL>("URL", "url"),
      Field<&R::ExpectedStatus>("ExpectedStatus", "expectedStatus"),
      Field<&R::Grace>("Grace", "grace"),
      Field<&R::WindowSize>("WindowSize", "windowSize"),
      Field<&R::Healthy>("Healthy", "healthy"),
      Field<&R::Threshold>("Threshold", "threshold"),
      Field<&R::UtilizationMbps>("UtilizationMbps", "utilizationMbps"),
      Field<&R::Score>("Score", "score"),
      Field<&R::State>("State", "state"),
      Field<&R::LastError>("LastError", "lastError"),
      Field<&R::AvgProbeTime>("AvgProbeTime", "avgProbeTime"),
      Field<&R::Started>("Started", "started"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(Heartbeat) {
  using H = Heartbeat;
  // The first ten entries, up to ConfigSHA, are written in every heartbeat; the nine from
  // QuorelState on are dropped when empty. Moving, renaming or inserting an entry can change the
  // bytes the signature covers, so a sender and a receiver with different tables may not agree on
  // it.
  static const RecordDesc d("Heartbeat", {
      Field<&H::State>("State"),
      Field<&H::Mbps>("Mbps"),
      Field<&H::Score>("Score"),
      Field<&H::UID>("UID"),
      Field<&H::Version>("Version"),
      Field<&H::Signature>("Signature"),
      Field<&H::UptimeSeconds>("UptimeSeconds"),
      Field<&H::Time>("Time"),
      Field<&H::SHA>("SHA"),
      Field<&H::ConfigSHA>("ConfigSHA"),
      Field<&H::QuorelState>("QuorelState", kOmitEmpty),
      Field<&H::QuorelVersion>("QuorelVersion", kOmitEmpty),
      Field<&H::StaticTags>("StaticTags", kOmitEmpty),
      Field<&H::LoadedQCLs>("LoadedQCLs", kOmitEmpty),
      Field<&H::BaseURLCertificateSHA>("BaseURLCertificateSHA", kOmitEmpty),
      Field<&H::GRPCHealth>("GRPCHealth", kOmitEmpty),
      Field<&H::RoutingHealth>("RoutingHealth", kOmitEmpty),
      Field<&H::HealthFull>("HealthFull", kOmitEmpty),
      Field<&H::HealthSHA>("HealthSHA", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(QuorelStatInternal) {
  using Q = QuorelStatInternal;
  // These samples are the elements of the report's Stats list, so their entries fall under its
  // signature too. None has kOmitEmpty: a field left unset still appears, for example ID as 0.
  static const RecordDesc d("QuorelStatInternal", {
      Field<&Q::ID>("ID"),
      Field<&Q::QCLGroupID>("QCLGroupID"),
      Field<&Q::AgentID>("AgentID"),
      Field<&Q::RouterID>("RouterID"),
      Field<&Q::DomainID>("DomainID"),
      Field<&Q::Descr>("Descr"),
      Field<&Q::Name>("Name"),
      Field<&Q::Value>("Value"),
      Field<&Q::Flag>("Flag"),
      Field<&Q::Timestamp>("Timestamp"),
      Field<&Q::Average>("Average"),
      Field<&Q::Count>("Count"),
  });
  return d;
}

// The keys are lower case here, although the report that holds these records in Descr uses the
// identifiers. A new entry needs both names to keep that style.
QUOREL_DS_TABLE(StatDescr) {
  static const RecordDesc d("StatDescr", {
      Field<&StatDescr::Name>("Name", "name"),
      Field<&StatDescr::Descr>("Descr", "descr"),
      Field<&StatDescr::Flag>("Flag", "flag"),
      Field<&StatDescr::Format>("Format", "format"),
  });
  return d;
}

QUOREL_DS_TABLE(QuorelStatDescr) {
  using Q = QuorelStatDescr;
  // CPU, Memory and Network are optional in the struct but have no kOmitEmpty, so an unset one is
  // not left out of the report.
  static const RecordDesc d("QuorelStatDescr", {
      Field<&Q::Stats>("Stats"),
      Field<&Q::Descr>("Descr"),
      Field<&Q::CPU>("CPU"),
      Field<&Q::Memory>("Memory"),
      Field<&Q::Network>("Network"),
      Field<&Q::Signature>("Signature"),
  });
  return d;
}

QUOREL_DS_TABLE(metrics::CPUStats) {
  using C = metrics::CPUStats;
  // The record name is given without its namespace, as in the other metrics tables. Renaming a
  // member in metrics breaks the build here, but the wire name is the string, which has to stay as
  // it is.
  static const RecordDesc d("CPUStats", {
      Field<&C::User>("User"),
      Field<&C::Nice>("Nice"),
      Field<&C::System>("System"),
      Field<&C::Idle>("Idle"),
      Field<&C::Iowait>("Iowait"),
      Field<&C::Irq>("Irq"),
      Field<&C::Softirq>("Softirq"),
      Field<&C::Steal>("Steal"),
      Field<&C::Guest>("Guest"),
      Field<&C::GuestNice>("GuestNice"),
      Field<&C::Total>("Total"),
      Field<&C::CPUCount>("CPUCount"),
      Field<&C::StatCount>("StatCount"),
      Field<&C::CPUPct>("CPUPct"),
  });
  return d;
}

QUOREL_DS_TABLE(metrics::MemStats) {
  using M = metrics::MemStats;
  static const RecordDesc d("MemStats", {
      Field<&M::Total>("Total"),
      Field<&M::Used>("Used"),
      Field<&M::Buffers>("Buffers"),
      Field<&M::Cached>("Cached"),
      Field<&M::Free>("Free"),
      Field<&M::Available>("Available"),
      Field<&M::Active>("Active"),
      Field<&M::Inactive>("Inactive"),
      Field<&M::SwapTotal>("SwapTotal"),
      Field<&M::SwapUsed>("SwapUsed"),
      Field<&M::SwapCached>("SwapCached"),
      Field<&M::SwapFree>("SwapFree"),
      Field<&M::MemAvailableEnabled>("MemAvailableEnabled"),
  });
  return d;
}

QUOREL_DS_TABLE(metrics::NetIF) {
  static const RecordDesc d("NetIF", {
      Field<&metrics::NetIF::Name>("Name"),
      Field<&metrics::NetIF::RxBytes>("RxBytes"),
      Field<&metrics::NetIF::TxBytes>("TxBytes"),
  });
  return d;
}

QUOREL_DS_TABLE(metrics::NetStats) {
  // This record with its single entry puts the interface figures one level down, under Network and
  // then NetInterfaces.
  static const RecordDesc d("NetStats", {
      Field<&metrics::NetStats::NetInterfaces>("NetInterfaces"),
  });
  return d;
}

QUOREL_DS_TABLE(HealthCheckResponse) {
  using H = HealthCheckResponse;
  // Some keys use underscores, as in updated_at and max_mbps, unlike the camel-case keys of the
  // routing records. The C++ members can be renamed freely, but changing a key changes the format
  // of the health-check file.
  static const RecordDesc d("HealthCheckResponse", {
      Field<&H::Version>("Version", "version"),
      Field<&H::Status>("Status", "status"),
      Field<&H::UpdatedAt>("UpdatedAt", "updated_at"),
      Field<&H::Domains>("Domains", "domains"),
      Field<&H::Mbps>("Mbps", "mbps"),
      Field<&H::MaxMbps>("MaxMbps", "max_mbps"),
      Field<&H::Score>("Score", "score"),
  });
  return d;
}

}  // namespace quorel::ds
