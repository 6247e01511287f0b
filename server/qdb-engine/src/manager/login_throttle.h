// login_throttle.h: LoginThrottle, the back-off of failed logins. A user name
// backs off per (name, place) pair: after a few failures in a row that name
// is refused from that place, without a password check, until its back-off
// has passed; the back-off doubles with each further failure up to a cap,
// and a successful login clears it. Names that are no user's back off per
// place alone, and hold back only such names. So the failures of one name
// never refuse another name, nor the same name from another place: no one
// can keep a user's right password out from where the guesser is not.
//
// The places a user has signed in from are remembered per user, and there
// the pair's back-off stops at kPlaceMaxDelayNanos: failures where a user
// signs in are mostly its owner's typing, and a stranger behind the same
// address (a shared router, another program on the same machine) holds the
// owner back for no more than that per failure.
//
// A place is an address as the caller knows it (the peer host, or an
// address a trusted front names for its own caller); an empty place is one
// like any other.
//
// Thread-safe (one mutex, held for map updates only). Bounded: the pair
// table and the place table hold at most kMaxEntries each; when full,
// settled entries go first, then the one whose back-off ends soonest. Each
// user remembers at most kMaxPlacesPerUser places (its oldest goes first)
// and all users kMaxPlaces together, the oldest place of the user holding
// the most going first, so no account can push out another's places. Names
// longer than any user name can be are not tracked: they cannot sign in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"

namespace qdb {

class LoginThrottle {
 public:
  static constexpr std::uint32_t kFreeFailures = 3;
  static constexpr std::uint64_t kBaseDelayNanos = 250'000'000;
  static constexpr std::uint64_t kMaxDelayNanos = 30'000'000'000;
  static constexpr std::uint64_t kPlaceMaxDelayNanos = 2'000'000'000;
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxPlacesPerUser = 64;
  static constexpr std::size_t kMaxPlaces = 16384;
  static constexpr std::size_t kMaxNameBytes = 256;

  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  // Whether the name may be tried now from the place. `known`: the name is
  // a user that could sign in (the catalog holds its credential).
  bool admit(std::string_view place, std::string_view user, bool known);
  void record_failure(std::string_view place, std::string_view user, bool known);
  void record_success(std::string_view place, std::string_view user);

  // What the tables hold now.
  struct Sizes {
    std::size_t pairs = 0;
    std::size_t places = 0;      // back-offs of names that are no user's
    std::size_t remembered = 0;  // remembered sign-in places, every user's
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
    void fail(const std::string& key, std::uint64_t now, std::uint64_t max_delay);
    void make_room(std::uint64_t now);
  };
  struct Place {
    std::string place;
    std::uint64_t last_sign_in = 0;  // monotonic nanoseconds
  };
  struct State {
    BackOff pairs;   // "user\nplace"
    BackOff places;  // names that are no user's, by place
    std::unordered_map<std::string, std::vector<Place>> remembered;  // by user
    std::size_t remembered_count = 0;
  };
  static bool tracked(std::string_view user) { return user.size() <= kMaxNameBytes; }
  static std::string pair_key(std::string_view user, std::string_view place);
  static bool remembers(const State& s, std::string_view user, std::string_view place);
  static void remember(State& s, std::string_view user, std::string_view place, std::uint64_t now);

  const Clock& clock_;
  Mutex<State> state_;
};

}  // namespace qdb
