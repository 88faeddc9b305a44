#include "args/names.h"
#include "args/override.h"

#include <algorithm>
#include <variant>

#include "args/registry.h"
#include "core/format.h"
#include "ds/codec.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/options.h"

namespace quorel::args {

namespace {

constexpr std::string_view kHiddenText = "[hidden]";

// The override file sits in a directory that the secure group may add to:
// it is read only when it is a regular file of the agent's own user,
// without waiting on a FIFO, and at most kMaxOverrideFileSize bytes of it.
// A push is stored only when it fits, so the agent never refuses a file
// that it wrote itself.
constexpr file::ReadOptions kOverrideRead{
    .RegularOnly = true, .NonBlock = true, .MaxSize = kMaxOverrideFileSize, .OwnOnly = true};

// The override's value as an option value; none for a type the reader does
// not know.
std::optional<Value> ToValue(const ds::OverrideValue& v) {
  struct Visit {
    std::optional<Value> operator()(std::monostate) const { return std::nullopt; }
    std::optional<Value> operator()(int64_t i) const { return Value::OfInt64(i); }
    std::optional<Value> operator()(uint64_t u) const { return Value::OfUint64(u); }
    std::optional<Value> operator()(bool b) const { return Value::OfBool(b); }
    std::optional<Value> operator()(float f) const { return Value::OfFloat32(f); }
    std::optional<Value> operator()(double f) const { return Value::OfFloat64(f); }
    std::optional<Value> operator()(const std::string& s) const { return Value::OfString(s); }
    std::optional<Value> operator()(Duration d) const { return Value::OfDuration(d); }
  };
  return std::visit(Visit{}, v);
}

std::string ValueText(const std::optional<Value>& v) { return v ? v->String() : std::string(); }

// "configset(12)" for a configuration-set id above 0, else the source.
std::string SourceText(const FlagFromType& from, int64_t configSetID) {
  if (configSetID > 0) return Sprintf("%s(%d)", from.value, configSetID);
  return from.value;
}

void LogChange(const Arg& a, const std::optional<Value>& from, const std::optional<Value>& to,
               const std::string& source) {
  if (a.hideValue) {
    log::Info("Changing setting for %q: %v -> %v (%s)", a.Name, kHiddenText, kHiddenText, source);
  } else {
    log::Info("Changing setting for %q: %v -> %v (%s)", a.Name, ValueText(from), ValueText(to), source);
  }
}

uint64_t FNV1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::string ReportedValue(const Arg& a, const std::optional<Value>& v) {
  if (a.hideValue) return std::string(kHiddenText);
  if (a.Name == flag::kNatsServer) return qnats::HidePassword(ValueText(v));
  return ValueText(v);
}

Error ValidateFlag(std::string_view flag, std::string_view component, const ds::Config& record) {
  Registry& r = Registry::Get();
  if (r.IsRetired(flag)) return Error();
  Arg* a = r.getArgForName(component, flag);
  if (!a) return Errorf("%q is not a valid flag for type %v", flag, component);
  if (!a->Overridable) return Errorf("%s is not possible to override.", a->Name);
  if (a->validate) {
    const Value def = r.defaultFor(component, *a);
    if (def.IsString() && record.Override == def.Str()) return Error();
  }
  if (!record.HasOverride) return Error();
  // A value that does not read as its type is refused here also for an
  // option without a check: stored, it would fail every later load, the
  // one at start included.
  auto v = record.GetOverride();
  if (!v) return v.error();
  if (!a->validate) return Error();
  std::optional<Value> value = ToValue(*v);
  // A type the reader does not know gives no value: nothing to check, and
  // applying it changes nothing.
  if (!value) return Error();
  return a->validate(value);
}

namespace {

// The check of one record: the option's for every record but the token's.
Error checkRecord(const ds::Config& c, std::string_view component) {
  if (c.Flag == GetPrivateTokenName()) {
    // No check runs on the token, but a value that does not read as its
    // type would fail every later load of the stored file.
    if (c.HasOverride) {
      if (auto v = c.GetOverride(); !v) return v.error();
    }
    return Error();
  }
  return ValidateFlag(c.Flag, component, c);
}

}  // namespace

Error validateConfig(const std::vector<Arg*>& options, const std::vector<ds::Config>& records,
                     std::string_view component) {
  (void)options;  // the records name their options; the table is looked up by name
  for (const ds::Config& c : records) {
    if (Error e = checkRecord(c, component)) return e;
  }
  return Error();
}

Error WriteOverrideConfig(std::string_view component, std::string_view path, const std::vector<ds::Config>& records) {
  if (Error e = validateConfig(Registry::Get().getArrayForType(component), records, component)) return e;
  auto bytes = ds::ToJSON(records);
  if (!bytes) return Errorf("failed to marshal config, %w", bytes.error());
  if (bytes->size() > kMaxOverrideFileSize) {
    return Errorf("failed to create override file %s, %s", path,
                  Sprintf("the records take %d bytes, more than %d", bytes->size(), kMaxOverrideFileSize));
  }
  // The file can hold the private token: owner-only in every creation mode,
  // and replaced atomically so that a failed write keeps the previous file.
  if (Error e = file::Create(path, *bytes, file::kSecret)) {
    return Errorf("failed to create override file %s, %s", path, e.Text());
  }
  return Error();
}

std::pair<int64_t, Error> LoadOverrideConfig(std::string_view component, std::string_view path,
                                             std::vector<RefusedOverride>* refused) {
  auto bytes = file::ReadFile(path, kOverrideRead);
  if (!bytes) return {0, Errorf("failed to read %s, %w", path, bytes.error())};
  auto parsed = ds::ParseJSON(*bytes);
  if (!parsed) {
    log::Warning("Invalid JSON in override file %s", path);
    return {0, Error()};
  }
  ds::List<ds::Config> list;
  if (Error e = ds::FromJSONValue(*parsed, list)) {
    return {0, Errorf("failed to unmarshal config from file %s, %w", path, e)};
  }
  std::vector<ds::Config> records = list ? std::move(*list) : std::vector<ds::Config>{};
  Registry& r = Registry::Get();
  if (refused) {
    std::erase_if(records, [&](const ds::Config& c) {
      Error e = checkRecord(c, component);
      if (!e) return false;
      refused->push_back({c, std::move(e)});
      return true;
    });
  } else if (Error e = validateConfig(r.getArrayForType(component), records, component)) {
    return {0, e};
  }

  const std::string privateToken = GetPrivateTokenName();
  int64_t count = 0;
  for (const ds::Config& c : records) {
    Arg* a = r.getArgForName(component, c.Flag);
    if (!a) continue;
    if (!CanOverrideForName(component, c.Flag) && c.Flag != privateToken) continue;
    const std::optional<Value> current = a->getVal();
    const FlagFromType currentFrom = a->getFrom();
    if (c.HasOverride) {
      auto ov = c.GetOverride();
      if (!ov) return {count, ov.error()};
      const std::optional<Value> next = ToValue(*ov);
      if (next && (current != next || !(currentFrom == c.SetFrom))) {
        LogChange(*a, current, next, SourceText(c.SetFrom, c.ConfigSetID));
        (void)SetValForFlag(a->Name, next, c.SetFrom, component, c.ConfigSetID);
      }
    } else if (current != a->originalVal || !(currentFrom == a->originalFrom)) {
      LogChange(*a, current, a->originalVal, a->originalFrom.value);
      (void)SetValForFlag(a->Name, a->originalVal, a->originalFrom, component, 0);
    }
    ++count;
  }
  return {count, Error()};
}

std::vector<ds::Config> GetCurrent(std::string_view component) {
  std::vector<ds::Config> out;
  for (const Arg* a : Registry::Get().getArrayForType(component)) {
    ds::Config c;
    c.Flag = a->Name;
    c.Value = ReportedValue(*a, a->getVal());
    c.DataType = a->getType();
    c.SetFrom = a->getFrom();
    c.ConfigSetID = a->getConfigSetID();
    if (!a->detected.empty()) c.Detected = a->detected;
    c.FallbackValue = ReportedValue(*a, a->originalVal);
    c.FallbackSetFrom = a->originalFrom;
    c.Error = a->getErr();
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::map<std::string, std::string>> GetFlagSettings(std::string_view component) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const Arg* a : Registry::Get().getArrayForType(component)) {
    const FlagFromType from = a->getFrom();
    std::string fromText = from.value;
    if (from.value == ds::kFlagFromConfigSet) fromText = Sprintf("%s(%d)", from.value, a->getConfigSetID());
    out[a->Name] = {{"from", std::move(fromText)}, {"value", ReportedValue(*a, a->getVal())}};
  }
  return out;
}

Result<std::string> SHAForConfig(std::vector<ds::Config> records) {
  std::sort(records.begin(), records.end(), [](const ds::Config& x, const ds::Config& y) {
    if (x.ID != y.ID) return x.ID > y.ID;
    if (x.Name == y.Name) return x.Flag > y.Flag;
    return x.Name > y.Name;
  });
  std::string bytes;
  for (const ds::Config& c : records) bytes += Sprintf("%s:%v:%v;", c.Flag, c.Override, c.SetFrom.value);
  return Sprintf("%x", FNV1a(bytes));
}

Result<std::string> SHAForFileConfig(std::string_view path, std::string_view component) {
  (void)component;
  auto bytes = file::ReadFile(path, kOverrideRead);
  if (!bytes) return Fail(Errorf("failed to read %s, %w", path, bytes.error()));
  ds::List<ds::Config> list;
  if (Error e = ds::FromJSON(*bytes, list)) return Fail(Errorf("failed to unmarshal %s, %w", path, e));
  return SHAForConfig(list ? std::move(*list) : std::vector<ds::Config>{});
}

}  // namespace quorel::args
