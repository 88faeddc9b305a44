// The compile-test tool stand-in: runs a test script's commands against a
// pretend test instance and prints the instance's log in the tool's shapes.
// See README.md beside this file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs a script in four stages: check the arguments, append a JSON record of the call to a log,
// interpret the script line by line against an Instance, then print the result or a scripted
// fault. Instance keeps the loaded program names and the TLS, started and active flags, and
// collects its log in memory, so a fault can discard it before anything is printed. The first
// status other than 200 stops the script. Faults are looked up only after the loop, so a script
// with a bad header or an unknown command ends before they count.
extern char** environ;

namespace {

constexpr std::string_view kMarker = "quoreltest-sim-fault:";

// ok tells only whether the open succeeded. A file that cannot be opened reads as an empty string,
// so callers that must tell it from an empty file pass ok.
std::string ReadAll(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Splits on runs of blanks and tabs, so no word is ever empty. Quotes have no meaning here; a
// quoted name with a blank in it becomes two words.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // The clear after the move is needed because a moved-from string holds an unspecified value.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The open descriptors of this process and what they point to.
nlohmann::json OpenFDs() {
  nlohmann::json out = nlohmann::json::object();
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  // The listing opens a descriptor of its own, which is left out because it is not one the process
  // was started with.
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char buf[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate the buffer, so the string is built from the returned length. A
    // link that cannot be read is still listed, with an empty target.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    out[e->d_name] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  ::closedir(d);
  return out;
}

// Adds one JSON object as one line. With the variable unset or empty nothing is logged. Append
// mode keeps earlier records, so several runs can share a log.
void AppendLog(const nlohmann::json& j) {
  const char* path = std::getenv("QUORELTEST_SIM_LOG");
  if (!path || !*path) return;
  std::ofstream(path, std::ios::app) << j.dump() << "\n";
}

// The log of the pretend test instance, in the tool's line shapes.
class Instance {
 public:
  std::string out;
  std::string fault;     // from a marker in a loaded file
  std::string lastFile;  // full path of the last file loaded
  // Set by Status for a code other than 200 and never reset. It ends the script loop in main and
  // decides the exit status.
  bool failed = false;

  void Line(std::string_view who, std::string_view text) {
    out += "**   " + std::string(who) + "    0.001 " + std::string(text) + "\n";
  }
  void TX(std::string_view cmd) { Line("v1", "CLI TX|" + std::string(cmd)); }
  void RX(std::string_view text) { Line("v1", "CLI RX|" + std::string(text)); }
  void Status(int code, std::string_view text) {
    Line("v1", "CLI " + std::to_string(code) + " <" + std::string(text) + ">");
    if (code != 200) failed = true;
  }

  // Looks a file up along a colon-separated include path.
  static std::string Resolve(const std::string& includePath, const std::string& name) {
    // An absolute name is checked as it stands and never looked up along the include path.
    if (!name.empty() && name[0] == '/') return IsFile(name) ? name : "";
    size_t at = 0;
    // The "<=" lets an empty last element count, and an empty element means the current directory.
    // For "a:" the first round tries "a/" and sets at to 2, which equals the size, so a second
    // round tries "./" and then at is 3 and the loop ends.
    while (at <= includePath.size()) {
      size_t end = includePath.find(':', at);
      if (end == std::string::npos) end = includePath.size();
      const std::string dir = includePath.substr(at, end - at);
      const std::string p = (dir.empty() ? "." : dir) + "/" + name;
      if (IsFile(p)) return p;
      at = end + 1;
    }
    return "";
  }

  void Unreadable(const std::string& name) {
    RX("Could not load QCL file");
    RX("Unable to read file '" + name + "' (No such file or directory)");
    Status(106, "QCL compilation failed");
  }

  void CompilerError(const std::string& file, const std::string& what, int line) {
    RX("Message from QCC-compiler:");
    RX(what);
    RX("('" + file + "' Line " + std::to_string(line) + " Pos 1)");
    RX("Running QCC-compiler failed, exited with 2");
    Status(106, "QCL compilation failed");
  }

  // Checks run from cheap to costly: parameters, duplicate name, file look-up, then the text. The
  // name is recorded only after the whole file passed, so a refused file never counts as loaded.
  void LoadFiles(const std::vector<std::string>& w) {
    // qcl.load_files -p PATH NAME FILE
    if (w.size() != 5 || w[1] != "-p") return Status(104, "Wrong number of parameters");
    const std::string &path = w[2], &name = w[3], &file = w[4];
    if (loaded_.count(name)) return Status(106, "Already a QCL named " + name);
    const std::string full = Resolve(path, file);
    if (full.empty()) return Unreadable(file);
    const std::string text = ReadAll(full);
    lastFile = full;
    // Done before the syntax checks, so a file that fails to compile can still choose the fault.
    // The first marker found in the loaded files wins; included files are not searched.
    if (size_t m = text.find(kMarker); m != std::string::npos && fault.empty()) {
      size_t e = text.find_first_of("\n;*", m);
      const size_t from = m + kMarker.size();
      fault = Trim(text.substr(from, e == std::string::npos ? std::string::npos : e - from));
    }
    // The header comes first; includes must be readable.
    std::istringstream in(text);
    std::string line;
    int no = 0;
    bool header = false;
    while (std::getline(in, line)) {
      ++no;
      const std::string t = Trim(line);
      if (t.empty() || t[0] == '#') continue;
      if (!header) {
        // Only blank lines and "#" lines may come before the declaration; a line starting with
        // "//" is refused here too.
        if (!t.starts_with("qcl ")) return CompilerError(full, "QCL version declaration missing or not first", no);
        header = true;
        continue;
      }
      if (t.starts_with("include \"")) {
        // The text include, a blank and the opening quote take 9 characters, so index 9 is the
        // first character of the name and the search finds the closing quote.
        const size_t e = t.find('"', 9);
        if (e == std::string::npos) return CompilerError(full, "Unterminated string", no);
        const std::string inc = t.substr(9, e - 9);
        if (Resolve(path, inc).empty()) return Unreadable(inc);
      }
    }
    if (!header) return CompilerError(full, "QCL version declaration missing or not first", 1);
    loaded_.insert(name);
    Status(200, "QCL compiled.");
  }

  void NeedLoaded(const std::string& name) {
    if (!loaded_.count(name)) return Status(106, "No QCL named " + name + " known.");
    Status(200, "");
  }

  // Works only after a "feature tls" line and a start. The PEM check looks for the marker lines
  // alone; the content between them is not decoded.
  void CertLoad(const std::vector<std::string>& w) {
    // tls.cert.load ID CERT -i SNI [-k KEY] ...
    if (!tls_ || !started_) return Status(300, "TLS is not enabled in this instance");
    if (w.size() < 3) return Status(104, "Wrong number of parameters");
    std::string key;
    // Options start at index 3, after the id and the certificate path. The bound leaves room for a
    // value, so a "-k" as the last word is ignored; with several, the last one wins.
    for (size_t i = 3; i + 1 < w.size(); ++i)
      if (w[i] == "-k") key = w[i + 1];
    bool ok = false;
    const std::string cert = ReadAll(w[2], &ok);
    if (!ok) return Status(300, "Could not open certificate file " + w[2]);
    if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return Status(300, "Could not load certificate " + w[1] + ": no PEM certificate in " + w[2]);
    // Without -k the certificate file must hold the key as well. ok is then still true from the
    // first read, so the next check can fail only for a separate key file.
    const std::string keyText = key.empty() ? cert : ReadAll(key, &ok);
    if (!ok) return Status(300, "Could not open private key file " + key);
    if (keyText.find("PRIVATE KEY-----") == std::string::npos)
      return Status(300, "Could not load certificate " + w[1] + ": no PEM private key");
    Status(200, "");
  }

  // The command is logged before it is judged, so a refused one shows in the log followed by its
  // status.
  void Command(const std::string& cmd) {
    TX(cmd);
    const auto w = Words(cmd);
    if (w.empty()) return Status(101, "Unknown request");
    if (w[0] == "qcl.load_files") return LoadFiles(w);
    if (w[0] == "qcl.label" && w.size() == 3) return NeedLoaded(w[2]);
    if (w[0] == "qcl.use" && w.size() == 2) {
      // A program becomes active only when it is loaded; a later plain start depends on this flag.
      if (loaded_.count(w[1])) active_ = true;
      return NeedLoaded(w[1]);
    }
    if (w[0] == "tls.cert.load") return CertLoad(w);
    if (w[0] == "tls.cert.commit") return Status(200, "");
    Status(101, "Unknown request");
  }

  // A start with a program in its arguments needs nothing loaded. A plain one needs an earlier
  // successful qcl.use, else it fails with status 300.
  void Start(bool withProgram) {
    if (!withProgram && !active_) return Status(300, "No QCL available");
    started_ = true;
    Line("v1", "Started");
  }

  bool tls_ = false;

 private:
  std::set<std::string> loaded_;
  bool active_ = false;
  bool started_ = false;
};

int Usage() {
  std::cerr << "usage: quoreltest [-p name=value]... -t seconds script\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> params;
  // Negative means that -t was not given, which is refused later.
  double seconds = -1;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("-p ")) {
      params.push_back(a.substr(3));
    } else if (a == "-p" && i + 1 < argc) {
      params.push_back(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      // The whole argument must be a number: "5s" stops at the "s" and is refused, as is a
      // negative value.
      if (!end || *end || seconds < 0) return Usage();
    } else if (!a.starts_with("-") && script.empty()) {
      script = a;
    } else {
      return Usage();
    }
  }
  // A definition needs a name before the "=": "=5" is refused, while "a=" passes.
  for (const std::string& p : params)
    if (p.find('=') == std::string::npos || p.find('=') == 0) return Usage();

  bool readable = false;
  const std::string text = script.empty() ? std::string() : ReadAll(script, &readable);

  // Written before the script and the time are checked, so a call without them, or with an
  // unreadable script, is recorded too. Arguments refused above leave no record.
  nlohmann::json log;
  log["argv"] = std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  log["env"] = env;
  char cwd[4096];
  log["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  log["fds"] = OpenFDs();
  log["script"] = text;
  // Keeps the path up to its last slash: "a/b" gives "a/". A script name without a slash gives an
  // empty path, stat fails and the mode is left out.
  if (struct stat st {}; !script.empty() && ::stat(script.substr(0, script.rfind('/') + 1).c_str(), &st) == 0)
    log["scriptDirMode"] = st.st_mode & 07777;
  AppendLog(log);

  if (script.empty() || seconds < 0) return Usage();
  if (!readable) {
    std::cerr << "quoreltest: cannot read " << script << "\n";
    return 2;
  }

  Instance inst;
  std::istringstream in(text);
  std::string line;
  bool headed = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (!headed) {
      if (!t.starts_with("quoreltest \"")) {
        std::cout << "**** top   0.000 Script must start with 'quoreltest \"name\"'\n";
        return 1;
      }
      headed = true;
      inst.out += "**** top   0.000 TEST " + script + " starting\n";
      continue;
    }
    // Block contents are not run. Depth starts at 1 for this line; a line such as "} else {"
    // lowers and raises it, leaving it unchanged. The closing line may carry "-start", which
    // starts the instance if the block belongs to "quorel v1 -arg".
    if (t.ends_with("{")) {  // a block: skip to its closing line
      const bool arg = t.starts_with("quorel v1 -arg");
      std::string l;
      int depth = 1;
      while (depth > 0 && std::getline(in, l)) {
        const std::string c = Trim(l);
        if (c.starts_with("}")) --depth;
        if (c.ends_with("{")) ++depth;
        if (depth == 0 && arg && c.find("-start") != std::string::npos) inst.Start(true);
      }
      continue;
    }
    const auto w = Words(t);
    if (w[0] == "feature") {
      if (w.size() > 1 && w[1] == "tls") inst.tls_ = true;
    } else if (t == "quorel v1 -start") {
      inst.Start(false);
    } else if (t.starts_with("quorel v1 -cliok \"") && t.ends_with("\"")) {
      // Takes the text between the first and the last quote. For a 31-character line with the
      // command "qcl.use main", q is 17 and the length is 31 - 17 - 2 = 12.
      const size_t q = t.find('"');
      inst.Command(t.substr(q + 1, t.size() - q - 2));
    } else {
      std::cout << "**** top   0.000 Unknown command: " << t << "\n";
      return 1;
    }
    if (inst.failed) break;
  }

  // A marker in a loaded file takes precedence. Otherwise the variable names a file whose first
  // word is the fault, not the fault itself.
  std::string fault = inst.fault;
  if (fault.empty()) {
    if (const char* f = std::getenv("QUORELTEST_SIM_FAULT"); f && *f) {
      auto w = Words(ReadAll(f));
      if (!w.empty()) fault = w[0];
    }
  }

  // A fault replaces the instance's log with its own output.
  if (fault == "exitonly") return 3;  // nothing printed at all
  // Clearing the log first drops the starting line and the commands that really ran, so only the
  // made-up failure is printed.
  if (fault == "compiler") {
    inst.out.clear();
    inst.CompilerError(inst.lastFile, "Expected ';' got 'x'", 3);
    std::cout << inst.out << "**** top   0.000 TEST FAILED\n";
    return 1;
  }
  if (fault == "message") {
    std::cout << "**** v1    0.100 CLI RX|106\nMessage:\n\tQCL \"main\" failed to initialise\n\tBackend "
                 "probe refused\n\n**** top   0.000 TEST FAILED\n";
    return 1;
  }
  if (fault == "unreadable") {
    inst.out.clear();
    inst.Unreadable(inst.lastFile + ".missing");
    std::cout << inst.out << "**** top   0.000 TEST FAILED\n";
    return 1;
  }
  if (fault == "cli106" || fault == "cli300") {
    inst.out.clear();
    inst.TX("qcl.use main");
    inst.Status(fault == "cli106" ? 106 : 300, fault == "cli106" ? "No QCL named main known." : "Loading failed");
    std::cout << inst.out << "**** top   0.000 TEST FAILED\n";
    return 1;
  }
  if (fault == "unclassified") {
    std::cout << "something odd happened\n";
    return 1;
  }
  // Exits with 0 although nothing was printed on standard output, so a caller that looks at the
  // status alone sees success.
  if (fault == "stderr") {
    std::cerr << "quoreltest: instance v1 could not bind its port\n";
    return 0;
  }
  // Sleeps ten minutes whatever -t says, unlike "slow", which waits the given time and reports the
  // time-out itself.
  if (fault == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  if (fault == "slow") {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::cout << "**** top   " << seconds << " TEST timed out (-t " << seconds << ")\n";
    return 1;
  }
  // The child inherits the open descriptors, standard output included, and holds them for a minute
  // after this process has reported success. A caller reading a pipe to its end therefore keeps
  // waiting.
  if (fault == "grandchild") {
    // Flushed before the fork because buffered output would otherwise exist in both processes.
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      ::_exit(0);
    }
    // Adds a second line to the log with the child's process id, so that the caller can check on
    // it.
    AppendLog(nlohmann::json{{"grandchild", pid}});
    std::cout << "**** top   0.000 TEST " << script << " passed\n";
    return 0;
  }

  if (fault == "flood") {
    // 1023 characters and the line break make 1024 bytes; 6144 such lines are 6 MiB of output.
    const std::string line(1023, 'x');
    for (int i = 0; i < 6 * 1024; ++i) std::cout << line << "\n";
    return 1;
  }

  // Reached without a fault, and also with a fault word that matches none of the cases above.
  std::cout << inst.out;
  if (inst.failed) {
    std::cout << "**** top   0.000 TEST FAILED\n";
    return 1;
  }
  std::cout << "**** top   0.000 TEST " << script << " passed\n";
  return 0;
}

