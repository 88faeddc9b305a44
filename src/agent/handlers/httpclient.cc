// The HTTP relay: one request made for the controller, over HTTP or HTTPS
// only (redirects included), with the answer sent back on the bus.
#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <mutex>

#include "agent/agent/agent.h"
#include "core/format.h"
#include "core/textform.h"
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

// The scheme, host and port of a URL, lower case, the port filled in from
// the scheme; empty when the URL does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(const std::string& url) {
  Origin o;
  CURLU* u = curl_url();
  if (!u) return o;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return o;
  auto part = [u](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return text::ToLowerASCII(out);
  };
  o.scheme = part(CURLUPART_SCHEME, 0);
  o.host = part(CURLUPART_HOST, 0);
  o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

// A URL the relay may request: HTTP or HTTPS, checked before anything is
// sent.
Error CheckURL(const std::string& op, const std::string& shown, const std::string& url) {
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, void (*)(CURLU*)> uGuard(u, curl_url_cleanup);
  if (!u || curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Errorf("parse %q: invalid URL", url);
  char* scheme = nullptr;
  std::string schemeText;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) schemeText = scheme;
  curl_free(scheme);
  schemeText = text::ToLowerASCII(schemeText);
  if (schemeText != "http" && schemeText != "https")
    return Errorf("%s %q: unsupported protocol scheme %q", op, shown, schemeText);
  return {};
}

// One request of a redirect chain.
struct Hop {
  std::string url;
  std::string method;
  bool withBody = false;
  // Credentials and a given Host go only to the origin first asked.
  bool sameOrigin = true;
};

// The next request after a redirect with this status, as the platform's
// HTTP client makes it: after 301, 302 and 303 a request other than GET or
// HEAD becomes a GET, and no body goes along; 307 and 308 repeat the method
// and the body. False for a status that is not followed.
bool FollowRedirect(long status, Hop& next) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.withBody = false;
      return true;
    case 307:
    case 308:
      return true;
    default:
      return false;
  }
}

// Headers that only the first origin gets: libcurl keeps them from other
// hosts when it follows a redirect itself.
bool OriginOnlyHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Cookie" || canonical == "Host";
}

// Performs the request, following redirects here rather than in libcurl,
// which would keep a custom method (and its body) across a 301, 302 or 303;
// the response or the error's text.
Result<ds::NATSHTTPResponse> Perform(const ds::NATSHTTPRequest& r) {
  const std::string method = r.Method.empty() ? "GET" : r.Method;
  const std::string op = Op(method);
  if (!ValidToken(method)) return Fail(Errorf("net/http: invalid method %q", method));

  GlobalInit();
  if (Error e = CheckURL(op, r.URL, r.URL)) return Fail(e);

  // The header lines for the first origin, and for others.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> otherHeaders(nullptr, curl_slist_free_all);
  auto append = [](std::unique_ptr<curl_slist, void (*)(curl_slist*)>& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    if (!list) list.reset(head);  // the head stays the same afterwards
    return true;
  };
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
        if (!append(headers, line) || (!OriginOnlyHeader(canonical) && !append(otherHeaders, line)))
          return Fail(Error::New("net/http: cannot build the request headers"));
      }
    }
  }

  CURL* h = curl_easy_init();
  if (!h) return Fail(Error::New("net/http: cannot create a request"));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.EffectiveTimeout());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool hasBody = r.Body && !r.Body->empty();
  const Origin first = OriginOf(r.URL);

  Hop hop{r.URL, method, hasBody, true};
  for (long redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail(Errorf("%s %q: Operation timed out after %d milliseconds", op, r.URL, timeout.count()));
    // The connections stay in the handle for the next hop.
    curl_easy_reset(h);
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (curl_slist* list = hop.sameOrigin ? headers.get() : otherHeaders.get())
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (hop.withBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.Body->data()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body->size()));
    }
    if (hop.method == "GET" && !hop.withBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST") {
      if (!hop.withBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      }
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (t.tooLarge) return Fail(Errorf("%s %q: response body larger than %d bytes", op, r.URL, kMaxBody));
      const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return Fail(Errorf("%s %q: %s", op, r.URL, why));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    Hop next = hop;
    if (location && FollowRedirect(status, next)) {
      if (redirects == kMaxRedirects)
        return Fail(Errorf("%s %q: Maximum (%d) redirects followed", op, r.URL, kMaxRedirects));
      next.url = location;
      if (Error e = CheckURL(op, r.URL, next.url)) return Fail(e);
      next.sameOrigin = OriginOf(next.url) == first;
      hop = std::move(next);
      continue;
    }
    ds::NATSHTTPResponse out;
    out.StatusCode = status;
    out.Header = std::move(t.header);
    out.Body = std::vector<uint8_t>(t.body.begin(), t.body.end());
    return out;
  }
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
  auto nc = bus.Connection();
  HandleNatsError(nc ? nc->Publish(reply, out) : Error::New("nats: connection closed"), {"HTTPClient"});
}

}  // namespace quorel::agent
