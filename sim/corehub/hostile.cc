// The steps that go past the controller's ordinary script: messages that
// the agent must refuse without changing anything, a bulk deploy and an
// idle stretch for footprint figures.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "fields.h"
#include "script.h"
#include "snapshot.h"
#include "tail.h"

namespace quorel::corehub {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Admin commands that change the cache server's state.
bool Changes(const std::string& line) {
  // Whole words are compared, so a command that merely begins like one of these does not count.
  static const std::set<std::string> words{"qcl.load",       "qcl.inline",   "qcl.use",          "qcl.label",
                                           "qcl.discard",    "tls.cert.load", "tls.cert.discard", "tls.cert.commit",
                                           "param.set",      "start",         "stop"};
  // Without a space, find returns npos and substr takes the whole line, so a bare "start" is
  // recognised too.
  const std::string word = line.substr(0, line.find(' '));
  return words.count(word) > 0;
}

// Keeps an excerpt on one line of output. The cut is made before escaping, so the result may be
// longer than n: Show("ab\ncd", 3) gives ab\n... with the line break spelled out as two
// characters.
std::string Show(const std::string& s, size_t n = 120) {
  std::string out;
  for (char c : s.substr(0, n)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return s.size() > n ? out + "..." : out;
}

}  // namespace

// Sends one refused message after another and stops at the first that is not handled as expected.
// After each, the refusal must show in the place the case names, the agent must still answer, and
// the journal and directory must show no change. Locking the agent comes last, because from then
// on it refuses deployments whatever they contain, and the earlier cases would no longer test
// their own reason.
Error Script::Hostile() {
  // How a refusal shows: an error in the deploy result, in the reply, or
  // (for what the agent drops without an answer) in its log.
  enum class Answer { Result, Reply, Log };
  // body is text rather than a JSON value, as some cases are not meant to be decoded. Where the
  // answer is Result, it must parse and carry a TraceID, since run_case reads it back from there.
  struct Case {
    std::string name;
    std::string task;
    std::string body;
    Answer answer;
    std::string want;  // text the error must hold
  };
  // One well-formed deployment is the base for the edited ones. Its group id lies 900 above the
  // configured group, so it does not name that group itself.
  auto made = DeployJSON(s_.group + 900, "hostile.example.test", false, "");
  if (!made) return made.error();
  const json base = json::parse(*made);
  // Works on a fresh copy of base each time, so an edit in one case cannot leak into the next. The
  // trace must differ between cases, because the result is matched by it.
  auto deploy = [&](const std::string& trace, const std::function<void(json&)>& edit) {
    json d = base;
    d["TraceID"] = trace;
    edit(d);
    return d.dump();
  };
  // Describes one included file with a properly packed source, leaving the name or the dir as the
  // part to be refused.
  auto include = [](const std::string& name, const std::string& dir) {
    return json{{"fileId", 1},   {"name", name},  {"description", ""}, {"label", ""},         {"version", 1},
                {"source", PackSource("sub x {}\n")}, {"sha", "00"}, {"dir", dir}, {"gitSHA", ""}, {"createdAt", nullptr}};
  };
  // A packed source that inflates far beyond what any program needs: the
  // Base64 text is all 'A', so only the size limit can stop it.
  const std::string bomb = Base64Encode(Gzip(std::string(size_t{200} << 20, 'A')));
  // The brackets balance, so the text is valid JSON by its grammar; what sets it apart is the
  // depth of 100,000 and that it holds no usable value.
  std::string nested(100000, '[');
  nested += std::string(100000, ']');

  // The line breaks and quotes are followed by an admin command. If such a name were copied into a
  // command line unchecked, the rest would be read as a command of its own, which the journal
  // check would then find. Cases that cannot be decoded, or that carry a foreign UID, expect their
  // refusal in the log instead of a deploy result.
  std::vector<Case> cases{
      {"main file name climbing out", "agent.deploy",
       deploy("hostile-1", [](json& d) { d["MainQCL"]["name"] = "../../escape.qcl"; }), Answer::Result,
       "leaves the group directory"},
      {"absolute main file name", "agent.deploy",
       deploy("hostile-2", [](json& d) { d["MainQCL"]["name"] = "/tmp/escape.qcl"; }), Answer::Result,
       "leaves the group directory"},
      {"include name climbing out", "agent.deploy",
       deploy("hostile-3", [&](json& d) { d["Includes"] = json::array({include("../../../outside.qcl", "")}); }),
       Answer::Result, "leaves the group directory"},
      {"include dir climbing out", "agent.deploy",
       deploy("hostile-4", [&](json& d) { d["Includes"] = json::array({include("x.qcl", "../../..")}); }),
       Answer::Result, "leaves the group directory"},
      {"line break and command in a label", "agent.deploy",
       deploy("hostile-5", [](json& d) { d["MainQCL"]["label"] = "l1\nqcl.discard boot"; }), Answer::Result,
       "it holds a line break"},
      {"quote in a group name", "agent.deploy",
       deploy("hostile-6", [](json& d) { d["QCLGroupName"] = "group\" qcl.discard boot \""; }), Answer::Result,
       "it holds a double quote"},
      {"line break in a domain name", "agent.deploy",
       deploy("hostile-7", [](json& d) { d["Domains"][0]["fqdn"] = "a.test\r\nqcl.use boot"; }), Answer::Result,
       "it holds a line break"},
      {"line break in an include name", "agent.deploy",
       deploy("hostile-8", [&](json& d) { d["Includes"] = json::array({include("x.qcl\nqcl.discard boot", "")}); }),
       Answer::Result, "it holds a line break"},
      {"packed source inflating past the limit", "agent.deploy",
       deploy("hostile-9", [&](json& d) { d["MainQCL"]["source"] = bomb; }), Answer::Result, "failed to unpack source"},
      {"deeply nested JSON as a deployment", "agent.deploy", nested, Answer::Log, "could not unmarshal JSON for subject"},
      {"deeply nested JSON as a configuration", "agent.configure", nested, Answer::Log,
       "could not unmarshal JSON for subject"},
      {"group id of the wrong kind", "agent.deploy",
       deploy("hostile-10", [](json& d) { d["QCLGroupID"] = "one hundred"; }), Answer::Log,
       "could not unmarshal JSON for subject"},
      {"configuration that is no list", "agent.configure", R"({"hb-rate":"1s"})", Answer::Log,
       "could not unmarshal JSON for subject"},
      {"deployment under a foreign UID", "agent.deploy",
       deploy("hostile-11", [](json& d) { d["UID"] = "someone-elses-uid"; }), Answer::Log, "not same UID as corehub"},
  };

  // Both are taken before the first message. dir0 is the reference for every later directory
  // comparison; journal0 serves the check over the whole step at the end.
  const auto journal0 = SizeOf(s_.quoreld_journal);
  const auto dir0 = Snapshot(s_.watch_dir);
  // Looks at the journal from the given offset on, so commands from earlier steps are not blamed
  // on this case. Without a configured journal that half is skipped and only the directory is
  // compared.
  auto check_unchanged = [&](const std::string& name, std::uintmax_t journal_from) -> Error {
    if (!s_.quoreld_journal.empty()) {
      std::istringstream lines(ReadFrom(s_.quoreld_journal, journal_from));
      for (std::string line; std::getline(lines, line);) {
        if (Changes(line)) return Errorf("%s: the cache server received %q", name, Show(line));
      }
    }
    const std::string d = Differences(dir0, Snapshot(s_.watch_dir));
    if (!d.empty()) return Errorf("%s: the agent's directory changed:%s", name, d);
    return Error();
  };
  // Reading from the offset matters because several cases wait for the same text; a line left by
  // an earlier case would otherwise satisfy a later one.
  auto await_log = [&](const std::string& name, std::uintmax_t from, const std::string& want) -> Error {
    if (s_.agent_log.empty()) return Errorf("%s: --agent-log is needed to see the refusal", name);
    const auto deadline = std::chrono::steady_clock::now() + s_.timeout;
    for (;;) {
      // Reads the whole stretch anew each round, so a line that was half written the last time is
      // still found. The deadline is tested after the search, which gives at least one look even
      // with a timeout of zero.
      const std::string text = ReadFrom(s_.agent_log, from);
      if (text.find(want) != std::string::npos) return Error();
      if (std::chrono::steady_clock::now() > deadline) {
        return Errorf("%s: the agent's log shows no %q within %v; it got: %s", name, want,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(s_.timeout), Show(text, 600));
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  // The agent answers after every case: nothing it was sent took it down.
  auto alive = [&](const std::string& name) -> Error {
    // Any reply will do; its content is not examined.
    auto r = Request("agent.debug", "monitoring");
    if (!r) return Errorf("%s: the agent no longer answers: %w", name, r.error());
    return Error();
  };

  auto run_case = [&](const Case& c) -> Error {
    // The offsets must be taken before sending, or a quick reaction of the agent would fall before
    // them and be missed.
    const auto journal_from = SizeOf(s_.quoreld_journal);
    const auto log_from = SizeOf(s_.agent_log);
    std::string got;
    if (c.answer == Answer::Reply) {
      auto r = Request(c.task, c.body);
      if (!r) return Errorf("%s: %w", c.name, r.error());
      // A reply may be packed. If unpacking fails, the raw data is searched instead.
      auto plain = MaybeGunzip(r->data);
      got = plain ? *plain : r->data;
      if (got.find(c.want) == std::string::npos) return Errorf("%s: reply %s holds no %q", c.name, Show(got, 400), c.want);
    } else {
      if (Error e = bus_.Publish(Subject(c.task), c.body)) return e;
      if (c.answer == Answer::Result) {
        const std::string trace = Str(json::parse(c.body), "TraceID");
        // The kind is tested first, so only deploy results are parsed, and the trace keeps the
        // result of another deployment from being taken for this one.
        auto res = Wait("deploy result " + trace, s_.timeout, [&](const Seen& s, Error&) {
          return s.kind == "deployed" && Str(json::parse(s.msg.data), "TraceID") == trace;
        });
        if (!res) return Errorf("%s: %w", c.name, res.error());
        json r = json::parse(res->msg.data);
        got = Str(r, "Error");
        // A refusal needs both: Deployed false or absent, and the expected text in Error. An error
        // for some other reason fails the case.
        if (Flag(r, "Deployed") || got.find(c.want) == std::string::npos) {
          return Errorf("%s: result Deployed=%v Error=%q, expected a refusal holding %q", c.name, Flag(r, "Deployed"), got,
                        c.want);
        }
      } else {
        if (Error e = await_log(c.name, log_from, c.want)) return e;
        // await_log returns no line, so the expected text stands in the summary.
        got = c.want;
      }
    }
    if (Error e = alive(c.name)) return e;
    if (Error e = check_unchanged(c.name, journal_from)) return e;
    Say(Sprintf("hostile: %s on %s refused: %s", c.name, Subject(c.task), Show(got, 160)));
    return Error();
  };
  for (const auto& c : cases) {
    if (Error e = run_case(c)) return e;
  }

  // Last, a foreign UID locks the agent: it then refuses deployments and
  // configuration alike.
  if (Error e = bus_.Publish(Subject("agent.setuid"), s_.foreign_uid)) return e;
  // The locked cases must wait for this heartbeat; sent sooner, they could reach an agent that is
  // still running normally. A heartbeat without a State reads as 0 and is passed over.
  auto hb = Wait("heartbeat in state Locked (5)", s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Int(json::parse(s.msg.data), "State") == 5; });
  if (!hb) return hb.error();
  Say(Sprintf("hostile: the foreign UID %q locked the agent (heartbeat State=5)", s_.foreign_uid));
  // The deployment has an empty edit, so apart from its trace it is the base itself and the lock
  // is what is left to refuse it. The two refusals show in different places: the deployment's in
  // the log, the configuration's in the reply.
  const std::vector<Case> locked{
      {"deployment to a locked agent", "agent.deploy", deploy("hostile-12", [](json&) {}), Answer::Log,
       "cannot run op, not state running"},
      {"configuration of a locked agent", "agent.configure",
       R"([{"id":1,"configSetID":0,"hasOverride":true,"type":"agent","name":"hb-rate","flag":"hb-rate","override":"2s","value":"","fallbackConfigSetID":0,"fallbackSetFrom":"default","dataType":"time.duration","setFrom":"override","overridable":true,"detected":null}])",
       Answer::Reply, "agent is locked"},
  };
  for (const auto& c : locked) {
    if (Error e = run_case(c)) return e;
  }
  // Runs from the start of the step, so it also covers the lock message and whatever reached the
  // journal between one case's check and the next case's offset.
  if (Error e = check_unchanged("the whole step", journal0)) return e;
  Say(Sprintf("hostile: %d hostile messages refused; no state-changing admin command, the agent's directory unchanged",
              static_cast<int>(cases.size() + locked.size())));
  return Error();
}

// Deploys the groups one at a time, waiting for each result before sending the next, then waits
// for a heartbeat whose SHA covers the whole set. With three groups the ids are 10000 to 10002 and
// the first domain is g10000.example.test.
Error Script::DeployMany() {
  size_t bytes = 0;
  for (int64_t i = 0; i < s_.groups; ++i) {
    const int64_t group = 10000 + i;
    const std::string trace = Sprintf("corehub-many-%d", group);
    auto made = DeployJSON(group, Sprintf("g%d.example.test", group), false, trace);
    if (!made) return made.error();
    const std::string body = *made;
    if (Error e = bus_.Publish(Subject("agent.deploy"), body)) return e;
    auto res = Wait("deploy result " + trace, s_.timeout, [&](const Seen& s, Error&) {
      return s.kind == "deployed" && Str(json::parse(s.msg.data), "TraceID") == trace;
    });
    if (!res) return res.error();
    json r = json::parse(res->msg.data);
    if (!Flag(r, "Deployed") || !Str(r, "Error").empty()) {
      return Errorf("group %d: result Deployed=%v Error=%q", group, Flag(r, "Deployed"), Str(r, "Error"));
    }
    // Keeps the SHA that was sent, not one reported back, so the later comparison with the
    // heartbeat is independent of the agent's result.
    deployed_[group] = Str(json::parse(body), "SHA");
    bytes += s_.qcl.size();
  }
  // deployed_ belongs to the script, so groups recorded there before this step enter the digest as
  // well.
  std::vector<std::pair<int64_t, std::string>> set(deployed_.begin(), deployed_.end());
  const std::string want = DeploymentSetSHA(set);
  // Heartbeats sent while the set was still growing carry other digests and are passed over until
  // one matches or the timeout ends the wait.
  auto hb = Wait("heartbeat with deployment SHA " + want, s_.timeout,
                 [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "SHA") == want; });
  if (!hb) return hb.error();
  Say(Sprintf("deploy-many: %d groups deployed, %d source bytes in all; heartbeat SHA=%s", s_.groups,
              static_cast<int64_t>(bytes), want));
  return Error();
}

// Sends nothing, but goes on receiving and checking what arrives. The first message that Classify
// rejects ends the step with its error.
Error Script::Idle() {
  Say(Sprintf("idle: start, %v", std::chrono::duration_cast<std::chrono::nanoseconds>(s_.idle)));
  // Fixed once, so arriving messages do not lengthen the stretch.
  const auto end = std::chrono::steady_clock::now() + s_.idle;
  int reports = 0;
  for (;;) {
    // The cast drops fractions, so with 0.6 ms left the count is 0 and the loop ends.
    const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = bus_.Next(left);
    // Nothing came in the time left; the loop goes round to work out the remainder again and
    // normally ends there.
    if (!m) continue;
    Seen s{std::move(*m), ""};
    if (Error e = Classify(s)) return e;
    ++reports;
  }
  Say(Sprintf("idle: end, %d reports verified meanwhile", reports));
  return Error();
}

}  // namespace quorel::corehub
