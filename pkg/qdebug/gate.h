// The front of the diagnostic HTTP server: one thread that accepts every
// connection, decides whether it may stay, keeps it while it is silent, and
// ends each connection whose client is late with its part. Inside http.cc
// only.
//
// A connection costs no thread. Until its opening is in (its first byte;
// over TLS its whole client hello) it is the gate's own (a descriptor and a
// small record); then it is handed to the HTTP library, whose polling
// threads serve it. Every connection, the
// gate's and the library's, has a record here; the library's threads tell
// the gate where each of theirs is (Enter), so that the gate knows its
// deadline and whether it may be cut.
//
// Admission: up to `cap` connections at once. A newcomer beyond that takes
// the place of one that has not sent its whole request: one of the gate's
// own first (silent, or stalled within its TLS hello), then one of the
// library's that is still sending; among those, one of the address that
// holds the most connections, and of that address the one waiting the
// longest. A
// connection whose handler runs or whose answer goes out is never cut for a
// newcomer; when every one is such, the newcomer is closed at once. The
// library's connections that are cut take a moment to end: up to an eighth
// of `cap` more descriptors are allowed for them, and once those are taken
// too, the gate stops accepting until one has ended (newcomers wait in the
// listen queue meanwhile).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qdebug/http.h"

namespace quorel::qdebug::internal {

// The key a client's connections are counted by: an IPv4 address (also one
// mapped into IPv6) as its 4 bytes, an IPv6 address by its first 64 bits,
// since one host has a whole /64 to connect from; empty for anything else.
std::string ClientKey(const sockaddr* sa);

// Where one of the library's connections is in its current request.
enum class Phase {
  kHeader,   // waiting for the request line and header: may be cut for a newcomer
  kBody,     // header complete, body being read: may be cut for a newcomer
  kHandler,  // a handler runs; no deadline, never cut
  kAnswer,   // the answer goes out, until writeTimeout
};

class Gate {
 public:
  // Hands a connection that has sent its first bytes to the library; false
  // when the library did not take it (the descriptor is then closed).
  using Hand = std::function<bool(int fd, const sockaddr* peer, socklen_t len)>;

  // At most cap connections (see above), their clients speaking TLS or
  // plain HTTP; the deadlines come from limits.
  Gate(const HTTPLimits& limits, bool tls, unsigned cap, Hand hand);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Starts the gate's thread on a listening socket, which stays the
  // caller's; false when the thread's resources cannot be had.
  bool Start(int listenFd);
  // Ends the thread and closes the connections that the library was not
  // given yet. The library's connections are the library's to close.
  void Stop();

  // Called by the library's threads. Started: the library took the
  // connection on fd; returns its record, or null when the connection is no
  // longer the server's (its deadline passed on the way), in which case it
  // has been shut down. Closed: the library ends it; its record goes.
  void* Started(int fd);
  void Closed(void* rec);
  // Moves the connection to the phase; kAnswer's deadline is given, the
  // others follow from the limits. Returns the requests answered on the
  // connection so far (counting this answer for kAnswer).
  int Enter(void* rec, Phase p, std::chrono::steady_clock::time_point answerDeadline = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::qdebug::internal
