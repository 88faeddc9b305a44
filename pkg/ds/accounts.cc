/*
 * Describes the fields of each account and access record in a table, and implements the two
 * methods that need more than the header. A table ties a member to its record name and, where
 * given, to its JSON name and flags. Each is a function-local static, built on the first call and
 * reused after that. SetKeyOf walks such a table to find a record's ID without knowing its C++
 * type.
 */
#include "ds/accounts.h"

#include <algorithm>

#include "core/textform.h"

namespace quorel::ds {

QUOREL_DS_TABLE(AccessRight) {
  using R = AccessRight;
  // C++ runs this initialisation once even when several threads make the first call together. The
  // member pointers are checked by the compiler, but the strings are not, so a renamed member
  // needs its strings looked at by hand.
  static const RecordDesc d("AccessRight", {
      Field<&R::ResourceType>("ResourceType", "resourceType"),
      Field<&R::Read>("Read", "read"),
      Field<&R::Write>("Write", "write"),
  });
  return d;
}

// Both timestamps are optional and carry kOmitEmpty here, whereas those of Account have no flag.
QUOREL_DS_TABLE(Role) {
  using R = Role;
  static const RecordDesc d("Role", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Description>("Description", "description"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::AccessRights>("AccessRights", "accessRights"),
  });
  return d;
}

// The Role is held by value, not by pointer, so every Account contains a whole Role, access rights
// included. Inside the struct the member hides the type of the same name, which is why the header
// writes ds::Role.
QUOREL_DS_TABLE(Account) {
  using R = Account;
  static const RecordDesc d("Account", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::AccountType>("AccountType", "accountType"),
      Field<&R::Email>("Email", "email"),
      Field<&R::UID>("UID", "uid"),
      Field<&R::Password>("Password", "password"),
      Field<&R::Salt>("Salt", "salt"),
      Field<&R::Locked>("Locked", "locked"),
      Field<&R::MFAEnabled>("MFAEnabled", "mfaEnabled"),
      Field<&R::Attributes>("Attributes", "attributes"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Role>("Role", "role"),
  });
  return d;
}

// The JSON name is roleID with a capital D, unlike orgId and accountId in other tables. The
// strings are the format itself, so respelling one changes what is read and written.
QUOREL_DS_TABLE(UIDToRole) {
  using R = UIDToRole;
  static const RecordDesc d("UIDToRole", {
      Field<&R::UID>("UID", "uid"),
      Field<&R::RoleID>("RoleID", "roleID"),
  });
  return d;
}

// Scopes is one string, not a list; UIDToRoles is the only list in this record.
QUOREL_DS_TABLE(IDP) {
  using R = IDP;
  static const RecordDesc d("IDP", {
      Field<&R::ID>("ID", "id"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::ClientID>("ClientID", "clientId"),
      Field<&R::ClientSecret>("ClientSecret", "clientSecret"),
      Field<&R::BaseURL>("BaseURL", "baseURL"),
      Field<&R::Scopes>("Scopes", "scopes"),
      Field<&R::Identifier>("Identifier", "identifier"),
      Field<&R::RoleRequired>("RoleRequired", "roleRequired"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::UIDToRoles>("UIDToRoles", "uidToRoles"),
  });
  return d;
}

// Nesting runs deep from here: an Org holds accounts, each account a role, and each role its
// access rights. Records that hold an Org carry all of that with them.
QUOREL_DS_TABLE(Org) {
  using R = Org;
  static const RecordDesc d("Org", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Locked>("Locked", "locked"),
      Field<&R::AccessTTL>("AccessTTL", "accessTTL"),
      Field<&R::RefreshTTL>("RefreshTTL", "refreshTTL"),
      Field<&R::RequireMFA>("RequireMFA", "requireMFA"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Accounts>("Accounts", "accounts"),
      Field<&R::IDP>("IDP", "idp"),
  });
  return d;
}

// The only table here that puts kOmitEmpty on ID. AccountID and OrgID are separate fields from the
// nested Account and Org, and nothing in this code keeps the two in step.
QUOREL_DS_TABLE(Perm) {
  using R = Perm;
  static const RecordDesc d("Perm", {
      Field<&R::ID>("ID", "id", kOmitEmpty),
      Field<&R::ResourceType>("ResourceType", "resourceType"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Read>("Read", "read"),
      Field<&R::Write>("Write", "write"),
      Field<&R::RevokeTokens>("RevokeTokens", "revokeTokens"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::Account>("Account", "account"),
      Field<&R::Org>("Org", "org"),
  });
  return d;
}

// RoleBound has kNoJSON in place of a JSON name, so it stays in the table under its record name
// only. Kid is an integer here, while the KID of ACMEAccount is a string.
QUOREL_DS_TABLE(Session) {
  using R = Session;
  static const RecordDesc d("Session", {
      Field<&R::ID>("ID", "id"),
      Field<&R::UID>("UID", "uid"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Label>("Label", "label"),
      Field<&R::StateToken>("StateToken", "stateToken"),
      Field<&R::IDPRefreshToken>("IDPRefreshToken", "idpRefreshToken"),
      Field<&R::Kid>("Kid", "kid"),
      Field<&R::Kind>("Kind", "kind"),
      Field<&R::Expire>("Expire", "expire"),
      Field<&R::Org>("Org", "org"),
      Field<&R::Account>("Account", "account"),
      Field<&R::Role>("Role", "role"),
      Field<&R::RoleBound>("RoleBound", kNoJSON),
      Field<&R::HomeOrgID>("HomeOrgID", "homeOrgId"),
      Field<&R::Impersonate>("Impersonate", "impersonate"),
  });
  return d;
}

// The fields are given just one name each. Expire is text in this record, where Session has a
// ds::Time.
QUOREL_DS_TABLE(CustomSession) {
  using R = CustomSession;
  static const RecordDesc d("CustomSession", {
      Field<&R::Expire>("Expire"),
      Field<&R::Label>("Label"),
      Field<&R::RoleID>("RoleID"),
  });
  return d;
}

QUOREL_DS_TABLE(PrivateToken) {
  using R = PrivateToken;
  static const RecordDesc d("PrivateToken", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Token>("Token", "token"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// OwnerOrg is a single nested record and SharedOrgs a list of the same type; the owner's ID is
// also kept apart in OwnerOrgID.
QUOREL_DS_TABLE(SharedToken) {
  using R = SharedToken;
  static const RecordDesc d("SharedToken", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Token>("Token", "token"),
      Field<&R::PrivateTokenID>("PrivateTokenID", "privateTokenId"),
      Field<&R::OwnerOrgID>("OwnerOrgID", "ownerOrgId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::PrivateToken>("PrivateToken", "privateToken"),
      Field<&R::OwnerOrg>("OwnerOrg", "ownerOrg"),
      Field<&R::SharedOrgs>("SharedOrgs", "sharedOrgs"),
  });
  return d;
}

// KeyType and KeyID point at the record the entry is about and are filled by SetKey; ID is the
// entry's own number.
QUOREL_DS_TABLE(LogEntry) {
  using R = LogEntry;
  static const RecordDesc d("LogEntry", {
      Field<&R::ID>("ID", "id"),
      Field<&R::TraceID>("TraceID", "traceId"),
      Field<&R::KeyType>("KeyType", "keyType"),
      Field<&R::KeyID>("KeyID", "keyId"),
      Field<&R::Msg>("Msg", "msg"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::ClientIP>("ClientIP", "clientIP"),
      Field<&R::Severity>("Severity", "severity"),
      Field<&R::SessionID>("SessionID", "sessionId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::Account>("Account", "account"),
      Field<&R::Org>("Org", "org"),
  });
  return d;
}

// The JSON name does not always follow from the member name by a fixed rule: TOSurl becomes tosUrl
// and CAACheck becomes caaCheck. Of the two EAB strings only EABHmac has kOmitEmpty.
QUOREL_DS_TABLE(ACMEAccount) {
  using R = ACMEAccount;
  static const RecordDesc d("ACMEAccount", {
      Field<&R::ID>("ID", "id"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::Name>("Name", "name"),
      Field<&R::DirUrl>("DirUrl", "dirUrl"),
      Field<&R::Contact>("Contact", "contact"),
      Field<&R::TOSurl>("TOSurl", "tosUrl"),
      Field<&R::EABRequired>("EABRequired", "eabRequired"),
      Field<&R::EABKey>("EABKey", "eabKey"),
      Field<&R::EABHmac>("EABHmac", "eabHmac", kOmitEmpty),
      Field<&R::CAStatus>("CAStatus", "caStatus"),
      Field<&R::CAACheck>("CAACheck", "caaCheck"),
      Field<&R::CAAIdent>("CAAIdent", "caaIdent"),
      Field<&R::KID>("KID", "kid"),
      Field<&R::KeyPair>("KeyPair", "keyPair"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
  });
  return d;
}

bool Org::IsMember(int64_t account_id) const {
  // The list may be unset, so it is tested before it is dereferenced. An empty list also gives
  // false, since any_of finds nothing in it.
  if (!Accounts) return false;
  return std::any_of(Accounts->begin(), Accounts->end(), [&](const Account& a) { return a.ID == account_id; });
}

// The rec pointer must point to a record of the very type that d describes, because each field's
// address is worked out from it untyped. SetKey ensures this by taking both from the same T. For a
// Role with ID 7 the result is KeyType "role" and KeyID 7.
void LogEntry::SetKeyOf(const RecordDesc& d, const void* rec) {
  KeyType = text::ToLowerASCII(d.name);
  for (const FieldDesc& f : d.fields) {
    // The match is on the record name, case included, and needs a codec that can read a signed
    // integer. Without a match, as for UIDToRole, KeyID keeps the value it had, which is 0 in a
    // fresh entry.
    if (f.name == "ID" && f.codec->kind == Kind::Int && f.codec->get_int) {
      KeyID = f.codec->get_int(f.Addr(rec));
      return;
    }
  }
}

}  // namespace quorel::ds
