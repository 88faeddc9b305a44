// The API's records of organisations, accounts and access: roles and their
// access rights, identity providers, sessions, private and shared tokens,
// the audit log (LogEntry) and ACME accounts. Nothing in the agent uses them.
//
//   ds::LogEntry e;
//   e.SetKey(group);   // KeyType "qclgroup", KeyID group.ID
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/traits.h"
#include "ds/codec.h"
#include "ds/values.h"

namespace quorel::ds {

// Records are declared so that each one follows the records it holds.
// Member types are written with ds:: where a field shares its type's name.

struct AccessRight {
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
};
QUOREL_DS_RECORD(AccessRight);

struct Role {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  std::string Description;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::AccessRight> AccessRights;
};
QUOREL_DS_RECORD(Role);

struct Account {
  int64_t ID = 0;
  std::string Name;
  ds::AccountType AccountType{};
  std::string Email;
  std::string UID;
  std::string Password;
  std::string Salt;
  bool Locked = false;
  bool MFAEnabled = false;
  ds::RawJSON Attributes;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::Role Role;
};
QUOREL_DS_RECORD(Account);

struct UIDToRole {
  std::string UID;
  int64_t RoleID = 0;
};
QUOREL_DS_RECORD(UIDToRole);

struct IDP {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string BaseURL;
  std::string Scopes;
  std::string Identifier;
  bool RoleRequired = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::UIDToRole> UIDToRoles;
};
QUOREL_DS_RECORD(IDP);

struct Org {
  int64_t ID = 0;
  std::string Name;
  bool Locked = false;
  ds::Duration AccessTTL;
  ds::Duration RefreshTTL;
  bool RequireMFA = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::Account> Accounts;
  ds::IDP IDP;
  // Some entry of Accounts has this ID.
  bool IsMember(int64_t account_id) const;
};
QUOREL_DS_RECORD(Org);

struct Perm {
  int64_t ID = 0;
  std::string ResourceType;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  bool Read = false;
  bool Write = false;
  bool RevokeTokens = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::Account Account;
  ds::Org Org;
};
QUOREL_DS_RECORD(Perm);

struct Session {
  int64_t ID = 0;
  std::string UID;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string Label;
  std::string StateToken;
  std::string IDPRefreshToken;
  int64_t Kid = 0;
  ds::SessionKind Kind{};
  ds::Time Expire;
  ds::Org Org;
  ds::Account Account;
  ds::Role Role;
  bool RoleBound = false;
  int64_t HomeOrgID = 0;
  bool Impersonate = false;
};
QUOREL_DS_RECORD(Session);

struct CustomSession {
  std::string Expire;
  std::string Label;
  int64_t RoleID = 0;
};
QUOREL_DS_RECORD(CustomSession);

struct PrivateToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(PrivateToken);

struct SharedToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  int64_t PrivateTokenID = 0;
  int64_t OwnerOrgID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::PrivateToken PrivateToken;
  ds::Org OwnerOrg;
  List<ds::Org> SharedOrgs;
};
QUOREL_DS_RECORD(SharedToken);

// An audit log entry; SetKey names the record it is about.
struct LogEntry {
  int64_t ID = 0;
  std::string TraceID;
  std::string KeyType;
  int64_t KeyID = 0;
  std::string Msg;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string ClientIP;
  ds::SeverityLevel Severity{};
  int64_t SessionID = 0;
  std::optional<ds::Time> CreatedAt;
  ds::Account Account;
  ds::Org Org;
  // KeyType: the value's record name in lower case; KeyID: its "ID" field
  // when it has a signed integer one. Nothing for a null pointer.
  template <class T>
  void SetKey(const T& v) {
    if constexpr (traits::IsOptional<T>::value || traits::IsUnique<T>::value || traits::IsShared<T>::value) {
      if (v) SetKey(*v);
    } else if constexpr (std::is_pointer_v<T>) {
      if (v) SetKey(*v);
    } else {
      SetKeyOf(RecordOf<T>::Desc(), &v);
    }
  }
  void SetKeyOf(const RecordDesc& d, const void* rec);
};
QUOREL_DS_RECORD(LogEntry);

struct ACMEAccount {
  int64_t ID = 0;
  int64_t AgentID = 0;
  std::string Name;
  std::string DirUrl;
  std::string Contact;
  std::string TOSurl;
  bool EABRequired = false;
  std::string EABKey;
  std::string EABHmac;
  std::string CAStatus;
  bool CAACheck = false;
  std::string CAAIdent;
  std::string KID;
  std::string KeyPair;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(ACMEAccount);

}  // namespace quorel::ds
