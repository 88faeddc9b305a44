/*
 * Collects certificate preparation errors by group, keeping skipped groups apart from failed ones;
 * only the failed ones appear in the summary text.
 */
#include "agent/tlsplan.h"

#include "core/format.h"

namespace quorel::agent {

namespace {

// A null error adds no entry. Repeated errors of a group are joined by line breaks: a, then b,
// gives "a\nb".
void Join(std::map<int64_t, quorel::Error>& m, int64_t group, quorel::Error err) {
  if (!err) return;
  auto [it, fresh] = m.try_emplace(group, err);
  if (!fresh) it->second = quorel::Error::New(it->second.Text() + "\n" + err.Text());
}

quorel::Error Find(const std::map<int64_t, quorel::Error>& m, int64_t group) {
  auto it = m.find(group);
  return it == m.end() ? quorel::Error() : it->second;
}

}  // namespace

void TLSPrepareErrors::Add(int64_t group, quorel::Error err) { Join(errors, group, std::move(err)); }

void TLSPrepareErrors::AddSkipped(int64_t group, quorel::Error err) { Join(skipped, group, std::move(err)); }

// Add comes first because the push moves the failure away.
void TLSPrepareErrors::AddLoadFailure(TLSLoadFailure failure) {
  Add(failure.QCLGroupID, failure.Err);
  loadFailures.push_back(std::move(failure));
}

quorel::Error TLSPrepareErrors::GetError(int64_t group) const { return Find(errors, group); }

quorel::Error TLSPrepareErrors::GetSkipped(int64_t group) const { return Find(skipped, group); }

// The map sorts by group id; no errors give an empty string.
std::string TLSPrepareErrors::Error() const {
  std::string out;
  for (const auto& [group, err] : errors) {
    if (!out.empty()) out += "; ";
    out += Sprintf("QCLGroup %d: %v", group, err);
  }
  return out;
}

}  // namespace quorel::agent
