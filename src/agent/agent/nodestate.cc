// The node-state table: which reason may move the state from where to where.
#include <mutex>

#include "agent/agent/agent.h"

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

bool Agent::ChangeState(StateChange why, ds::NodeState to, ds::NodeState* from) {
  std::unique_lock<RWMutex> l(stateMutex);
  if (from) *from = state;
  if (!Allowed(why, state, to)) return false;
  state = to;
  return true;
}

}  // namespace quorel::agent
