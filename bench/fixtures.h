// Records the benchmarks share.
#pragma once

#include <string>
#include <vector>

#include "ds/status.h"

namespace quorel::bench {

// A heartbeat of a busy node: its status and 1000 loaded programs.
inline quorel::ds::Heartbeat BigHeartbeat() {
  quorel::ds::Heartbeat hb;
  hb.State = quorel::ds::NodeState::ReadOnly;
  hb.Mbps = 1234.5;
  hb.Score = 0.97;
  hb.UID = "3f2a9c1e-uid";
  hb.Version = "7.6.0";
  hb.UptimeSeconds = 86400;
  hb.SHA = "9ae0c1d2e3f40516";
  hb.QuorelState = "running";
  hb.QuorelVersion = "2.1.0";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west"};
  std::vector<quorel::ds::LoadedQCL> list;
  for (int i = 0; i < 1000; ++i) {
    // A fresh entry each pass, so an even entry keeps the default QCLName and nothing carries over
    // from the moved-from one.
    quorel::ds::LoadedQCL q;
    q.Name = "qg" + std::to_string(i) + "_0123456789abcdef0123456789abcdef_3";
    // Odd entries are labels, 500 of the 1000, and each names the entry just before it: entry 1
    // points at entry 0, so i - 1 never goes below 0.
    q.Label = i % 2 == 1;
    if (q.Label) q.QCLName = "qg" + std::to_string(i - 1) + "_0123456789abcdef0123456789abcdef_3";
    q.Temp = "warm";
    q.Status = i % 3 == 0 ? "active" : "available";
    q.State = "auto";
    q.Busy = i % 7;
    list.push_back(std::move(q));
  }
  // Moved to spare a copy of 1000 entries; list must not be read after this.
  hb.LoadedQCLs = std::move(list);
  return hb;
}

}  // namespace quorel::bench
