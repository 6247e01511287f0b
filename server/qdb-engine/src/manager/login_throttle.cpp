/*
 * Keeps failure counts in two tables, one by user and place for known users and one by place for
 * other names, plus the places each user has signed in from. admit only reads; the caller reports
 * the outcome through record_failure or record_success, which change what the next admit sees.
 * Each of these calls reads the clock, then does its work in a single locked step on the shared
 * state.
 */
#include "manager/login_throttle.h"

#include <algorithm>

namespace qdb {

bool LoginThrottle::BackOff::blocks(const std::string& key, std::uint64_t now) const {
  const auto it = entries.find(key);
  return it != entries.end() && now < it->second.blocked_until;
}

void LoginThrottle::BackOff::fail(const std::string& key, std::uint64_t now, std::uint64_t max_delay) {
  auto it = entries.find(key);
  if (it == entries.end()) {
    if (entries.size() >= kMaxEntries) make_room(now);
    it = entries.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  if (e.failures < kFreeFailures) return;
  // The third failure waits 250 ms, the fourth 500 ms, the sixth 2 s; the tenth would wait 32 s
  // and is cut to the 30 s cap. Stopping at 16 doublings keeps the shift within 64 bits.
  const std::uint32_t doublings = std::min<std::uint32_t>(e.failures - kFreeFailures, 16);
  const std::uint64_t delay = std::min(kBaseDelayNanos << doublings, max_delay);
  e.blocked_until = now + delay;
}

void LoginThrottle::BackOff::make_room(std::uint64_t now) {
  // Entries below three failures never had a back-off and go in one sweep. Those that had one keep
  // their count even after it has passed, so the next failure goes on doubling.
  std::erase_if(entries, [&](const auto& p) { return p.second.blocked_until <= now && p.second.failures < kFreeFailures; });
  if (entries.size() < kMaxEntries) return;
  const auto soonest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.blocked_until < b.second.blocked_until;
  });
  entries.erase(soonest);
}

std::string LoginThrottle::pair_key(std::string_view user, std::string_view place) {
  // A place holds no line feed, so the last one splits the key.
  std::string key(user);
  key += '\n';
  key += place;
  return key;
}

bool LoginThrottle::remembers(const State& s, std::string_view user, std::string_view place) {
  const auto it = s.remembered.find(std::string(user));
  if (it == s.remembered.end()) return false;
  return std::ranges::any_of(it->second, [&](const Place& p) { return p.place == place; });
}

void LoginThrottle::remember(State& s, std::string_view user, std::string_view place, std::uint64_t now) {
  // This may insert an empty list for a new user; the reference must stay valid until the
  // push_back at the end.
  std::vector<Place>& mine = s.remembered[std::string(user)];
  for (Place& p : mine) {
    if (p.place == place) {
      p.last_sign_in = now;
      return;
    }
  }
  const auto drop_oldest = [&](std::vector<Place>& of) {
    of.erase(std::ranges::min_element(of, {}, &Place::last_sign_in));
    --s.remembered_count;
  };
  if (mine.size() >= kMaxPlacesPerUser) {
    // One out and one in leaves the total unchanged, so the overall limit needs no check here.
    drop_oldest(mine);
  } else if (s.remembered_count >= kMaxPlaces) {
    // The user holding the most places gives one up: an account that signs
    // in from everywhere pushes out only its own.
    auto most = std::ranges::max_element(s.remembered, {}, [](const auto& e) { return e.second.size(); });
    drop_oldest(most->second);
    // The user giving up a place can be this one, when nobody holds more than one. Its emptied
    // list must then stay, since mine refers to it.
    if (most->second.empty() && &most->second != &mine) s.remembered.erase(most);
  }
  mine.push_back(Place{std::string(place), now});
  ++s.remembered_count;
}

bool LoginThrottle::admit(std::string_view place, std::string_view user, bool known) {
  const std::uint64_t now = clock_.mono_nanos();
  return state_.with([&](State& s) {
    if (!known) return !s.places.blocks(std::string(place), now);
    return !tracked(user) || !s.pairs.blocks(pair_key(user, place), now);
  });
}

void LoginThrottle::record_failure(std::string_view place, std::string_view user, bool known) {
  const std::uint64_t now = clock_.mono_nanos();
  state_.with([&](State& s) {
    if (!known) {
      s.places.fail(std::string(place), now, kMaxDelayNanos);
      return;
    }
    if (!tracked(user)) return;
    // The cap is chosen at each failure: the seventh in a row waits 2 s from a remembered place
    // and 4 s from elsewhere.
    const std::uint64_t cap = remembers(s, user, place) ? kPlaceMaxDelayNanos : kMaxDelayNanos;
    s.pairs.fail(pair_key(user, place), now, cap);
  });
}

void LoginThrottle::record_success(std::string_view place, std::string_view user) {
  const std::uint64_t now = clock_.mono_nanos();
  state_.with([&](State& s) {
    if (!tracked(user)) return;
    // Erasing the entry restarts the count at zero for this pair only; the table by place is left
    // as it is.
    s.pairs.entries.erase(pair_key(user, place));
    remember(s, user, place, now);
  });
}

LoginThrottle::Sizes LoginThrottle::sizes() {
  return state_.with(
      [](State& s) { return Sizes{s.pairs.entries.size(), s.places.entries.size(), s.remembered_count}; });
}

}  // namespace qdb
