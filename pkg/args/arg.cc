/*
 * Keeps an option's current value and its bookkeeping consistent between threads by taking the
 * record's mutex around each access to a guarded field. A new value is first matched against the
 * kind of the option's default, then converted, and then stored, so the typed getters can read it
 * in the option's own kind. Until a value has been stored they return the zero of that kind.
 */
#include "args/arg.h"

#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace quorel::args {

namespace {

// The kind a value of kind `from` is stored as in an option of kind `to`;
// nothing when the option refuses it.
std::optional<Kind> StoredKind(Kind to, Kind from) {
  // Widths may differ within one family, but families never mix: an int32 offered to an int64
  // option becomes int64, while a uint offered to it is refused.
  switch (to) {
    case Kind::Int:
    case Kind::Int64:
      if (from == Kind::Int || from == Kind::Int64 || from == Kind::Int32) return to;
      return std::nullopt;
    case Kind::Float64:
      if (from == Kind::Float64 || from == Kind::Float32) return to;
      return std::nullopt;
    case Kind::Uint64:
      if (from == Kind::Uint64 || from == Kind::Uint || from == Kind::Uint32) return to;
      return std::nullopt;
    default:
      if (from == to) return to;
      return std::nullopt;
  }
}

}  // namespace

bool Arg::setVal(const std::optional<Value>& value) {
  if (!value) return false;
  // The kind of Default decides, not that of the current value, so no stored value can change an
  // option's kind.
  std::optional<Kind> k = StoredKind(Default.kind(), value->kind());
  if (!k) {
    log::Error("Invalid Type for %v, was: %v expected: %v", Name, KindName(value->kind()), KindName(Default.kind()));
    return false;
  }
  Value stored;
  switch (*k) {
    case Kind::Int: stored = Value::OfInt(value->Int()); break;
    case Kind::Int64: stored = Value::OfInt64(value->Int()); break;
    case Kind::Float64: stored = Value::OfFloat64(value->Float()); break;
    case Kind::Uint64: stored = Value::OfUint64(value->Uint()); break;
    default: stored = *value; break;
  }
  // Check and conversion are finished before the lock is taken, so a refused value leaves val
  // untouched and the lock covers just the assignment.
  std::unique_lock lk(mutex);
  val = std::move(stored);
  return true;
}

std::optional<Value> Arg::getVal() const {
  // The result is a copy made under the lock; it is empty until the first setVal succeeds.
  std::unique_lock lk(mutex);
  return val;
}

void Arg::setFrom(const FlagFromType& from) {
  std::unique_lock lk(mutex);
  From = from;
}

FlagFromType Arg::getFrom() const {
  std::unique_lock lk(mutex);
  return From;
}

void Arg::setConfigSetID(int64_t id) {
  std::unique_lock lk(mutex);
  ConfigSetID = id;
}

int64_t Arg::getConfigSetID() const {
  std::unique_lock lk(mutex);
  return ConfigSetID;
}

void Arg::setErr(std::string text) {
  std::unique_lock lk(mutex);
  err = std::move(text);
}

std::string Arg::getErr() const {
  std::unique_lock lk(mutex);
  return err;
}

// Needs no lock, because Default is fixed once ParseFlags is done.
std::string Arg::getType() const { return std::string(KindName(Default.kind())); }

std::string Arg::GetString() const {
  // A shared lock lets several readers in at once and still keeps setVal out.
  std::shared_lock lk(mutex);
  return val ? val->Str() : std::string();
}

int64_t Arg::GetInt() const {
  std::shared_lock lk(mutex);
  return val ? val->Int() : 0;
}

uint64_t Arg::GetUint() const {
  std::shared_lock lk(mutex);
  return val ? val->Uint() : 0;
}

bool Arg::GetBool() const {
  std::shared_lock lk(mutex);
  return val ? val->Bool() : false;
}

double Arg::GetFloat() const {
  std::shared_lock lk(mutex);
  return val ? val->Float() : 0;
}

quorel::Duration Arg::GetDuration() const {
  std::shared_lock lk(mutex);
  return val ? val->Dur() : quorel::Duration(0);
}

}  // namespace quorel::args
