// Value types with a JSON form of their own, and the enumerations of the
// shared records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "ds/codec.h"

namespace quorel::ds {

// A signed count of nanoseconds whose JSON form is the duration text
// ("1m30s", "0s"). Reads a JSON number (nanoseconds, a fraction cut towards
// zero) or a text in duration notation; anything else, null included, is
// refused with "invalid duration %v". In the canonical bytes it is the
// decimal count of nanoseconds.
struct Duration : quorel::Duration {
  using quorel::Duration::duration;
  // zero, unlike std::chrono::duration's own default
  constexpr Duration() : quorel::Duration(0) {}
  constexpr Duration(quorel::Duration d) : quorel::Duration(d) {}
};
// "1m30s", "1.5ms", "0s"
std::string ToText(const Duration& d);

template <>
struct CustomCodec<Duration> {
  static std::string_view Name() { return "Duration"; }
  static Error Write(const Duration& d, JsonWriter& w);
  static Error Read(Duration& d, JsonReader& r, const ReadCtx& ctx);
  static void Bytes(const Duration& d, std::string& out);
  static bool Empty(const Duration& d) { return d.count() == 0; }
};

// JSON kept as it was read (compacted); written back as it is, null when
// empty. Its canonical bytes are the decimal values of its bytes, run
// together, as for any byte list.
struct RawJSON {
  std::string json;
  bool empty() const { return json.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

template <>
struct CustomCodec<RawJSON> {
  static std::string_view Name() { return "RawJSON"; }
  static Error Write(const RawJSON& r, JsonWriter& w);
  static Error Read(RawJSON& out, JsonReader& r, const ReadCtx& ctx);
  static void Bytes(const RawJSON& r, std::string& out);
  static bool Empty(const RawJSON& r) { return r.json.empty(); }
};

// Map text to text; an absent map is written as {}.
using MapStringString = EmptyWhenAbsent<std::map<std::string, std::string>>;
// Map int to text (keys written as decimal texts); an absent map is written
// as {}; a key that is not a decimal integer fails to decode.
using MapIntString = EmptyWhenAbsent<std::map<int64_t, std::string>>;

// Utilisation figures are reported truncated to unsigned integers; negative
// and NaN values give 0, values beyond the range the largest value.
uint64_t TruncateToUint(double v);

// ---- integer enumerations --------------------------------------------------

// The state of an agent (and of a router). On the wire the integer; the
// texts ("Running", "Failing", "Down", "ReadOnly", "Locked", "Unknown") are
// produced where the state is logged or reported.
enum class NodeState : int64_t {
  Unset = 0,
  Running = 1,
  Failing = 2,
  Down = 3,
  ReadOnly = 4,
  Locked = 5,
};

// The cache server's state as the controller keeps it.
enum class QuorelState : int64_t {
  Unknown = 0,
  Running = 1,
  Stopped = 2,
  Starting = 3,
  Stopping = 4,
  DiedRestarting = 5,
};
// "Running", "Stopped", "Starting", "Stopping", "Died, restarting", "Unknown"
std::string ToText(QuorelState s);
// The state for the text the agent reports ("running", "stopped",
// "starting", "stopping", "died, (restarting)"), compared exactly; any other
// text gives Unknown (0).
QuorelState ConvertQuorelState(std::string_view reported);

// Where a certificate's material lives.
enum class CertificateLocation : int64_t {
  Unset = 0,
  Database = 1,
  Disk = 2,
  AcmeDB = 3,
};
// "Database", "Disk", "ACME-DB", "Unknown"
std::string ToText(CertificateLocation l);

enum class AcmeState : int64_t {
  PrepareCheck = 1,
  Obtaining = 2,
  Obtained = 3,
  Failed = 4,
  Revoked = 5,
  Expired = 6,
};
// "Prepare check", "Obtaining", "Obtained", "Failed", "Revoked", "Expired", "Unknown"
std::string ToText(AcmeState s);

enum class DeployMethod : int64_t { Random = 1, All = 2, Agents = 3, Tag = 4, TagAll = 5 };
// "random", "all", "agents", "tag", "tag-all", "unknown"
std::string ToText(DeployMethod m);

enum class DeployStatus : int64_t { Running = 1, Success = 2, Fail = 3 };
// "running", "success", "fail", "unknown"
std::string ToText(DeployStatus s);

enum class RollingUpgradeStatus : int64_t { Pending = 0, Running = 1, Success = 2, Failed = 3, Aborted = 4 };
// "pending", "running", "success", "failed", "aborted", "unknown"
std::string ToText(RollingUpgradeStatus s);

enum class QGRollingUpgradeStatus : int64_t { None = 0, Pending = 1, Ongoing = 2, Applied = 3 };
// "none", "pending", "ongoing", "applied", "unknown"
std::string ToText(QGRollingUpgradeStatus s);

enum class Subdecision : int64_t { Healthy = 0, LeastUtilized = 1, Random = 2, Weight = 3, NA = 4, Score = 5 };
// "Healthy", "Leastutilized", "Random", "Weight", "N/A", "Score", "Unknown"
std::string ToText(Subdecision s);

enum class SessionKind : int64_t { UserLogin = 1, APIToken = 2, IntermediateLogin = 3 };
// "User Login", "API Token", "Intermediate Login", "Unknown"
std::string ToText(SessionKind k);

// Integer enumerations without texts.
enum class AccountType : int64_t {};
enum class InvalidationState : int64_t {};
enum class SeverityLevel : int64_t {};

// ---- text enumerations -----------------------------------------------------

// A component of the control plane: "agent", "api-gw", "router", "corehub",
// "ui-server".
struct ComponentType : TextValue {
  using TextValue::TextValue;
  friend bool operator==(const ComponentType& a, const ComponentType& b) { return a.value == b.value; }
};
inline constexpr std::string_view kComponentAgent = "agent";
inline constexpr std::string_view kComponentAPIGW = "api-gw";
inline constexpr std::string_view kComponentRouter = "router";
inline constexpr std::string_view kComponentCorehub = "corehub";
inline constexpr std::string_view kComponentUIServer = "ui-server";

// Where an option's value came from.
struct FlagFromType : TextValue {
  using TextValue::TextValue;
  friend bool operator==(const FlagFromType& a, const FlagFromType& b) { return a.value == b.value; }
};
inline constexpr std::string_view kFlagFromDefault = "default";
inline constexpr std::string_view kFlagFromFile = "file";
inline constexpr std::string_view kFlagFromEnvironment = "environment";
inline constexpr std::string_view kFlagFromArgument = "argument";
inline constexpr std::string_view kFlagFromOverride = "override";
inline constexpr std::string_view kFlagFromConfigSet = "configset";

// The status in the health-check file.
struct HealthCheckStatus : TextValue {
  using TextValue::TextValue;
  friend bool operator==(const HealthCheckStatus& a, const HealthCheckStatus& b) { return a.value == b.value; }
};
inline constexpr std::string_view kHealthCheckHealthy = "healthy";
inline constexpr std::string_view kHealthCheckMaintenance = "maintenance";

// A routing plugin's kind: valid only for "grpc", in any letter case.
struct RoutingPluginType : TextValue {
  using TextValue::TextValue;
  bool Valid() const;
};

// A routing decision kind or route.
struct RoutingType : TextValue {
  using TextValue::TextValue;
  // routes off: "History", "GeoIP", "Random", "External", "LeastUtilized",
  // "Score"; routes on: "RegExp", "ASN", "Tags", "CIDR", "Plugin", "Reject",
  // "Geolocation", or one of them followed by ":" and anything. Letter case
  // is ignored on both sides.
  bool Valid(bool routes) const;
};

struct OAuthErrKey : TextValue {
  using TextValue::TextValue;
};

enum class RoutingTypeIdentifier : int64_t {
  History = 1,
  Tags = 2,
  GeoIP = 3,
  LeastUtilized = 4,
  Random = 5,
  External = 6,
  Plugin = 7,
  ASN = 8,
  CIDR = 9,
  Geolocation = 10,
  Reject = 11,
  RegExp = 12,
  Score = 13,
};
// "History", "Tags", "GeoIP", "LeastUtilized", "Random", "External",
// "Plugin", "ASN", "CIDR", "Geolocation", "Reject", "RegExp", "Score",
// "unknown"
std::string ToText(RoutingTypeIdentifier r);
// The RoutingType of the identifier (its text).
RoutingType Type(RoutingTypeIdentifier r);

}  // namespace quorel::ds
