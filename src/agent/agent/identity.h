// Identity, who the agent is towards the controller and the state its node
// is in.
//
// It keeps the controller's UID the agent is bound to (mirrored in the UID
// file of the base directory), the node state and the table of reasons
// that may change it, the signing key with its token id, and three flags:
// whether the controller accepted the agent's version (corehub verified),
// whether the configuration still has to be sent to the controller (config
// sync owed) and whether the root program failed to load (root failing).
//
// Each value has a read/write lock of its own, held for the access only:
// uidMutex_ guards the UID, stateMutex_ the node state, keyMutex_ the key
// and its token id together, and each of the three flags its own (a
// Guarded value, core/sync.h). The UID
// lock is also held while the UID file is written and while SetUID's
// onLocked runs (which must take none of the record's locks).
//
// Lock order (outer first): uidMutex_ -> stateMutex_. Binding a foreign UID
// sets the state while the UID lock is held, and the release of a lock
// whose UID file is gone takes both. The other locks are taken alone. The
// record's locks come after every lock of Agent (agent.h): it is called
// with those held and calls back into none.
//
//   Identity id;
//   id.SetState(ds::NodeState::Down);
//   id.SetUID(uid, UIDFilePath(baseDir));   // binds, or locks on a foreign UID
//   if (!id.ValidActionState(deploy.UID)) return;
//   id.ChangeState(StateChange::Supervision, ds::NodeState::Failing);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync.h"
#include "core/thread_annotations.h"
#include "ds/values.h"

namespace quorel::agent {

// The name of the file in the base directory that holds the bound UID.
inline constexpr std::string_view kUIDFile = "agent.uid";

// The UID file's path in the base directory.
std::string UIDFilePath(std::string_view baseDir);

// Why the node state changes. Each reason allows its own target states from
// its own source states (ChangeState); no other code changes the state.
enum class StateChange : uint8_t {
  Setup,           // (start) -> Down
  ReadOnly,        // any -> ReadOnly, read-only on when the configuration is applied
  Supervision,     // any but Locked -> Running or Failing (supervision and recovery)
  RootLoadFailed,  // any but Locked -> Failing, a new root program did not load
  ForeignUID,      // any -> Locked, the controller sent another UID
  UIDFileGone,     // Locked -> Running, the UID file was deleted
};

class Identity {
 public:
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // ---- the bound UID (identity.cc) ----

  std::string GetUID() const EXCLUDES(uidMutex_);
  // true when uid equals the bound UID and one is bound.
  bool ValidUID(std::string_view uid) const EXCLUDES(uidMutex_);
  // The gate of every group operation: a bound, equal UID (else an error
  // line), read-only off, state Running and the controller verified.
  bool ValidActionState(std::string_view uid) const EXCLUDES(uidMutex_, stateMutex_);
  // Binds the controller's UID, writing it to uidFile; a different UID
  // locks the agent (or rebinds it when read-only). onLocked, when given,
  // runs once the state is Locked and before the UID lock is released, so
  // that whoever reads the UID after seeing Locked finds its effect done.
  void SetUID(std::string_view received, const std::string& uidFile, const std::function<void()>& onLocked = {})
      EXCLUDES(uidMutex_, stateMutex_);
  // While Locked and uidFile is gone: clears the binding and sets Running.
  // Returns whether it did.
  bool ReleaseLockIfUIDFileGone(const std::string& uidFile) EXCLUDES(uidMutex_, stateMutex_);
  // Binds uid as it stands, writing no file and changing no state.
  void SetUIDForTest(std::string uid) EXCLUDES(uidMutex_);

  // ---- the node state (nodestate.cc) ----

  ds::NodeState GetState() const EXCLUDES(stateMutex_);
  // Stores any value; checks no transition. Only set-up and tests call it
  // directly; everything else goes through ChangeState.
  void SetState(ds::NodeState s) EXCLUDES(stateMutex_);
  // The node-state table: sets the state to `to` when `why` allows the move
  // from the current state, checked and set under one hold of stateMutex_.
  // Returns whether the state was set; `from`, when given, receives the
  // state found (so a move from Failing to Running can be told apart). A
  // supervision step that decided on a state never overwrites Locked set
  // meanwhile by SetUID.
  bool ChangeState(StateChange why, ds::NodeState to, ds::NodeState* from = nullptr) EXCLUDES(stateMutex_);

  // ---- the signing key (identity.cc) ----

  uint64_t GetPrivateTokenID() const EXCLUDES(keyMutex_);
  std::vector<uint8_t> GetPrivateKey() const EXCLUDES(keyMutex_);
  // Stores the signing key (the 32-byte seed) with its token id. A key of
  // any other length, none included, is refused with an error line and the
  // previous key and id stay in force; returns whether it was stored.
  bool SetPrivateKeyAndID(std::vector<uint8_t> key, uint64_t id) EXCLUDES(keyMutex_);
  // Stores key unchecked, the token id unchanged: a key the setter
  // refuses, for the checks of its users.
  void SetPrivateKeyForTest(std::vector<uint8_t> key) EXCLUDES(keyMutex_);

  // ---- flags ----

  // Set true once the controller accepted the agent's version, never
  // cleared.
  void SetCorehubVerified(bool on) { corehubVerified_.Set(on); }
  bool GetCorehubVerified() const { return corehubVerified_.Get(); }
  void SetRootFailing(bool on) { rootFailed_.Set(on); }
  bool GetRootFailing() const { return rootFailed_.Get(); }
  void SetNeedConfigSync(bool on) { needConfigSync_.Set(on); }
  bool GetNeedConfigSync() const { return needConfigSync_.Get(); }

 private:
  mutable RWMutex uidMutex_ ACQUIRED_BEFORE(stateMutex_);
  std::string uid_ GUARDED_BY(uidMutex_);  // empty: unbound

  mutable RWMutex stateMutex_;
  ds::NodeState state_ GUARDED_BY(stateMutex_) = ds::NodeState::Unset;

  mutable RWMutex keyMutex_;  // both fields, stored together
  uint64_t privateTokenID_ GUARDED_BY(keyMutex_) = 0;
  std::vector<uint8_t> privateKey_ GUARDED_BY(keyMutex_);

  Guarded<bool> corehubVerified_;
  Guarded<bool> rootFailed_;
  Guarded<bool> needConfigSync_;
};

}  // namespace quorel::agent
