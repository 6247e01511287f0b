#include "manager/login_throttle.h"

#include <algorithm>

namespace qdb {

bool LoginThrottle::admit(std::string_view peer) {
  if (peer.empty()) return true;
  std::lock_guard lock(mu_);
  const auto it = peers_.find(std::string(peer));
  return it == peers_.end() || clock_.mono_nanos() >= it->second.blocked_until;
}

void LoginThrottle::record_failure(std::string_view peer) {
  if (peer.empty()) return;
  const std::uint64_t now = clock_.mono_nanos();
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) make_room(now);
    it = peers_.emplace(std::string(peer), Entry{}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  if (e.failures < kFreeFailures) return;
  const std::uint32_t doublings = std::min<std::uint32_t>(e.failures - kFreeFailures, 16);
  const std::uint64_t delay = std::min(kBaseDelayNanos << doublings, kMaxDelayNanos);
  e.blocked_until = now + delay;
}

void LoginThrottle::record_success(std::string_view peer) {
  if (peer.empty()) return;
  std::lock_guard lock(mu_);
  peers_.erase(std::string(peer));
}

void LoginThrottle::make_room(std::uint64_t now) {
  std::erase_if(peers_, [&](const auto& p) { return p.second.blocked_until <= now && p.second.failures < kFreeFailures; });
  if (peers_.size() < kMaxPeers) return;
  const auto soonest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.blocked_until < b.second.blocked_until;
  });
  peers_.erase(soonest);
}

}  // namespace qdb
