// The controller stand-in's script: an ordered list of steps, each sending
// what the controller sends and checking what the agent answers, with one
// printed line per step. Every heartbeat, statistics report and deploy or
// undeploy result that arrives meanwhile has its signature checked against
// the private token that its subject names (the one the run gave the
// agent, or one that a step pushed since); the first mismatch ends the
// script.
//
//   Settings s; s.agent_name = "edge1"; s.token = *DecodeToken(text);
//   Script sc(s, bus); return sc.Run() ? 1 : 0;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "core/error.h"
#include "token.h"
#include "wire.h"

namespace quorel::corehub {

using std::chrono::milliseconds;

struct RecordTable;

struct Settings {
  std::string agent_name;
  Token token;
  std::vector<std::string> steps;
  milliseconds timeout{30000};       // any one wait
  milliseconds ping_timeout{60000};  // the wait for each version ping
  int refusals = 1;                  // pings refused before one is accepted
  bool accept = true;                // accept after the refusals
  milliseconds ping_gap{4000};       // least time between two pings
  milliseconds silence{6000};        // refused agent: time without heartbeat after the last ping
  std::string uid = "corehub-uid-1";
  std::string hb_rate = "1s";        // pushed by the configuration step
  std::string quoreld_http;          // host:port of the cache server's HTTP side
  int64_t group = 101, cert_group = 102;
  std::string domain = "www.example.test";
  std::string cert_domain = "secure.example.test";
  std::string qcl;                   // the groups' main program
  std::vector<std::string> inv_paths{"/", "/index.html"};
  int inv_status = 200;
  std::string quit_msg = "corehub stand-in: script done";
  int64_t new_token_id = -1;         // id of the token step's new token (-1: the current id + 1)
  std::string new_token_out;         // file that receives the new token's text
  std::string foreign_uid = "corehub-foreign-uid";  // the lock step's UID
  // The hostile step watches these: the cache server's command journal,
  // the agent's base directory and its log.
  std::string quoreld_journal, watch_dir, agent_log;
  int64_t groups = 100;  // the deploy-many step's group count
  std::string save_replies;  // directory that receives every reply body
  milliseconds idle{0};  // the idle step's length
  // The burst step: a seeded random run of deploys, reloads and undeploys
  // over a pool of groups starting at group.
  int burst_ops = 20;
  uint64_t seed = 1;
  int burst_groups = 4;
  int burst_resends = 0;           // resends of a request whose result did not come in time
  // How long a burst request that may still be resent waits for its result
  // (0: timeout); the last attempt always waits timeout.
  milliseconds burst_resend_after{0};
  bool burst_expect_fail = false;  // every deploy must come back refused
  // Each burst request appended as "sent-deploy <group> <sha> <trace>" (or
  // sent-undeploy with "-" for the SHA) before it goes out, each verified
  // result as "deployed ...", "undeployed ..." or "refused ..." once it came.
  std::string results_out;
  // The shapes step: hostile inputs played one at a time against the agent
  // process agent_pid (the one that serves, after any drop of privileges),
  // whose memory, descriptors and threads are sampled meanwhile.
  std::vector<std::string> shapes;   // empty: every shape
  int64_t agent_pid = 0;
  std::string mgmt;                  // host:port of the agent's management endpoint
  milliseconds shape_time{20000};    // the longest wait for a shape's answer
  int64_t cap_rss_mib = 4096;        // the agent is killed past this resident size
  milliseconds form_time{3000};      // each form of the idle-client shapes
  std::string table_out;             // each shape's row appended, tab-separated
  // The token-storm step: private-token changes one after the other while
  // heartbeat requests flood the agent, a deploy of a group of its own
  // every so often; it stops early when storm_time is over.
  int storm_changes = 300;
  int storm_deploys = 6;
  milliseconds storm_time{60000};
  // The mix step: a controller's steady traffic for mix_time, as rates a
  // second: group operations (deploys, reloads, undeploys over mix_groups
  // groups from group on, 3/4 to 15/16 of them kept deployed),
  // invalidations of deployed domains and other requests; a line of
  // figures every mix_report.
  milliseconds mix_time{600000};
  double mix_ops = 2, mix_invalidations = 2, mix_requests = 3;
  int mix_groups = 80;
  milliseconds mix_report{60000};
};

// The steps in their default order.
const std::vector<std::string>& AllSteps();
// Steps for fault runs, only when named (not part of "all").
const std::vector<std::string>& FaultSteps();
// The steps that run when none are named.
const std::vector<std::string>& DefaultSteps();

class Script {
 public:
  Script(Settings s, Bus& bus, std::function<void(const std::string&)> out);
  // Subscribes the agent's report subjects and the ping; runs the steps.
  // The first mismatch is returned (and printed).
  Error Run();

 private:
  struct Seen {
    Msg msg;
    std::string kind;  // "ping", "hb", "stats", "deployed", "undeployed"
    // A signed report that does not verify under the token its subject
    // names: "other-token" (signed whole by another token), "mixed" (one
    // token's id with another's key), "no-token" (no token given to the
    // agent made it, or its subject names none).
    std::string misfit;
    uint64_t token_id = 0;  // the token the subject names
  };

  Error Step(const std::string& name);
  Error Ping();
  Error Heartbeat();
  Error Stats();
  Error Configure();
  Error SetUID();
  Error Deploy(int64_t group, const std::string& domain, bool with_cert);
  Error Validate();
  Error Invalidate();
  Error Debug();
  Error Features();
  Error Command();
  Error HostFigures();
  Error Undeploy();
  Error Quit();
  Error NewToken();
  Error Lock();
  Error Hostile();
  Error DeployMany();
  Error Idle();
  Error Burst();
  Error Outage();
  Error Shapes();
  Error TokenStorm();
  Error Mix();
  friend class ShapeRun;
  // Pushes a new private token with the given id beside the last accepted
  // push (whose own token record it replaces); once the agent accepted it,
  // later steps use its name. Reports under the new name are verified from
  // the moment it is sent.
  Result<Token> PushToken(uint64_t id);
  // Why a signed report does not verify under the token its subject names
  // (subject_id): the misfit kind of Seen and a text that says whose id
  // and key it carries.
  std::pair<std::string, std::string> Misfit(const RecordTable& rec, const std::string& data, uint64_t subject_id) const;
  // One burst operation: sends body on task until the result with trace
  // comes (resending up to burst_resends times, each after
  // burst_resend_after); the verified result. With settled, the digest of
  // the deployment set the operation leads to: a late result is then also
  // settled by a heartbeat showing that digest (returned with kind
  // "settled").
  Result<Seen> BurstOne(const std::string& task, const std::string& kind, const std::string& body,
                        const std::string& trace, const std::optional<std::string>& settled = std::nullopt);
  // One group operation of the burst and mix steps through BurstOne, its
  // result checked, deployed_ brought up to date and each side recorded
  // with --results-out: a deploy of program (a reload when the group is
  // deployed; refused with --burst-expect refused), an undeploy (settled
  // is set when a heartbeat settled it).
  Error GroupDeploy(int64_t group, const std::string& domain, bool with_cert, const std::string& trace,
                    const std::string& program);
  Error GroupUndeploy(int64_t group, const std::string& trace, bool& settled);
  // A PURGE of inv_paths on a deployed domain of group, invalidation id;
  // every request must answer inv_status. objects: the most objects one
  // request invalidated (-1 when none said).
  Error PurgeOn(int64_t id, int64_t group, const std::string& domain, int64_t& objects);
  // A basic invalidation of a domain that no group serves: domainFound
  // false, errors null.
  Error BasicElsewhere(int64_t id);
  void Record(const std::string& line);
  // Sends the records on agent.configure; the reply's JSON text.
  Result<std::string> PushConfig(const std::vector<ConfigRecord>& recs, const std::vector<std::string>& types);

  // Waits for the next report or ping for which want returns true; every
  // signed report on the way is verified. want may set its error argument
  // to end the wait with a mismatch.
  Result<Seen> Wait(const std::string& what, milliseconds timeout,
                    const std::function<bool(const Seen&, Error&)>& want);
  Error Classify(Seen& s);
  // Keeps what a later wait may ask for: results, pings and the newest
  // heartbeats.
  void Keep(Seen s);
  // With --save-replies, writes data (gunzipped) to the next numbered file.
  void Save(const std::string& what, const std::string& data);
  Result<Msg> Request(const std::string& task, const std::string& body);
  std::string Subject(const std::string& task) const;
  Result<std::string> DeployJSON(int64_t group, const std::string& domain, bool with_cert, const std::string& trace,
                                 const std::string& qcl = "");
  // A step's line; none while quiet_ (the mix step runs the ordinary
  // steps thousands of times and prints figures instead).
  void Say(const std::string& line) {
    if (!quiet_) out_(line);
  }
  // Forgets the heartbeats seen so far: called when the step has just sent
  // something whose effect the next heartbeats must show.
  void Sent();
  Error WatchAgent();

  Settings s_;
  Bus& bus_;
  std::function<void(const std::string&)> out_;
  std::string name_part_;
  // Every private token the agent was given, by id: the run's and those
  // the steps pushed.
  std::map<uint64_t, Token> tokens_;
  bool watching_ = false;  // the report subjects are watched
  std::string step_;
  bool verified_ = false;  // a ping was accepted
  std::vector<Seen> stash_;
  std::map<int64_t, std::string> deployed_;  // group id -> deployment SHA
  std::vector<ConfigRecord> config_;          // the last accepted push
  std::string deploy_json_;                  // the first group's deployment, for validation
  int burst_calls_ = 0;
  int hb_count_ = 0, stats_count_ = 0, result_count_ = 0;
  int saved_ = 0;
  bool quiet_ = false;
};

}  // namespace quorel::corehub
