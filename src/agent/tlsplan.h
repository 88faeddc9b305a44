// The plan of one certificate pass: what the certificate transaction sends
// to the cache server, and what the compile-test scripts load; and the
// errors and skips of one pass by group id.
//
//   TLSPrepareErrors errs;
//   errs.Add(12, Error::New("could not load certificate"));
//   errs.AddSkipped(0, Error::New("certificate for BaseURL skipped: ..."));
//   errs.Error();   // "QCLGroup 12: could not load certificate"
//
// Group id 0 stands for the base-URL certificate, -1 for an error of the
// pass as a whole. The values are plain data: not safe for concurrent
// writers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorel::agent {

// The group id of the base-URL certificate and of errors of no group.
inline constexpr int64_t kBaseURLGroup = 0;
inline constexpr int64_t kNoGroup = -1;

// One certificate load: the argument text of "tls.cert.load" and the id it
// loads the certificate under.
struct TLSLoadCommand {
  int64_t QCLGroupID = 0;  // 0 for the base-URL certificate
  std::string HashID;
  std::string Command;
};

// One certificate pass, in field order.
struct TLS {
  bool Active = false;                 // at least one certificate is to be loaded
  std::vector<TLSLoadCommand> Loads;   // sent in list order
  std::vector<std::string> Discards;   // certificate ids to discard
  bool Rollback = false;               // throw away staged changes first
  bool Commit = false;                 // there is anything to load or discard
};

// One load the cache server rejected.
struct TLSLoadFailure {
  int64_t QCLGroupID = 0;
  std::string HashID;
  int StatusCode = 0;  // the CLI status of the answer
  quorel::Error Err;
};

// The errors and skips of one certificate pass, and the loads the cache
// server rejected.
class TLSPrepareErrors {
 public:
  // Stores err for the group; a second error of the same group is joined to
  // the first (texts on two lines, the older first). An empty err is
  // ignored.
  void Add(int64_t group, quorel::Error err);
  void AddSkipped(int64_t group, quorel::Error err);
  // Add of the failure's group and error, then the failure is kept.
  void AddLoadFailure(TLSLoadFailure failure);

  bool HasErrors() const { return !errors.empty(); }
  bool HasSkipped() const { return !skipped.empty(); }
  // The group's error or skip; empty when it has none.
  quorel::Error GetError(int64_t group) const;
  quorel::Error GetSkipped(int64_t group) const;
  const std::vector<TLSLoadFailure>& LoadFailures() const { return loadFailures; }
  const std::map<int64_t, quorel::Error>& Errors() const { return errors; }

  // "QCLGroup %d: %v" per group with an error, in ascending group order,
  // joined by "; "; empty without errors. Skips are not part of it.
  std::string Error() const;

 private:
  std::map<int64_t, quorel::Error> errors;
  std::map<int64_t, quorel::Error> skipped;
  std::vector<TLSLoadFailure> loadFailures;
};

}  // namespace quorel::agent
