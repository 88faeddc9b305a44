/*
 * Turns a location level into its English word; a default-constructed level, value 0, reads
 * "Unknown".
 */
#include "helpers/geolocation.h"

namespace quorel::helpers {

std::string GeolocationType::String() const {
  switch (value) {
    case 1: return "City";
    case 2: return "Subdivision";
    case 3: return "Country";
    case 4: return "Continent";
    default: return "Unknown";
  }
}

}  // namespace quorel::helpers
