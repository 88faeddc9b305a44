/*
 * Describes configuration values and sets field by field, with identifier, JSON key and flags, so
 * that the common codec can handle them.
 */
#include "ds/configsets.h"

namespace quorel::ds {

QUOREL_DS_TABLE(ConfigValue) {
  using R = ConfigValue;
  // Built once, on first use; later calls share it.
  static const RecordDesc d("ConfigValue", {
      Field<&R::ConfigSetID>("ConfigSetID", "configSetID"),
      Field<&R::Flag>("Flag", "flag"),
      Field<&R::Value>("Value", "value"),
      Field<&R::Overridable>("Overridable", "overridable", kOmitEmpty),
      Field<&R::DataType>("DataType", "dataType", kOmitEmpty),
      Field<&R::Description>("Description", "description", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(ConfigSet) {
  using R = ConfigSet;
  // The times are left out when absent, but the lists have no such flag and keep their keys.
  static const RecordDesc d("ConfigSet", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Type>("Type", "type"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Components>("Components", "components"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::Configs>("Configs", "configs"),
      Field<&R::Tags>("Tags", "tags"),
  });
  return d;
}

}  // namespace quorel::ds
