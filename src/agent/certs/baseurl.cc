// The host of the base URL: the name the agent's own certificate is loaded
// for; and the store's base-URL certificate.
#include "agent/certs/entries.h"
#include "agent/certs/store.h"
#include "args/accessors.h"
#include "core/format.h"

namespace quorel::agent::certs {

namespace {

// Turns the text of a base URL into a bare host name, and gives locked access to the certificate
// and host name a Store keeps for that URL. HostnameFromBaseURL passes the text to URLHost, which
// checks it and cuts out the host with its port, then to Hostname, which strips port and brackets.
// The Store methods share baseTLS_ and take baseTLSMutex_ for each access; nothing here stores the
// parsed name.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// The authority's host with its port, as a general URL parser reads it:
// scheme ":" then "//" authority; without a scheme or without "//" there is
// no host. Errors name the reason.
Result<std::string> URLHost(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::New("net/url: invalid control character in URL"));
    }
  }
  if (size_t h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  std::string_view rest = s;
  bool scheme = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is then read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      scheme = true;
      // A host and port without a scheme land here too: "cdn.example:8443/api" gives the scheme
      // "cdn.example" and the rest "8443/api", which has no "//" and so no host.
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//") || (!scheme && rest.starts_with("///"))) return std::string();
  std::string_view authority = rest.substr(2);
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  std::string_view host = authority;
  // The last '@' ends the user information, so an earlier one belongs to it and not to the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(end + 1))) {
      return Fail(Errorf("invalid port %q after host", host.substr(end + 1)));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail(Errorf("invalid port %q after host", host.substr(colon)));
  }
  if (host.find('%') != std::string_view::npos) return Fail(Errorf("invalid URL escape in host %q", host));
  return std::string(host);
}

// The host without its port and without the brackets of an IPv6 literal.
std::string_view Hostname(std::string_view host) {
  // In "[::1]" the last colon also looks like a port, ":1", but the text before it does not end
  // with "]", so nothing is cut. "[::1]:8443" loses ":8443" here and its brackets below, giving
  // "::1".
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    if (!host.starts_with("[") || host.substr(0, colon).ends_with("]")) host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Result<std::string> HostnameFromBaseURL(std::string_view baseURL) {
  if (baseURL.empty()) return Fail(Error::New("could not parse hostname from baseURL, baseURL is empty"));
  auto host = URLHost(baseURL);
  if (!host) {
    return Fail(Errorf("could not parse hostname from baseURL: %s, Error: %w", baseURL,
                       Error::New(Sprintf("parse %q: %v", baseURL, host.error()))));
  }
  std::string name(Hostname(*host));
  // URLHost succeeds with an empty text when there is no host, so that case becomes an error only
  // here.
  if (name.empty()) return Fail(Errorf("could not parse hostname from baseURL: %s", baseURL));
  return name;
}

Result<std::string> getHostnameFromBaseURL() { return HostnameFromBaseURL(args::GetAgentBaseURL()); }

ds::CertificateTLS Store::BaseCertificate() const {
  // The lock is held until the returned copy is made, so callers keep a record that later setters
  // do not change.
  ReadLock l(baseTLSMutex_);
  return baseTLS_.certificate;
}

std::string Store::BaseCertificateSHA() const {
  ReadLock l(baseTLSMutex_);
  return baseTLS_.certificate.SHA;
}

void Store::SetBaseCertificate(ds::CertificateTLS certificate) {
  WriteLock l(baseTLSMutex_);
  baseTLS_.certificate = std::move(certificate);
}

std::string Store::BaseHostname() const {
  ReadLock l(baseTLSMutex_);
  return baseTLS_.hostname;
}

void Store::SetBaseHostname(std::string hostname) {
  // Host name and certificate are set under separate locks, so a reader between the two setters
  // sees one new and one old.
  WriteLock l(baseTLSMutex_);
  baseTLS_.hostname = std::move(hostname);
}

}  // namespace quorel::agent::certs
