// pending_merge.h: PendingMerge, the step that merges a unit of work's
// pending table entries into a scan of the stored entries, so the scan's
// visitor sees the table as the unit would leave it: every visible entry
// once, in ascending key order, pending values replacing stored ones and
// pending removals hiding them. Keys compare as byte strings (a prefix
// first). One scan, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace qdb {

using PendingValue = std::shared_ptr<const std::vector<std::uint8_t>>;
// Key to value; none means the unit removed the entry.
using PendingEntries = std::map<std::string, std::optional<PendingValue>, std::less<>>;

// Visitor: bool(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value),
// answering false to stop.
template <class Visitor>
class PendingMerge {
 public:
  using Bytes = std::span<const std::uint8_t>;

  // `keep_going` is the caller's flag, true at the start; the merge writes
  // the visitor's answers into it.
  PendingMerge(const PendingEntries& pending, std::optional<std::string> start, Visitor visitor, bool& keep_going)
      : next_(pending.begin()), end_(pending.end()), start_(std::move(start)), visitor_(visitor), keep_going_(keep_going) {}

  // One stored entry, in ascending key order from the start key; false stops
  // the stored scan.
  bool visit_stored(Bytes key, Bytes value) {
    for (;;) {
      const Entry* ahead = lookahead();
      if (ahead == nullptr) return answer(visitor_(key, value));
      const int order = compare(ahead->first, key);
      if (order < 0) {
        if (!ahead->second) {
          consume();
          continue;
        }
        if (!visitor_(bytes(ahead->first), bytes(**ahead->second))) return answer(false);  // the lookahead stays held
        consume();
        continue;
      }
      if (order == 0) {
        if (!ahead->second) {
          consume();
          return true;  // the stored entry is hidden; the flag is left alone
        }
        const PendingValue replacement = *ahead->second;
        consume();
        return answer(visitor_(key, bytes(*replacement)));
      }
      return answer(visitor_(key, value));
    }
  }

  // After a stored scan that ended without error: the pending entries past
  // the last stored one, when the visitor has not stopped the scan. The held
  // lookahead is skipped like any other entry when it is a removal or lies
  // below the start key.
  void visit_leftovers() {
    if (!keep_going_) return;
    for (;;) {
      const Entry* ahead = lookahead();
      if (ahead == nullptr) return;
      consume();
      if (!ahead->second) continue;
      if (!visitor_(bytes(ahead->first), bytes(**ahead->second))) {
        keep_going_ = false;
        return;
      }
    }
  }

 private:
  using Entry = typename PendingEntries::value_type;

  static Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
  static Bytes bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }
  static int compare(std::string_view pending, Bytes stored) {
    const std::string_view s(reinterpret_cast<const char*>(stored.data()), stored.size());
    return pending.compare(s);  // char_traits<char> compares as unsigned bytes
  }

  const Entry* lookahead() {
    if (!taken_) {
      while (next_ != end_ && start_ && std::string_view(next_->first) < std::string_view(*start_)) ++next_;
      held_ = next_ == end_ ? nullptr : &*next_;
      if (next_ != end_) ++next_;
      taken_ = true;
    }
    return held_;
  }
  void consume() { taken_ = false; }
  bool answer(bool go_on) {
    keep_going_ = go_on;
    return go_on;
  }

  PendingEntries::const_iterator next_, end_;
  std::optional<std::string> start_;
  Visitor visitor_;
  bool& keep_going_;
  const Entry* held_ = nullptr;
  bool taken_ = false;
};

}  // namespace qdb
