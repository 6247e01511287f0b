#include "manager/login_throttle.h"

#include <algorithm>

namespace qdb {

bool LoginThrottle::BackOff::blocks(const std::string& key, std::uint64_t now) const {
  const auto it = entries.find(key);
  return it != entries.end() && now < it->second.blocked_until;
}

void LoginThrottle::BackOff::fail(const std::string& key, std::uint64_t now) {
  auto it = entries.find(key);
  if (it == entries.end()) {
    if (entries.size() >= kMaxEntries) make_room(now);
    it = entries.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  if (e.failures < kFreeFailures) return;
  const std::uint32_t doublings = std::min<std::uint32_t>(e.failures - kFreeFailures, 16);
  const std::uint64_t delay = std::min(kBaseDelayNanos << doublings, kMaxDelayNanos);
  e.blocked_until = now + delay;
}

void LoginThrottle::BackOff::make_room(std::uint64_t now) {
  std::erase_if(entries, [&](const auto& p) { return p.second.blocked_until <= now && p.second.failures < kFreeFailures; });
  if (entries.size() < kMaxEntries) return;
  const auto soonest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.blocked_until < b.second.blocked_until;
  });
  entries.erase(soonest);
}

std::string LoginThrottle::place(std::string_view user, std::string_view peer) {
  std::string key(user);
  key += '\n';
  key += peer;
  return key;
}

bool LoginThrottle::admit(std::string_view peer, std::string_view user) {
  const std::uint64_t now = clock_.mono_nanos();
  return state_.with([&](State& s) {
    if (!peer.empty() && s.peers.blocks(std::string(peer), now)) return false;
    if (!tracked(user) || !s.users.blocks(std::string(user), now)) return true;
    return !peer.empty() && s.signed_in_from.contains(place(user, peer));
  });
}

void LoginThrottle::record_failure(std::string_view peer, std::string_view user) {
  const std::uint64_t now = clock_.mono_nanos();
  state_.with([&](State& s) {
    if (!peer.empty()) s.peers.fail(std::string(peer), now);
    // Failures from a place the user signs in from are its owner's typing,
    // or the address's own back-off deals with them.
    if (tracked(user) && (peer.empty() || !s.signed_in_from.contains(place(user, peer)))) {
      s.users.fail(std::string(user), now);
    }
  });
}

void LoginThrottle::record_success(std::string_view peer, std::string_view user) {
  const std::uint64_t now = clock_.mono_nanos();
  state_.with([&](State& s) {
    if (!peer.empty()) s.peers.entries.erase(std::string(peer));
    if (!tracked(user)) return;
    s.users.entries.erase(std::string(user));
    if (peer.empty()) return;
    std::string key = place(user, peer);
    if (!s.signed_in_from.contains(key) && s.signed_in_from.size() >= kMaxEntries) {
      const auto oldest = std::min_element(s.signed_in_from.begin(), s.signed_in_from.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      s.signed_in_from.erase(oldest);
    }
    s.signed_in_from.insert_or_assign(std::move(key), now);
  });
}

LoginThrottle::Sizes LoginThrottle::sizes() {
  return state_.with([](State& s) { return Sizes{s.peers.entries.size(), s.users.entries.size(), s.signed_in_from.size()}; });
}

}  // namespace qdb
