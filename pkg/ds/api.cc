/*
 * Holds the field table that ties each member of the invalidation request to its record name and
 * JSON name, built on first use and kept for later calls.
 */
#include "ds/api.h"

namespace quorel::ds {

QUOREL_DS_TABLE(BasicInvalidationRequest) {
  using R = BasicInvalidationRequest;
  static const RecordDesc d("BasicInvalidationRequest", {
      Field<&R::Domain>("Domain", "domain"),
      Field<&R::Retries>("Retries", "retries"),
      Field<&R::AttemptTTL>("AttemptTTL", "attemptTTL"),
      Field<&R::Headers>("Headers", "headers"),
      Field<&R::Method>("Method", "method"),
      Field<&R::Path>("Path", "path"),
      Field<&R::Broadcast>("Broadcast", "broadcast"),
  });
  return d;
}

}  // namespace quorel::ds
