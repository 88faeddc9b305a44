// The statistics report.
#include "agent/report/stats.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/naming.h"
#include "args/accessors.h"
#include "ds/status.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "qnats/helper.h"
#include "qnats/subject.h"
#include "tokens/sign_record.h"

namespace quorel::agent {

// The slot is inserted before the lookup, so a name without a description is remembered too and
// the descriptions are searched at most once per name and cache.
std::string_view statFlagForName(const quorelstat::Descriptions& descriptions, StatFlagCache& cache,
                                 std::string_view name) {
  auto [it, inserted] = cache.try_emplace(name);
  if (!inserted) return it->second;
  const size_t dot = name.rfind('.');
  // Descriptions are looked up by the part after the last dot: "a.b.hits" is searched as "hits",
  // and a name without a dot as it is.
  const std::string_view shortName = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (auto d = descriptions.Find(shortName)) it->second = d->Flag;
  return it->second;
}

namespace {

ds::QuorelStatInternal Entry(int64_t group, int64_t domain, std::string_view name, double value,
                             std::string_view flag) {
  ds::QuorelStatInternal e;
  e.QCLGroupID = group;
  e.DomainID = domain;
  e.Name = name;
  e.Value = value;
  e.Flag = flag;
  return e;
}

// Every counter of the reading, for the room of the entry list.
size_t CounterCount(const quorelstat::StatData& d) {
  size_t n = d.Global().size();
  for (size_t i = 0; i < d.ProgramCount(); ++i) n += d.Program(i).Counters.size();
  for (size_t i = 0; i < d.AccountingCount(); ++i) n += d.Accounting(i).Counters.size();
  return n;
}

// Signs the record with the token's key and id. A key that is not a
// 32-byte seed is never used: the record is then not signed, which is
// logged, and must not be sent.
bool SignReport(const SigningToken& token, ds::QuorelStatDescr& record) {
  // The length is checked on the seed before token.key is used, so a malformed key never reaches
  // SignRecord.
  if (token.seed.size() != tokens::kSeedSize) {
    log::Error("statistics not sent: the signing key has %d bytes, not %d", token.seed.size(), tokens::kSeedSize);
    return false;
  }
  tokens::SignRecord(token.key, token.id, record);
  // An empty signature is how a failed signing shows here; the caller must then drop the record.
  if (record.Signature.empty()) {
    log::Error("statistics not sent: they could not be signed");
    return false;
  }
  return true;
}

}  // namespace

// Reads the counters, keeps those that belong to current deployments, adds the global ones,
// descriptions and host figures, then signs and publishes. A failed fetch, signing or missing
// connection ends the report without a retry here.
void Agent::SendStats() {
  if (!identity.GetCorehubVerified()) return;
  // Held until the function returns, so it covers the publish as well as the collection.
  TryGuard running(reports.MakingStats());
  if (!running) return;

  auto reading = quorelstat::FetchStat(args::GetQuorelName(), {}, false);
  if (!reading) {
    log::Warning("failed to fetch statistics, %v", reading.error());
    return;
  }
  // Both references point into reading, which must stay alive until the entries and descriptions
  // have been built.
  const quorelstat::StatData& data = reading->Data;
  const quorelstat::Descriptions& descriptions = reading->Descr;

  const size_t room = CounterCount(data);
  std::vector<ds::QuorelStatInternal> stats;
  stats.reserve(room);
  StatFlagCache flags;
  flags.reserve(room);

  {
    // Taken only after the fetch, and released before the global counters and host figures, so
    // that group operations wait only for the matching against the deployments.
    ReadLock l(deps.depMutex);
    // Domain IDs of all deployments together; the accounting loop checks the group separately.
    std::unordered_set<int64_t> domainIDs;
    for (const auto& [id, d] : deps.deployments) {
      if (!d.Domains) continue;
      for (const auto& dom : *d.Domains) domainIDs.insert(dom.ID);
    }
    for (const auto& [id, d] : deps.deployments) {
      auto name = QCLName(d);
      if (!name) {
        log::Warning("failed to get QCLName for deployment, %v", name.error());
        // Only this deployment's program counters are skipped; its accounting counters are matched
        // by group ID below and need no name.
        continue;
      }
      auto program = data.FindProgram(*name);
      if (!program) continue;
      for (const quorelstat::Counter c : *program)
        stats.push_back(Entry(d.QCLGroupID, 0, c.Name, c.Value, statFlagForName(descriptions, flags, c.Name)));
    }
    for (size_t i = 0; i < data.AccountingCount(); ++i) {
      const quorelstat::DomainCounters dom = data.Accounting(i);
      if (!deps.deployments.contains(dom.Group)) continue;
      // Only IDs from 1 up are checked. For group 7, domain 0 passes once deployment 7 exists,
      // while domain 5 also needs a deployment that lists 5.
      if (dom.Domain >= 1 && !domainIDs.contains(dom.Domain)) continue;
      for (const quorelstat::Counter c : dom.Counters)
        stats.push_back(Entry(dom.Group, dom.Domain, c.Name, c.Value, statFlagForName(descriptions, flags, c.Name)));
    }
  }
  for (const quorelstat::Counter c : data.Global())
    stats.push_back(Entry(0, 0, c.Name, c.Value, statFlagForName(descriptions, flags, c.Name)));

  ds::QuorelStatDescr report;
  report.Stats = std::move(stats);
  // With no descriptions in the reading the request stays set, so a later report can still answer
  // it.
  if (!descriptions.empty() && settings.GetSendStatDescr()) {
    settings.SetSendStatDescr(false);
    std::vector<ds::StatDescr> descr;
    descr.reserve(descriptions.size());
    for (const quorelstat::Description d : descriptions) {
      descr.push_back(ds::StatDescr{
          .Name = std::string(d.Name), .Descr = std::string(d.Text), .Flag = std::string(d.Flag),
          .Format = std::string(d.Format)});
    }
    report.Descr = std::move(descr);
  }
  // Counted once assembled, before signing, so a report that is not sent counts too.
  reports.CountStatsReport();

  metrics::Figures& host = health.HostFigures();
  if (auto cpu = host.GetCPU()) {
    report.CPU = std::move(*cpu);
  } else {
    log::Error("%v", cpu.error());
    // A failed host figure leaves a default value in place and the report goes on; the counters do
    // not depend on it.
    report.CPU.emplace();
  }
  if (auto mem = host.GetMem()) {
    report.Memory = std::move(*mem);
  } else {
    log::Error("%v", mem.error());
    report.Memory.emplace();
  }
  if (auto net = host.GetNet(false)) {
    report.Network = std::move(*net);
  } else {
    log::Error("%v", net.error());
    report.Network.emplace();
  }

  // Key, id and subject from one read of the signing token, so that the
  // report is signed by the token its subject names.
  const std::shared_ptr<const SigningToken> token = identity.Token();
  // Signing comes last, when every field is filled in, because a later change to the record would
  // not match its signature.
  if (!SignReport(*token, report)) return;
  auto nc = bus.Connection();
  if (!nc || !token->subjects) return;
  if (Error e = nc->Publish(token->subjects->AgentStatsUpdate(), report)) {
    HandleNatsError(e, {"statistics"});
    return;
  }
  log::Debug("sending statistics update");
}

}  // namespace quorel::agent
