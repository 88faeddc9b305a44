/*
 * Pins the exact text of subjects and the layout of reply inboxes, so that a changed scope, task
 * or separator shows up as a failed comparison. The tables hold pointers to the builders of
 * SubjectGenerator and call them on generators made by New; the calls end in
 * Subject::getSubjectLine, whose template depends on the service. One table spells out full agent
 * subjects, and a larger one runs its builders under both an agent and a corehub identity. The
 * remaining tests cover refused identities, empty parts, inbox forms and identifiers drawn by
 * several threads at once.
 */
#include "qnats/subject.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quorel::qnats {
namespace {

using Builder = std::string (SubjectGenerator::*)() const;

// The wanted subjects are written in full, so version, service, name, scope and task can be read
// off a row without knowing the template. A builder's name does not tell its scope: AgentReload
// lies under qcl, AgentInvalidation under cache and AgentHTTPRequest under http. Look the subject
// up here rather than deriving it from the name.
TEST(Subjects, AgentSubjectsOfTheAgent) {
  // The hyphen in the name passes through unchanged. NATS splits subjects at dots only, so
  // "12-edge1" remains a single token and these subjects have five tokens.
  auto gen = New("agent", "12-edge1");
  // Stops the test if New refused the identity, because the next line dereferences the result.
  ASSERT_TRUE(gen);
  // Calls go through the abstract interface, as they would for code that knows only
  // SubjectGenerator. The reference points into gen, which therefore has to stay alive for the
  // whole test.
  const SubjectGenerator& g = *gen;
  struct Case {
    // A pointer to a const member without arguments. That is why APIGWDebug and CorehubDebug,
    // which take a scope, cannot be rows of such a table and are checked separately.
    Builder b;
    const char* want;
  } cases[] = {
      {&SubjectGenerator::AgentDeploy, "v1.agent.12-edge1.agent.deploy"},
      {&SubjectGenerator::AgentUndeploy, "v1.agent.12-edge1.agent.undeploy"},
      {&SubjectGenerator::AgentReload, "v1.agent.12-edge1.qcl.reload"},
      {&SubjectGenerator::AgentHeartbeat, "v1.agent.12-edge1.agent.hb"},
      {&SubjectGenerator::AgentValidate, "v1.agent.12-edge1.agent.validate"},
      {&SubjectGenerator::AgentDebug, "v1.agent.12-edge1.agent.debug"},
      {&SubjectGenerator::AgentFeatures, "v1.agent.12-edge1.agent.features"},
      {&SubjectGenerator::AgentQuit, "v1.agent.12-edge1.agent.quit"},
      {&SubjectGenerator::AgentCommand, "v1.agent.12-edge1.agent.cmd"},
      {&SubjectGenerator::AgentSetUID, "v1.agent.12-edge1.agent.setuid"},
      {&SubjectGenerator::AgentBasicInvalidation, "v1.agent.12-edge1.invalidationbasic.sync"},
      {&SubjectGenerator::AgentInvalidation, "v1.agent.12-edge1.cache.invalidation"},
      {&SubjectGenerator::AgentConfigure, "v1.agent.12-edge1.agent.configure"},
      {&SubjectGenerator::AgentBaseURLCertificate, "v1.agent.12-edge1.certificate.certificate"},
      {&SubjectGenerator::AgentMaintenance, "v1.agent.12-edge1.agent.maintenance"},
      {&SubjectGenerator::AgentCPU, "v1.agent.12-edge1.agent.cpu"},
      {&SubjectGenerator::AgentMem, "v1.agent.12-edge1.agent.mem"},
      {&SubjectGenerator::AgentNet, "v1.agent.12-edge1.agent.net"},
      {&SubjectGenerator::AcmeDeploySolution, "v1.agent.12-edge1.acmesolution.deploy"},
      {&SubjectGenerator::AcmeUndeploySolution, "v1.agent.12-edge1.acmesolution.undeploy"},
      {&SubjectGenerator::AgentHTTPRequest, "v1.agent.12-edge1.http.request"},
      {&SubjectGenerator::AgentCleanStaleQGs, "v1.agent.12-edge1.agent.cleanstaleqgs"},
      {&SubjectGenerator::AgentHeartbeatUpdate, "v1.agent.12-edge1.agent.hbupdate"},
      {&SubjectGenerator::AgentStatsUpdate, "v1.agent.12-edge1.agent.statsupdate"},
      {&SubjectGenerator::AgentMaintenanceUpdate, "v1.agent.12-edge1.agent.maintenanceupdate"},
      {&SubjectGenerator::AgentDeployed, "v1.agent.12-edge1.agent.deployed"},
      {&SubjectGenerator::AgentUndeployed, "v1.agent.12-edge1.agent.undeployed"},
  };
  // The inner parentheses are required: a call binds tighter than .*, so without them c.b itself
  // would be called. The pointer names a pure virtual function, and the call is dispatched to the
  // override in Subject. EXPECT_EQ lets the loop go on after a mismatch, so one run reports all
  // the wrong rows.
  for (const auto& c : cases) EXPECT_EQ((g.*c.b)(), c.want);
  // An empty name is accepted here because New asks for one only when the service is agent or
  // router.
  auto any = New("any", "");
  ASSERT_TRUE(any);
  // For the service "any" neither service nor name is written: "v1." is followed directly by the
  // scope "ping", a dot and the task "ping". The shorter form comes from the generator's service
  // and not from the builder; AnyPing on other identities is checked in the edge cases below.
  EXPECT_EQ(any->AnyPing(), "v1.ping.ping");
}

// Every builder renders "<prefix>.<scope>.<task>" on the agent's and on the
// controller's generator.
TEST(Subjects, EveryBuilderOnAgentAndCorehub) {
  // Rows leave out the prefix so that the same row serves two identities. The text joins scope and
  // task with a dot, and either may contain dots itself, as "qclgroup.rollingupgrade.apply" shows.
  // The test therefore fixes the joined text but not the place where scope ends and task begins. A
  // builder added to the list is not picked up by itself; it needs a row here to be covered.
  struct Case {
    // Printed on a mismatch, because the wanted text does not identify the row. AgentCPU and
    // APIAgentCPU both want "agent.cpu", and RouterDebug and APIRouterDebug both want
    // "router.debug". On one generator such a pair renders the same subject; only different
    // identities keep them apart.
    const char* name;
    Builder b;
    // Compared letter by letter, including case: APIUpdatePassword ends in "passwordUpdate" with a
    // capital U, and NATS subjects are case-sensitive. A row may also be the beginning of another
    // one: "qclgroup.rollingupgrade" is complete for APIReadRollingUpgradeQCLGroup, while the
    // create, apply, next, pause, resume and delete rows add one more token.
    const char* scope_task;
  } cases[] = {
      {"APIAddDomainToQCLGroup", &SubjectGenerator::APIAddDomainToQCLGroup, "qclgroup.domaintask"},
      {"APIAgentAll", &SubjectGenerator::APIAgentAll, "agent.all"},
      {"APIAgentCPU", &SubjectGenerator::APIAgentCPU, "agent.cpu"},
      {"APIAgentDebug", &SubjectGenerator::APIAgentDebug, "agent.debug"},
      {"APIAgentDelete", &SubjectGenerator::APIAgentDelete, "agent.delete"},
      {"APIAgentFeatures", &SubjectGenerator::APIAgentFeatures, "agent.features"},
      {"APIAgentMem", &SubjectGenerator::APIAgentMem, "agent.mem"},
      {"APIAgentNet", &SubjectGenerator::APIAgentNet, "agent.net"},
      {"APIAgentQuorelStats", &SubjectGenerator::APIAgentQuorelStats, "agent.quorelstat"},
      {"APIAgentRead", &SubjectGenerator::APIAgentRead, "agent.read"},
      {"APIAgentResumeRouting", &SubjectGenerator::APIAgentResumeRouting, "agent.agentresumerouting"},
      {"APIAgentStopRouting", &SubjectGenerator::APIAgentStopRouting, "agent.agentstoprouting"},
      {"APIAllACMEAccounts", &SubjectGenerator::APIAllACMEAccounts, "acmeaccount.all"},
      {"APIAllASNRoutes", &SubjectGenerator::APIAllASNRoutes, "asnroute.all"},
      {"APIAllAccounts", &SubjectGenerator::APIAllAccounts, "account.all"},
      {"APIAllCIDRRoutes", &SubjectGenerator::APIAllCIDRRoutes, "cidrroute.all"},
      {"APIAllCertificates", &SubjectGenerator::APIAllCertificates, "certificate.all"},
      {"APIAllConfigSets", &SubjectGenerator::APIAllConfigSets, "configset.all"},
      {"APIAllConfigs", &SubjectGenerator::APIAllConfigs, "config.all"},
      {"APIAllDomains", &SubjectGenerator::APIAllDomains, "domain.all"},
      {"APIAllExternalRoutes", &SubjectGenerator::APIAllExternalRoutes, "externalroute.all"},
      {"APIAllFiles", &SubjectGenerator::APIAllFiles, "file.all"},
      {"APIAllGeolocationRoutes", &SubjectGenerator::APIAllGeolocationRoutes, "geolocationroute.all"},
      {"APIAllGitRepos", &SubjectGenerator::APIAllGitRepos, "gitrepo.all"},
      {"APIAllIDPs", &SubjectGenerator::APIAllIDPs, "idp.all"},
      {"APIAllInvalidation", &SubjectGenerator::APIAllInvalidation, "invalidation.all"},
      {"APIAllOrgs", &SubjectGenerator::APIAllOrgs, "org.all"},
      {"APIAllOwnerships", &SubjectGenerator::APIAllOwnerships, "ownership.all"},
      {"APIAllPerms", &SubjectGenerator::APIAllPerms, "perm.all"},
      {"APIAllPluginGRPCs", &SubjectGenerator::APIAllPluginGRPCs, "plugingrpc.all"},
      {"APIAllPrivateTokens", &SubjectGenerator::APIAllPrivateTokens, "privatetoken.all"},
      {"APIAllQCLGroups", &SubjectGenerator::APIAllQCLGroups, "qclgroup.all"},
      {"APIAllRegExpRoutes", &SubjectGenerator::APIAllRegExpRoutes, "regexproute.all"},
      {"APIAllRejectRoutes", &SubjectGenerator::APIAllRejectRoutes, "rejectroute.all"},
      {"APIAllRoles", &SubjectGenerator::APIAllRoles, "role.all"},
      {"APIAllRoutingPlugins", &SubjectGenerator::APIAllRoutingPlugins, "plugin.all"},
      {"APIAllRoutingRules", &SubjectGenerator::APIAllRoutingRules, "routingrule.all"},
      {"APIAllSessions", &SubjectGenerator::APIAllSessions, "session.all"},
      {"APIAllSharedTokens", &SubjectGenerator::APIAllSharedTokens, "sharedtoken.all"},
      {"APIAllTagRoutes", &SubjectGenerator::APIAllTagRoutes, "tagroute.all"},
      {"APIAllTags", &SubjectGenerator::APIAllTags, "tag.all"},
      {"APIApplyRollingUpgradeQCLGroup", &SubjectGenerator::APIApplyRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.apply"},
      {"APIAssignAgentCertificate", &SubjectGenerator::APIAssignAgentCertificate, "agent.certificate"},
      {"APIAssignOrgAccount", &SubjectGenerator::APIAssignOrgAccount, "org.assign"},
      {"APIAssignRouterCertificate", &SubjectGenerator::APIAssignRouterCertificate, "router.certificate"},
      {"APIBasicInvalidation", &SubjectGenerator::APIBasicInvalidation, "invalidation.basic"},
      {"APICPUStats", &SubjectGenerator::APICPUStats, "stats.cpu"},
      {"APICertificateAcmeRetry", &SubjectGenerator::APICertificateAcmeRetry, "certificate.acmeretry"},
      {"APICertificateAcmeRevoke", &SubjectGenerator::APICertificateAcmeRevoke, "certificate.acmerevoke"},
      {"APICertificateCipherSuites", &SubjectGenerator::APICertificateCipherSuites, "certificate.ciphersuites"},
      {"APICommand", &SubjectGenerator::APICommand, "command.exec"},
      {"APICompileQCLGroup", &SubjectGenerator::APICompileQCLGroup, "qclgroup.compile"},
      {"APIConfigSetDefaults", &SubjectGenerator::APIConfigSetDefaults, "configset.default"},
      {"APICreateACMEAccount", &SubjectGenerator::APICreateACMEAccount, "acmeaccount.create"},
      {"APICreateASNRoute", &SubjectGenerator::APICreateASNRoute, "asnroute.create"},
      {"APICreateAccount", &SubjectGenerator::APICreateAccount, "account.create"},
      {"APICreateAgentTag", &SubjectGenerator::APICreateAgentTag, "agent.create"},
      {"APICreateCIDRRoute", &SubjectGenerator::APICreateCIDRRoute, "cidrroute.create"},
      {"APICreateCertificate", &SubjectGenerator::APICreateCertificate, "certificate.create"},
      {"APICreateConfig", &SubjectGenerator::APICreateConfig, "config.create"},
      {"APICreateConfigSet", &SubjectGenerator::APICreateConfigSet, "configset.create"},
      {"APICreateCustomSession", &SubjectGenerator::APICreateCustomSession, "session.custom"},
      {"APICreateDomain", &SubjectGenerator::APICreateDomain, "domain.create"},
      {"APICreateExternalRoute", &SubjectGenerator::APICreateExternalRoute, "externalroute.create"},
      {"APICreateFile", &SubjectGenerator::APICreateFile, "file.create"},
      {"APICreateGeolocationRoute", &SubjectGenerator::APICreateGeolocationRoute, "geolocationroute.create"},
      {"APICreateGitRepo", &SubjectGenerator::APICreateGitRepo, "gitrepo.create"},
      {"APICreateIDP", &SubjectGenerator::APICreateIDP, "idp.create"},
      {"APICreateInvalidation", &SubjectGenerator::APICreateInvalidation, "invalidation.create"},
      {"APICreateOrg", &SubjectGenerator::APICreateOrg, "org.create"},
      {"APICreatePerm", &SubjectGenerator::APICreatePerm, "perm.create"},
      {"APICreatePluginGRPC", &SubjectGenerator::APICreatePluginGRPC, "plugingrpc.create"},
      {"APICreatePrivateToken", &SubjectGenerator::APICreatePrivateToken, "privatetoken.create"},
      {"APICreateQCLGroup", &SubjectGenerator::APICreateQCLGroup, "qclgroup.create"},
      {"APICreateRegExpRoute", &SubjectGenerator::APICreateRegExpRoute, "regexproute.create"},
      {"APICreateRejectRoute", &SubjectGenerator::APICreateRejectRoute, "rejectroute.create"},
      {"APICreateRole", &SubjectGenerator::APICreateRole, "role.create"},
      {"APICreateRollingUpgradeQCLGroup", &SubjectGenerator::APICreateRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.create"},
      {"APICreateRouterTag", &SubjectGenerator::APICreateRouterTag, "router.create"},
      {"APICreateRoutingPlugin", &SubjectGenerator::APICreateRoutingPlugin, "plugin.create"},
      {"APICreateRoutingRule", &SubjectGenerator::APICreateRoutingRule, "routingrule.create"},
      {"APICreateSharedToken", &SubjectGenerator::APICreateSharedToken, "sharedtoken.create"},
      {"APICreateTag", &SubjectGenerator::APICreateTag, "tag.create"},
      {"APICreateTagRoute", &SubjectGenerator::APICreateTagRoute, "tagroute.create"},
      {"APIDebug", &SubjectGenerator::APIDebug, "debug.all"},
      {"APIDeleteACMEAccount", &SubjectGenerator::APIDeleteACMEAccount, "acmeaccount.delete"},
      {"APIDeleteASNRoute", &SubjectGenerator::APIDeleteASNRoute, "asnroute.delete"},
      {"APIDeleteAccount", &SubjectGenerator::APIDeleteAccount, "account.delete"},
      {"APIDeleteAllInvalidation", &SubjectGenerator::APIDeleteAllInvalidation, "invalidation.deleteall"},
      {"APIDeleteCIDRRoute", &SubjectGenerator::APIDeleteCIDRRoute, "cidrroute.delete"},
      {"APIDeleteCertificate", &SubjectGenerator::APIDeleteCertificate, "certificate.delete"},
      {"APIDeleteConfig", &SubjectGenerator::APIDeleteConfig, "config.delete"},
      {"APIDeleteConfigSet", &SubjectGenerator::APIDeleteConfigSet, "configset.delete"},
      {"APIDeleteDeployLogQCLGroup", &SubjectGenerator::APIDeleteDeployLogQCLGroup, "qclgroup.deletedeploylogs"},
      {"APIDeleteDomain", &SubjectGenerator::APIDeleteDomain, "domain.delete"},
      {"APIDeleteExternalRoute", &SubjectGenerator::APIDeleteExternalRoute, "externalroute.delete"},
      {"APIDeleteFile", &SubjectGenerator::APIDeleteFile, "file.delete"},
      {"APIDeleteGeolocationRoute", &SubjectGenerator::APIDeleteGeolocationRoute, "geolocationroute.delete"},
      {"APIDeleteGitRepo", &SubjectGenerator::APIDeleteGitRepo, "gitrepo.delete"},
      {"APIDeleteIDP", &SubjectGenerator::APIDeleteIDP, "idp.delete"},
      {"APIDeleteInvalidation", &SubjectGenerator::APIDeleteInvalidation, "invalidation.delete"},
      {"APIDeleteOrg", &SubjectGenerator::APIDeleteOrg, "org.delete"},
      {"APIDeletePerm", &SubjectGenerator::APIDeletePerm, "perm.delete"},
      {"APIDeletePluginGRPC", &SubjectGenerator::APIDeletePluginGRPC, "plugingrpc.delete"},
      {"APIDeletePrivateToken", &SubjectGenerator::APIDeletePrivateToken, "privatetoken.delete"},
      {"APIDeleteQCLGroup", &SubjectGenerator::APIDeleteQCLGroup, "qclgroup.delete"},
      {"APIDeleteRegExpRoute", &SubjectGenerator::APIDeleteRegExpRoute, "regexproute.delete"},
      {"APIDeleteRejectRoute", &SubjectGenerator::APIDeleteRejectRoute, "rejectroute.delete"},
      {"APIDeleteRole", &SubjectGenerator::APIDeleteRole, "role.delete"},
      {"APIDeleteRollingUpgradeQCLGroup", &SubjectGenerator::APIDeleteRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.delete"},
      {"APIDeleteRoutingPlugin", &SubjectGenerator::APIDeleteRoutingPlugin, "plugin.delete"},
      {"APIDeleteRoutingRule", &SubjectGenerator::APIDeleteRoutingRule, "routingrule.delete"},
      {"APIDeleteSession", &SubjectGenerator::APIDeleteSession, "session.delete"},
      {"APIDeleteSharedToken", &SubjectGenerator::APIDeleteSharedToken, "sharedtoken.delete"},
      {"APIDeleteTag", &SubjectGenerator::APIDeleteTag, "tag.delete"},
      {"APIDeleteTagRoute", &SubjectGenerator::APIDeleteTagRoute, "tagroute.delete"},
      {"APIDeployLogQCLGroup", &SubjectGenerator::APIDeployLogQCLGroup, "qclgroup.deploylogs"},
      {"APIDeployQCLGroup", &SubjectGenerator::APIDeployQCLGroup, "qclgroup.deploy"},
      {"APIDeployStatusQCLGroup", &SubjectGenerator::APIDeployStatusQCLGroup, "qclgroup.deploystatus"},
      {"APIDescrStats", &SubjectGenerator::APIDescrStats, "stats.descr"},
      {"APIDisableMFA", &SubjectGenerator::APIDisableMFA, "mfa.disable"},
      {"APIDisableMFARequirement", &SubjectGenerator::APIDisableMFARequirement, "org.unrequiremfa"},
      {"APIDomainQuorelStats", &SubjectGenerator::APIDomainQuorelStats, "domain.quorelstat"},
      {"APIEnableMFARequirement", &SubjectGenerator::APIEnableMFARequirement, "org.requiremfa"},
      {"APIExecInvalidation", &SubjectGenerator::APIExecInvalidation, "invalidation.exec"},
      {"APIFileVersionDelete", &SubjectGenerator::APIFileVersionDelete, "file.deleteversion"},
      {"APIFileVersionNew", &SubjectGenerator::APIFileVersionNew, "file.newversion"},
      {"APIFileVersions", &SubjectGenerator::APIFileVersions, "file.allversions"},
      {"APIGWBasicInvalidationRequest", &SubjectGenerator::APIGWBasicInvalidationRequest, "invalidationbasic.all"},
      {"APIGWBasicInvalidationUpdate", &SubjectGenerator::APIGWBasicInvalidationUpdate, "invalidationbasic.update"},
      {"APIGWKeyRequest", &SubjectGenerator::APIGWKeyRequest, "keys.all"},
      {"APIGWKeyUpdate", &SubjectGenerator::APIGWKeyUpdate, "keys.update"},
      {"APIGeolocationLookup", &SubjectGenerator::APIGeolocationLookup, "geolocationroute.lookup"},
      {"APIGeolocationSuggestions", &SubjectGenerator::APIGeolocationSuggestions, "geolocationroute.suggestions"},
      {"APIImpersonateOrgStart", &SubjectGenerator::APIImpersonateOrgStart, "auth.impersonateorgstart"},
      {"APIImpersonateOrgStop", &SubjectGenerator::APIImpersonateOrgStop, "auth.impersonateorgstop"},
      {"APIInternalMetrics", &SubjectGenerator::APIInternalMetrics, "debug.internalmetrics"},
      {"APILockAccount", &SubjectGenerator::APILockAccount, "account.lock"},
      {"APILockOrg", &SubjectGenerator::APILockOrg, "org.lock"},
      {"APILogEntries", &SubjectGenerator::APILogEntries, "apilog.log"},
      {"APILogin", &SubjectGenerator::APILogin, "auth.login"},
      {"APILogout", &SubjectGenerator::APILogout, "auth.logout"},
      {"APILookupACMEDNSRecord", &SubjectGenerator::APILookupACMEDNSRecord, "acmeaccount.dnslookup"},
      {"APIMemoryStats", &SubjectGenerator::APIMemoryStats, "stats.mem"},
      {"APINetStats", &SubjectGenerator::APINetStats, "stats.net"},
      {"APINextRollingUpgradeQCLGroup", &SubjectGenerator::APINextRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.next"},
      {"APIOrgCallback", &SubjectGenerator::APIOrgCallback, "org.callback"},
      {"APIPasswordReset", &SubjectGenerator::APIPasswordReset, "auth.resetpass"},
      {"APIPauseRollingUpgradeQCLGroup", &SubjectGenerator::APIPauseRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.pause"},
      {"APIQCLGroupAvailableAgents", &SubjectGenerator::APIQCLGroupAvailableAgents, "qclgroup.agents"},
      {"APIQCLGroupQuorelStats", &SubjectGenerator::APIQCLGroupQuorelStats, "qclgroup.quorelstat"},
      {"APIQCLGroupRelated", &SubjectGenerator::APIQCLGroupRelated, "qclgroup.related"},
      {"APIQCLGroupValidateRouting", &SubjectGenerator::APIQCLGroupValidateRouting, "qclgroup.validaterouting"},
      {"APIReadACMEAccount", &SubjectGenerator::APIReadACMEAccount, "acmeaccount.read"},
      {"APIReadASNRoute", &SubjectGenerator::APIReadASNRoute, "asnroute.read"},
      {"APIReadAccount", &SubjectGenerator::APIReadAccount, "account.read"},
      {"APIReadCIDRRoute", &SubjectGenerator::APIReadCIDRRoute, "cidrroute.read"},
      {"APIReadCertificate", &SubjectGenerator::APIReadCertificate, "certificate.read"},
      {"APIReadConfigSet", &SubjectGenerator::APIReadConfigSet, "configset.read"},
      {"APIReadDomain", &SubjectGenerator::APIReadDomain, "domain.read"},
      {"APIReadExternalRoute", &SubjectGenerator::APIReadExternalRoute, "externalroute.read"},
      {"APIReadFile", &SubjectGenerator::APIReadFile, "file.read"},
      {"APIReadGeolocationRoute", &SubjectGenerator::APIReadGeolocationRoute, "geolocationroute.read"},
      {"APIReadGitRepo", &SubjectGenerator::APIReadGitRepo, "gitrepo.read"},
      {"APIReadIDP", &SubjectGenerator::APIReadIDP, "idp.read"},
      {"APIReadInvalidation", &SubjectGenerator::APIReadInvalidation, "invalidation.read"},
      {"APIReadInvalidationErrors", &SubjectGenerator::APIReadInvalidationErrors, "invalidation.errors"},
      {"APIReadInvalidationErrorsGrouped", &SubjectGenerator::APIReadInvalidationErrorsGrouped, "invalidation.errorsgrouped"},
      {"APIReadOrg", &SubjectGenerator::APIReadOrg, "org.read"},
      {"APIReadPerm", &SubjectGenerator::APIReadPerm, "perm.read"},
      {"APIReadPluginGRPC", &SubjectGenerator::APIReadPluginGRPC, "plugingrpc.read"},
      {"APIReadPrivateToken", &SubjectGenerator::APIReadPrivateToken, "privatetoken.read"},
      {"APIReadQCLGroup", &SubjectGenerator::APIReadQCLGroup, "qclgroup.read"},
      {"APIReadRegExpRoute", &SubjectGenerator::APIReadRegExpRoute, "regexproute.read"},
      {"APIReadRejectRoute", &SubjectGenerator::APIReadRejectRoute, "rejectroute.read"},
      {"APIReadRole", &SubjectGenerator::APIReadRole, "role.read"},
      {"APIReadRollingUpgradeQCLGroup", &SubjectGenerator::APIReadRollingUpgradeQCLGroup, "qclgroup.rollingupgrade"},
      {"APIReadRoutingPlugin", &SubjectGenerator::APIReadRoutingPlugin, "plugin.read"},
      {"APIReadRoutingRule", &SubjectGenerator::APIReadRoutingRule, "routingrule.read"},
      {"APIReadSession", &SubjectGenerator::APIReadSession, "session.read"},
      {"APIReadSharedToken", &SubjectGenerator::APIReadSharedToken, "sharedtoken.read"},
      {"APIReadTag", &SubjectGenerator::APIReadTag, "tag.read"},
      {"APIReadTagRoute", &SubjectGenerator::APIReadTagRoute, "tagroute.read"},
      {"APIRefresh", &SubjectGenerator::APIRefresh, "auth.refresh"},
      {"APIReloadQCLGroup", &SubjectGenerator::APIReloadQCLGroup, "qclgroup.reload"},
      {"APIRequestSession", &SubjectGenerator::APIRequestSession, "session.create"},
      {"APIRequirementsPerm", &SubjectGenerator::APIRequirementsPerm, "perm.requirements"},
      {"APIResumeRollingUpgradeQCLGroup", &SubjectGenerator::APIResumeRollingUpgradeQCLGroup, "qclgroup.rollingupgrade.resume"},
      {"APIRetrieveAccountAttributes", &SubjectGenerator::APIRetrieveAccountAttributes, "account.retrieveattributes"},
      {"APIRollbackQCLGroup", &SubjectGenerator::APIRollbackQCLGroup, "qclgroup.rollback"},
      {"APIRouterAddresses", &SubjectGenerator::APIRouterAddresses, "router.ips"},
      {"APIRouterAll", &SubjectGenerator::APIRouterAll, "router.all"},
      {"APIRouterCPU", &SubjectGenerator::APIRouterCPU, "router.cpu"},
      {"APIRouterDebug", &SubjectGenerator::APIRouterDebug, "router.debug"},
      {"APIRouterDelete", &SubjectGenerator::APIRouterDelete, "router.delete"},
      {"APIRouterMem", &SubjectGenerator::APIRouterMem, "router.mem"},
      {"APIRouterNet", &SubjectGenerator::APIRouterNet, "router.net"},
      {"APIRouterQuorelStats", &SubjectGenerator::APIRouterQuorelStats, "router.quorelstat"},
      {"APIRouterRead", &SubjectGenerator::APIRouterRead, "router.read"},
      {"APIRouterTrace", &SubjectGenerator::APIRouterTrace, "router.trace"},
      {"APISelectOrg", &SubjectGenerator::APISelectOrg, "auth.selectorg"},
      {"APISetupMFA", &SubjectGenerator::APISetupMFA, "mfa.setup"},
      {"APIStats", &SubjectGenerator::APIStats, "stats.read"},
      {"APIStatsDelete", &SubjectGenerator::APIStatsDelete, "stats.delete"},
      {"APIStoreAccountAttributes", &SubjectGenerator::APIStoreAccountAttributes, "account.storeattributes"},
      {"APITagQuorelStats", &SubjectGenerator::APITagQuorelStats, "tag.quorelstat"},
      {"APITemplateRoles", &SubjectGenerator::APITemplateRoles, "role.templates"},
      {"APITransferAgent", &SubjectGenerator::APITransferAgent, "agent.transfer"},
      {"APITransferRouter", &SubjectGenerator::APITransferRouter, "router.transfer"},
      {"APIUnassignOrgAccount", &SubjectGenerator::APIUnassignOrgAccount, "org.unassign"},
      {"APIUndeployQCLGroup", &SubjectGenerator::APIUndeployQCLGroup, "qclgroup.undeploy"},
      {"APIUnlockAccount", &SubjectGenerator::APIUnlockAccount, "account.unlock"},
      {"APIUnlockOrg", &SubjectGenerator::APIUnlockOrg, "org.unlock"},
      {"APIUpdateACMEAccount", &SubjectGenerator::APIUpdateACMEAccount, "acmeaccount.update"},
      {"APIUpdateASNRoute", &SubjectGenerator::APIUpdateASNRoute, "asnroute.update"},
      {"APIUpdateAccount", &SubjectGenerator::APIUpdateAccount, "account.update"},
      {"APIUpdateCIDRRoute", &SubjectGenerator::APIUpdateCIDRRoute, "cidrroute.update"},
      {"APIUpdateCertificate", &SubjectGenerator::APIUpdateCertificate, "certificate.update"},
      {"APIUpdateConfig", &SubjectGenerator::APIUpdateConfig, "config.update"},
      {"APIUpdateConfigSet", &SubjectGenerator::APIUpdateConfigSet, "configset.update"},
      {"APIUpdateDomain", &SubjectGenerator::APIUpdateDomain, "domain.update"},
      {"APIUpdateExternalRoute", &SubjectGenerator::APIUpdateExternalRoute, "externalroute.update"},
      {"APIUpdateFile", &SubjectGenerator::APIUpdateFile, "file.update"},
      {"APIUpdateGeolocationRoute", &SubjectGenerator::APIUpdateGeolocationRoute, "geolocationroute.update"},
      {"APIUpdateGitRepo", &SubjectGenerator::APIUpdateGitRepo, "gitrepo.update"},
      {"APIUpdateIDP", &SubjectGenerator::APIUpdateIDP, "idp.update"},
      {"APIUpdateOrg", &SubjectGenerator::APIUpdateOrg, "org.update"},
      {"APIUpdatePassword", &SubjectGenerator::APIUpdatePassword, "account.passwordUpdate"},
      {"APIUpdatePerm", &SubjectGenerator::APIUpdatePerm, "perm.update"},
      {"APIUpdatePluginGRPC", &SubjectGenerator::APIUpdatePluginGRPC, "plugingrpc.update"},
      {"APIUpdatePrivateToken", &SubjectGenerator::APIUpdatePrivateToken, "privatetoken.create"},
      {"APIUpdateQCLGroup", &SubjectGenerator::APIUpdateQCLGroup, "qclgroup.update"},
      {"APIUpdateRegExpRoute", &SubjectGenerator::APIUpdateRegExpRoute, "regexproute.update"},
      {"APIUpdateRejectRoute", &SubjectGenerator::APIUpdateRejectRoute, "rejectroute.update"},
      {"APIUpdateRole", &SubjectGenerator::APIUpdateRole, "role.update"},
      {"APIUpdateRoutingPlugin", &SubjectGenerator::APIUpdateRoutingPlugin, "plugin.update"},
      {"APIUpdateRoutingRule", &SubjectGenerator::APIUpdateRoutingRule, "routingrule.update"},
      {"APIUpdateSharedToken", &SubjectGenerator::APIUpdateSharedToken, "sharedtoken.create"},
      {"APIUpdateTag", &SubjectGenerator::APIUpdateTag, "tag.update"},
      {"APIUpdateTagRoute", &SubjectGenerator::APIUpdateTagRoute, "tagroute.update"},
      {"APIUseSharedToken", &SubjectGenerator::APIUseSharedToken, "sharedtoken.use"},
      {"APIValidateACMEDirectoryURL", &SubjectGenerator::APIValidateACMEDirectoryURL, "acmeaccount.validate"},
      {"APIValidateQCLGroup", &SubjectGenerator::APIValidateQCLGroup, "qclgroup.validate"},
      {"APIVerifyAndEnableMFA", &SubjectGenerator::APIVerifyAndEnableMFA, "mfa.verification"},
      {"APIWhoAmI", &SubjectGenerator::APIWhoAmI, "auth.whoami"},
      {"AcmeDeploySolution", &SubjectGenerator::AcmeDeploySolution, "acmesolution.deploy"},
      {"AcmeUndeploySolution", &SubjectGenerator::AcmeUndeploySolution, "acmesolution.undeploy"},
      {"AgentBaseURLCertificate", &SubjectGenerator::AgentBaseURLCertificate, "certificate.certificate"},
      {"AgentBasicInvalidation", &SubjectGenerator::AgentBasicInvalidation, "invalidationbasic.sync"},
      {"AgentCPU", &SubjectGenerator::AgentCPU, "agent.cpu"},
      {"AgentCleanStaleQGs", &SubjectGenerator::AgentCleanStaleQGs, "agent.cleanstaleqgs"},
      {"AgentCommand", &SubjectGenerator::AgentCommand, "agent.cmd"},
      {"AgentConfigure", &SubjectGenerator::AgentConfigure, "agent.configure"},
      {"AgentDebug", &SubjectGenerator::AgentDebug, "agent.debug"},
      {"AgentDeploy", &SubjectGenerator::AgentDeploy, "agent.deploy"},
      {"AgentDeployed", &SubjectGenerator::AgentDeployed, "agent.deployed"},
      {"AgentFeatures", &SubjectGenerator::AgentFeatures, "agent.features"},
      {"AgentHTTPRequest", &SubjectGenerator::AgentHTTPRequest, "http.request"},
      {"AgentHeartbeat", &SubjectGenerator::AgentHeartbeat, "agent.hb"},
      {"AgentHeartbeatUpdate", &SubjectGenerator::AgentHeartbeatUpdate, "agent.hbupdate"},
      {"AgentInvalidation", &SubjectGenerator::AgentInvalidation, "cache.invalidation"},
      {"AgentMaintenance", &SubjectGenerator::AgentMaintenance, "agent.maintenance"},
      {"AgentMaintenanceUpdate", &SubjectGenerator::AgentMaintenanceUpdate, "agent.maintenanceupdate"},
      {"AgentMem", &SubjectGenerator::AgentMem, "agent.mem"},
      {"AgentNet", &SubjectGenerator::AgentNet, "agent.net"},
      {"AgentQuit", &SubjectGenerator::AgentQuit, "agent.quit"},
      {"AgentReload", &SubjectGenerator::AgentReload, "qcl.reload"},
      {"AgentSetUID", &SubjectGenerator::AgentSetUID, "agent.setuid"},
      {"AgentStatsUpdate", &SubjectGenerator::AgentStatsUpdate, "agent.statsupdate"},
      {"AgentStatus", &SubjectGenerator::AgentStatus, "agent.status"},
      {"AgentStatusUpdate", &SubjectGenerator::AgentStatusUpdate, "agent.statusupdate"},
      {"AgentUndeploy", &SubjectGenerator::AgentUndeploy, "agent.undeploy"},
      {"AgentUndeployed", &SubjectGenerator::AgentUndeployed, "agent.undeployed"},
      {"AgentValidate", &SubjectGenerator::AgentValidate, "agent.validate"},
      {"AnyPing", &SubjectGenerator::AnyPing, "ping.ping"},
      {"CorehubAPILogEntry", &SubjectGenerator::CorehubAPILogEntry, "apilog.create"},
      {"CorehubDeploymentChange", &SubjectGenerator::CorehubDeploymentChange, "deployment.change"},
      {"RouterCPU", &SubjectGenerator::RouterCPU, "router.cpu"},
      {"RouterConfigure", &SubjectGenerator::RouterConfigure, "router.configure"},
      {"RouterDebug", &SubjectGenerator::RouterDebug, "router.debug"},
      {"RouterDeploy", &SubjectGenerator::RouterDeploy, "router.deploy"},
      {"RouterHeartbeat", &SubjectGenerator::RouterHeartbeat, "router.hb"},
      {"RouterHeartbeatUpdate", &SubjectGenerator::RouterHeartbeatUpdate, "router.hbupdate"},
      {"RouterLock", &SubjectGenerator::RouterLock, "router.lock"},
      {"RouterMem", &SubjectGenerator::RouterMem, "router.mem"},
      {"RouterNet", &SubjectGenerator::RouterNet, "router.net"},
      {"RouterSetUID", &SubjectGenerator::RouterSetUID, "router.setuid"},
      {"RouterStatsUpdate", &SubjectGenerator::RouterStatsUpdate, "router.statsupdate"},
      {"RouterStatus", &SubjectGenerator::RouterStatus, "router.status"},
      {"RouterStatusUpdate", &SubjectGenerator::RouterStatusUpdate, "router.statusupdate"},
      {"RouterTrace", &SubjectGenerator::RouterTrace, "router.trace"},
      {"RouterValidateRoutingRule", &SubjectGenerator::RouterValidateRoutingRule, "router.validate"},
      {"UIServerConfigRequest", &SubjectGenerator::UIServerConfigRequest, "uiserver.request"},
      {"UIServerConfigure", &SubjectGenerator::UIServerConfigure, "uiserver.configure"},
      {"UIServerSSOStart", &SubjectGenerator::UIServerSSOStart, "uiserver.sso"},
  };
  // Stands for the general template, which writes both service and name. It is used for services
  // other than any, corehub and apigw.
  auto agent = New("agent", "12-edge1");
  // Needs no name: New does not ask for one here, and the corehub template would not write it. The
  // two generators together run each row through two of the three templates; the "any" form is
  // covered by the AnyPing checks.
  auto hub = New("corehub", "");
  // Both results are dereferenced in the loop, so both must hold a generator before it starts.
  ASSERT_TRUE(agent && hub);
  // The loop calls every row on both generators, including rows a component of that kind may have
  // no use for. A builder is not tied to a service: it supplies scope and task, while the
  // generator supplies the prefix.
  for (const auto& c : cases) {
    // For the AgentDeploy row the pieces are "v1.", "agent.", "12-edge1.", "agent", "." and
    // "deploy", which gives "v1.agent.12-edge1.agent.deploy". The first literal is wrapped in
    // std::string because two character pointers cannot be added. The pointer to a member of the
    // base class can be applied to the Subject directly, without a base reference as in the test
    // above.
    EXPECT_EQ((*agent.*c.b)(), std::string("v1.agent.12-edge1.") + c.scope_task) << c.name;
    // The same row now gives "v1.corehub.agent.deploy". The name and its dot are both missing, so
    // the subject has one token less and not an empty token in the middle.
    EXPECT_EQ((*hub.*c.b)(), std::string("v1.corehub.") + c.scope_task) << c.name;
  }
  // The two debug builders take the scope from the caller and fix only the task, "debug". "x" is
  // an arbitrary scope, which shows that the argument is written as it was given.
  EXPECT_EQ(hub->CorehubDebug("x"), "v1.corehub.x.debug");
  // Called on an agent generator although the method is named for the gateway: the prefix is still
  // "v1.agent.12-edge1.". As with the table rows, the method does not choose the service.
  EXPECT_EQ(agent->APIGWDebug("y"), "v1.agent.12-edge1.y.debug");
  // The name is stored in the Subject but must not appear in the output, since apigw shares the
  // template without a name with corehub.
  auto gw = New("apigw", "ignored");
  // If the name were written, this would read "v1.apigw.ignored.keys.debug". The generator is used
  // without a check of its own, as New accepts any non-empty service other than agent and router
  // whatever the name.
  EXPECT_EQ(gw->APIGWDebug("keys"), "v1.apigw.keys.debug");
}

// Gathers the inputs that leave a part empty or nearly match a known service. The first half
// covers what New refuses and accepts, the second what getSubjectLine makes of empty parts, dots
// inside a name and the spelling of the service.
TEST(Subjects, EdgeCases) {
  // An agent without a name would share its subjects with other nameless agents and have an empty
  // token in the middle, so New fails before a Subject exists.
  auto e1 = New("agent", "");
  ASSERT_FALSE(e1);
  // The whole text is compared because its first word is not the service as passed in: the service
  // is "agent", but the message starts with "Agent". The rest of the sentence comes from a format
  // shared by the three failures, so changing that format breaks all three comparisons.
  EXPECT_EQ(e1.error().Text(), "Agent name cannot be empty, subject text will be invalid");
  // Router is the only other service for which the name is mandatory. It has a branch of its own
  // in New, since the word at the start of the message differs.
  auto e2 = New("router", "");
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "Router name cannot be empty, subject text will be invalid");
  // The name is filled in so that the empty service is the only thing wrong. New tests the service
  // first, so an empty pair would be reported as a missing service too.
  auto e3 = New("", "x");
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Text(), "Service name cannot be empty, subject text will be invalid");
  // The counterpart of the failures above: the same empty name is no error for corehub, whose
  // subjects do not contain it.
  EXPECT_TRUE(New("corehub", ""));

  // AnyPing gets the short "v1.ping.ping" only from a generator whose service is "any". On corehub
  // the service is written as usual, so this ping has its own subject.
  EXPECT_EQ(New("corehub", "")->AnyPing(), "v1.corehub.ping.ping");
  // With an agent identity the name is written too, which gives the third form of the same
  // builder: five tokens instead of three or four.
  EXPECT_EQ(New("agent", "3-a")->AnyPing(), "v1.agent.3-a.ping.ping");
  // Inner dots of a scope or task stay as they are. The template adds one dot between the two, and
  // the rest of this subject's dots after "qclgroup" come out unchanged whichever side they belong
  // to.
  EXPECT_EQ(New("corehub", "")->APICreateRollingUpgradeQCLGroup(), "v1.corehub.qclgroup.rollingupgrade.create");
  // Only dots at the very end are stripped; an empty name leaves two dots.
  EXPECT_EQ(New("agent", "a..")->AgentDeploy(), "v1.agent.a...agent.deploy");
  // "edge" is no special service, so New accepts the empty name and the general template still
  // writes the separator after it: "v1.edge." plus "" plus "." plus "agent.deploy". Callers who
  // use such a service have to supply a name themselves if they want no empty token.
  EXPECT_EQ(New("edge", "")->AgentDeploy(), "v1.edge..agent.deploy");
  // Built directly, without New, so that getSubjectLine can be called with an empty scope or task
  // of the test's choosing.
  Subject s("v1", "agent", "n");
  // Before stripping the text is "v1.agent.n.scope."; the one dot that waited for a task is
  // removed.
  EXPECT_EQ(s.getSubjectLine("scope", ""), "v1.agent.n.scope");
  // With both parts empty the text is first "v1.agent.n..", so two dots have to go. Removing a
  // single dot would pass the check above and fail this one.
  EXPECT_EQ(s.getSubjectLine("", ""), "v1.agent.n");
  // Case-sensitive choice of template.
  EXPECT_EQ(New("Corehub", "n")->AgentQuit(), "v1.Corehub.n.agent.quit");
}

// The last part of an inbox is random, so it cannot be compared as text. The checks use the fixed
// beginning, the total length and the set of characters, which together show which parts Generate
// wrote.
TEST(Subjects, ReplyInboxes) {
  // Kind agent with an empty id takes the short form, in which the kind is left out as well.
  // Writing it would give an empty token where the id belongs.
  std::string a = ReplyAddress{"agent"}.Generate("");
  // The prefix has 17 characters, the dot one and the identifier 22, so 40 in all. The 22 are the
  // twelve random characters and ten sequence digits of the generator in subject.cc; changing
  // either length there means changing the number here. An extra "agent" part would make the
  // address longer and fail this line.
  ASSERT_EQ(a.size(), InboxPrefix.size() + 1 + 22);
  EXPECT_TRUE(a.starts_with("_INBOX.controller."));
  // With an id the long form applies, and kind and id become tokens of their own between prefix
  // and identifier.
  std::string b = ReplyAddress{"agent"}.Generate("7");
  // The id is followed by a dot in the wanted text, so an id that merely starts with 7 would not
  // match. The address is printed on failure because its random part cannot be reproduced.
  EXPECT_TRUE(b.starts_with("_INBOX.controller.agent.7.")) << b;
  // The fixed part has 26 characters, so the address has 48. Together with the line above this
  // shows that nothing stands between the id and the identifier.
  EXPECT_EQ(b.size(), std::string("_INBOX.controller.agent.7.").size() + 22);
  // Router is the second kind with the long form; the two are tested in one condition in Generate.
  std::string r = ReplyAddress{"router"}.Generate("x");
  EXPECT_TRUE(r.starts_with("_INBOX.controller.router.x."));
  // Any other kind gets the short form even with an id. Both the kind and the id are dropped
  // without an error, so such an inbox does not show whom it belongs to.
  std::string o = ReplyAddress{"other"}.Generate("7");
  // The same 40 characters as for an agent without an id. Had "other" or "7" been written, the
  // length would be larger.
  EXPECT_EQ(o.size(), InboxPrefix.size() + 1 + 22);
  // Letters and digits only means no dot either, so the identifier is a single subject token. The
  // cast is needed because isalnum is undefined for a negative char value. The temporary string
  // from substr lives until the loop ends, as it is the range expression itself.
  for (char c : o.substr(InboxPrefix.size() + 1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

// Aims at the lock in the shared generator. Without it two threads could add the step to the same
// old sequence value and return the same identifier, or read the state while it is being replaced.
TEST(Subjects, UniqueIDsAreUniqueAcrossThreads) {
  // Makes 20000 identifiers in all. At a step of at most 332 they advance the sequence by less
  // than seven million, tiny next to its range of 62^10, so a change of prefix during the run is
  // very unlikely. Within one prefix the sequence only grows, so a duplicate would point to the
  // locking.
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start, so the outer vector is not reallocated while they run. Each
  // thread appends to its own inner vector, and the test needs no lock that might hide a missing
  // one in the generator.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  // The index is captured by value because the loop changes t while earlier threads are already
  // running; by reference they could write to another thread's vector. got is captured by
  // reference, as the results have to outlast the threads.
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NextUniqueID());
    });
  // Must come before got is read, since joining makes the threads' writes visible here. It must
  // also come before ts is destroyed: destroying a thread that is still joinable ends the program.
  for (auto& t : ts) t.join();
  // A set keeps one copy of equal strings, so a duplicate shows up as a smaller size and no
  // pairwise comparison is needed.
  std::set<std::string> all;
  for (auto& v : got)
    for (auto& id : v) {
      // Holds for small sequence values as well, because the generator pads the sequence with
      // leading zeros to ten digits.
      EXPECT_EQ(id.size(), 22u);
      all.insert(id);
    }
  // Equal to 20000 only if no two identifiers from the four threads are the same. The cast avoids
  // comparing a signed with an unsigned number.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorel::qnats
