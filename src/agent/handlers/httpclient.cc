// The HTTP relay: one request made for the controller, over HTTP or HTTPS
// only (redirects included), with the answer sent back on the bus.
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "agent/agent/agent.h"
#include "core/format.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

// Redirects followed before the request fails.
constexpr long kMaxRedirects = 10;
// The largest response body relayed.
constexpr size_t kMaxBody = size_t{64} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as request errors name the method.
std::string Op(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// "content-type" -> "Content-Type"; a key with other than token characters
// stays as it is.
std::string CanonicalKey(std::string_view k) {
  if (!ValidToken(k)) return std::string(k);
  std::string s(k);
  bool upper = true;
  for (char& c : s) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return s;
}

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::map<std::string, std::vector<std::string>> header;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->header.clear();  // a new response (a redirect's target, or after 100 Continue)
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->header[CanonicalKey(line.substr(0, colon))].emplace_back(value);
  return len;
}

// Performs the request; the response or the error's text.
Result<ds::NATSHTTPResponse> Perform(const ds::NATSHTTPRequest& r) {
  const std::string method = r.Method.empty() ? "GET" : r.Method;
  const std::string op = Op(method);
  if (!ValidToken(method)) return Fail(Errorf("net/http: invalid method %q", method));

  GlobalInit();
  // The scheme is checked before anything is sent.
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, void (*)(CURLU*)> uGuard(u, curl_url_cleanup);
  if (!u || curl_url_set(u, CURLUPART_URL, r.URL.c_str(), 0) != CURLUE_OK)
    return Fail(Errorf("parse %q: invalid URL", r.URL));
  char* scheme = nullptr;
  std::string schemeText;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) schemeText = scheme;
  curl_free(scheme);
  for (auto& c : schemeText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (schemeText != "http" && schemeText != "https")
    return Fail(Errorf("%s %q: unsupported protocol scheme %q", op, r.URL, schemeText));

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  if (r.Header) {
    for (const auto& [key, values] : *r.Header) {
      if (!ValidToken(key)) return Fail(Errorf("net/http: invalid header field name %q", key));
      // The client frames the request from its body: a length or coding
      // given here would announce a body other than the one sent.
      const std::string canonical = CanonicalKey(key);
      if (canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Trailer") continue;
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) return Fail(Errorf("net/http: invalid header field value for %q", key));
        // "Key;" sends a header with an empty value; "Key: " followed by
        // blanks only would drop the header, so such a value goes as empty
        // too (the blanks around a value are not part of it).
        const bool blank = v.find_first_not_of(" \t") == std::string::npos;
        const std::string line = blank ? key + ";" : key + ": " + v;
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (!head) return Fail(Error::New("net/http: cannot build the request headers"));
        if (!headers) headers.reset(head);  // the head stays the same afterwards
      }
    }
  }

  CURL* h = curl_easy_init();
  if (!h) return Fail(Error::New("net/http: cannot create a request"));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeoutMs = static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(r.EffectiveTimeout()).count()));
  curl_easy_setopt(h, CURLOPT_URL, r.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const bool hasBody = r.Body && !r.Body->empty();
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.Body->data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body->size()));
  }
  if (method == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    if (!hasBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.tooLarge) return Fail(Errorf("%s %q: response body larger than %d bytes", op, r.URL, kMaxBody));
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Errorf("%s %q: %s", op, r.URL, why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ds::NATSHTTPResponse out;
  out.StatusCode = status;
  out.Header = std::move(t.header);
  out.Body = std::vector<uint8_t>(t.body.begin(), t.body.end());
  return out;
}

}  // namespace

void Agent::HTTPClient(const std::string&, const std::string& reply, ds::NATSHTTPRequest request) {
  log::Debug("ACME HTTP %s %s", request.Method, request.URL);
  ds::NATSHTTPResponse out;
  auto r = Perform(request);
  if (r) {
    out = std::move(*r);
  } else {
    out.Error = r.error().Text();
  }
  auto nc = NC();
  HandleNatsError(nc ? nc->Publish(reply, out) : Error::New("nats: connection closed"), {"HTTPClient"});
}

}  // namespace quorel::agent
