// TLS certificates: loads and discards are staged and become effective on
// commit; a rollback drops what was staged since the last commit. Each
// certificate belongs to a frontend and is listed under the name it was
// loaded for, with the expiry read from its file.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

#include "core/format.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

namespace {

// Keeps certificates in two lists: certs_ holds the active ones and staged_ the ordered changes
// waiting for a commit. TlsLoad checks the files and appends a load, TlsDiscard appends a removal,
// TlsCommit replays the changes over certs_ and TlsRollback empties the list. CertKnown answers as
// if the staged changes were already applied, so loads and discards are judged by what a commit
// would leave. None of the methods locks; Exec and State call them with the cache's mutex held.
struct PemFacts {
  std::string expiry;      // RFC 3339, UTC
  std::string commonName;  // may be empty
};

// The expiry and common name of the first certificate of a PEM text, or an
// error when the text holds no PEM certificate.
Result<PemFacts> ReadPem(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so pem has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Error::New("out of memory"));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // Freed before the result is tested, so success and failure both release it; the parsed
  // certificate no longer needs it.
  BIO_free(bio);
  if (!x) return Fail(Error::New("not a PEM certificate"));
  PemFacts f;
  char cn[256] = {};
  // The call returns a negative number when the subject has no common name, and the field then
  // stays empty. Longer names are cut to fit the buffer with its closing zero.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) f.commonName = cn;
  struct tm t {};
  // X509_get0_notAfter returns a pointer into the certificate, so the time must be converted
  // before X509_free.
  int ok = ASN1_TIME_to_tm(X509_get0_notAfter(x), &t);
  X509_free(x);
  if (ok != 1) return Fail(Error::New("unreadable expiry"));
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  f.expiry = Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
  return f;
}

// Compares ASCII ranges directly, so the locale has no influence: "site_1.a" passes, while "a/b",
// "a b" and an empty id do not.
bool ValidCertID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// Initialises by position, so the order here must follow the members of Certificate. The suites,
// ciphers and protocols are left out.
Certificate Public(const Cert& c) { return {c.id, c.file, c.key, c.sni, c.expiry, c.frontend, c.name}; }

}  // namespace

bool Cache::CertKnown(std::string_view id) const {
  bool known = std::any_of(certs_.begin(), certs_.end(), [&](const Cert& c) { return c.id == id; });
  // The last staged change of an id decides. With "a" active, a staged discard makes it unknown,
  // and a staged load after that makes it known again.
  for (const auto& ch : staged_)
    if (ch.cert.id == id) known = !ch.discard;
  return known;
}

void Cache::CertState(Snapshot& s) const {
  for (const auto& c : certs_) s.certificates.push_back(Public(c));
  for (const auto& ch : staged_) {
    if (ch.discard) {
      // A staged discard carries nothing but the id, as TlsDiscard fills in no other field.
      s.stagedDiscards.push_back(ch.cert.id);
    } else {
      s.stagedLoads.push_back(Public(ch.cert));
    }
  }
  s.stagedCertChanges = staged_.size();
}

Answer Cache::TlsList(const Args& a) const {
  // Exec lets at most one argument through, so the size is 1 or 2 here.
  bool json = a.size() == 2 && a[1] == "-j";
  if (a.size() == 2 && !json) return {kParam, Sprintf("Unknown option %q", a[1])};
  // Frontends in order of first use, the default one first.
  std::vector<std::string> frontends{opts_.frontend};
  for (const auto& c : certs_)
    if (std::find(frontends.begin(), frontends.end(), c.frontend) == frontends.end()) frontends.push_back(c.frontend);
  std::string out;
  if (json) {
    out = "{\n  \"frontends\": [";
    for (size_t f = 0; f < frontends.size(); ++f) {
      out += Sprintf("%s\n    {\n      \"name\": %s,\n      \"fqdns\": [", f ? "," : "", JSONString(frontends[f]));
      bool any = false;
      for (const Cert& c : certs_) {
        if (c.frontend != frontends[f]) continue;
        out += Sprintf("%s\n        {\"id\": %s, \"state\": \"active\", \"name\": %s, \"expiry\": %s}", any ? "," : "",
                       JSONString(c.id), JSONString(c.name), JSONString(c.expiry));
        any = true;
      }
      out += any ? "\n      ]\n    }" : "]\n    }";
    }
    out += "\n  ]\n}";
    return {kOK, out};
  }
  out = Sprintf("%-10s %-40s %-8s %-24s %s", "Frontend", "ID", "State", "Expiry", "Name");
  // Uses the same column widths as the header line; staged changes do not appear in either form of
  // the list.
  for (const auto& c : certs_) out += Sprintf("\n%-10s %-40s %-8s %-24s %s", c.frontend, c.id, "active", c.expiry, c.name);
  return {kOK, out};
}

Answer Cache::TlsLoad(const Args& a) {
  Cert c;
  c.frontend = opts_.frontend;
  std::vector<std::string> pos;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "-i" || w == "-f" || w == "-k" || w == "-s" || w == "-c" || w == "-p") {
      // An option needs a following word, which is taken as its value even if it begins with '-'.
      if (i + 1 >= a.size()) return {kTooFew, "Too few parameters"};
      const std::string& v = a[++i];
      if (w == "-i") c.sni = v;
      if (w == "-f") c.frontend = v;
      if (w == "-k") c.key = v;
      if (w == "-s") c.suites = v;
      if (w == "-c") c.ciphers = v;
      if (w == "-p") c.protocols = v;
    } else if (w.starts_with("-")) {
      return {kParam, Sprintf("Unknown option %q", w)};
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() < 2) return {kTooFew, "Too few parameters"};
  if (pos.size() > 2) return {kTooMany, "Too many parameters"};
  c.id = pos[0];
  c.file = pos[1];
  if (!ValidCertID(c.id)) return {kParam, Sprintf("Illegal certificate id %q", c.id)};
  // Because staged changes count, an id can be discarded and loaded again before one commit, but
  // not loaded twice in a row.
  if (CertKnown(c.id)) return {kCant, Sprintf("Certificate with id %s already exists", c.id)};
  // A configured refusal comes before any file is read, so it gives its own status even if the
  // file does not exist.
  for (const auto& [id, status] : opts_.rejectCerts)
    if (id == c.id) return {status, Sprintf("Could not load certificate %s: rejected by the TLS library", c.id)};
  auto pem = ReadWholeFile(c.file);
  if (!pem) return {kParam, Sprintf("Could not read certificate file '%s' (%s)", c.file, pem.error().Text())};
  auto facts = ReadPem(*pem);
  if (!facts) return {kParam, Sprintf("Could not load certificate '%s': %s", c.file, facts.error().Text())};
  c.expiry = facts->expiry;
  // The name given with -i wins over the certificate's common name; with neither, the name is
  // empty.
  c.name = c.sni.empty() ? facts->commonName : c.sni;
  if (!c.key.empty()) {
    // Tests only that the key file can be read; its contents are not kept.
    auto key = ReadWholeFile(c.key);
    if (!key) return {kParam, Sprintf("Could not read private key file '%s' (%s)", c.key, key.error().Text())};
  }
  // Moves c away, so every check and every use of its fields has to come before this point.
  staged_.push_back({false, std::move(c)});
  Changed();
  return {kOK, "Certificate staged, run tls.cert.commit to make it active"};
}

Answer Cache::TlsDiscard(const Args& a) {
  // An id whose discard is already staged counts as unknown, so a second discard is refused.
  if (!CertKnown(a[1])) return {kParam, Sprintf("No certificate with id %s", a[1])};
  CertChange ch;
  ch.discard = true;
  ch.cert.id = a[1];
  staged_.push_back(std::move(ch));
  Changed();
  return {kOK, ""};
}

Answer Cache::TlsCommit() {
  for (auto& ch : staged_) {
    // Runs for loads too, so an id never ends up twice in certs_. A discard followed by a load of
    // the same id leaves the new certificate, now at the end of the list.
    std::erase_if(certs_, [&](const Cert& c) { return c.id == ch.cert.id; });
    if (!ch.discard) certs_.push_back(std::move(ch.cert));
  }
  staged_.clear();
  // Called even when nothing was staged, unlike in the rollback.
  Changed();
  return {kOK, ""};
}

Answer Cache::TlsRollback() {
  if (!staged_.empty()) {
    staged_.clear();
    Changed();
  }
  return {kOK, ""};
}

}  // namespace quorel::sim::quoreld
