#include "args/accessors.h"

#include "args/internal.h"
#include "args/registry.h"

namespace quorel::args {

namespace {

const Arg& Opt(std::string_view component, std::string_view name) {
  static const Arg kAbsent;
  const Arg* a = Registry::Get().getArgForName(component, name);
  return a ? *a : kAbsent;
}

}  // namespace

#define QUOREL_ARGS_ACCESSOR(fn, type, component, name, get) \
  type fn() { return Opt(component, name).get(); }

QUOREL_ARGS_ACCESSOR(GetNatsToken, std::string, "agent", "nats-token", GetString)
QUOREL_ARGS_ACCESSOR(GetNatsCA, std::string, "agent", "nats-ca", GetString)
QUOREL_ARGS_ACCESSOR(GetNatsClientCert, std::string, "agent", "nats-client-cert", GetString)
QUOREL_ARGS_ACCESSOR(GetNatsClientKey, std::string, "agent", "nats-client-key", GetString)
QUOREL_ARGS_ACCESSOR(GetNatsInsecureTLS, bool, "agent", "nats-insecure-tls", GetBool)
QUOREL_ARGS_ACCESSOR(GetNatsPingInterval, Duration, "agent", "nats-ping-interval", GetDuration)
QUOREL_ARGS_ACCESSOR(GetNatsPingOuts, int64_t, "agent", "nats-ping-outs", GetInt)
QUOREL_ARGS_ACCESSOR(GetNatsServer, std::string, "agent", "nats-server", GetString)
QUOREL_ARGS_ACCESSOR(GetNatsTimeout, Duration, "agent", "nats-timeout", GetDuration)
QUOREL_ARGS_ACCESSOR(GetNatsReconnectTime, Duration, "agent", "nats-reconnect-time", GetDuration)
QUOREL_ARGS_ACCESSOR(GetUser, std::string, "agent", "user", GetString)
QUOREL_ARGS_ACCESSOR(GetGroup, std::string, "agent", "group", GetString)
QUOREL_ARGS_ACCESSOR(GetGenConfigFile, bool, "agent", "generate-config", GetBool)
QUOREL_ARGS_ACCESSOR(GetVersion, bool, "agent", "version", GetBool)
QUOREL_ARGS_ACCESSOR(GetLog, std::string, "agent", "log", GetString)
QUOREL_ARGS_ACCESSOR(GetLogTimestamp, bool, "agent", "log-timestamp", GetBool)
QUOREL_ARGS_ACCESSOR(GetPprof, bool, "agent", "enable-pprof", GetBool)
QUOREL_ARGS_ACCESSOR(GetPprofHostPort, std::string, "agent", "pprof", GetString)
QUOREL_ARGS_ACCESSOR(GetMgmt, bool, "agent", "enable-mgmt", GetBool)
QUOREL_ARGS_ACCESSOR(GetMgmtPort, int64_t, "agent", "mgmt-port", GetInt)
QUOREL_ARGS_ACCESSOR(GetMgmtHost, std::string, "agent", "mgmt-host", GetString)
QUOREL_ARGS_ACCESSOR(GetMgmtTLS, bool, "agent", "mgmt-tls", GetBool)
QUOREL_ARGS_ACCESSOR(GetTLSCert, std::string, "agent", "cert", GetString)
QUOREL_ARGS_ACCESSOR(GetTLSKey, std::string, "agent", "key", GetString)

QUOREL_ARGS_ACCESSOR(GetQuorelHost, std::string, "agent", "quorel-host", GetString)
QUOREL_ARGS_ACCESSOR(GetQuorelPort, int64_t, "agent", "quorel-port", GetInt)
QUOREL_ARGS_ACCESSOR(GetAgentInvalidationHost, std::string, "agent", "quorel-invalidation-host", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentInvalidationPort, int64_t, "agent", "quorel-invalidation-port", GetInt)
QUOREL_ARGS_ACCESSOR(GetQuorelAdminHost, std::string, "agent", "quorel-admin-host", GetString)
QUOREL_ARGS_ACCESSOR(GetStatusRate, Duration, "agent", "status-rate", GetDuration)
QUOREL_ARGS_ACCESSOR(GetHbRate, Duration, "agent", "hb-rate", GetDuration)
QUOREL_ARGS_ACCESSOR(GetLoadFromDisk, bool, "agent", "load-from-disk", GetBool)
QUOREL_ARGS_ACCESSOR(GetQuorelSecret, std::string, "agent", "quorel-secret", GetString)
QUOREL_ARGS_ACCESSOR(GetQuorelAdminPort, int64_t, "agent", "quorel-admin-port", GetInt)
QUOREL_ARGS_ACCESSOR(GetQuorelName, std::string, "agent", "quorel-name", GetString)
QUOREL_ARGS_ACCESSOR(GetPrivateToken, std::string, "agent", "private-token", GetString)
QUOREL_ARGS_ACCESSOR(GetIPv4, std::string, "agent", "ipv4", GetString)
QUOREL_ARGS_ACCESSOR(GetIPv6, std::string, "agent", "ipv6", GetString)
QUOREL_ARGS_ACCESSOR(GetStatsInterval, Duration, "agent", "stats-interval", GetDuration)
QUOREL_ARGS_ACCESSOR(GetAgentName, std::string, "agent", "agent-name", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentBaseDir, std::string, "agent", "base-dir", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentInvalidationTLS, bool, "agent", "quorel-invalidation-tls", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentInvalidationVerifyTLS, bool, "agent", "quorel-invalidation-tls-verify", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentUtilNICs, std::string, "agent", "util-nics", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentUtilSamples, int64_t, "agent", "util-samples", GetInt)
QUOREL_ARGS_ACCESSOR(GetAgentMaxBackups, int64_t, "agent", "max-backups", GetInt)
QUOREL_ARGS_ACCESSOR(GetAgentReadOnly, bool, "agent", "read-only", GetBool)
QUOREL_ARGS_ACCESSOR(GetSecureCreateFSPerms, bool, "agent", "secure-create-fs-perms", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentSecureCreateFSGroup, std::string, "agent", "secure-create-fs-group", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentStatsFilter, std::string, "agent", "stats-filter", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentDomainStats, bool, "agent", "domain-stats", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentDefaultQCL, std::string, "agent", "default-qcl", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentShowDefaultQCL, bool, "agent", "default-qcl-show", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentRootQCL, std::string, "agent", "root-qcl", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentShowRootQCL, bool, "agent", "root-qcl-show", GetBool)
QUOREL_ARGS_ACCESSOR(GetAgentBaseURL, std::string, "agent", "base-url", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentCNAME, std::string, "agent", "cname", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentMaxMbpsHard, double, "agent", "max-mbps-hard", GetFloat)
QUOREL_ARGS_ACCESSOR(GetAgentCustomQCLTemplatePath, std::string, "agent", "custom-qcl-template", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentNicMaxMbps, std::string, "agent", "nic-max-mbps", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentScoreFile, std::string, "agent", "score-file", GetString)
QUOREL_ARGS_ACCESSOR(GetAgentMaintenanceFile, std::string, "agent", "maintenance-file", GetString)

QUOREL_ARGS_ACCESSOR(GetRouterName, std::string, "router", "router-name", GetString)
QUOREL_ARGS_ACCESSOR(GetRouterSOAMasterNS, std::string, "router", "soa-master-ns", GetString)
QUOREL_ARGS_ACCESSOR(GetRouterNS, std::string, "router", "ns", GetString)
QUOREL_ARGS_ACCESSOR(GetCorehubMaxJWTKeyAge, Duration, "corehub", "max-key-age", GetDuration)

#undef QUOREL_ARGS_ACCESSOR

std::vector<std::string> GetStaticTags() {
  std::string tags = Opt("agent", "tags").GetString();
  if (tags.empty()) return {};
  return internal::Split(tags, ',');
}

}  // namespace quorel::args
