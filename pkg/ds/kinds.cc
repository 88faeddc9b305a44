/*
 * Maps lower-case kind names to codecs, deriving each key from the type itself, so that adding a
 * type to a list below is enough to register it.
 */
#include "ds/kinds.h"

#include "core/textform.h"
#include "ds/accounts.h"
#include "ds/api.h"
#include "ds/configsets.h"
#include "ds/groups.h"
#include "ds/nodes.h"
#include "ds/request.h"
#include "ds/routing.h"

namespace quorel::ds {

std::string KindName(const TypeCodec& c) {
  switch (c.kind) {
    case Kind::Optional:
    // Unwraps one layer per call: a list of optional Domain records ends at "domain".
    case Kind::List: return KindName(*c.elem);
    case Kind::Record: return text::ToLowerASCII(c.record().name);
    // A codec without a type_name function yields an empty name.
    default: return text::ToLowerASCII(c.type_name ? c.type_name() : std::string_view());
  }
}

namespace {

template <class... T>
std::map<std::string, const TypeCodec*> KindMap() {
  // Two types with the same lower-case name would share one entry, the later in the list winning.
  std::map<std::string, const TypeCodec*> m;
  ((m[KindName<T>()] = &CodecFor<T>()), ...);
  return m;
}

}  // namespace

const std::map<std::string, const TypeCodec*>& ResourceKinds() {
  static const auto m =
      KindMap<QCLGroup, Org, IDP, Account, File, FileVersion, Agent, Perm, Domain, Tag, Session, Invalidation,
              LogEntry, Router, RoutingRules, ExternalRoute, RouterTrace, PluginGRPC, RoutingPlugin, PrivateToken,
              SharedToken, ASNRoute, CIDRRoute, RegExpRoute, RejectRoute, GeolocationRoute, ASNTag, CIDRTag,
              RegExpTag, GeolocationTag, Command, ConfigSet, Config, CertificateTLS, TagRoute, Role, CustomSession,
              Deploy, DeployLog, GitRepo, GitConfig, ACMEAccount, BasicInvalidationRequest, RollingUpgrade>();
  return m;
}

const std::map<std::string, const TypeCodec*>& CheckedKinds() {
  // TagSet is found only here, while GitConfig is also among ResourceKinds.
  static const auto m = KindMap<GitConfig, TagSet>();
  return m;
}

}  // namespace quorel::ds
