// One option record of the option table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/value.h"
#include "core/error.h"
#include "core/sync.h"
#include "ds/values.h"

namespace quorel::args {

// Where an option's value came from (the records' enumeration). Precedence,
// highest first: override or configset (both from the controller), argument
// (command line), environment, file, default.
using FlagFromType = ds::FlagFromType;
inline const FlagFromType kFromDefault{ds::kFlagFromDefault};
inline const FlagFromType kFromFile{ds::kFlagFromFile};
inline const FlagFromType kFromEnvironment{ds::kFlagFromEnvironment};
inline const FlagFromType kFromArgument{ds::kFlagFromArgument};
inline const FlagFromType kFromOverride{ds::kFlagFromOverride};
inline const FlagFromType kFromConfigset{ds::kFlagFromConfigSet};

// An option. Records are made once, when the table is built, and live as
// long as the table; a record may stand in the lists of several components.
//
// The fields below `mutex` are guarded by it; use the methods. The other
// fields are written only while the table is built and while ParseFlags
// runs (before other threads exist) and are read-only afterwards.
struct Arg {
  std::string Name;        // option name: flag, file key and stem of the environment variable
  std::string Descr;       // help text; re-flowed with the environment line at registration
  std::string shortDescr;  // the help text as written (printed by the generated configuration)
  Value Default;           // its kind is the option's kind
  Value* v = nullptr;      // the command-line parser's cell for this option
  std::optional<Value> originalVal;  // value right after parsing
  FlagFromType originalFrom{ds::kFlagFromDefault};  // source right after parsing
  bool skip = false;         // not written to the generated configuration
  bool hideValue = false;    // reported as "[hidden]"
  bool allowEmpty = false;   // an empty text is accepted even with a non-empty default
  bool Overridable = false;  // the controller may override it
  std::vector<std::string> detected;  // values found on the host that suit this option
  // Checks the given value, or the current value when given none.
  std::function<Error(const std::optional<Value>&)> validate;
  // Derives values once all options are known.
  std::function<Error()> set;

  // Stores the value when its kind fits the option's (see below); returns
  // whether it did. An absent value is never stored.
  //   integer:      int, int64 or int32, stored as int
  //   int64:        int64, int or int32, stored as int64
  //   float64:      float64 or float32, stored as float64
  //   uint64:       uint64, uint or uint32, stored as uint64
  //   text, flag, duration: exactly the option's kind
  // A refused value is logged at error level:
  //   "Invalid Type for <name>, was: <kind> expected: <kind>".
  bool setVal(const std::optional<Value>& value);
  std::optional<Value> getVal() const;
  void setFrom(const FlagFromType& from);
  FlagFromType getFrom() const;
  void setConfigSetID(int64_t id);
  int64_t getConfigSetID() const;
  void setErr(std::string text);
  std::string getErr() const;
  // The name of the option's kind: "string", "int", "int64", "uint64",
  // "bool", "float64" or "time.duration".
  std::string getType() const;

  // The current value read as the option's kind under the read lock (the
  // zero of the kind while there is none).
  std::string GetString() const;
  int64_t GetInt() const;
  uint64_t GetUint() const;
  bool GetBool() const;
  double GetFloat() const;
  quorel::Duration GetDuration() const;

  mutable RWMutex mutex;
  std::string err;  // last error reported to the controller for this option
  std::optional<Value> val;
  FlagFromType From{ds::kFlagFromDefault};
  int64_t ConfigSetID = 0;
};

// A rename rule of a legacy option name.
struct legacyFlag {
  std::string Now;      // the new name; empty when the option was removed
  bool Invert = false;  // the value is negated
  bool Merge = false;   // several old options feed one new option as a comma-separated list
};

}  // namespace quorel::args
