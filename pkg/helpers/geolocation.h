// The location level of a geolocation tag, as the mmdb lookups name them.
#pragma once

#include <string>

namespace quorel::helpers {

struct GeolocationType {
  int value = 0;

  static const GeolocationType City;
  static const GeolocationType Subdivision;
  static const GeolocationType Country;
  static const GeolocationType Continent;

  // "City", "Subdivision", "Country", "Continent"; "Unknown" for any other value.
  std::string String() const;

  friend bool operator==(GeolocationType a, GeolocationType b) { return a.value == b.value; }
};

inline constexpr GeolocationType GeolocationType::City{1};
inline constexpr GeolocationType GeolocationType::Subdivision{2};
inline constexpr GeolocationType GeolocationType::Country{3};
inline constexpr GeolocationType GeolocationType::Continent{4};

}  // namespace quorel::helpers
