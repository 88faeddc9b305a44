// Typed accessors of the options. Each takes the option's lock for reading
// and returns its current value; valid only after ParseFlags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"

namespace quorel::args {

// Common options.
std::string GetNatsToken();
std::string GetNatsCA();
std::string GetNatsClientCert();
std::string GetNatsClientKey();
bool GetNatsInsecureTLS();
Duration GetNatsPingInterval();
int64_t GetNatsPingOuts();
std::string GetNatsServer();
Duration GetNatsTimeout();
Duration GetNatsReconnectTime();
std::string GetUser();
std::string GetGroup();
bool GetGenConfigFile();
bool GetVersion();
std::string GetLog();
bool GetLogTimestamp();
bool GetPprof();
std::string GetPprofHostPort();
bool GetMgmt();
int64_t GetMgmtPort();
std::string GetMgmtHost();
bool GetMgmtTLS();
std::string GetTLSCert();
std::string GetTLSKey();

// The agent's options.
std::string GetQuorelHost();
int64_t GetQuorelPort();
std::string GetAgentInvalidationHost();
int64_t GetAgentInvalidationPort();
std::string GetQuorelAdminHost();
Duration GetStatusRate();
Duration GetHbRate();
bool GetLoadFromDisk();
std::string GetQuorelSecret();
int64_t GetQuorelAdminPort();
std::string GetQuorelName();
std::string GetPrivateToken();
// "tags" split at "," (no trimming); an empty value gives an empty list.
std::vector<std::string> GetStaticTags();
std::string GetIPv4();
std::string GetIPv6();
Duration GetStatsInterval();
std::string GetAgentName();
std::string GetAgentBaseDir();
bool GetAgentInvalidationTLS();
bool GetAgentInvalidationVerifyTLS();
std::string GetAgentUtilNICs();
int64_t GetAgentUtilSamples();
int64_t GetAgentMaxBackups();
bool GetAgentReadOnly();
bool GetSecureCreateFSPerms();
std::string GetAgentSecureCreateFSGroup();
std::string GetAgentStatsFilter();
bool GetAgentDomainStats();
std::string GetAgentDefaultQCL();
bool GetAgentShowDefaultQCL();
std::string GetAgentRootQCL();
bool GetAgentShowRootQCL();
std::string GetAgentBaseURL();
std::string GetAgentCNAME();
double GetAgentMaxMbpsHard();
std::string GetAgentCustomQCLTemplatePath();
std::string GetAgentNicMaxMbps();
std::string GetAgentScoreFile();
std::string GetAgentMaintenanceFile();

// Options of the other components (the agent does not call them).
std::string GetRouterName();
std::string GetRouterSOAMasterNS();
std::string GetRouterNS();
Duration GetCorehubMaxJWTKeyAge();

}  // namespace quorel::args
