// The invalidation requests over libcurl.
#include "agent/invalidate/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

namespace quorel::agent::invalidate {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The authorities libcurl checks against by default (its build's bundle).
const std::string& DefaultCAFile() {
  static const std::string path = [] {
    std::string p;
    if (CURL* h = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v) p = v;
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the header callback collects of one answer.
struct Collected {
  std::optional<std::string> invalidated;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // A new status line starts the headers of a new answer (after a 1xx one).
  if (line.starts_with("HTTP/")) {
    c->invalidated.reset();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || c->invalidated) return len;
  if (!IEquals(line.substr(0, colon), "X-Invalidated-Objects")) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  c->invalidated = std::string(value);
  return len;
}

size_t OnBody(char*, size_t size, size_t n, void*) { return size * n; }

// "host:port" into the connect-to form "::host:port" (every host and port
// of a URL goes there), an IPv6 address in brackets.
std::string ConnectTo(const std::string& dial) {
  const size_t colon = dial.rfind(':');
  std::string host = dial.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : dial.substr(colon + 1);
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return "::" + host + ":" + port;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

Client::~Client() {
  for (void* h : free_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::TakeHandle() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      void* h = free_.back();
      free_.pop_back();
      return h;
    }
  }
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  return h;
}

void Client::GiveHandle(void* handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> l(mu_);
  free_.push_back(handle);
}

Handles::~Handles() {
  for (auto& [client, handle] : taken_) client->GiveHandle(handle);
}

void* Handles::For(Client& client) {
  for (auto& [c, h] : taken_) {
    if (c == &client) return h;
  }
  void* h = client.TakeHandle();
  if (h) taken_.emplace_back(&client, h);
  return h;
}

Response Perform(Client& client, void* handle, const Request& req, Duration limit) {
  Response out;
  CURL* h = static_cast<CURL*>(handle);
  if (!h) {
    out.error = "cannot make an HTTP client handle";
    return out;
  }
  const Settings& s = client.settings();
  SList connectTo, headers;
  if (!connectTo.Append(ConnectTo(s.dial))) {
    out.error = "out of memory";
    return out;
  }
  bool accept = false;
  for (const auto& [name, value] : req.headers) {
    if (IEquals(name, "Accept")) accept = true;
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      out.error = "out of memory";
      return out;
    }
  }
  // Only the headers the request names.
  if (!accept) headers.Append("Accept:");

  // A wildcard name ("*.example.com") is no URL host. Over plain HTTP the
  // URL host only keys the connections (the Host header is sent as
  // prepared), so a stand-in name serves; over TLS it is the server name
  // and the name checked, and the request fails as libcurl refuses it.
  std::string urlHost = s.serverName;
  if (req.scheme == "http") std::replace(urlHost.begin(), urlHost.end(), '*', '_');
  const std::string url = req.scheme + "://" + urlHost + "/";
  const long ms = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Collected got;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, req.target.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify ? 2L : 0L);
  const std::string& ca = s.caFile.empty() ? DefaultCAFile() : s.caFile;
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.empty() ? nullptr : ca.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    const bool get = req.method.empty() || req.method == "GET";
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, get ? nullptr : req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // Nothing of this call may stay behind in the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  out.invalidated = std::move(got.invalidated);
  return out;
}

}  // namespace quorel::agent::invalidate
