// Request and reply records between the controller and the agent: the
// version check, relayed admin commands, option records and the
// configuration reply, invalidations and their results, relayed HTTP
// requests, ACME challenge answers, the feature report and the error reply;
// and the check and clean-up of component names.
//
//   ds::Message ping{.Component = "agent", .Version = "7.6.0"};
//   auto body = ds::ToJSON(ping);
//   auto v = cfg.GetOverride();        // the override text by DataType
//
// Records are plain data; Invalidation alone carries a lock of its own (for
// AppendCorehubErr), which copies do not share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/sync.h"
#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/groups.h"
#include "ds/nodes.h"
#include "ds/values.h"

namespace quorel::ds {

// The version check. Keys are the identifiers.
struct Message {
  ComponentType Component;
  std::string ComponentID;
  std::string Hostname;
  bool Valid = false;
  std::string Version;
};
QUOREL_DS_RECORD(Message);

// A raw admin-CLI command relayed by the controller, and its reply.
struct Command {
  std::string Command;
  std::string TraceID;
  int64_t AgentID = 0;
  std::string Result;
  int64_t Status = 0;
  std::optional<std::string> Error;  // null when the command was carried out
};
QUOREL_DS_RECORD(Command);

// The value of an option's override: none (an unknown data type), a signed
// or unsigned integer, a flag, a float32, a float64, a text or a duration.
using OverrideValue =
    std::variant<std::monostate, int64_t, uint64_t, bool, float, double, std::string, quorel::Duration>;

// One option of one component as the controller sees it; a list of these is
// the override file's content and the Configs of ConfigResp.
struct Config {
  int64_t ID = 0;
  int64_t ConfigSetID = 0;
  bool HasOverride = false;
  ComponentType Type;
  std::string Name;
  std::string Flag;
  std::string Override;
  std::string Value;
  std::string FallbackValue;
  int64_t FallbackConfigSetID = 0;
  FlagFromType FallbackSetFrom;
  std::string DataType;
  FlagFromType SetFrom;
  std::string Default;
  std::string Description;
  bool Overridable = false;
  std::string Error;
  List<std::string> Detected;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  // Override converted by DataType ("int", "int32", "int64", "uint",
  // "uint32", "uint64", "bool", "float32", "float64", "string",
  // "time.duration"); no value and no error for any other type. Error: the
  // kind's hint followed by " for " and Flag ("value must be an integer
  // (e.g. 10) for cpu-limit").
  Result<OverrideValue> GetOverride() const;
};
QUOREL_DS_RECORD(Config);

// The agent's reply to a configuration push. Keys are the identifiers.
struct ConfigResp {
  std::string ErrorMsg;
  List<Config> Configs;
};
QUOREL_DS_RECORD(ConfigResp);

// One invalidation result row.
struct InvalidationError {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  std::string AgentName;
  std::string Host;
  std::string Path;
  int64_t StatusCode = 0;  // 0 when no answer came
  std::string Error;
  int64_t ObjectsInvalidated = 0;  // -1 when unknown
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string Method;
};
QUOREL_DS_RECORD(InvalidationError);

// A lock that belongs to one record value: a copy gets a fresh lock of its
// own, never the original's state.
struct RecordLock {
  mutable RWMutex mu;
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
};

// A cache invalidation. The agent reads id, executeTTL, method, domains
// (each fqdn), paths and headers, and sets createdAt when it is absent.
struct Invalidation {
  int64_t ID = 0;
  ds::Duration ExecuteTTL;
  int64_t QCLGroupID = 0;
  std::string Method;
  DomainInvalidation Domains;
  List<std::string> Paths;
  MapStringString Headers;
  TagInvalidation Tags;
  bool MonitorAgents = false;
  MapIntString MonitoringReasons;
  int64_t AgentErrorsCount = 0;
  ds::Duration Duration;
  InvalidationState State{};
  List<std::string> CorehubErrors;
  bool Keep = false;
  std::string Name;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  Map<std::string, int64_t> ObjectsInvalidated;
  RecordLock lock;  // guards CorehubErrors in AppendCorehubErr; not serialised
  std::optional<ds::QCLGroup> QCLGroup;
  List<InvalidationError> AgentErrors;
  List<AgentInvalidation> MonitoredAgents;

  // Appends to CorehubErrors under the record's lock.
  void AppendCorehubErr(std::string err);
  // 0 when ID is 0; UpdatedAt - CreatedAt for the finished states 2 and 3,
  // else now - CreatedAt; rounded to whole milliseconds. 0 when a time it
  // needs is absent.
  ds::Duration CalcDuration(const Time& now = Time::Now()) const;
};
QUOREL_DS_RECORD(Invalidation);

// The agent's reply to an invalidation.
struct InvalidationResponse {
  std::string AgentName;
  std::string AgentSubject;  // "<token id>-<agent name>"
  bool DomainFound = false;
  List<InvalidationError> Errors;  // null when the domain was not found
};
QUOREL_DS_RECORD(InvalidationResponse);

// Header fields: name to values.
using HTTPHeader = Map<std::string, std::vector<std::string>>;

// An HTTP request the controller asks the agent to make.
struct NATSHTTPRequest {
  std::string Method;
  std::string URL;
  HTTPHeader Header;
  std::optional<std::vector<uint8_t>> Body;  // Base64 in JSON
  quorel::Duration Timeout{};                // plain nanoseconds; <= 0: 5 seconds

  // Timeout, or 5 seconds when it is 0 or less.
  quorel::Duration EffectiveTimeout() const;
};
QUOREL_DS_RECORD(NATSHTTPRequest);

// The answer of a relayed HTTP request. Keys are the identifiers.
struct NATSHTTPResponse {
  std::string Status;
  int64_t StatusCode = 0;
  std::string Proto;
  int64_t ProtoMajor = 0;
  int64_t ProtoMinor = 0;
  HTTPHeader Header;
  std::optional<std::vector<uint8_t>> Body;
  std::string Error;
  int64_t ContentLength = 0;
  List<std::string> TransferEncoding;
  bool Uncompressed = false;
  HTTPHeader Trailer;
};
QUOREL_DS_RECORD(NATSHTTPResponse);

// An HTTP-01 challenge answer to publish or remove.
struct ACMEChallengeSolution {
  std::string Name;      // the challenge token; the answer's file name
  std::string Domain;
  std::string Solution;  // "content"
};
QUOREL_DS_RECORD(ACMEChallengeSolution);

// One loadable module of the cache server.
struct QMOD {
  std::string Name;
  bool Active = false;
};
QUOREL_DS_RECORD(QMOD);

// The cache server's feature report.
struct Features {
  List<QMOD> QMODs;
  std::string QuorelFeatures;
  bool TLSEnabled = false;  // never set by the agent
};
QUOREL_DS_RECORD(Features);

// An OAuth error reply; its error text is ErrorDescription.
struct OAuthError {
  OAuthErrKey ErrorKey;
  std::string ErrorDescription;
  const std::string& Error() const { return ErrorDescription; }
};
QUOREL_DS_RECORD(OAuthError);

// Where Respond writes an HTTP answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view body) = 0;
};

// A value of ErrorMsg's Data or Details ("any" in JSON): a text, a number,
// or JSON as it stands.
RawJSON AnyText(std::string_view s);
RawJSON AnyInt(int64_t v);

// An error reply; the agent sends it as the validation reply.
struct ErrorMsg {
  std::string TraceID;
  OAuthErrKey OAuthErrorKey;
  std::string ErrorMsg;
  int64_t ErrorCode = 0;
  Map<std::string, RawJSON> Data;
  Map<std::string, RawJSON> Details;

  // The JSON of an OAuthError {OAuthErrorKey, ErrorMsg} when OAuthErrorKey is
  // set, else of this record; a fixed text when encoding fails.
  std::string ToJSON() const;
  // Writes the status ErrorCode, clears ErrorCode and Data, and writes
  // ToJSON as the body; a failed write is logged as a warning.
  void Respond(ResponseWriter& w);
};
QUOREL_DS_RECORD(ErrorMsg);

// One or more ASCII letters, digits and "-": else "%v is not a valid name".
Error ValidateName(std::string_view name);
// Every run of other characters becomes one "-"; leading and trailing "-"
// are removed ("my_host.example" gives "my-host-example").
std::string SanitizeName(std::string_view name);

}  // namespace quorel::ds
