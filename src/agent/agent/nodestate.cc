// The node-state table: which reason may move the state from where to where.
#include "agent/agent/identity.h"

namespace quorel::agent {

namespace {

using S = ds::NodeState;

// Whether why allows the move from `from` to `to`.
bool Allowed(StateChange why, S from, S to) {
  switch (why) {
    case StateChange::Setup:
      return to == S::Down;
    case StateChange::ReadOnly:
      return to == S::ReadOnly;
    case StateChange::Supervision:
      return from != S::Locked && (to == S::Running || to == S::Failing);
    case StateChange::RootLoadFailed:
      return from != S::Locked && to == S::Failing;
    case StateChange::ForeignUID:
      return to == S::Locked;
    case StateChange::UIDFileGone:
      return from == S::Locked && to == S::Running;
  }
  return false;
}

}  // namespace

ds::NodeState Identity::GetState() const {
  ReadLock l(stateMutex_);
  return state_;
}

void Identity::SetState(ds::NodeState s) {
  WriteLock l(stateMutex_);
  state_ = s;
}

bool Identity::ChangeState(StateChange why, ds::NodeState to, ds::NodeState* from) {
  WriteLock l(stateMutex_);
  if (from) *from = state_;
  if (!Allowed(why, state_, to)) return false;
  state_ = to;
  return true;
}

}  // namespace quorel::agent
