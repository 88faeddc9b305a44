/*
 * Describes the request, configuration, invalidation and error records field by field, and holds
 * the logic that goes with them. The descriptions feed the shared JSON and canonical byte code,
 * and their order is the order of the output. Apart from the tables, the code parses configuration
 * overrides by their declared type, measures how long an invalidation took, and turns an error
 * into a response body. That last step relies on the table of the error record: fields cleared
 * before encoding vanish from the text.
 */
#include "ds/request.h"

#include <charconv>
#include <limits>
#include <mutex>

#include "core/textform.h"
#include "helpers/patterns.h"
#include "log/log.h"

namespace quorel::ds {

// A field given one name uses it in both output forms. The table is a function-local static, so it
// is built once, on first use, and that is thread-safe by the rules of the language.
QUOREL_DS_TABLE(Message) {
  static const RecordDesc d("Message", {
      Field<&Message::Component>("Component"),
      Field<&Message::ComponentID>("ComponentID"),
      Field<&Message::Hostname>("Hostname"),
      Field<&Message::Valid>("Valid"),
      Field<&Message::Version>("Version"),
  });
  return d;
}

// With two names, the first is the identifier in the canonical bytes and the second the JSON key:
// AgentID in the bytes, "agentId" in JSON. Changing the first or the order changes the bytes, even
// if the JSON key stays.
QUOREL_DS_TABLE(Command) {
  static const RecordDesc d("Command", {
      Field<&Command::Command>("Command", "command"),
      Field<&Command::TraceID>("TraceID", "traceID"),
      Field<&Command::AgentID>("AgentID", "agentId"),
      Field<&Command::Result>("Result", "result"),
      Field<&Command::Status>("Status", "status"),
      Field<&Command::Error>("Error", "error"),
  });
  return d;
}

// Fields marked kOmitEmpty drop out of the JSON when empty, the others are written regardless. An
// empty Override or Value therefore still appears, while an empty Description does not.
QUOREL_DS_TABLE(Config) {
  using C = Config;
  static const RecordDesc d("Config", {
      Field<&C::ID>("ID", "id"),
      Field<&C::ConfigSetID>("ConfigSetID", "configSetID"),
      Field<&C::HasOverride>("HasOverride", "hasOverride"),
      Field<&C::Type>("Type", "type"),
      Field<&C::Name>("Name", "name"),
      Field<&C::Flag>("Flag", "flag"),
      Field<&C::Override>("Override", "override"),
      Field<&C::Value>("Value", "value"),
      Field<&C::FallbackValue>("FallbackValue", "fallbackValue", kOmitEmpty),
      Field<&C::FallbackConfigSetID>("FallbackConfigSetID", "fallbackConfigSetID"),
      Field<&C::FallbackSetFrom>("FallbackSetFrom", "fallbackSetFrom"),
      Field<&C::DataType>("DataType", "dataType", kOmitEmpty),
      Field<&C::SetFrom>("SetFrom", "setFrom"),
      Field<&C::Default>("Default", "default", kOmitEmpty),
      Field<&C::Description>("Description", "description", kOmitEmpty),
      Field<&C::Overridable>("Overridable", "overridable", kOmitEmpty),
      Field<&C::Error>("Error", "error", kOmitEmpty),
      Field<&C::Detected>("Detected", "detected"),
      Field<&C::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&C::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(ConfigResp) {
  static const RecordDesc d("ConfigResp", {
      Field<&ConfigResp::ErrorMsg>("ErrorMsg"),
      Field<&ConfigResp::Configs>("Configs"),
  });
  return d;
}

QUOREL_DS_TABLE(InvalidationError) {
  using E = InvalidationError;
  static const RecordDesc d("InvalidationError", {
      Field<&E::ID>("ID", "id"),
      Field<&E::InvalidationID>("InvalidationID", "invalidationId"),
      Field<&E::AgentName>("AgentName", "agentName"),
      Field<&E::Host>("Host", "host"),
      Field<&E::Path>("Path", "path"),
      Field<&E::StatusCode>("StatusCode", "statusCode"),
      Field<&E::Error>("Error", "error"),
      Field<&E::ObjectsInvalidated>("ObjectsInvalidated", "objectsInvalidated"),
      Field<&E::CreatedAt>("CreatedAt", "createdAt"),
      Field<&E::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&E::Method>("Method", "method"),
  });
  return d;
}

// The record's lock has no entry here, so it is part of neither form. The group and the agent
// errors are the two entries left out when empty.
QUOREL_DS_TABLE(Invalidation) {
  using I = Invalidation;
  static const RecordDesc d("Invalidation", {
      Field<&I::ID>("ID", "id"),
      Field<&I::ExecuteTTL>("ExecuteTTL", "executeTTL"),
      Field<&I::QCLGroupID>("QCLGroupID", "qclGroupId"),
      Field<&I::Method>("Method", "method"),
      Field<&I::Domains>("Domains", "domains"),
      Field<&I::Paths>("Paths", "paths"),
      Field<&I::Headers>("Headers", "headers"),
      Field<&I::Tags>("Tags", "tags"),
      Field<&I::MonitorAgents>("MonitorAgents", "monitorAgents"),
      Field<&I::MonitoringReasons>("MonitoringReasons", "monitoringReasons"),
      Field<&I::AgentErrorsCount>("AgentErrorsCount", "agentErrorsCount"),
      Field<&I::Duration>("Duration", "duration"),
      Field<&I::State>("State", "state"),
      Field<&I::CorehubErrors>("CorehubErrors", "corehubErrors"),
      Field<&I::Keep>("Keep", "keep"),
      Field<&I::Name>("Name", "name"),
      Field<&I::CreatedAt>("CreatedAt", "createdAt"),
      Field<&I::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&I::ObjectsInvalidated>("ObjectsInvalidated", "objectsInvalidated"),
      Field<&I::QCLGroup>("QCLGroup", "qclGroup", kOmitEmpty),
      Field<&I::AgentErrors>("AgentErrors", "agentErrors", kOmitEmpty),
      Field<&I::MonitoredAgents>("MonitoredAgents", "monitoredAgents"),
  });
  return d;
}

QUOREL_DS_TABLE(InvalidationResponse) {
  using R = InvalidationResponse;
  static const RecordDesc d("InvalidationResponse", {
      Field<&R::AgentName>("AgentName", "agentName"),
      Field<&R::AgentSubject>("AgentSubject", "agentSubject"),
      Field<&R::DomainFound>("DomainFound", "domainFound"),
      Field<&R::Errors>("Errors", "errors"),
  });
  return d;
}

QUOREL_DS_TABLE(NATSHTTPRequest) {
  using R = NATSHTTPRequest;
  static const RecordDesc d("NATSHTTPRequest", {
      Field<&R::Method>("Method", "method"),
      Field<&R::URL>("URL", "url"),
      Field<&R::Header>("Header", "header"),
      Field<&R::Body>("Body", "body"),
      Field<&R::Timeout>("Timeout", "timeout"),
  });
  return d;
}

// Single names keep the JSON keys capitalised here, whereas the request above uses lower-case
// keys.
QUOREL_DS_TABLE(NATSHTTPResponse) {
  using R = NATSHTTPResponse;
  static const RecordDesc d("NATSHTTPResponse", {
      Field<&R::Status>("Status"),
      Field<&R::StatusCode>("StatusCode"),
      Field<&R::Proto>("Proto"),
      Field<&R::ProtoMajor>("ProtoMajor"),
      Field<&R::ProtoMinor>("ProtoMinor"),
      Field<&R::Header>("Header"),
      Field<&R::Body>("Body"),
      Field<&R::Error>("Error"),
      Field<&R::ContentLength>("ContentLength"),
      Field<&R::TransferEncoding>("TransferEncoding"),
      Field<&R::Uncompressed>("Uncompressed"),
      Field<&R::Trailer>("Trailer"),
  });
  return d;
}

// The JSON key of the solution is "content", not a variant of the field's name.
QUOREL_DS_TABLE(ACMEChallengeSolution) {
  using S = ACMEChallengeSolution;
  static const RecordDesc d("ACMEChallengeSolution", {
      Field<&S::Name>("Name", "name"),
      Field<&S::Domain>("Domain", "domain"),
      Field<&S::Solution>("Solution", "content"),
  });
  return d;
}

QUOREL_DS_TABLE(QMOD) {
  static const RecordDesc d("QMOD", {
      Field<&QMOD::Name>("Name", "name"),
      Field<&QMOD::Active>("Active", "active"),
  });
  return d;
}

QUOREL_DS_TABLE(Features) {
  static const RecordDesc d("Features", {
      Field<&Features::QMODs>("QMODs", "qmods"),
      Field<&Features::QuorelFeatures>("QuorelFeatures", "quorelFeatures"),
      Field<&Features::TLSEnabled>("TLSEnabled", "TLSEnabled"),
  });
  return d;
}

// The keys "error" and "error_description" are the ones OAuth 2.0 defines for error responses, so
// they must keep this spelling.
QUOREL_DS_TABLE(OAuthError) {
  static const RecordDesc d("OAuthError", {
      Field<&OAuthError::ErrorKey>("ErrorKey", "error"),
      Field<&OAuthError::ErrorDescription>("ErrorDescription", "error_description"),
  });
  return d;
}

// Every field is dropped when empty, so a default record is written as {}. Respond depends on this
// to keep the status code and the data out of the body.
QUOREL_DS_TABLE(ErrorMsg) {
  using M = ErrorMsg;
  static const RecordDesc d("ErrorMsg", {
      Field<&M::TraceID>("TraceID", "traceId", kOmitEmpty),
      Field<&M::OAuthErrorKey>("OAuthErrorKey", "oAuthErrorKey", kOmitEmpty),
      Field<&M::ErrorMsg>("ErrorMsg", "errorMsg", kOmitEmpty),
      Field<&M::ErrorCode>("ErrorCode", "errorCode", kOmitEmpty),
      Field<&M::Data>("Data", "data", kOmitEmpty),
      Field<&M::Details>("Details", "details", kOmitEmpty),
  });
  return d;
}

// ---- Config -------------------------------------------------------------------

namespace {

// Decimal digits only, with an optional sign when signed_ok.
bool DecimalDigits(std::string_view s, bool signed_ok) {
  // At most one sign is removed, so "+-5" fails on the second one, and a lone "-" fails the check
  // for emptiness.
  if (signed_ok && !s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads the magnitude as an unsigned number and applies the sign afterwards, so that the smallest
// value, whose magnitude is one above the largest, needs no wider type. Malformed text and values
// outside min to max both give nullopt.
std::optional<int64_t> ParseSigned(std::string_view s, int64_t min, int64_t max) {
  if (!DecimalDigits(s, true)) return std::nullopt;
  // There is a first character to look at, because the digit check has already refused empty text.
  const bool neg = s[0] == '-';
  // The sign has to go first: from_chars takes no leading plus, and no minus for an unsigned
  // target.
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (!neg) {
    if (mag > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  // Negating min itself would overflow for int64, so the 1 is added before and given back after,
  // in unsigned arithmetic. For int32: -(-2147483648 + 1) is 2147483647, plus 1 is 2147483648.
  const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;  // |min|
  if (mag > limit) return std::nullopt;
  // For the smallest int64 the magnitude does not fit the signed type, so min is returned directly
  // instead of being negated.
  return mag == limit ? min : -static_cast<int64_t>(mag);
}

// No sign is accepted, not even a plus. A number too big for 64 bits fails in from_chars; one that
// only exceeds max, such as 4294967296 for uint32, fails in the last comparison.
std::optional<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (!DecimalDigits(s, false)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

// DataType chooses the parser and with it the type of the value returned. The 32-bit integer types
// only narrow the accepted range; the value still comes back as a 64-bit one. A failure names the
// Flag and shows the expected form, not the parser's own reason.
Result<OverrideValue> Config::GetOverride() const {
  const std::string& t = DataType;
  const std::string& v = Override;
  auto int_hint = [&] { return Fail(Errorf("value must be an integer (e.g. 10) for %s", Flag)); };
  if (t == "int" || t == "int64") {
    auto n = ParseSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (!n) return int_hint();
    return OverrideValue(*n);
  }
  if (t == "int32") {
    auto n = ParseSigned(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!n) return int_hint();
    return OverrideValue(*n);
  }
  if (t == "uint" || t == "uint64") {
    auto n = ParseUnsigned(v, std::numeric_limits<uint64_t>::max());
    if (!n) return int_hint();
    return OverrideValue(*n);
  }
  if (t == "uint32") {
    auto n = ParseUnsigned(v, std::numeric_limits<uint32_t>::max());
    if (!n) return int_hint();
    return OverrideValue(*n);
  }
  if (t == "bool") {
    auto b = text::ParseBool(v);
    if (!b) return Fail(Errorf("value must be a boolean ('true' or 'false') for %s", Flag));
    return OverrideValue(*b);
  }
  if (t == "float32" || t == "float64") {
    // no digit separators in option values
    const bool f32 = t == "float32";
    auto f = v.find('_') == std::string::npos ? text::ParseFloat(v, f32 ? 32 : 64)
                                              : Result<double>(Fail(quorel::Error::New("invalid syntax")));
    if (!f) return Fail(Errorf("value must be a float (e.g. 10.11) for %s", Flag));
    // A float32 is handed back as a float and not a double, so callers have to expect both types.
    if (f32) return OverrideValue(static_cast<float>(*f));
    return OverrideValue(*f);
  }
  if (t == "string") return OverrideValue(v);
  if (t == "time.duration") {
    auto d = text::ParseDuration(v);
    if (!d) return Fail(Errorf("value must be a duration (e.g. 10s) for %s", Flag));
    return OverrideValue(*d);
  }
  // A data type not listed above is not an error: the result succeeds and holds a default
  // OverrideValue.
  return OverrideValue();
}

// ---- Invalidation ---------------------------------------------------------------

void Invalidation::AppendCorehubErr(std::string err) {
  // Held exclusively for both steps, so that two threads appending the first error cannot each
  // create the list and lose one entry.
  std::unique_lock<RWMutex> hold(lock.mu);
  if (!CorehubErrors) CorehubErrors.emplace();
  CorehubErrors->push_back(std::move(err));
}

// For states 2 and 3 the time ends at UpdatedAt; in other states it runs on to now. Without an ID
// or the times needed, the result is zero.
ds::Duration Invalidation::CalcDuration(const Time& now) const {
  if (ID == 0 || !CreatedAt) return ds::Duration();
  const int64_t state = static_cast<int64_t>(State);
  quorel::Duration d{};
  if (state == 2 || state == 3) {
    if (!UpdatedAt) return ds::Duration();
    d = UpdatedAt->Sub(*CreatedAt);
  } else {
    d = now.Sub(*CreatedAt);
  }
  // round half away from zero to whole milliseconds; a result beyond the
  // range saturates at the largest (smallest) duration
  constexpr int64_t kMs = 1000000;
  const int64_t n = d.count();
  // The remainder takes the sign of n, so n minus r is n cut towards zero; r is made positive only
  // after that. 1500000 gives q 1000000 and r 500000, which is half, so the result is 2000000;
  // -1500000 gives -2000000.
  int64_t r = n % kMs;
  int64_t q = n - r;
  if (r < 0) r = -r;
  if (r + r >= kMs) {
    if (n < 0) {
      // The room left is checked before the step, because signed overflow is undefined.
      q = q >= std::numeric_limits<int64_t>::min() + kMs ? q - kMs : std::numeric_limits<int64_t>::min();
    } else {
      q = q <= std::numeric_limits<int64_t>::max() - kMs ? q + kMs : std::numeric_limits<int64_t>::max();
    }
  }
  return ds::Duration(quorel::Duration(q));
}

// ---- NATSHTTPRequest ------------------------------------------------------------

quorel::Duration NATSHTTPRequest::EffectiveTimeout() const {
  // Zero and negative timeouts both count as not set and become five seconds.
  if (Timeout.count() <= 0) return std::chrono::seconds(5);
  return Timeout;
}

// ---- ErrorMsg -------------------------------------------------------------------

RawJSON AnyText(std::string_view s) {
  std::string out;
  // The writer appends to out, adding the quotes and escapes that make the text a JSON value.
  JsonWriter w(out);
  w.String(s);
  return RawJSON{std::move(out)};
}

// Decimal digits with an optional minus are already valid JSON, so no writer is needed.
RawJSON AnyInt(int64_t v) { return RawJSON{std::to_string(v)}; }

std::string ErrorMsg::ToJSON() const {
  // An OAuth key switches the whole body to the two-member OAuth form; trace ID, code, data and
  // details are not written then. If encoding fails, a fixed text is returned, so callers get a
  // body in either case.
  if (!OAuthErrorKey.empty()) {
    // Inside this class ErrorMsg means the text field, not the type.
    OAuthError o{OAuthErrorKey, ErrorMsg};
    // The namespace is needed: a bare ToJSON would find this member function, which takes no
    // argument.
    auto j = ds::ToJSON(o);
    if (!j) return R"({"error": "server_error", "error_description": "marshal of error message failed"})";
    return *j;
  }
  auto j = ds::ToJSON(*this);
  if (!j) return R"({"errorKey": "unknown", "errorMsg": "marshal of error message failed"})";
  return *j;
}

// The status must be sent before the code is cleared. Clearing the code and the data then keeps
// them out of the body, which is encoded afterwards. The object is changed by this, so use it for
// one response. A failed write is only logged.
void ErrorMsg::Respond(ResponseWriter& w) {
  w.WriteHeader(static_cast<int>(ErrorCode));
  ErrorCode = 0;
  Data.reset();
  if (Error err = w.Write(ToJSON())) log::Warning("failed to write response, %v", err);
}

// ---- names ----------------------------------------------------------------------

Error ValidateName(std::string_view name) {
  if (!helpers::SharedPatterns().PlainName.MatchString(name)) return Errorf("%v is not a valid name", name);
  return {};
}

// Whatever the cleanup pattern matches becomes a dash, then dashes at both ends are cut while
// inner ones stay. If the replaced text is "--a-b-", first is 2 and last is 4, which leaves "a-b".
std::string SanitizeName(std::string_view name) {
  std::string out = helpers::SharedPatterns().NameCleanup.ReplaceAllString(name, "-");
  const size_t first = out.find_first_not_of('-');
  // Nothing but dashes, or no text at all, gives an empty name, so callers must expect one.
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace quorel::ds
