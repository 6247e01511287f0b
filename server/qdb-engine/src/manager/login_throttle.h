// login_throttle.h: LoginThrottle, the back-off of failed logins per peer
// address and per user name. After a few failures in a row an address, or a
// user name (wherever its failures came from), is refused without any
// password check until its back-off has passed; the back-off doubles with
// each further failure up to a cap, and a successful login clears it. This
// bounds password guessing, from one address or spread over many, and the
// Argon2 work it can demand.
//
// A user name's back-off does not refuse an address that has signed in as
// that user before: guessing at a name elsewhere cannot lock its owner out
// of the places it signs in from (its own address's back-off still holds).
//
// Thread-safe (one mutex, held for map updates only). Bounded: each of the
// address table, the name table and the remembered sign-ins holds at most
// kMaxEntries; when full, settled entries go first, then the one whose
// back-off ends soonest (the oldest sign-in). Names longer than any user
// name can be are not tracked: they cannot sign in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"
#include "util/mutex.h"

namespace qdb {

class LoginThrottle {
 public:
  static constexpr std::uint32_t kFreeFailures = 3;
  static constexpr std::uint64_t kBaseDelayNanos = 250'000'000;
  static constexpr std::uint64_t kMaxDelayNanos = 30'000'000'000;
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxNameBytes = 256;

  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  // Whether the user may try now from the peer. An empty peer has no
  // back-off of its own and is never a remembered sign-in place.
  bool admit(std::string_view peer, std::string_view user);
  void record_failure(std::string_view peer, std::string_view user);
  void record_success(std::string_view peer, std::string_view user);

  // What the tables hold now.
  struct Sizes {
    std::size_t peers = 0;
    std::size_t users = 0;
    std::size_t places = 0;  // remembered sign-ins
  };
  Sizes sizes();

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::uint64_t blocked_until = 0;  // monotonic nanoseconds
  };
  // One table of back-offs by key.
  struct BackOff {
    std::unordered_map<std::string, Entry> entries;
    bool blocks(const std::string& key, std::uint64_t now) const;
    void fail(const std::string& key, std::uint64_t now);
    void make_room(std::uint64_t now);
  };
  struct State {
    BackOff peers;
    BackOff users;
    // "user\npeer" -> monotonic time of its last successful sign-in.
    std::unordered_map<std::string, std::uint64_t> signed_in_from;
  };
  static bool tracked(std::string_view user) { return user.size() <= kMaxNameBytes; }
  static std::string place(std::string_view user, std::string_view peer);

  const Clock& clock_;
  Mutex<State> state_;
};

}  // namespace qdb
