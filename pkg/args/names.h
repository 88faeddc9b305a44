// The names of the options: one constant per name, for the tables that
// declare the options and for every place that names one.
//
//   args::SetValForFlag(args::flag::kHbRate, v, args::kFromArgument, "agent", 0);
//
// A name is written here once. A misspelt constant does not compile; a
// table entry whose name is not listed here, and an accessor whose
// component lacks its option, stop the process when the table is built.
// Options of the same name in several components share one constant.
#pragma once

#include <string_view>

// clang-format off
#define QUOREL_ARGS_OPTION_NAMES(X) \
  X(kAcmeCreateRetries, "acme-create-retries")                           \
  X(kAcmeRenewRetries, "acme-renew-retries")                             \
  X(kAcmeTimeout, "acme-timeout")                                        \
  X(kAdminAccessTtl, "admin-access-ttl")                                 \
  X(kAdminRefreshTtl, "admin-refresh-ttl")                               \
  X(kAgentName, "agent-name")                                            \
  X(kApiHosts, "api-hosts")                                              \
  X(kApiTlsAllowInsecure, "api-tls-allow-insecure")                      \
  X(kAutoremoveAgents, "autoremove-agents")                              \
  X(kAutoremoveRouters, "autoremove-routers")                            \
  X(kBaseDir, "base-dir")                                                \
  X(kBaseUrl, "base-url")                                                \
  X(kBasicInvalidationSyncInterval, "basic-invalidation-sync-interval")  \
  X(kBrowserSecurityExclusions, "browser-security-exclusions")           \
  X(kCache, "cache")                                                     \
  X(kCert, "cert")                                                       \
  X(kCertificates, "certificates")                                       \
  X(kCname, "cname")                                                     \
  X(kCompileTimeout, "compile-timeout")                                  \
  X(kCompress, "compress")                                               \
  X(kConcurrency, "concurrency")                                         \
  X(kConfig, "config")                                                   \
  X(kCookieDomain, "cookie-domain")                                      \
  X(kCsp, "csp")                                                         \
  X(kCustomQclTemplate, "custom-qcl-template")                           \
  X(kDbConnMaxIdleTime, "db-conn-max-idle-time")                         \
  X(kDbConnMaxLifeTime, "db-conn-max-life-time")                         \
  X(kDbDebug, "db-debug")                                                \
  X(kDbMaxIdleConn, "db-max-idle-conn")                                  \
  X(kDbMaxOpenConn, "db-max-open-conn")                                  \
  X(kDbName, "db-name")                                                  \
  X(kDbPass, "db-pass")                                                  \
  X(kDbPort, "db-port")                                                  \
  X(kDbServer, "db-server")                                              \
  X(kDbSsl, "db-ssl")                                                    \
  X(kDbSslCert, "db-ssl-cert")                                           \
  X(kDbSslKey, "db-ssl-key")                                             \
  X(kDbSslRoot, "db-ssl-root")                                           \
  X(kDbUser, "db-user")                                                  \
  X(kDefaultQcl, "default-qcl")                                          \
  X(kDefaultQclShow, "default-qcl-show")                                 \
  X(kDeployRetryMax, "deploy-retry-max")                                 \
  X(kDeployRetryTime, "deploy-retry-time")                               \
  X(kDeploymentThrottle, "deployment-throttle")                          \
  X(kDeploymentUpdate, "deployment-update")                              \
  X(kDnsHost, "dns-host")                                                \
  X(kDnsPort, "dns-port")                                                \
  X(kDnsRouting, "dns-routing")                                          \
  X(kDnsTls, "dns-tls")                                                  \
  X(kDomainStats, "domain-stats")                                        \
  X(kEnableMgmt, "enable-mgmt")                                          \
  X(kEnableNats, "enable-nats")                                          \
  X(kEnablePprof, "enable-pprof")                                        \
  X(kEndpointGrace, "endpoint-grace")                                    \
  X(kExternalHost, "external-host")                                      \
  X(kExternalPort, "external-port")                                      \
  X(kGenerateConfig, "generate-config")                                  \
  X(kGroup, "group")                                                     \
  X(kHbRate, "hb-rate")                                                  \
  X(kHbTimeout, "hb-timeout")                                            \
  X(kHistoryMaxEntries, "history-max-entries")                           \
  X(kHistoryReapInterval, "history-reap-interval")                       \
  X(kHsts, "hsts")                                                       \
  X(kHttpHost, "http-host")                                              \
  X(kHttpPort, "http-port")                                              \
  X(kHttpProxyHeaders, "http-proxy-headers")                             \
  X(kHttpRouting, "http-routing")                                        \
  X(kHttpTimeout, "http-timeout")                                        \
  X(kHttpsHost, "https-host")                                            \
  X(kHttpsPort, "https-port")                                            \
  X(kHttpsRouting, "https-routing")                                      \
  X(kIndexFile, "index-file")                                            \
  X(kIpv4, "ipv4")                                                       \
  X(kIpv6, "ipv6")                                                       \
  X(kKeepApiLogs, "keep-api-logs")                                       \
  X(kKeepStats10m, "keep-stats-10m")                                     \
  X(kKeepStats1d, "keep-stats-1d")                                       \
  X(kKeepStats1h, "keep-stats-1h")                                       \
  X(kKeepStats1m, "keep-stats-1m")                                       \
  X(kKeepStats1mo, "keep-stats-1mo")                                     \
  X(kKey, "key")                                                         \
  X(kLatitude, "latitude")                                               \
  X(kLoadFromDisk, "load-from-disk")                                     \
  X(kLog, "log")                                                         \
  X(kLogTimestamp, "log-timestamp")                                      \
  X(kLongitude, "longitude")                                             \
  X(kMaintFile, "maint-file")                                            \
  X(kMaintHostPort, "maint-host-port")                                   \
  X(kMaintenanceFile, "maintenance-file")                                \
  X(kMaxBackups, "max-backups")                                          \
  X(kMaxBodySize, "max-body-size")                                       \
  X(kMaxKeyAge, "max-key-age")                                           \
  X(kMaxMbpsHard, "max-mbps-hard")                                       \
  X(kMgmtHost, "mgmt-host")                                              \
  X(kMgmtPort, "mgmt-port")                                              \
  X(kMgmtTls, "mgmt-tls")                                                \
  X(kMmdbAsnFile, "mmdb-asn-file")                                       \
  X(kMmdbFile, "mmdb-file")                                              \
  X(kMmdbFileCsv, "mmdb-file-csv")                                       \
  X(kMmdbFileCsvWatcher, "mmdb-file-csv-watcher")                        \
  X(kMmdbFileWatcher, "mmdb-file-watcher")                               \
  X(kModAdminUser, "mod-admin-user")                                     \
  X(kMonitoredInvalidationsInterval, "monitored-invalidations-interval") \
  X(kNatsCa, "nats-ca")                                                  \
  X(kNatsClientCert, "nats-client-cert")                                 \
  X(kNatsClientKey, "nats-client-key")                                   \
  X(kNatsInsecureTls, "nats-insecure-tls")                               \
  X(kNatsPingInterval, "nats-ping-interval")                             \
  X(kNatsPingOuts, "nats-ping-outs")                                     \
  X(kNatsReconnectTime, "nats-reconnect-time")                           \
  X(kNatsServer, "nats-server")                                          \
  X(kNatsTimeout, "nats-timeout")                                        \
  X(kNatsToken, "nats-token")                                            \
  X(kNicMaxMbps, "nic-max-mbps")                                         \
  X(kNs, "ns")                                                           \
  X(kPprof, "pprof")                                                     \
  X(kPrivateToken, "private-token")                                      \
  X(kQuit, "quit")                                                       \
  X(kQuorelAdminHost, "quorel-admin-host")                               \
  X(kQuorelAdminPort, "quorel-admin-port")                               \
  X(kQuorelHost, "quorel-host")                                          \
  X(kQuorelInvalidationHost, "quorel-invalidation-host")                 \
  X(kQuorelInvalidationPort, "quorel-invalidation-port")                 \
  X(kQuorelInvalidationTls, "quorel-invalidation-tls")                   \
  X(kQuorelInvalidationTlsVerify, "quorel-invalidation-tls-verify")      \
  X(kQuorelName, "quorel-name")                                          \
  X(kQuorelPort, "quorel-port")                                          \
  X(kQuorelSecret, "quorel-secret")                                      \
  X(kReadOnly, "read-only")                                              \
  X(kReadTimeout, "read-timeout")                                        \
  X(kRemoveComponentsAfter, "remove-components-after")                   \
  X(kRemoveInvalidations, "remove-invalidations")                        \
  X(kRequestLog, "request-log")                                          \
  X(kResetMfa, "reset-mfa")                                              \
  X(kRootQcl, "root-qcl")                                                \
  X(kRootQclShow, "root-qcl-show")                                       \
  X(kRouterName, "router-name")                                          \
  X(kScoreFile, "score-file")                                            \
  X(kSecureCookies, "secure-cookies")                                    \
  X(kSecureCreateFsGroup, "secure-create-fs-group")                      \
  X(kSecureCreateFsPerms, "secure-create-fs-perms")                      \
  X(kSoaContact, "soa-contact")                                          \
  X(kSoaExpire, "soa-expire")                                            \
  X(kSoaMasterNs, "soa-master-ns")                                       \
  X(kSoaMinimum, "soa-minimum")                                          \
  X(kSoaRefresh, "soa-refresh")                                          \
  X(kSoaRetry, "soa-retry")                                              \
  X(kSoaTtl, "soa-ttl")                                                  \
  X(kSsoOrgHosts, "sso-org-hosts")                                       \
  X(kStaticPath, "static-path")                                          \
  X(kStatsFilter, "stats-filter")                                        \
  X(kStatsInterval, "stats-interval")                                    \
  X(kStatusRate, "status-rate")                                          \
  X(kTags, "tags")                                                       \
  X(kTickRate, "tick-rate")                                              \
  X(kTls, "tls")                                                         \
  X(kTrackLatestInterval, "track-latest-interval")                       \
  X(kTrustedOrigins, "trusted-origins")                                  \
  X(kTrustedProxyCidrs, "trusted-proxy-cidrs")                           \
  X(kUser, "user")                                                       \
  X(kUtilNics, "util-nics")                                              \
  X(kUtilSamples, "util-samples")                                        \
  X(kVersion, "version")                                                 \
  X(kWriteTimeout, "write-timeout")                                      \
  X(kXFrameOptions, "x-frame-options")
// clang-format on

namespace quorel::args::flag {

// Turns one row of the option list into one constant: X(kHbRate, "hb-rate") becomes inline
// constexpr char kHbRate[] = "hb-rate"; an array of 8 characters, the closing NUL included. The
// array passes as const char* and converts to std::string_view without a cast. Convert at least
// one side before comparing: == between two of these arrays compares addresses, not text. inline
// gives the program one definition of each constant, however many sources include the header. The
// macro lives just long enough for the expansion below; its name is then defined again with
// another body to fill kAll.
#define QUOREL_ARGS_OPTION_NAME(id, text) inline constexpr char id[] = text;
// Hands the macro over by name alone. Without parentheses after it the preprocessor leaves it
// alone, puts it in the place of X in each row and expands it when the rows are scanned again. No
// semicolon follows since each row brings its own. This has to come before kAll, whose elements
// are the identifiers declared here. Two rows with the same identifier fail to compile as a
// redefinition, but two identifiers with the same text do compile; the duplicate then shows up
// only as a repeated entry of kAll. A new row needs the trailing backslash unless it is the last
// one.
QUOREL_ARGS_OPTION_NAMES(QUOREL_ARGS_OPTION_NAME)
#undef QUOREL_ARGS_OPTION_NAME

// Every name above, in the order listed.
inline constexpr std::string_view kAll[] = {
#define QUOREL_ARGS_OPTION_NAME(id, text) id,
    QUOREL_ARGS_OPTION_NAMES(QUOREL_ARGS_OPTION_NAME)
#undef QUOREL_ARGS_OPTION_NAME
};

}  // namespace quorel::args::flag
