/*
 * Sets how long a toast lives and takes toasts out of the list, by id, by expiry or all together,
 * returning what it removes so the caller can settle the deletions they carry.
 */
#include "shell/toast.h"

#include <algorithm>
#include <utility>

namespace qdb::app {

std::int64_t Toast::lifetime_ms() const {
  if (undo) return 8000;
  return kind == ToastKind::Info ? 4000 : 9000;
}

std::optional<Toast> Toasts::take(std::uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Toast& t) { return t.id == id; });
  if (it == list.end()) return std::nullopt;
  Toast t = std::move(*it);
  list.erase(it);
  return t;
}

std::vector<Toast> Toasts::take_all() { return std::exchange(list, {}); }

std::vector<Toast> Toasts::take_expired(std::int64_t now_mono_ms) { return partition_expired_toasts(list, now_mono_ms); }

std::optional<std::int64_t> Toasts::next_deadline() const {
  std::optional<std::int64_t> best;
  for (const auto& t : list) {
    const std::int64_t d = t.created_mono_ms + t.lifetime_ms();
    if (!best || d < *best) best = d;
  }
  return best;
}

std::vector<Toast> partition_expired_toasts(std::vector<Toast>& list, std::int64_t now_mono_ms) {
  std::vector<Toast> kept, gone;
  // An Info toast created at 1000 goes from 5000 on. The >= matches the time next_deadline gives,
  // so a frame woken exactly then finds it expired.
  for (auto& t : list) (now_mono_ms - t.created_mono_ms >= t.lifetime_ms() ? gone : kept).push_back(std::move(t));
  list = std::move(kept);
  return gone;
}

}  // namespace qdb::app
