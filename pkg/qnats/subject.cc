/*
 * Builds the dotted subjects, the reply inbox names and the unique identifiers that end those
 * inboxes. New checks the identity and yields a Subject, whose builders render through
 * getSubjectLine; ReplyAddress::Generate draws on NextUniqueID, which shares one locked generator
 * across the process.
 */
#include "qnats/subject.h"

#include <sys/random.h>

#include <mutex>

#include "core/format.h"

namespace quorel::qnats {

// The service picks the template: "any" drops service and name, corehub and apigw drop the name,
// others keep both. Dots left at the end by an empty task or scope are removed. The 4 in the
// reservation is the largest number of separators.
std::string Subject::getSubjectLine(std::string_view scope, std::string_view task) const {
  std::string out;
  out.reserve(Version.size() + Service.size() + Name.size() + scope.size() + task.size() + 4);
  out += Version;
  out += '.';
  if (Service == "any") {
    // version.scope.task
  } else if (Service == "corehub" || Service == "apigw") {
    out += Service;
    out += '.';
  } else {
    out += Service;
    out += '.';
    out += Name;
    out += '.';
  }
  out += scope;
  out += '.';
  out += task;
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Only agent and router need a name; other services are accepted without one.
Result<Subject> New(std::string_view service, std::string_view name) {
  constexpr std::string_view kEmpty = "%s name cannot be empty, subject text will be invalid";
  if (service.empty()) return Fail(Errorf(kEmpty, "Service"));
  if (name.empty()) {
    if (service == "agent") return Fail(Errorf(kEmpty, "Agent"));
    if (service == "router") return Fail(Errorf(kEmpty, "Router"));
  }
  return Subject("v1", std::string(service), std::string(name));
}

std::string ReplyAddress::Generate(std::string_view id) const {
  std::string unique = NextUniqueID();
  if (!id.empty() && (kind == "agent" || kind == "router")) {
    return Sprintf("%s.%s.%s.%s", InboxPrefix, kind, id, unique);
  }
  return Sprintf("%s.%s", InboxPrefix, unique);
}

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kBase = 62;
constexpr int kPrefixLen = 12;
constexpr int kSeqLen = 10;
constexpr uint64_t kMaxSeq = 839299365868340224ULL;  // 62^10
// The remainder is below 300, so steps run from 33 to 332.
constexpr uint64_t kMinInc = 33, kMaxInc = 333;

uint64_t RandomU64() {
  uint64_t v = 0;
  // getrandom may be interrupted or return fewer bytes, so the loop goes on until all eight are
  // filled.
  for (size_t got = 0; got < sizeof v;) {
    ssize_t n = getrandom(reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

// A random 12-character prefix followed by a 10-character sequence that
// grows by a random step; a new prefix is drawn when the sequence runs out.
class UniqueIDs {
 public:
  UniqueIDs() { Reset(); }
  std::string Next() {
    std::lock_guard<std::mutex> g(mu_);
    seq_ += inc_;
    // Keeps seq_ below 62^10, so ten digits are enough.
    if (seq_ >= kMaxSeq) Reset();
    std::string out = prefix_;
    out.resize(kPrefixLen + kSeqLen);
    uint64_t s = seq_;
    // Fills from the right and pads with zeros: 63 becomes "0000000011".
    for (int i = kPrefixLen + kSeqLen - 1; i >= kPrefixLen; --i) {
      out[static_cast<size_t>(i)] = kDigits[s % kBase];
      s /= kBase;
    }
    return out;
  }

 private:
  // Takes no lock itself, since Next calls it while holding mu_.
  void Reset() {
    prefix_.clear();
    for (int i = 0; i < kPrefixLen; ++i) prefix_.push_back(kDigits[RandomU64() % kBase]);
    seq_ = RandomU64() % kMaxSeq;
    inc_ = kMinInc + RandomU64() % (kMaxInc - kMinInc);
  }
  std::mutex mu_;
  std::string prefix_;
  uint64_t seq_ = 0;
  uint64_t inc_ = 0;
};

}  // namespace

std::string NextUniqueID() {
  // Not deleted, so identifiers can still be drawn while statics are destroyed at exit.
  static auto* ids = new UniqueIDs();
  return ids->Next();
}

}  // namespace quorel::qnats
