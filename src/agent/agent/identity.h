// Identity, who the agent is towards the controller and the state its node
// is in.
//
// It keeps the controller's UID the agent is bound to (mirrored in the UID
// file of the base directory), the node state and the table of reasons
// that may change it, the signing token (key, token id and the subjects the
// id names, one record: SigningToken), and three flags:
// whether the controller accepted the agent's version (corehub verified),
// whether the configuration still has to be sent to the controller (config
// sync owed) and whether the root program failed to load (root failing).
//
// Each value has a read/write lock of its own, held for the access only:
// uidMutex_ guards the UID, stateMutex_ the node state, tokenMutex_ the
// reference to the signing token (a record never changed once made, so a
// reader holds the lock only to copy the reference), and each of the three
// flags its own (a Guarded value, core/sync.h). The UID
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "ds/values.h"
#include "tokens/ed25519.h"

namespace quorel::qnats {
class SubjectGenerator;
}

namespace quorel::agent {

// The name of the file in the base directory that holds the bound UID.
inline constexpr std::string_view kUIDFile = "agent.uid";

// The UID file's path in the base directory.
std::string UIDFilePath(std::string_view baseDir);

// The name part of the agent's subjects: the token id, "-" and agent-name.
std::string AgentNamePart(uint64_t tokenID);
// The builder of the agent's subjects under the token id (AgentNamePart),
// or the error of a name that makes no subject.
Result<std::shared_ptr<const qnats::SubjectGenerator>> AgentSubjects(uint64_t tokenID);

// One private token as a signed record takes it: the token id, the signing
// key and the builder of the subjects that the id names. A record is made
// whole and never changed; a token change stores a new one in one step. A
// heartbeat, statistics report or group result reads it once and takes its
// key, its id and its subject from that one read, so that the controller
// finds every record signed by the token its subject names, whenever the
// token changes. The seed is wiped when the last reader lets go.
struct SigningToken {
  uint64_t id = 0;
  // The key as stored: a 32-byte Ed25519 seed (only a test stores another).
  std::vector<uint8_t> seed;
  // The key made from seed; empty when seed makes none, and then nothing is
  // signed.
  tokens::PrivateKey key;
  // Where the records of this token go; none before the agent subscribed
  // under the id (nothing is sent then).
  std::shared_ptr<const qnats::SubjectGenerator> subjects;

  SigningToken() = default;
  SigningToken(uint64_t id, std::vector<uint8_t> seed, std::shared_ptr<const qnats::SubjectGenerator> subjects);
  SigningToken(const SigningToken& other);
  SigningToken& operator=(const SigningToken&) = delete;
  ~SigningToken();
};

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

  // ---- the signing token (identity.cc) ----

  // The token as it stands: a signed record reads it once and takes key, id
  // and subject from that read. Never null; until a token is stored, one
  // with id 0 and no key, which signs nothing.
  std::shared_ptr<const SigningToken> Token() const EXCLUDES(tokenMutex_);
  // One field of the token, for a reader that pairs it with nothing else.
  uint64_t GetPrivateTokenID() const EXCLUDES(tokenMutex_) { return Token()->id; }
  std::vector<uint8_t> GetPrivateKey() const EXCLUDES(tokenMutex_) { return Token()->seed; }
  std::shared_ptr<const qnats::SubjectGenerator> Subjects() const EXCLUDES(tokenMutex_) { return Token()->subjects; }
  // Stores the signing key (the 32-byte seed), its token id and the
  // subjects of that id as one new token. A key of any other length, none
  // included, is refused with an error line and the stored token stays in
  // force; returns whether it was stored.
  bool SetToken(std::vector<uint8_t> key, uint64_t id, std::shared_ptr<const qnats::SubjectGenerator> subjects)
      EXCLUDES(tokenMutex_);
  // SetToken with the subjects stored: for set-up and tests, which store
  // no subjects or subjects of their own (a token change stores the
  // subjects of its id with SetToken).
  bool SetPrivateKeyAndID(std::vector<uint8_t> key, uint64_t id) EXCLUDES(tokenMutex_);
  // The subjects of a subscription made under id, stored with the key and
  // id in force; refused (false) when the stored token has another id.
  bool SetSubjects(uint64_t id, std::shared_ptr<const qnats::SubjectGenerator> subjects) EXCLUDES(tokenMutex_);
  // Stores key unchecked, id and subjects unchanged: a key the setter
  // refuses, for the checks of its users.
  void SetPrivateKeyForTest(std::vector<uint8_t> key) EXCLUDES(tokenMutex_);
  // Stores subjects whatever id they name, key and id unchanged.
  void SetSubjectsForTest(std::shared_ptr<const qnats::SubjectGenerator> subjects) EXCLUDES(tokenMutex_);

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

  // Replaced whole, never changed in place.
  mutable RWMutex tokenMutex_;
  std::shared_ptr<const SigningToken> token_ GUARDED_BY(tokenMutex_) = std::make_shared<const SigningToken>();

  Guarded<bool> corehubVerified_;
  Guarded<bool> rootFailed_;
  Guarded<bool> needConfigSync_;
};

}  // namespace quorel::agent
