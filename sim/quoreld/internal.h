// What the files of the stand-in share: the command interpreter, the
// fault table and the small text helpers of the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/quoreld/quoreld.h"

namespace quorel::sim::quoreld {

// ---- Wire helpers (wire.cc) ----------------------------------------------

// The header of an answer: status left-aligned in 3 columns, a blank, the
// length left-aligned in 8 columns, a newline ("200 12      \n").
std::string Header(int status, size_t length);
// Header, body and the closing newline.
std::string Frame(int status, std::string_view body);
// Splits a command line into words at blanks; a word that starts with a
// double quote runs to the closing quote, with \n \t \" \\ escapes.
Result<std::vector<std::string>> SplitLine(std::string_view line);
// The text as a JSON string literal.
std::string JSONString(std::string_view s);
// Lower-case hex SHA-256 of the bytes (OpenSSL).
std::string SHA256Hex(std::string_view data);
// 32 random lower-case letters.
std::string NewChallenge();
// The whole file, or an error text ("No such file or directory").
Result<std::string> ReadWholeFile(const std::string& path);

// ---- Command interpreter (cache.cc, programs.cc, certs.cc) ----------------

struct Param {
  enum class Kind { Bytes, Seconds, Bool, Uint, String };
  std::string name;
  Kind kind = Kind::String;
  std::string def;    // canonical text of the default
  std::string value;  // canonical text of the value
  std::string units;
  std::string description;
  uint64_t min = 0, max = UINT64_MAX;  // Bytes and Uint
};

struct Entry {
  std::string name;
  bool label = false;
  std::string target;
  std::string file;
  std::vector<std::string> includePath;
  std::vector<std::string> modules;
  std::string state = "auto";
  int busy = 0;
};

struct Cert {
  std::string id, file, key, sni, expiry, suites, ciphers, protocols, frontend, name;
};

struct CertChange {
  bool discard = false;
  Cert cert;  // the loaded certificate, or only its id for a discard
};

// The server's state and every command it knows. Thread-safe.
class Cache {
 public:
  explicit Cache(const Options& o);

  // Runs one command (argv[0] is the command word; never empty).
  Answer Exec(const std::vector<std::string>& argv);
  std::string Banner() const;
  uint64_t CliLimit() const;
  // Increases with every change of the state.
  uint64_t Generation() const;
  Snapshot State() const;
  std::string StateJSON(std::string_view admin) const;
  bool SetBusy(std::string_view name, int busy);

 private:
  using Args = std::vector<std::string>;
  Answer Help() const;
  Answer Start();
  Answer Stop();
  Answer ParamSet(const Args& a);
  Answer ParamShow(const Args& a) const;
  Answer ParamReset(const Args& a);
  Answer QclLoad(const Args& a);
  Answer QclLabel(const Args& a);
  Answer QclUse(const Args& a);
  Answer QclDiscard(const Args& a);
  Answer QclList(const Args& a) const;
  Answer DebugQmod() const;
  Answer TlsList(const Args& a) const;
  Answer TlsLoad(const Args& a);
  Answer TlsDiscard(const Args& a);
  Answer TlsCommit();
  Answer TlsRollback();

  Param* FindParam(std::string_view name);
  const Param* FindParam(std::string_view name) const;
  Entry* FindEntry(std::string_view name);
  const Entry* FindEntry(std::string_view name) const;
  bool CertKnown(std::string_view id) const;
  // Fills the certificates of a snapshot (mu_ held).
  void CertState(Snapshot& s) const;  // committed and not staged away, or staged
  std::string StatusOf(const Entry& e) const;
  void Changed() { ++generation_; }

  Options opts_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  bool running_ = false;
  bool socketsOpen_ = true;
  std::string active_;
  std::vector<Param> params_;
  std::vector<Entry> entries_;
  std::vector<Cert> certs_;
  std::vector<CertChange> staged_;
};

// ---- Faults (faults.cc) ---------------------------------------------------

// The fault table; Next returns the fault that fires for a line, if any.
class Faults {
 public:
  void Add(Fault f);
  void Set(std::vector<Fault> f);
  void Clear();
  // command: the command word (or kGreeting); line: the raw line.
  std::optional<Fault> Next(std::string_view command, std::string_view line);

 private:
  struct Rule {
    Fault fault;
    int seen = 0;
    int fired = 0;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace quorel::sim::quoreld
