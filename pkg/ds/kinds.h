// The registries of resource kinds of the access rights: a kind is named by
// its record's name in lower case.
//
//   const TypeCodec* c = ds::ResourceKinds().at("qclgroup");
#pragma once

#include <map>
#include <string>

#include "ds/codec.h"

namespace quorel::ds {

// The kind name of a type: its record name in lower case, that of the
// element type for a reference or a list.
std::string KindName(const TypeCodec& c);
template <class T>
std::string KindName() {
  return KindName(CodecFor<T>());
}
// The resource kinds of the access rights ("qclgroup", "org", "idp", ...),
// each with the codec of an empty record of that kind.
const std::map<std::string, const TypeCodec*>& ResourceKinds();
// The kinds with checks of their own: GitConfig and TagSet.
const std::map<std::string, const TypeCodec*>& CheckedKinds();

}  // namespace quorel::ds
