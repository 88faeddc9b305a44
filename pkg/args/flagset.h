// The single-dash command-line parser.
//
// A flag is "-name" or "--name", its value after "=" or, except for flags
// of kind bool, in the next argument; "-name" alone sets a bool flag to
// true. Parsing stops at the first argument that is not a flag, at a lone
// "-", or after "--". Values convert like the system's other readers:
// bools "1 t T TRUE true True 0 f F FALSE false False", integers with an
// optional sign and the prefixes 0x, 0o, 0b or 0 (octal), floats in decimal
// and exponent form, durations such as "1h30m" or "2.5s".
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "args/value.h"
#include "core/error.h"

namespace quorel::args {

class FlagSet {
 public:
  struct Flag {
    std::string Name;
    std::string Usage;
    Value DefValue;  // its kind is the flag's kind
    Value cell;      // the storage cell the parser fills
  };

  // Defines a flag with its default and help text; returns its storage
  // cell, which stays valid for the life of the set. A name defined before
  // keeps its first definition.
  Value* Define(const std::string& name, const Value& def, const std::string& usage);
  bool Has(std::string_view name) const;
  const Flag* Lookup(std::string_view name) const;
  // Every defined name, sorted.
  std::vector<std::string> Names() const;

  // Converts text into the flag's cell as if it stood on the command line.
  // On failure the cell holds what a failed conversion leaves (the zero of
  // the kind; an out-of-range number clamped to the nearest limit, an
  // out-of-range float infinite) and the error is "parse error" or "value
  // out of range"; an unknown name gives "no such flag -name".
  Error Set(std::string_view name, std::string_view text);

  struct Outcome {
    enum Status { kOk, kHelp, kFailed };
    Status status = kOk;
    std::string message;  // for kFailed: what went wrong, one line without newline
  };
  // Parses the arguments (the program name not included).
  Outcome Parse(const std::vector<std::string>& args);
  // The names that Parse has set.
  const std::set<std::string>& Actual() const { return actual_; }

  // The usage listing: "Usage of <program>:" and every flag sorted by name.
  std::string Usage(std::string_view program) const;

 private:
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::set<std::string> actual_;
};

}  // namespace quorel::args
