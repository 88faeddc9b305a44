// The stand-in keeps its own tables of the signed records, so that it checks
// the agent's signatures without the agent's code. This test links both and
// compares them field by field: a field added, dropped, renamed or moved on
// one side fails here with its name, instead of as a signature that no
// longer verifies.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "canon.h"
#include "ds/certificate.h"
#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/status.h"

namespace quorel::corehub {
namespace {

// The record a field holds, through references and lists; nullptr for a
// field that holds no record.
const ds::RecordDesc* HeldRecord(const ds::TypeCodec& c) {
  const ds::TypeCodec* t = &c;
  while ((t->kind == ds::Kind::Optional || t->kind == ds::Kind::List) && t->elem) t = t->elem;
  return t->kind == ds::Kind::Record ? &t->record() : nullptr;
}

const Field* FindField(const RecordTable& t, std::string_view name) {
  for (const Field& f : t.fields)
    if (name == f.id) return &f;
  return nullptr;
}

const ds::FieldDesc* FindField(const ds::RecordDesc& d, std::string_view name) {
  for (const ds::FieldDesc& f : d.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// One line per difference between the stand-in's table and the agent's
// record, each starting with the field's path ("Heartbeat.LoadedQCLs.Busy").
void Compare(const RecordTable& stand_in, const ds::RecordDesc& agent, const std::string& path,
             std::vector<std::string>& out) {
  for (const ds::FieldDesc& f : agent.fields)
    if (!FindField(stand_in, f.name))
      out.push_back(path + "." + std::string(f.name) + ": in the agent's record, missing from the stand-in's table");
  for (const Field& f : stand_in.fields)
    if (!FindField(agent, f.id))
      out.push_back(path + "." + f.id + ": in the stand-in's table, missing from the agent's record");

  // The fields both have, in the order of each side: the canonical bytes
  // follow declaration order.
  std::vector<std::string_view> ours, theirs;
  for (const Field& f : stand_in.fields)
    if (FindField(agent, f.id)) ours.push_back(f.id);
  for (const ds::FieldDesc& f : agent.fields)
    if (FindField(stand_in, f.name)) theirs.push_back(f.name);
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    if (ours[i] != theirs[i]) {
      out.push_back(path + "." + std::string(theirs[i]) + ": field " + std::to_string(i + 1) +
                    " of the agent's record, where the stand-in's table has " + std::string(ours[i]));
      break;
    }
  }

  for (const Field& f : stand_in.fields) {
    const ds::FieldDesc* d = FindField(agent, f.id);
    if (!d) continue;
    const std::string at = path + "." + f.id;
    if (d->key != f.key)
      out.push_back(at + ": JSON key \"" + std::string(d->key) + "\" in the agent's record, \"" + f.key +
                    "\" in the stand-in's table");
    if (!f.rec) continue;
    const ds::RecordDesc* held = HeldRecord(*d->codec);
    if (!held) {
      out.push_back(at + ": a record in the stand-in's table, not in the agent's record");
      continue;
    }
    Compare(*f.rec, *held, at, out);
  }
}

std::string Differences(const RecordTable& stand_in, const ds::RecordDesc& agent) {
  std::vector<std::string> lines;
  Compare(stand_in, agent, stand_in.name, lines);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(SignedRecordTables, MatchTheAgentsRecords) {
  struct Case {
    const RecordTable& stand_in;
    const ds::RecordDesc& agent;
  };
  const Case cases[] = {
      {HeartbeatRecord(), ds::RecordOf<ds::Heartbeat>::Desc()},
      {StatsRecord(), ds::RecordOf<ds::QuorelStatDescr>::Desc()},
      {DeployRecord(), ds::RecordOf<ds::QCLDeploy>::Desc()},
      // the certificate's location details, chosen by its location type
      {*LocationDetailsRecord(1), ds::RecordOf<ds::DatabaseDetails>::Desc()},
      {*LocationDetailsRecord(2), ds::RecordOf<ds::DiskDetails>::Desc()},
      {*LocationDetailsRecord(3), ds::RecordOf<ds::DatabaseACMEDetails>::Desc()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(c.stand_in.name), c.agent.name);
    EXPECT_EQ(Differences(c.stand_in, c.agent), "") << "the stand-in's table of " << c.stand_in.name
                                                     << " and the agent's record differ";
  }
}

// The comparison itself names what is missing, extra, moved or renamed, also
// in a nested record.
TEST(SignedRecordTables, DifferencesNameTheField) {
  const ds::RecordDesc& agent = ds::RecordOf<ds::Heartbeat>::Desc();

  RecordTable dropped = HeartbeatRecord();
  std::erase_if(dropped.fields, [](const Field& f) { return std::string_view(f.id) == "HealthSHA"; });
  EXPECT_EQ(Differences(dropped, agent), "Heartbeat.HealthSHA: in the agent's record, missing from the stand-in's table\n");

  RecordTable extra = HeartbeatRecord();
  extra.fields.push_back({"Spare", "Spare", Kind::Text});
  EXPECT_EQ(Differences(extra, agent), "Heartbeat.Spare: in the stand-in's table, missing from the agent's record\n");

  RecordTable moved = HeartbeatRecord();
  std::swap(moved.fields[1], moved.fields[2]);
  EXPECT_EQ(Differences(moved, agent),
            "Heartbeat.Mbps: field 2 of the agent's record, where the stand-in's table has Score\n");

  RecordTable rekeyed = HeartbeatRecord();
  rekeyed.fields[0].key = "state";
  EXPECT_EQ(Differences(rekeyed, agent),
            "Heartbeat.State: JSON key \"State\" in the agent's record, \"state\" in the stand-in's table\n");

  RecordTable loaded = *FindField(HeartbeatRecord(), "LoadedQCLs")->rec;
  loaded.fields.pop_back();
  RecordTable nested = HeartbeatRecord();
  for (Field& f : nested.fields)
    if (std::string_view(f.id) == "LoadedQCLs") f.rec = &loaded;
  EXPECT_EQ(Differences(nested, agent),
            "Heartbeat.LoadedQCLs.Busy: in the agent's record, missing from the stand-in's table\n");
}

}  // namespace
}  // namespace quorel::corehub
