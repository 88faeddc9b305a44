// The controller's configuration sets: weighted, tagged lists of option
// values for the components of one type. The agent reads its settings from
// the bus instead and never fills these.
//
//   ds::ConfigSet s;
//   ds::FromJSON(text, s);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ds/codec.h"
#include "ds/nodes.h"
#include "ds/values.h"

namespace quorel::ds {

// Records are declared so that each one follows the records it holds.
// Member types are written with ds:: where a field shares its type's name.

struct ConfigValue {
  int64_t ConfigSetID = 0;
  std::string Flag;
  std::string Value;
  bool Overridable = false;
  std::string DataType;
  std::string Description;
};
QUOREL_DS_RECORD(ConfigValue);

struct ConfigSet {
  int64_t ID = 0;
  std::string Name;
  ds::ComponentType Type;
  int64_t Weight = 0;
  List<ds::RawJSON> Components;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::ConfigValue> Configs;
  List<ds::Tag> Tags;
};
QUOREL_DS_RECORD(ConfigSet);

}  // namespace quorel::ds
