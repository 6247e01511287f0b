// login_throttle.h: LoginThrottle, the back-off of failed logins per peer
// address. After a few failures in a row a peer is refused without any
// password check until its back-off has passed; the back-off doubles with
// each further failure up to a cap, and a successful login clears it. This
// bounds both password guessing and the Argon2 work a peer can demand.
//
// Thread-safe (one mutex, held for a map update only). Bounded: at most
// kMaxPeers addresses are tracked; when full, settled entries go first, then
// the one whose back-off ends soonest.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"

namespace qdb {

class LoginThrottle {
 public:
  static constexpr std::uint32_t kFreeFailures = 3;
  static constexpr std::uint64_t kBaseDelayNanos = 250'000'000;
  static constexpr std::uint64_t kMaxDelayNanos = 30'000'000'000;
  static constexpr std::size_t kMaxPeers = 4096;

  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  // Whether the peer may try now. An empty peer is never throttled.
  bool admit(std::string_view peer);
  void record_failure(std::string_view peer);
  void record_success(std::string_view peer);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::uint64_t blocked_until = 0;  // monotonic nanoseconds
  };
  void make_room(std::uint64_t now);  // under mu_

  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> peers_;  // guarded by mu_
};

}  // namespace qdb
