/*
 * Plays the controller's side of a conversation with one agent over a message bus: Run subscribes
 * to the agent's reports, then works through a list of named steps and stops at the first that
 * fails. Wait reads incoming messages, has Classify check their signatures before a step sees
 * them, and lets Keep stash what a later wait may need; replies fetched by Request skip that
 * check. The steps share the known tokens, the current name part, the last pushed configuration
 * and the digests of the deployed groups. Where the version check is part of the run, it must come
 * before whatever waits for a heartbeat.
 */
#include "script.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "canon.h"
#include "core/format.h"
#include "fields.h"

namespace quorel::corehub {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Compared for exact equality with what the ping, the heartbeat and the debug record report, so an
// agent of another version fails those steps. The answer in Ping spells out its own version and
// does not follow a change made here.
constexpr const char* kAgentVersion = "7.6.0";
constexpr const char* kInboxPrefix = "_INBOX.controller.";

// Serves the printed lines alone: the steps compare the numbers themselves. A number outside 1 to
// 5 reads as "Unknown" and is not an error.
const char* StateText(int64_t s) {
  switch (s) {
    case 1: return "Running";
    case 2: return "Failing";
    case 3: return "Down";
    case 4: return "ReadOnly";
    case 5: return "Locked";
    default: return "Unknown";
  }
}

// Keeps quoted bodies from flooding an error line. The limit counts bytes and leaves out the dots:
// with n = 16, a text of 16 bytes comes back whole and one of 20 bytes becomes its first 16 plus
// "...", 19 in all.
std::string Short(const std::string& s, size_t n = 16) { return s.size() <= n ? s : s.substr(0, n) + "..."; }

// Used when the settings bring no program; the constructor puts it into the settings, so later
// code reads the program from one place.
constexpr const char* kDefaultQCL =
    "qcl 4.1;\n"
    "\n"
    "sub qcl_recv {\n"
    "    return (hash);\n"
    "}\n";

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. A name added here also needs its line in Step, which does not consult this list and
// answers an unlisted branch with "unknown step".
const std::vector<std::string>& AllSteps() {
  static const std::vector<std::string> v{"ping",     "hb",         "stats",  "configure", "setuid",
                                          "deploy",   "deploy-cert", "validate", "invalidate", "debug",
                                          "features", "cmd",        "host",   "undeploy",  "token", "lock",
                                          "hostile", "deploy-many", "idle", "token-storm", "quit"};
  return v;
}

// These four are in neither of the other two lists, so a run of all or of the default steps does
// not include them; Step accepts them by name like the rest.
const std::vector<std::string>& FaultSteps() {
  static const std::vector<std::string> v{"burst", "outage", "shapes", "mix"};
  return v;
}

// The order carries meaning: the version check comes before the waits for heartbeats, the UID is
// set before deploy bodies that carry it, debug looks for groups while they are still deployed,
// undeploy needs something deployed before it, and quit comes last because the others need a
// running agent.
const std::vector<std::string>& DefaultSteps() {
  static const std::vector<std::string> v{"ping",     "hb",          "stats",    "configure",  "setuid",
                                          "deploy",   "deploy-cert", "validate", "invalidate", "debug",
                                          "features", "undeploy",    "quit"};
  return v;
}

// The settings are moved into s_ first, so the body reads s_ and not the parameter, which is
// empty-handed by then.
Script::Script(Settings s, Bus& bus, std::function<void(const std::string&)> out)
    : s_(std::move(s)), bus_(bus), out_(std::move(out)) {
  // Token id and agent name joined by a dash: id 7 and agent web1 give "7-web1". ReportSubject
  // takes the same form apart again, so both must change together.
  name_part_ = Sprintf("%d-%s", static_cast<int64_t>(s_.token.id), s_.agent_name);
  // Tokens are added to this map and not taken out when a new one is pushed, so that a report
  // still under way under an earlier name can be verified.
  tokens_[s_.token.id] = s_.token;
  // From here on s_.qcl holds a program, which lets DeployJSON read an empty program argument as
  // "take the one from the settings".
  if (s_.qcl.empty()) s_.qcl = kDefaultQCL;
}

// Built from name_part_ at each call, so requests follow the agent to its new name as soon as
// PushToken has switched it. With "7-web1" the task agent.hb becomes v1.agent.7-web1.agent.hb.
std::string Script::Subject(const std::string& task) const { return "v1.agent." + name_part_ + "." + task; }

// The signed reports of every name the agent may take: a token change
// moves them to another name part, and a report under any name is
// verified under the token that name carries.
Error Script::WatchAgent() {
  // A repeated call must not subscribe a second time, or the same report could be delivered and
  // counted twice.
  if (watching_) return Error();
  // The wildcard stands where the name part goes, so reports of other agents arrive as well;
  // Classify sorts those out by the agent name.
  for (const char* t : {"agent.hbupdate", "agent.statsupdate", "agent.deployed", "agent.undeployed"}) {
    if (Error e = bus_.Watch(std::string("v1.agent.*.") + t)) return e;
  }
  // Set after the last of the four watches has succeeded, so a call that failed half way is not
  // taken for a finished one.
  watching_ = true;
  return Error();
}

// Subscribes before the first step, since a report or ping sent earlier than its subscription
// would be missed. A failed step ends the run with that step's error, and the steps after it are
// not started.
Error Script::Run() {
  if (Error e = WatchAgent()) return e;
  if (Error e = bus_.Watch("v1.ping.ping")) return e;
  Say(Sprintf("corehub: watching the reports of agent %s (now v1.agent.%s.*) and the version ping v1.ping.ping",
              s_.agent_name, name_part_));
  for (const auto& st : s_.steps) {
    // Deploy serves two steps and prints this name to tell them apart.
    step_ = st;
    Error e;
    // Many steps parse message bodies with the throwing form of json::parse. Caught here, a
    // malformed body becomes a failure of the step with its name on it and does not end the
    // process.
    try {
      e = Step(st);
    } catch (const std::exception& ex) {
      e = Errorf("unexpected message: %s", ex.what());
    }
    if (e) {
      Say(Sprintf("FAIL %s: %s", st, e.Text()));
      return e;
    }
  }
  Say(Sprintf("PASS: %d steps; signatures verified on %d heartbeats, %d statistics reports, %d deploy/undeploy results",
              static_cast<int>(s_.steps.size()), hb_count_, stats_count_, result_count_));
  return Error();
}

// Names must match exactly. An unknown one is noticed when its turn comes, so the steps listed
// before it have already acted on the agent. deploy and deploy-cert share one method and differ in
// group, domain and certificate.
Error Script::Step(const std::string& name) {
  if (name == "ping") return Ping();
  if (name == "hb") return Heartbeat();
  if (name == "stats") return Stats();
  if (name == "configure") return Configure();
  if (name == "setuid") return SetUID();
  if (name == "deploy") return Deploy(s_.group, s_.domain, false);
  if (name == "deploy-cert") return Deploy(s_.cert_group, s_.cert_domain, true);
  if (name == "validate") return Validate();
  if (name == "invalidate") return Invalidate();
  if (name == "debug") return Debug();
  if (name == "features") return Features();
  if (name == "cmd") return Command();
  if (name == "host") return HostFigures();
  if (name == "undeploy") return Undeploy();
  if (name == "quit") return Quit();
  if (name == "token") return NewToken();
  if (name == "lock") return Lock();
  if (name == "hostile") return Hostile();
  if (name == "deploy-many") return DeployMany();
  if (name == "idle") return Idle();
  if (name == "burst") return Burst();
  if (name == "outage") return Outage();
  if (name == "shapes") return Shapes();
  if (name == "token-storm") return TokenStorm();
  if (name == "mix") return Mix();
  return Errorf("unknown step %q", name);
}

// ---- incoming messages ---------------------------------------------------

void Script::Save(const std::string& what, const std::string& data) {
  // An empty directory setting turns saving off, and then no number is used up either.
  if (s_.save_replies.empty()) return;
  // Compressed bodies are stored unpacked so that they can be read directly; if unpacking fails,
  // the bytes are stored as they came.
  auto plain = MaybeGunzip(data);
  // The running number keeps names unique and shows the order of arrival. A heartbeat saved first
  // becomes 1-hbupdate, and a debug reply after it 2-agent.debug.reply.
  const std::string path = Sprintf("%s/%d-%s", s_.save_replies, static_cast<int64_t>(++saved_), what);
  // A file that cannot be opened is skipped without an error: the saved copies are an aid, and the
  // outcome of a step does not depend on them.
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const std::string& out = plain ? *plain : data;
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
}

namespace {

// The token id and the task of a report subject of the named agent,
// v1.agent.<token id>-<agent name>.<scope>.<task>; false for any other
// subject.
bool ReportSubject(const std::string& subj, const std::string& agent, uint64_t& id, std::string& task) {
  constexpr std::string_view kPrefix = "v1.agent.";
  if (!subj.starts_with(kPrefix)) return false;
  // The name part ends at the first dot after the prefix, which presumes an agent name without
  // dots. In v1.agent.7-web1.agent.hbupdate it is "7-web1", and the task is the rest,
  // "agent.hbupdate".
  const size_t dot = subj.find('.', kPrefix.size());
  if (dot == std::string::npos) return false;
  const std::string_view part = std::string_view(subj).substr(kPrefix.size(), dot - kPrefix.size());
  const std::string tail = "-" + agent;
  // The comparison includes equality because at least one character must be left in front of
  // "-web1" to hold the id.
  if (part.size() <= tail.size() || !part.ends_with(tail)) return false;
  const std::string_view digits = part.substr(0, part.size() - tail.size());
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // pointer has to be checked too. Agent "7-my-web1" also ends in "-web1", but leaves "7-my": the
  // number 7 is read, the rest remains, and the subject is refused. The id may have been written
  // by then, so callers must not read it after false.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  task = subj.substr(dot + 1);
  return true;
}

}  // namespace

// Words the reason for a signature check that has already failed; it does not change the verdict.
// The first text is a short class for code to compare, the second an explanation for the error
// line.
std::pair<std::string, std::string> Script::Misfit(const RecordTable& rec, const std::string& data,
                                                   uint64_t subject_id) const {
  // Parsed without exceptions because the body is already known to be bad in some way, and a throw
  // here would hide the error being explained.
  json doc = json::parse(data, nullptr, false);
  auto sig = DecodeSignature(doc.is_object() ? Str(doc, "Signature") : std::string());
  auto bytes = CanonicalBytes(rec, data);
  if (!sig || !bytes) return {"no-token", "its signature or its canonical bytes cannot be read"};
  const Token* signer = nullptr;
  // Tries the keys of the known tokens one after another and ignores the id the signature states,
  // since that id may be the very part that is wrong.
  for (const auto& [id, t] : tokens_) {
    if (Ed25519Verify(t.pub, *bytes, sig->sig)) {
      signer = &t;
      break;
    }
  }
  const auto subj = static_cast<int64_t>(subject_id), said = static_cast<int64_t>(sig->id);
  if (!signer) return {"no-token", Sprintf("signed for id %d by no key given to the agent, on the subject of token %d", said, subj)};
  const auto key = static_cast<int64_t>(signer->id);
  // With subject token 7: a report signed with id 8 and key 8 agrees with itself but sits on the
  // wrong subject, so it is "other-token". Id 7 with key 8 is "mixed", as the id and the key come
  // from different tokens.
  if (signer->id == sig->id) return {"other-token", Sprintf("signed by token %d, on the subject of token %d", key, subj)};
  return {"mixed", Sprintf("the id of token %d with the key of token %d, on the subject of token %d", said, key, subj)};
}

// Gives a fresh message its kind and token id, counts it and verifies it. It must run once for
// each message read from the bus, before the message is used or stashed. On an error the kind and
// the misfit are set where they are known, so a caller can still see what was refused.
Error Script::Classify(Seen& s) {
  const std::string& subj = s.msg.subject;
  // Saved before the checks, so a refused message is among the saved files as well. For a subject
  // without a dot, rfind gives npos, and adding 1 wraps to 0, which yields the whole subject.
  Save(subj.substr(subj.rfind('.') + 1), s.msg.data);
  if (subj == "v1.ping.ping") {
    s.kind = "ping";
    // Pings are expected until one is answered with Valid=true. One that comes later means that
    // the agent has gone back to asking.
    if (verified_) return Error::New("the agent sent a version ping after its version was accepted");
    return Error();
  }
  uint64_t id = 0;
  std::string task;
  // Another agent's report, or a subject of another form, is not an error: it gets the kind
  // "other", which Keep drops.
  if (!ReportSubject(subj, s_.agent_name, id, task)) {
    s.kind = "other";
    return Error();
  }
  s.token_id = id;
  const RecordTable* rec = nullptr;
  if (task == "agent.hbupdate") {
    s.kind = "hb";
    rec = &HeartbeatRecord();
    // Applies when the run includes the ping step. A run without that step talks to an agent
    // accepted earlier, whose heartbeats are welcome from the start, although verified_ stays
    // false.
    if (!verified_ && std::find(s_.steps.begin(), s_.steps.end(), "ping") != s_.steps.end()) {
      return Error::New("heartbeat before the version check was accepted");
    }
    ++hb_count_;
  } else if (task == "agent.statsupdate") {
    s.kind = "stats";
    rec = &StatsRecord();
    ++stats_count_;
  } else if (task == "agent.deployed" || task == "agent.undeployed") {
    s.kind = task == "agent.deployed" ? "deployed" : "undeployed";
    rec = &DeployRecord();
    ++result_count_;
  } else {
    s.kind = "other";
    return Error();
  }
  // The key is chosen by the id in the subject and not by the one in the signature, so a report
  // must be signed by the token under whose name it was sent.
  auto tok = tokens_.find(id);
  if (tok == tokens_.end()) {
    s.misfit = "no-token";
    return Errorf("%s on %s: the subject names token %d, which the agent was never given (body %s)", s.kind, subj,
                  static_cast<int64_t>(id), Short(s.msg.data, 400));
  }
  if (Error e = VerifySigned(*rec, s.msg.data, tok->second)) {
    // The report is refused whatever Misfit finds; its answer just makes the error say which key
    // and which id were involved.
    auto [misfit, why] = Misfit(*rec, s.msg.data, id);
    s.misfit = misfit;
    return Errorf("%s on %s: signature check failed: %w; %s (body %s)", s.kind, subj, e, why, Short(s.msg.data, 400));
  }
  return Error();
}

// Looks through the stash from oldest to newest, then reads from the bus until the time is up. The
// callback returns true to take a message, false to pass it over, or sets its Error to end the
// wait at once. Messages passed over go to Keep, so one step's wait does not lose a result that
// another needs.
Result<Script::Seen> Script::Wait(const std::string& what, milliseconds timeout,
                                  const std::function<bool(const Seen&, Error&)>& want) {
  // Stashed messages went through Classify when they were read, so they are neither verified nor
  // counted again here.
  for (auto it = stash_.begin(); it != stash_.end(); ++it) {
    Error e;
    if (want(*it, e)) {
      // The message is moved out before the erase, which invalidates the iterator.
      Seen s = std::move(*it);
      stash_.erase(it);
      return s;
    }
    // When the callback reports an error, the message stays in the stash, unlike one that is
    // taken.
    if (e) return Fail(e);
  }
  // Fixed once, so that a steady flow of unrelated messages cannot stretch the wait beyond its
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as none.
    if (left.count() <= 0) break;
    auto m = bus_.Next(left);
    if (!m) break;
    Seen s{std::move(*m), ""};
    // Runs before the callback sees the message: a report with a bad signature ends the wait even
    // if the step was waiting for something else.
    if (Error e = Classify(s)) return Fail(e);
    Error e;
    if (want(s, e)) return s;
    if (e) return Fail(e);
    Keep(std::move(s));
  }
  // Ping compares the start of this text, "no heartbeat within", to tell a plain timeout from
  // other errors, so the wording must not change on its own.
  return Fail(Errorf("no %s within %v", what, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
}

// Statistics reports and messages of kind "other" are dropped here, so Stats waits for a report
// that arrives during its own wait. Of the kept kinds, heartbeats alone have a limit on their
// number.
void Script::Keep(Seen s) {
  // Results and pings wait for the step that asks for them; reports
  // have been verified and counted.
  // Heartbeats are kept too (the newest few): reports of one agent come
  // on separate subscriptions, so a heartbeat sent after a result may be
  // queued ahead of it. Sent() drops the heartbeats older than an action.
  if (s.kind == "hb") {
    // With 64 heartbeats in the stash the oldest gives way, so the 65th replaces the first and a
    // long run does not pile them up. Results and pings between them keep their places.
    if (std::count_if(stash_.begin(), stash_.end(), [](const Seen& x) { return x.kind == "hb"; }) >= 64) {
      stash_.erase(std::find_if(stash_.begin(), stash_.end(), [](const Seen& x) { return x.kind == "hb"; }));
    }
    stash_.push_back(std::move(s));
  } else if (s.kind == "deployed" || s.kind == "undeployed" || s.kind == "ping") {
    stash_.push_back(std::move(s));
  }
}

// Called around each action whose effect is to be read from a heartbeat; without it Wait could be
// satisfied by one from before the action. It clears the stash and nothing else: an old heartbeat
// still queued in the bus can be read later, which is why the waits also match on contents such as
// a digest. Results and pings stay, in their order.
void Script::Sent() {
  stash_.erase(std::remove_if(stash_.begin(), stash_.end(), [](const Seen& x) { return x.kind == "hb"; }), stash_.end());
}

// Sends to the agent's current name and returns the reply as it came. The reply does not pass
// through Classify, so no signature is checked and the caller must judge the body itself.
Result<Msg> Script::Request(const std::string& task, const std::string& body) {
  auto r = bus_.Request(Subject(task), body, s_.timeout);
  if (!r) return Fail(Errorf("request on %s: %w", Subject(task), r.error()));
  Save(task + ".reply", r->data);
  return r;
}

// ---- the steps -------------------------------------------------------------

Error Script::Ping() {
  std::chrono::steady_clock::time_point last{};
  // One round for each refusal and one more if the agent is to be accepted: 2 refusals with
  // acceptance make 3 pings, of which the third gets Valid=true.
  const int total = s_.refusals + (s_.accept ? 1 : 0);
  for (int n = 1; n <= total; ++n) {
    auto s = Wait("version ping on v1.ping.ping", s_.ping_timeout, [](const Seen& s, Error&) { return s.kind == "ping"; });
    if (!s) return s.error();
    const auto now = std::chrono::steady_clock::now();
    const Msg& m = s->msg;
    // The answer is published on this reply subject further down, so its form is checked before it
    // is used.
    if (!m.reply.starts_with(kInboxPrefix)) return Errorf("ping reply subject %q does not start with %q", m.reply, kInboxPrefix);
    json req = json::parse(m.data, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return Errorf("ping body is not a JSON object: %s", Short(m.data, 200));
    // The agent asks with Valid unset or false; the flag is for the controller to set in the
    // answer.
    if (Str(req, "Component") != "agent" || Str(req, "Version") != kAgentVersion || Flag(req, "Valid")) {
      return Errorf("ping body %s, expected Component \"agent\" and Version %q", m.data, kAgentVersion);
    }
    if (n > 1) {
      // Measured between the moments at which this step took the two pings. The first ping has no
      // predecessor and is not measured.
      const auto gap = std::chrono::duration_cast<milliseconds>(now - last);
      if (gap < s_.ping_gap) {
        return Errorf("ping %d came %dms after the refused one, expected at least %dms", n,
                      static_cast<int64_t>(gap.count()), static_cast<int64_t>(s_.ping_gap.count()));
      }
    }
    last = now;
    // With 2 refusals, pings 1 and 2 give false and ping 3 gives true; with 0 refusals the first
    // ping is accepted.
    const bool valid = n > s_.refusals;
    ojson ans = {{"Component", "corehub"}, {"ComponentID", ""}, {"Hostname", ""}, {"Valid", valid}, {"Version", "7.6.0"}};
    if (Error e = bus_.Publish(m.reply, ans.dump())) return e;
    // The answer has to be on its way before the step starts to wait for what it brings about.
    if (Error e = bus_.Flush(s_.timeout)) return e;
    Say(Sprintf("ping: version check %d from the agent (Component=agent Version=%s, reply to %s...) answered Valid=%v%s",
                n, Str(req, "Version"), kInboxPrefix, valid, valid ? " (accepted)" : " (refused)"));
    if (valid) {
      // Must be set before the wait below: while it is false, Classify treats a heartbeat as an
      // error in a run with the ping step.
      verified_ = true;
      // Once accepted, the agent subscribes its subjects and sends a
      // heartbeat at once: after it, requests find their listeners.
      auto hb = Wait("first heartbeat after the accepted version check", s_.timeout,
                     [](const Seen& s, Error&) { return s.kind == "hb"; });
      if (!hb) return hb.error();
      const int64_t st = Int(json::parse(hb->msg.data), "State");
      Say(Sprintf("ping: first heartbeat after the acceptance on %s: State=%d (%s), signature verified", hb->msg.subject, st,
                  StateText(st)));
    }
  }
  if (!s_.accept) {
    // A refused agent stays silent: any heartbeat within one more ping
    // period ends the step (Classify refuses it).
    auto more = Wait("heartbeat", s_.silence, [](const Seen& s, Error&) { return s.kind == "hb"; });
    if (more) return Error::New("heartbeat from an agent whose version was refused");
    // Silence is the good outcome here, and Wait reports it as a timeout with this text. Other
    // errors, above all the refusal of an early heartbeat by Classify, are passed on as failures.
    if (more.error().Text().rfind("no heartbeat within", 0) != 0) return more.error();
    Say(Sprintf("ping: %d version checks refused, no heartbeat came meanwhile", s_.refusals));
  }
  return Error();
}

// Uses two waits: the first takes a heartbeat the agent sends by itself and checks its fields, the
// second asks for one and needs the cache server's status in it.
Error Script::Heartbeat() {
  // Filled by the callback with each heartbeat it looks at, matching or not, so that a timeout can
  // name the state in which the agent was last seen.
  json last;
  auto hb = Wait("heartbeat in state Running (1)", s_.timeout, [&](const Seen& s, Error&) {
    if (s.kind != "hb") return false;
    last = json::parse(s.msg.data);
    return Int(last, "State") == 1;
  });
  if (!hb) {
    if (last.is_object()) return Errorf("%w; last heartbeat state %d (%s)", hb.error(), Int(last, "State"), StateText(Int(last, "State")));
    return hb.error();
  }
  json j = json::parse(hb->msg.data);
  if (Str(j, "Version") != kAgentVersion) return Errorf("heartbeat Version %q, expected %q", Str(j, "Version"), kAgentVersion);
  // The key must be present and null; a heartbeat that leaves Time out fails as well.
  if (!j.contains("Time") || !j["Time"].is_null()) return Error::New("heartbeat Time is not null");
  Say(Sprintf("hb: heartbeat on %s: State=%d (Running) Version=%s UptimeSeconds=%d UID=%q SHA=%q ConfigSHA=%q, signature verified",
              hb->msg.subject, Int(j, "State"), Str(j, "Version"), Int(j, "UptimeSeconds"), Str(j, "UID"), Str(j, "SHA"),
              Str(j, "ConfigSHA")));
  // On request, a heartbeat that carries the cache server's status.
  if (Error e = bus_.Publish(Subject("agent.hb"), "")) return e;
  // Clearing after the publish serves as well as before it, because nothing is read into the stash
  // between the two calls.
  Sent();
  auto forced = Wait("heartbeat with the cache server's status after agent.hb", s_.timeout, [&](const Seen& s, Error&) {
    if (s.kind != "hb") return false;
    // The presence of the key decides, not its value. Heartbeats without it are passed over until
    // the timeout.
    return json::parse(s.msg.data).contains("QuorelState");
  });
  if (!forced) return forced.error();
  json f = json::parse(forced->msg.data);
  Say(Sprintf("hb: sent %s; heartbeat came with QuorelState=%q QuorelVersion=%q, signature verified", Subject("agent.hb"),
              Str(f, "QuorelState"), Str(f, "QuorelVersion")));
  return Error();
}

Error Script::Stats() {
  auto st = Wait("statistics report", s_.timeout, [](const Seen& s, Error&) { return s.kind == "stats"; });
  if (!st) return st.error();
  json j = json::parse(st->msg.data);
  // Gives 0 for a list that is missing or not an array. The counts are printed and not judged; the
  // three groups of figures below are what the report must have.
  auto count = [&](const char* k) { return j.contains(k) && j[k].is_array() ? static_cast<int>(j[k].size()) : 0; };
  for (const char* k : {"CPU", "Memory", "Network"}) {
    if (!j.contains(k) || !j[k].is_object()) return Errorf("statistics report without %s figures", k);
  }
  Say(Sprintf("stats: statistics report on %s: %d counters, %d descriptions, CPU/Memory/Network figures, signature verified",
              st->msg.subject, count("Stats"), count("Descr")));
  return Error();
}

// Returns the unpacked reply after checking just that it is a JSON object. ErrorMsg is left to the
// callers, because Lock expects a refusal where the others treat it as a failure. types runs
// parallel to recs and must be at least as long, since it is read by the same index.
Result<std::string> Script::PushConfig(const std::vector<ConfigRecord>& recs, const std::vector<std::string>& types) {
  ojson body = ojson::array();
  for (size_t i = 0; i < recs.size(); ++i) {
    // The new text travels in "override" while "value" goes out empty; in the reply it comes back
    // in "value", which is where Configure looks for it.
    body.push_back({{"id", recs[i].id},
                    {"configSetID", 0},
                    {"hasOverride", true},
                    {"type", "agent"},
                    {"name", recs[i].name},
                    {"flag", recs[i].flag},
                    {"override", recs[i].override_text},
                    {"value", ""},
                    {"fallbackConfigSetID", 0},
                    {"fallbackSetFrom", "default"},
                    {"dataType", types[i]},
                    {"setFrom", recs[i].set_from},
                    {"overridable", true},
                    {"detected", nullptr}});
  }
  auto r = Request("agent.configure", body.dump());
  if (!r) return Fail(r.error());
  auto plain = MaybeGunzip(r->data);
  if (!plain) return Fail(plain.error());
  json resp = json::parse(*plain, nullptr, false);
  if (resp.is_discarded() || !resp.is_object()) return Fail(Errorf("configure reply is not a JSON object: %s", Short(*plain, 200)));
  return *plain;
}

// Pushes the options, checks that the reply shows them in force, then waits until a heartbeat
// carries the digest of the same records.
Error Script::Configure() {
  std::vector<ConfigRecord> recs;
  std::vector<std::string> types;
  auto add = [&](const std::string& flag, const std::string& value, const std::string& type) {
    // Ids count from 1 in the order of the calls: hb-rate is 1, and the host and port, if given,
    // are 2 and 3. PushToken continues this numbering.
    recs.push_back({static_cast<int64_t>(recs.size() + 1), flag, flag, value, "override"});
    types.push_back(type);
  };
  add("hb-rate", s_.hb_rate, "time.duration");
  if (!s_.quoreld_http.empty()) {
    // Split at the last colon, so a host that contains colons stays whole: "[::1]:6081" gives host
    // "[::1]" and port "6081".
    const size_t colon = s_.quoreld_http.rfind(':');
    if (colon == std::string::npos) return Errorf("--quoreld-http %q is not host:port", s_.quoreld_http);
    add("quorel-invalidation-host", s_.quoreld_http.substr(0, colon), "string");
    add("quorel-invalidation-port", s_.quoreld_http.substr(colon + 1), "int");
  }
  // Dropped before the push, so that the wait at the end does not match a heartbeat from before
  // it.
  Sent();
  auto text = PushConfig(recs, types);
  if (!text) return text.error();
  json resp = json::parse(*text);
  if (!Str(resp, "ErrorMsg").empty()) return Errorf("configure refused: %s", Str(resp, "ErrorMsg"));
  if (!resp.contains("Configs") || !resp["Configs"].is_array()) return Error::New("configure reply without Configs");
  std::string pushed;
  for (const auto& rec : recs) {
    const json* found = nullptr;
    for (const auto& c : resp["Configs"]) {
      if (Str(c, "flag") == rec.flag) found = &c;
    }
    if (!found) return Errorf("configure reply has no record for %q", rec.flag);
    // Both must fit: the value shows that the text arrived, and setFrom shows that the push and
    // not some other source has set it.
    if (Str(*found, "value") != rec.override_text || Str(*found, "setFrom") != "override") {
      return Errorf("configure reply: %s is %q from %q, expected %q from \"override\"", rec.flag, Str(*found, "value"),
                    Str(*found, "setFrom"), rec.override_text);
    }
    pushed += Sprintf("%s%s=%s", pushed.empty() ? "" : " ", rec.flag, rec.override_text);
  }
  Say(Sprintf("configure: pushed %s on %s; reply ErrorMsg=\"\" with %d option records, the pushed ones set from override",
              pushed, Subject("agent.configure"), static_cast<int>(resp["Configs"].size())));
  // Remembered once the reply has confirmed the records; PushToken sends them again together with
  // a new token.
  config_ = recs;
  const std::string want = ConfigSetSHA(recs);
  auto hb = Wait("heartbeat with ConfigSHA " + want, s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "ConfigSHA") == want; });
  if (!hb) return hb.error();
  Say(Sprintf("configure: heartbeat reports ConfigSHA=%s, the digest of the pushed records, signature verified", want));
  return Error();
}

// Gives the agent a new private token, which also changes the name it reports under. The new key
// is known to Classify before the push, while the current token, name part and configuration
// change after the agent has agreed. On a failure requests therefore still go to the old name.
Result<Token> Script::PushToken(uint64_t id) {
  auto tok = NewPrivateToken(id);
  if (!tok) return Fail(tok.error());
  // The agent may report under the new name before its reply comes.
  tokens_[id] = *tok;
  // The earlier push stays in force: the agent keeps the records it is
  // sent. Its token record, if any, gives way to the new one.
  std::vector<ConfigRecord> recs;
  for (const auto& r : config_) {
    if (r.flag != "private-token") recs.push_back(r);
  }
  // The kept records keep their ids and the token comes last: after ids 1 to 3 it gets 4. At the
  // next push the old token record is left out, 3 remain, and the new one is 4 again, so ids do
  // not clash.
  recs.push_back({static_cast<int64_t>(recs.size() + 1), "private-token", "private-token", TokenText(*tok), "override"});
  std::vector<std::string> types;
  for (const auto& r : recs) {
    // config_ does not hold the data types, so they are derived from the flag. An option added to
    // Configure with a type other than string needs a case here too.
    types.push_back(r.flag == "hb-rate" ? "time.duration" : r.flag == "quorel-invalidation-port" ? "int" : "string");
  }
  // name_part_ is still the old one at this point, and that is the name under which the agent is
  // listening.
  auto reply = PushConfig(recs, types);
  if (!reply) return Fail(reply.error());
  json resp = json::parse(*reply);
  if (!Str(resp, "ErrorMsg").empty()) return Fail(Errorf("configure refused the new token: %s", Str(resp, "ErrorMsg")));
  for (const auto& c : resp.value("Configs", json::array())) {
    if (Str(c, "flag") == "private-token") {
      // The reply must show that the token is set without giving it away, so the mask is the one
      // text accepted here.
      if (Str(c, "value") != "[hidden]") return Fail(Errorf("the private token is reported as %q, expected \"[hidden]\"", Str(c, "value")));
      if (!Str(c, "error").empty()) return Fail(Errorf("the agent refused the new token: %s", Str(c, "error")));
    }
  }
  // From here on requests go to the new name, and the pushed set with its token record is the one
  // a later push starts from.
  s_.token = *tok;
  name_part_ = Sprintf("%d-%s", static_cast<int64_t>(id), s_.agent_name);
  config_ = recs;
  return *tok;
}

// Checks a token change from both sides: reports arrive under the new name, the old name no longer
// answers, and the new one does.
Error Script::NewToken() {
  // A negative setting asks for the next id: a current token 7 is followed by 8.
  const uint64_t id = s_.new_token_id >= 0 ? static_cast<uint64_t>(s_.new_token_id) : s_.token.id + 1;
  // Copied first, because PushToken replaces name_part_ and the old name is needed again below.
  const std::string old_part = name_part_;
  Sent();
  auto tok = PushToken(id);
  if (!tok) return tok.error();
  // Written as soon as the agent has taken the token and before the remaining checks, so the file
  // holds the token now in force even if one of them fails.
  if (!s_.new_token_out.empty()) {
    std::FILE* f = std::fopen(s_.new_token_out.c_str(), "w");
    if (!f) return Errorf("cannot write %s", s_.new_token_out);
    std::fprintf(f, "%s\n", TokenText(*tok).c_str());
    std::fclose(f);
  }
  Say(Sprintf("token: pushed a new private token with id %d on v1.agent.%s.agent.configure; reply ErrorMsg=\"\", token shown as [hidden]",
              static_cast<int64_t>(id), old_part));
  auto hb = Wait("heartbeat under the new name " + name_part_, s_.timeout, [&](const Seen& s, Error&) {
    // The full subject is compared, not just the kind: a late heartbeat under the old name still
    // verifies, because its token is kept, but it proves nothing about the change.
    return s.kind == "hb" && s.msg.subject == Subject("agent.hbupdate");
  });
  if (!hb) return hb.error();
  Say(Sprintf("token: heartbeat on %s, signature verified with the new token's key", hb->msg.subject));
  // The old subjects have gone quiet: nobody listens on them any more.
  auto old_req = bus_.Request("v1.agent." + old_part + ".agent.debug", "", milliseconds(2000));
  if (old_req) return Errorf("v1.agent.%s.agent.debug still answers after the token change", old_part);
  // Shows that the agent itself is up. Without this, silence on the old name could equally come
  // from an agent that has stopped.
  auto now = Request("agent.debug", "monitoring");
  if (!now) return now.error();
  Say(Sprintf("token: v1.agent.%s.agent.debug no longer answers (%s); v1.agent.%s.agent.debug does", old_part,
              old_req.error().Text(), name_part_));
  return Error();
}

// Sets a UID that is not this controller's and expects state Locked, then checks that a
// configuration push is turned down. The step does not set the own UID again, so steps placed
// after it meet a locked agent.
Error Script::Lock() {
  Sent();
  if (Error e = bus_.Publish(Subject("agent.setuid"), s_.foreign_uid)) return e;
  auto hb = Wait("heartbeat in state Locked (5)", s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Int(json::parse(s.msg.data), "State") == 5; });
  if (!hb) return hb.error();
  Say(Sprintf("lock: sent the foreign UID %q on %s; heartbeat State=5 (Locked) with UID=%q, signature verified",
              s_.foreign_uid, Subject("agent.setuid"), Str(json::parse(hb->msg.data), "UID")));
  auto reply = PushConfig({{1, "hb-rate", "hb-rate", s_.hb_rate, "override"}}, {"time.duration"});
  if (!reply) return reply.error();
  json resp = json::parse(*reply);
  // The refusal comes as an ordinary reply with ErrorMsg filled, so PushConfig succeeds here and
  // the text is compared in full.
  if (Str(resp, "ErrorMsg") != "agent is locked") return Errorf("configure while locked answered %s, expected ErrorMsg \"agent is locked\"", Short(*reply, 200));
  Say("lock: a configuration push while locked is refused with ErrorMsg=\"agent is locked\"");
  return Error();
}

// The message is published without asking for a reply; the heartbeat that carries the UID is the
// one confirmation. Deploy and undeploy bodies name the same UID later.
Error Script::SetUID() {
  Sent();
  if (Error e = bus_.Publish(Subject("agent.setuid"), s_.uid)) return e;
  auto hb = Wait("heartbeat with UID " + s_.uid, s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "UID") == s_.uid; });
  if (!hb) return hb.error();
  Say(Sprintf("setuid: sent UID %q on %s; heartbeat carries UID=%q, signature verified", s_.uid, Subject("agent.setuid"),
              s_.uid));
  return Error();
}

// Builds the body of a deploy without sending it, so Validate can use it as well. An empty program
// means the one from the settings. With a certificate, a new one is made for the domain at each
// call.
Result<std::string> Script::DeployJSON(int64_t group, const std::string& domain, bool with_cert,
                                       const std::string& trace, const std::string& program) {
  const std::string& qcl = program.empty() ? s_.qcl : program;
  // Without a certificate the domain still carries the field, as an object with id 0.
  ojson cert = {{"id", 0}};
  if (with_cert) {
    auto m = SelfSignedCert(domain);
    if (!m) return Fail(Errorf("certificate for %s: %w", domain, m.error()));
    {
      // Ids are derived from the group so that they stay apart between groups: group 12 has
      // certificate 127, domain 121 and file 1201. PurgeOn computes the domain id by the same
      // rule, and the two must agree.
      cert = {{"id", group * 10 + 7},
              {"name", "corehub-demo-" + std::to_string(group)},
              {"serial", m->serial},
              {"commonName", domain},
              {"san", {domain}},
              {"cipherSuites", ojson::array()},
              {"minVersion", "TLSv1.2"},
              {"maxVersion", ""},
              {"sha", Sha256Hex(m->cert_pem + m->key_pem)},
              {"loadAllSans", false},
              {"notBefore", m->not_before},
              {"notAfter", m->not_after},
              {"upstreamValidations", ojson::array()},
              {"locationType", 1},
              {"locationDetails",
               {{"details", {{"certificate", m->cert_pem}, {"privateKey", m->key_pem}, {"separatePrivateKey", true}}}}}};
    }
  }
  // Taken over the program text directly followed by the group number, so the same program has a
  // different digest in each group. Trace and certificate do not enter: a deploy that changes
  // nothing but the certificate keeps its SHA.
  const std::string sha = Sha256Hex(qcl + std::to_string(group));
  // The source travels packed, while its own sha is taken over the plain text. Domains has one
  // pair of braces more than an object needs, which makes it a list with one object in it.
  ojson d = {{"TraceID", trace},
             {"MainQCL",
              {{"fileId", group * 100 + 1},
               {"name", "main.qcl"},
               {"description", "corehub stand-in program"},
               {"label", ""},
               {"version", 1},
               {"source", PackSource(qcl)},
               {"sha", Sha256Hex(qcl)},
               {"dir", ""},
               {"gitSHA", ""},
               {"createdAt", nullptr}}},
             {"Includes", ojson::array()},
             {"Domains", {{{"id", group * 10 + 1}, {"fqdn", domain}, {"certificate", cert}}}},
             {"Reloads", 0},
             {"Root", false},
             {"Deployed", false},
             {"QCLGroupID", group},
             {"QCLGroupName", "corehub-group-" + std::to_string(group)},
             {"Error", ""},
             {"Status", ""},
             {"CompileTimeout", int64_t(30'000'000'000)},
             {"UID", s_.uid},
             {"Signature", ""},
             {"SHA", sha}};
  return d.dump();
}

// Sends one group and confirms it twice: by the signed result with the same TraceID, then by a
// heartbeat with the digest of the whole set. That digest covers the groups deployed by this run,
// so the step counts on an agent that holds no others.
Error Script::Deploy(int64_t group, const std::string& domain, bool with_cert) {
  const std::string trace = Sprintf("corehub-deploy-%d", group);
  auto made = DeployJSON(group, domain, with_cert, trace);
  if (!made) return made.error();
  const std::string body = *made;
  // Validate sends this body later. The main group's body replaces whatever is there; another
  // group's just fills an empty place.
  if (group == s_.group || deploy_json_.empty()) deploy_json_ = body;
  // Read back from the body that is sent, so the result is compared with what the agent was really
  // given.
  const std::string sha = Str(json::parse(body), "SHA");
  Sent();
  if (Error e = bus_.Publish(Subject("agent.deploy"), body)) return e;
  auto res = Wait("deploy result on " + Subject("agent.deployed"), s_.timeout, [&](const Seen& s, Error&) {
    // The trace ties the result to this request; results of other traces are stashed and not
    // mistaken for it.
    return s.kind == "deployed" && Str(json::parse(s.msg.data), "TraceID") == trace;
  });
  if (!res) return res.error();
  json r = json::parse(res->msg.data);
  const std::string status = Str(r, "Status");
  // "active" and "available" both count as success. Group and SHA must be those of the request, so
  // that a result with the right trace but another content is refused.
  if (!Flag(r, "Deployed") || !Str(r, "Error").empty() || Int(r, "QCLGroupID") != group ||
      (status != "active" && status != "available") || Str(r, "SHA") != sha) {
    return Errorf("deploy result Deployed=%v Error=%q Status=%q QCLGroupID=%d SHA=%q, expected deployed group %d with SHA %q",
                  Flag(r, "Deployed"), Str(r, "Error"), status, Int(r, "QCLGroupID"), Str(r, "SHA"), group, sha);
  }
  // Entered before the set is copied below, because the digest awaited from the agent includes
  // this group.
  deployed_[group] = sha;
  Say(Sprintf("%s: sent group %d with domain %s%s on %s; result Deployed=true Status=%q Error=\"\", signature verified",
              step_, group, domain, with_cert ? " and its certificate" : "", Subject("agent.deploy"), status));
  std::vector<std::pair<int64_t, std::string>> set(deployed_.begin(), deployed_.end());
  const std::string want = DeploymentSetSHA(set);
  auto hb = Wait("heartbeat with deployment SHA " + want, s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "SHA") == want; });
  if (!hb) return hb.error();
  Say(Sprintf("%s: heartbeat reports SHA=%s for %d deployed groups, signature verified", step_, want,
              static_cast<int>(deployed_.size())));
  return Error();
}

// Asks the agent to compile a group's program. It works without an earlier deploy step, since a
// missing body is built here, and it leaves deployed_ as it is.
Error Script::Validate() {
  if (deploy_json_.empty()) {
    auto made = DeployJSON(s_.group, s_.domain, false, "corehub-validate");
    if (!made) return made.error();
    deploy_json_ = *made;
  }
  const std::string trace = Sprintf("corehub-validate-%d", s_.group);
  // The stored body is parsed into the ordered type, so its keys keep the order in which they were
  // written.
  ojson req = {{"TraceID", trace}, {"QCLDeploy", ojson::parse(deploy_json_)}};
  auto r = Request("agent.validate", req.dump());
  if (!r) return r.error();
  json j = json::parse(r->data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("validation reply is not a JSON object: %s", Short(r->data, 200));
  // The presence of either key means failure, whatever its value; a program that compiles is
  // answered without both.
  if (j.contains("errorMsg") || j.contains("errorCode")) {
    return Errorf("validation failed: errorCode=%d errorMsg=%q", Int(j, "errorCode"), Str(j, "errorMsg"));
  }
  // A reply without data becomes an empty object and is judged by the comparison below, not by an
  // exception.
  const json data = j.value("data", json::object());
  if (Str(j, "traceId") != trace || Int(data, "qgID") != s_.group || Str(data, "agentName") != s_.agent_name) {
    return Errorf("validation reply %s, expected traceId %q and data qgID %d agentName %q", r->data, trace, s_.group,
                  s_.agent_name);
  }
  Say(Sprintf("validate: asked %s to compile group %d; reply traceId=%q without errorMsg (compiles), data qgID=%d agentName=%q",
              Subject("agent.validate"), s_.group, trace, s_.group, s_.agent_name));
  return Error();
}

// Sends one PURGE of the configured paths and checks the rows of the reply. The domain must be
// deployed, as domainFound has to be true, and the reply must name the agent under its current
// name part.
Error Script::PurgeOn(int64_t id, int64_t group, const std::string& domain, int64_t& objects) {
  ojson req = {{"id", id},
               {"executeTTL", "5s"},
               {"qclGroupId", group},
               {"method", "PURGE"},
               {"domains", {{{"id", group * 10 + 1}, {"fqdn", domain}}}},
               {"paths", s_.inv_paths},
               {"headers", ojson::object()},
               {"name", "corehub stand-in"}};
  auto r = Request("cache.invalidation", req.dump());
  if (!r) return r.error();
  json j = json::parse(r->data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("invalidation reply is not a JSON object: %s", Short(r->data, 200));
  if (Str(j, "agentName") != s_.agent_name || Str(j, "agentSubject") != name_part_ || !Flag(j, "domainFound")) {
    return Errorf("invalidation reply %s, expected agentName %q agentSubject %q domainFound true", Short(r->data, 300),
                  s_.agent_name, name_part_);
  }
  // -1 stands for "no count reported", whatever the caller passed in.
  objects = -1;
  // Despite the key's name, rows of successful requests are expected here too, each with the
  // configured status and an empty error text. If the list is missing or null the loop has nothing
  // to check, and the result is a success with -1.
  const json errs = j.value("errors", json::array());
  for (const auto& row : errs) {
    if (Int(row, "statusCode") != s_.inv_status || !Str(row, "error").empty()) {
      return Errorf("invalidation of %s%s answered status %d error %q, expected status %d", Str(row, "host"), Str(row, "path"),
                    Int(row, "statusCode"), Str(row, "error"), s_.inv_status);
    }
    // The id returns in each row, so rows that belong to another invalidation are noticed.
    if (Int(row, "invalidationId") != id) {
      return Errorf("invalidation row with invalidationId %d, expected %d", Int(row, "invalidationId"), id);
    }
    // Keeps the largest count and does not add them up: rows with 3 and 5 give 5, and rows without
    // the field leave -1.
    objects = std::max(objects, Int(row, "objectsInvalidated", -1));
  }
  return Error();
}

// Covers both outcomes: a domain the agent serves, then one that it does not. The first half needs
// the main group deployed beforehand.
Error Script::Invalidate() {
  int64_t objects = -1;
  if (Error e = PurgeOn(1, s_.group, s_.domain, objects)) return e;
  Say(Sprintf("invalidate: sent PURGE of %d paths on %s to %s; reply domainFound=true agentSubject=%q, every request answered %d%s",
              static_cast<int>(s_.inv_paths.size()), s_.domain, Subject("cache.invalidation"), name_part_, s_.inv_status,
              objects >= 0 ? Sprintf(", %d objects invalidated", objects) : std::string()));
  // A basic invalidation for a domain this agent does not serve.
  if (Error e = BasicElsewhere(1)) return e;
  Say(Sprintf("invalidate: basic invalidation of not-deployed.example.test on %s answered domainFound=false errors=null",
              Subject("invalidationbasic.sync")));
  return Error();
}

// The counterpart of PurgeOn for a domain that must not be found. Mix uses it too, so the fixed
// name must not be given to a deployed group.
Error Script::BasicElsewhere(int64_t id) {
  ojson req = {{"id", id},
               {"executeTTL", "5s"},
               {"qclGroupId", s_.group},
               {"method", "PURGE"},
               {"domains", {{{"id", 9}, {"fqdn", "not-deployed.example.test"}}}},
               {"paths", s_.inv_paths},
               {"headers", ojson::object()},
               {"name", "corehub stand-in"}};
  auto b = Request("invalidationbasic.sync", req.dump());
  if (!b) return b.error();
  json bj = json::parse(b->data, nullptr, false);
  // Stricter than PurgeOn about errors: the key has to be there and be null, and a reply that
  // leaves it out is refused.
  if (bj.is_discarded() || Flag(bj, "domainFound") || !bj.contains("errors") || !bj["errors"].is_null()) {
    return Errorf("basic invalidation of an undeployed domain answered %s, expected domainFound false and errors null",
                  Short(b->data, 300));
  }
  return Error();
}

// Asks twice: an empty body brings the full record with the deployments, the body "monitoring" a
// form in which they are null. The full one must list the groups this run has deployed.
Error Script::Debug() {
  auto r = Request("agent.debug", "");
  if (!r) return r.error();
  // 0x1f is the first byte of a gzip stream. This decides just the wording of the printed line;
  // the unpacking is left to MaybeGunzip.
  const bool gz = r->data.size() >= 2 && static_cast<unsigned char>(r->data[0]) == 0x1f;
  auto plain = MaybeGunzip(r->data);
  if (!plain) return plain.error();
  json j = json::parse(*plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("debug reply is not a JSON object: %s", Short(*plain, 200));
  if (Str(j, "name") != s_.agent_name || Str(j, "version") != kAgentVersion) {
    return Errorf("debug record name %q version %q, expected %q and %q", Str(j, "name"), Str(j, "version"), s_.agent_name,
                  kAgentVersion);
  }
  std::set<std::string> groups;
  if (j.contains("deployments") && j["deployments"].is_object()) {
    for (auto it = j["deployments"].begin(); it != j["deployments"].end(); ++it) {
      groups.insert(it.key());
      // The record may name the main program but not carry its text, so a source that is not empty
      // fails the step.
      if (!Str(it.value().value("MainQCL", json::object()), "source").empty()) {
        return Errorf("debug record: group %s carries its main source", it.key());
      }
    }
  }
  // Checked in one direction: a group of this run must be in the record, while further groups the
  // agent holds are accepted. The record's keys are text, hence the conversion of the number.
  for (const auto& [g, sha] : deployed_) {
    if (!groups.count(std::to_string(g))) return Errorf("debug record has no deployment of group %d", g);
  }
  Say(Sprintf("debug: asked %s; %sreply: name=%q version=%q state=%q corehubUID=%q, %d deployments (sources blanked)",
              Subject("agent.debug"), gz ? "gzip-compressed " : "", Str(j, "name"), Str(j, "version"), Str(j, "state"),
              Str(j, "corehubUID"), static_cast<int>(groups.size())));
  auto mon = Request("agent.debug", "monitoring");
  if (!mon) return mon.error();
  auto mplain = MaybeGunzip(mon->data);
  if (!mplain) return mplain.error();
  json mj = json::parse(*mplain, nullptr, false);
  // Null is required, not mere absence, so a record that drops the key is told apart from the
  // monitoring form.
  if (mj.is_discarded() || !mj.contains("deployments") || !mj["deployments"].is_null() || Str(mj, "name") != s_.agent_name) {
    return Errorf("monitoring debug record without null deployments: %s", Short(*mplain, 300));
  }
  Say("debug: the monitoring form came with deployments=null");
  return Error();
}

// Both keys must be present, but qmods may be something other than a list, in which case none are
// printed. A module a that is active and a module b that is not are shown as "a(active) b".
Error Script::Features() {
  auto r = Request("agent.features", "");
  if (!r) return r.error();
  json j = json::parse(r->data, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("qmods") || !j.contains("quorelFeatures")) {
    return Errorf("features reply %s, expected qmods and quorelFeatures", Short(r->data, 300));
  }
  std::string mods;
  if (j["qmods"].is_array()) {
    for (const auto& m : j["qmods"]) mods += Sprintf("%s%s%s", mods.empty() ? "" : " ", Str(m, "name"), Flag(m, "active") ? "(active)" : "");
  }
  Say(Sprintf("features: asked %s; reply quorelFeatures=%q qmods=[%s]", Subject("agent.features"), Str(j, "quorelFeatures"), mods));
  return Error();
}

// The "ping" sent here is an admin command for the cache server and has nothing to do with the
// version ping of the Ping step.
Error Script::Command() {
  ojson req = {{"command", "ping"}, {"traceID", "corehub-cmd"}};
  auto r = Request("agent.cmd", req.dump());
  if (!r) return r.error();
  json j = json::parse(r->data, nullptr, false);
  // Success needs the status and an error key that is present and null; the result text is printed
  // but not compared.
  if (j.is_discarded() || Int(j, "status") != 200 || !j.contains("error") || !j["error"].is_null()) {
    return Errorf("admin command reply %s, expected status 200 and error null", Short(r->data, 300));
  }
  Say(Sprintf("cmd: sent the admin command \"ping\" on %s; reply status=200 error=null result=%q", Subject("agent.cmd"),
              Short(Str(j, "result"), 40)));
  return Error();
}

// Each reply is tested for one key that it has to contain; the figures themselves are not judged,
// since they depend on the host.
Error Script::HostFigures() {
  const std::vector<std::pair<const char*, const char*>> asks{{"agent.cpu", "Total"}, {"agent.mem", "Total"},
                                                              {"agent.net", "NetInterfaces"}};
  for (const auto& [task, key] : asks) {
    auto r = Request(task, "corehub");
    if (!r) return r.error();
    json j = json::parse(r->data, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains(key)) return Errorf("%s reply without %s: %s", task, key, Short(r->data, 200));
  }
  Say("host: agent.cpu, agent.mem and agent.net answered with the host's figures");
  return Error();
}

// Takes back the groups in deployed_ one after another, each confirmed by its signed result before
// the next is sent, and ends with a heartbeat that shows no deployment.
Error Script::Undeploy() {
  if (deployed_.empty()) return Error::New("nothing was deployed by this run");
  for (auto it = deployed_.begin(); it != deployed_.end();) {
    const int64_t group = it->first;
    const std::string trace = Sprintf("corehub-undeploy-%d", group);
    ojson req = {{"TraceID", trace}, {"QCLGroupID", group}, {"UID", s_.uid}};
    Sent();
    if (Error e = bus_.Publish(Subject("agent.undeploy"), req.dump())) return e;
    auto res = Wait("undeploy result on " + Subject("agent.undeployed"), s_.timeout, [&](const Seen& s, Error&) {
      return s.kind == "undeployed" && Str(json::parse(s.msg.data), "TraceID") == trace;
    });
    if (!res) return res.error();
    json r = json::parse(res->msg.data);
    if (!Str(r, "Error").empty() || Flag(r, "Deployed") || Int(r, "QCLGroupID") != group) {
      return Errorf("undeploy result Error=%q Deployed=%v QCLGroupID=%d", Str(r, "Error"), Flag(r, "Deployed"), Int(r, "QCLGroupID"));
    }
    Say(Sprintf("undeploy: sent group %d on %s; result Error=\"\" Deployed=false, signature verified", group,
                Subject("agent.undeploy")));
    // erase returns the next entry, which carries the loop on. A group leaves the map after its
    // result was accepted, so on a failure the map still names those not confirmed as gone.
    it = deployed_.erase(it);
  }
  // A heartbeat stashed while the last result was awaited may already satisfy this, since it was
  // read after the last clearing.
  auto hb = Wait("heartbeat with an empty deployment SHA", s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "SHA").empty(); });
  if (!hb) return hb.error();
  Say("undeploy: heartbeat reports SHA=\"\" (nothing deployed), signature verified");
  return Error();
}

// The empty reply is the whole proof asked for; whether the agent's process has ended is not
// looked at.
Error Script::Quit() {
  auto r = Request("agent.quit", s_.quit_msg);
  if (!r) return r.error();
  if (!r->data.empty()) return Errorf("quit reply %q, expected an empty body", Short(r->data, 100));
  Say(Sprintf("quit: sent %q on %s; the agent answered with an empty reply", s_.quit_msg, Subject("agent.quit")));
  return Error();
}

// Opens and closes the file for each line, so the lines so far are on disk if the run is cut
// short. An empty setting turns the record off, and a file that cannot be written does not fail
// the step.
void Script::Record(const std::string& line) {
  if (s_.results_out.empty()) return;
  std::ofstream out(s_.results_out, std::ios::app);
  out << line << "\n";
}

// Sends one operation, repeating it as needed, and returns its result. If a digest is given in
// settled, a heartbeat that shows it can take the result's place; it then comes back with the kind
// "settled", and the caller must not read its body as a result.
Result<Script::Seen> Script::BurstOne(const std::string& task, const std::string& kind, const std::string& body,
                                      const std::string& trace, const std::optional<std::string>& settled) {
  // Only heartbeats sent after the request can show its effect.
  Sent();
  for (int attempt = 0;; ++attempt) {
    if (Error e = bus_.Publish(Subject(task), body)) return Fail(e);
    const bool last = attempt >= s_.burst_resends;
    // With 2 resends the operation goes out up to 3 times: the first two waits last
    // burst_resend_after, the last one the full timeout. A resend time of 0 gives the full timeout
    // to each.
    const milliseconds wait = !last && s_.burst_resend_after.count() > 0 ? s_.burst_resend_after : s_.timeout;
    auto res = Wait(kind + " result " + trace + " on " + Subject("agent." + kind), wait, [&](const Seen& s, Error&) {
      // The trace is the same for each sending, so a late result of the first one is accepted
      // during a later wait.
      return s.kind == kind && Str(json::parse(s.msg.data), "TraceID") == trace;
    });
    if (res) return res;
    // The bus delivers at most once: a result can be lost on the way. An
    // operation that answers only once (an undeploy: sent again, it finds
    // the group gone and answers nothing) is settled as the controller
    // settles it, by the deployment digest of a later heartbeat.
    if (settled) {
      if (Error e = bus_.Publish(Subject("agent.hb"), "")) return Fail(e);
      // Waits no longer than the operation itself did, and at most 5 seconds: a wait of 2 seconds
      // stays at 2, one of 30 is cut to 5.
      auto hb = Wait("heartbeat with deployment SHA " + *settled, std::min(wait, milliseconds(5000)),
                     [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "SHA") == *settled; });
      if (hb) {
        Say(Sprintf("burst: no %s result for %s; heartbeat deployment SHA=%q shows it done (result lost on the bus)", kind,
                    trace, *settled));
        hb->kind = "settled";
        return hb;
      }
    }
    if (last) return res;
    Say(Sprintf("burst: no %s result for %s in time, sending it again", kind, trace));
  }
}

// Undeploys one group for the burst and mix steps. settled tells the caller whether a heartbeat
// had to stand for a lost result.
Error Script::GroupUndeploy(int64_t group, const std::string& trace, bool& settled) {
  ojson req = {{"TraceID", trace}, {"QCLGroupID", group}, {"UID", s_.uid}};
  // Written before the sending, so an operation that gets no outcome still leaves its trace in the
  // results file.
  Record(Sprintf("sent-undeploy %d - %s", group, trace));
  std::vector<std::pair<int64_t, std::string>> rest;
  for (const auto& d : deployed_) {
    // The set as it should be afterwards. deployed_ itself is not touched yet, because a failure
    // must leave it as it was.
    if (d.first != group) rest.push_back(d);
  }
  auto res = BurstOne("agent.undeploy", "undeployed", req.dump(), trace, DeploymentSetSHA(rest));
  if (!res) return res.error();
  settled = res->kind == "settled";
  // A settled operation has no result to read, so a small one with just the group is made, which
  // lets both cases go through the same check.
  json r = settled ? json{{"QCLGroupID", group}} : json::parse(res->msg.data);
  if (!Str(r, "Error").empty() || Flag(r, "Deployed") || Int(r, "QCLGroupID") != group) {
    return Errorf("undeploy %s: result Error=%q Deployed=%v QCLGroupID=%d", trace, Str(r, "Error"), Flag(r, "Deployed"),
                  Int(r, "QCLGroupID"));
  }
  deployed_.erase(group);
  Record(Sprintf("undeployed %d - %s", group, trace));
  return Error();
}

// Serves a first deploy and a reload alike. Unlike Deploy it does not wait for the digest of the
// set in a heartbeat, and it gives BurstOne no digest, so a missing result leads to the deploy
// being sent again.
Error Script::GroupDeploy(int64_t group, const std::string& domain, bool with_cert, const std::string& trace,
                          const std::string& program) {
  auto made = DeployJSON(group, domain, with_cert, trace, program);
  if (!made) return made.error();
  const std::string body = *made;
  const std::string sha = Str(json::parse(body), "SHA");
  Record(Sprintf("sent-deploy %d %s %s", group, sha, trace));
  auto res = BurstOne("agent.deploy", "deployed", body, trace);
  if (!res) return res.error();
  json r = json::parse(res->msg.data);
  // In this mode a refusal with an error text is the success. deployed_ stays as it is, so a group
  // deployed earlier keeps its old digest.
  if (s_.burst_expect_fail) {
    if (Flag(r, "Deployed") || Str(r, "Error").empty()) {
      return Errorf("deploy %s: result Deployed=%v Error=%q, expected a refusal", trace, Flag(r, "Deployed"), Str(r, "Error"));
    }
    Record(Sprintf("refused %d %s %s", group, sha, trace));
    Say(Sprintf("burst: group %d refused as expected: %s", group, Str(r, "Error")));
    return Error();
  }
  const std::string status = Str(r, "Status");
  if (!Flag(r, "Deployed") || !Str(r, "Error").empty() || Int(r, "QCLGroupID") != group ||
      (status != "active" && status != "available") || Str(r, "SHA") != sha) {
    return Errorf("deploy %s: result Deployed=%v Error=%q Status=%q QCLGroupID=%d SHA=%q, expected group %d with SHA %q",
                  trace, Flag(r, "Deployed"), Str(r, "Error"), status, Int(r, "QCLGroupID"), Str(r, "SHA"), group, sha);
  }
  // For a reload this replaces the digest of the former revision, on which the digest of the whole
  // set depends.
  deployed_[group] = sha;
  Record(Sprintf("deployed %d %s %s", group, sha, trace));
  return Error();
}

// Runs a schedule drawn from the seed, one operation at a time. The same seed and settings give
// the same groups, choices and traces, so a failed burst can be repeated.
Error Script::Burst() {
  // A second burst in the same run takes the schedule after the first.
  const int64_t seed = static_cast<int64_t>(s_.seed) + 7919 * burst_calls_++;
  // With seed 5 the first burst runs on 5 and the second on 5 + 7919 = 7924. The trace carries
  // this number, which keeps the two bursts' results apart.
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // At least one group, as the number is used as a divisor below.
  const int groups = std::max(1, s_.burst_groups);
  int deploys = 0, reloads = 0, undeploys = 0, settled = 0;
  for (int n = 1; n <= s_.burst_ops; ++n) {
    const int64_t group = s_.group + static_cast<int64_t>(rng() % groups);
    // Drawn for each operation even where it is not used, so the later draws do not shift with the
    // state of a group.
    const uint64_t pick = rng() % 3;
    const std::string trace = Sprintf("corehub-burst-%d-%d", seed, static_cast<int64_t>(n));
    const bool known = deployed_.contains(group);
    // One choice in three undeploys a group that is deployed and the other two reload it; a group
    // that is not deployed gets a deploy whatever was drawn. When refusals are expected nothing is
    // undeployed.
    if (known && pick == 0 && !s_.burst_expect_fail) {
      bool was_settled = false;
      if (Error e = GroupUndeploy(group, trace, was_settled)) return e;
      settled += was_settled;
      ++undeploys;
      continue;
    }
    // A reload is a new revision of a deployed group's program.
    const std::string program = s_.qcl + Sprintf("\n# corehub revision %d-%d\n", seed, static_cast<int64_t>(n));
    if (Error e = GroupDeploy(group, s_.domain, false, trace, program)) return e;
    // Uses the state from before the operation, since by now the map holds the group in both
    // cases. Expected refusals count as neither.
    if (!s_.burst_expect_fail) ++(known ? reloads : deploys);
  }
  Say(Sprintf("burst: seed %d: %d deploys, %d reloads, %d undeploys, every result signed and verified%s", seed, deploys,
              reloads, undeploys,
              settled ? Sprintf(" (%d undeploys whose result was lost settled by the heartbeat)", static_cast<int64_t>(settled))
                      : std::string()));
  return Error();
}

// Watches the cache server go down and come back; the step itself does not stop or start it, so
// that has to happen from outside while it runs.
Error Script::Outage() {
  // The heartbeat asked for every second until it shows the cache server
  // not running, then until it shows it running again and the agent in
  // state running.
  for (const bool want_running : {false, true}) {
    // Each of the two phases has the full timeout to itself.
    const auto deadline = std::chrono::steady_clock::now() + s_.timeout;
    // Kept outside the inner loop so that the timeout message can name the last state seen; it is
    // empty if no status came at all.
    std::string state;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Errorf("no heartbeat with the cache server %s within %v (last QuorelState %q)",
                      want_running ? "running again" : "not running",
                      std::chrono::duration_cast<std::chrono::nanoseconds>(s_.timeout), state);
      }
      if (Error e = bus_.Publish(Subject("agent.hb"), "")) return e;
      auto hb = Wait("heartbeat with the cache server's status", milliseconds(1000), [&](const Seen& s, Error&) {
        return s.kind == "hb" && json::parse(s.msg.data).contains("QuorelState");
      });
      // A missing answer leads to another request and is no failure by itself; the deadline above
      // ends the phase.
      if (!hb) continue;
      const json j = json::parse(hb->msg.data);
      state = Str(j, "QuorelState");
      // Back means the agent is running again too: until then it refuses
      // group operations without a reply.
      if (want_running ? state == "running" && Int(j, "State") == 1 : state != "running") break;
    }
    Say(Sprintf("outage: heartbeat reports QuorelState=%q, signature verified", state));
  }
  return Error();
}

}  // namespace quorel::corehub
