// The controller's side in the agent's tests, written apart from the agent's
// code: on the bus, a plain nats.c connection that answers the version ping,
// sends requests and waits for replies; for the reports, how it reads
// signatures and renders numbers. It uses none of the agent's bus code.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "zip/zip.h"

namespace quorel::agent::testing {

// One gzip stream of data.
using zip::Gzip;

class Controller {
 public:
  explicit Controller(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&conn_, url.c_str()), NATS_OK);
  }
  ~Controller() {
    if (ping_) {
      natsSubscription_Unsubscribe(ping_);
      natsSubscription_Destroy(ping_);
    }
    natsConnection_Destroy(conn_);
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  natsConnection* conn() const { return conn_; }

  // Answers every ping on v1.ping.ping with Valid as set by accept.
  void AnswerPings() {
    ASSERT_EQ(natsConnection_Subscribe(&ping_, conn_, "v1.ping.ping", &Controller::OnPing, this), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(conn_), NATS_OK);
  }
  std::atomic<bool> accept{false};
  std::atomic<int> pings{0};
  std::string LastPing() {
    std::lock_guard<std::mutex> l(mu_);
    return lastPing_;
  }
  std::string LastPingReply() {
    std::lock_guard<std::mutex> l(mu_);
    return lastReply_;
  }

  // A request and its reply body; nullopt on no reply, with the status.
  std::optional<std::string> Request(const std::string& subject, std::string_view body, int timeoutMs = 5000,
                                     natsStatus* status = nullptr) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), body.data(), static_cast<int>(body.size()),
                                          timeoutMs);
    if (status) *status = s;
    if (s != NATS_OK) return std::nullopt;
    std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
  }

  // Whether anything listens on subject: a request finds no responders.
  bool Deaf(const std::string& subject) {
    natsStatus s = NATS_OK;
    Request(subject, "[]", 1000, &s);
    return s == NATS_NO_RESPONDERS;
  }

  void Publish(const std::string& subject, std::string_view body, const std::string& reply = "") {
    const int n = static_cast<int>(body.size());
    ASSERT_EQ(reply.empty() ? natsConnection_Publish(conn_, subject.c_str(), body.data(), n)
                            : natsConnection_PublishRequest(conn_, subject.c_str(), reply.c_str(), body.data(), n),
              NATS_OK);
  }

 private:
  static void OnPing(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    auto* self = static_cast<Controller*>(closure);
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->lastPing_.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      self->lastReply_ = natsMsg_GetReply(m) ? natsMsg_GetReply(m) : "";
    }
    self->pings.fetch_add(1);
    const std::string answer = self->accept.load() ? R"({"Valid":true,"Version":"9.1.0"})"
                                                   : R"({"Valid":false,"Version":"9.0.0"})";
    if (natsMsg_GetReply(m)) natsConnection_PublishString(nc, natsMsg_GetReply(m), answer.c_str());
    natsMsg_Destroy(m);
  }

  natsConnection* conn_ = nullptr;
  natsSubscription* ping_ = nullptr;
  std::mutex mu_;
  std::string lastPing_, lastReply_;
};

// RFC 4648 Base32 without padding; empty for a text with other characters.
inline std::string Base32Decode(std::string_view s) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) return {};
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// Shortest round-trip digits in fixed notation.
inline std::string Float(double v) {
  char b[400];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  return std::string(b, r.ptr);
}

}  // namespace quorel::agent::testing
