// byte_budget.h: ByteBudget, a count of bytes that many holders share under
// one limit (the decoded messages in flight, the results held open), and
// ByteCharge, one holder's share of it, given back when the holder drops it;
// with the heap's rounding of a request, so what is counted is what the
// process really holds.
//
// ByteBudget is thread-safe (one atomic counter, and its parent's). A ByteCharge belongs to one
// thread at a time; it takes from its budget in blocks, so a decoder adding
// a few bytes per value seldom touches the shared counter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#endif

namespace qdb {

// The block the heap hands out for a request of n bytes: mimalloc's size
// class when it is the allocator; otherwise glibc's malloc, which adds an
// 8-byte header, rounds to 16 bytes, gives at least 32, and maps a block of
// 128 KiB or more on its own, in whole pages.
inline std::uint64_t allocation_bytes(std::uint64_t n) {
#ifdef QDB_MIMALLOC
  return mi_good_size(n);
#else
  if (n >= (std::uint64_t{128} << 10)) return (n + 16 + 4095) & ~std::uint64_t{4095};
  const std::uint64_t block = (n + 8 + 15) & ~std::uint64_t{15};
  return block < 32 ? 32 : block;
#endif
}

class ByteBudget {
 public:
  // `setting` names the limit in refusals (a QDB_* key). With a parent,
  // every byte taken is taken from the parent too, and refused when either
  // lacks room: one holder's budget under a budget over all holders.
  ByteBudget(std::uint64_t limit, std::string setting, std::shared_ptr<ByteBudget> parent = nullptr)
      : limit_(limit), setting_(std::move(setting)), parent_(std::move(parent)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  const std::string& setting() const { return setting_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  const ByteBudget* parent() const { return parent_.get(); }
  // Whether n more bytes would stay within the limit (and the parent's),
  // taking nothing.
  bool has_room(std::uint64_t n) const { return own_room(n) && (!parent_ || parent_->has_room(n)); }
  // The budget that refuses n more bytes now: this one, unless only the
  // parent lacks room.
  const ByteBudget& refusing(std::uint64_t n) const {
    if (!own_room(n) || !parent_ || parent_->has_room(n)) return *this;
    return parent_->refusing(n);
  }
  // What may still be taken: the least of this one's room and the parent's.
  std::uint64_t room() const {
    const std::uint64_t now = used();
    const std::uint64_t own = now < limit_ ? limit_ - now : 0;
    return parent_ ? std::min(own, parent_->room()) : own;
  }

  // The most held at once, or asked for (note), since the last take_peak:
  // what tells whether a holder's end left much memory free.
  void note(std::uint64_t n) {
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t take_peak() { return peak_.exchange(used(), std::memory_order_relaxed); }

  // Takes n bytes when the total stays within the limit; otherwise takes
  // nothing and is false.
  bool try_take(std::uint64_t n) {
    std::uint64_t now = used_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      if (__builtin_add_overflow(now, n, &next) || next > limit_) return false;
    } while (!used_.compare_exchange_weak(now, next, std::memory_order_relaxed));
    if (parent_ && !parent_->try_take(n)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    note(next);
    return true;
  }
  void give_back(std::uint64_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (parent_) parent_->give_back(n);
  }

 private:
  bool own_room(std::uint64_t n) const {
    std::uint64_t next;
    return !__builtin_add_overflow(used(), n, &next) && next <= limit_;
  }

  const std::uint64_t limit_;
  const std::string setting_;
  const std::shared_ptr<ByteBudget> parent_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
};

class ByteCharge {
 public:
  // Without a budget a charge only counts; it never refuses.
  ByteCharge() = default;
  // The first `allowance` bytes are not taken from the budget: small holders
  // (a RESET, a sign-in) must get through while large ones have used it up.
  explicit ByteCharge(std::shared_ptr<ByteBudget> budget, std::uint64_t allowance = 0)
      : budget_(std::move(budget)), allowance_(allowance) {}
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;
  ByteCharge(ByteCharge&& o) noexcept
      : budget_(std::move(o.budget_)),
        allowance_(o.allowance_),
        bytes_(std::exchange(o.bytes_, 0)),
        taken_(std::exchange(o.taken_, 0)) {}
  ByteCharge& operator=(ByteCharge&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      allowance_ = o.allowance_;
      bytes_ = std::exchange(o.bytes_, 0);
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~ByteCharge() { reset(); }

  // Adds n bytes; false, with the charge unchanged, when the budget cannot
  // hold them.
  bool add(std::uint64_t n) {
    std::uint64_t want;
    if (__builtin_add_overflow(bytes_, n, &want)) return false;
    const std::uint64_t need = want > allowance_ ? want - allowance_ : 0;
    if (need > taken_ && budget_) {
      // A whole block when it fits, else just what is missing: near the
      // limit the rounding must not refuse what would fit.
      const std::uint64_t block = ((need + kBlock - 1) / kBlock) * kBlock;
      if (budget_->try_take(block - taken_)) {
        taken_ = block;
      } else if (budget_->try_take(need - taken_)) {
        taken_ = need;
      } else {
        return false;
      }
    }
    bytes_ = want;
    return true;
  }
  // Gives up to n of the bytes back.
  void remove(std::uint64_t n) {
    bytes_ -= n < bytes_ ? n : bytes_;
    const std::uint64_t need = bytes_ > allowance_ ? bytes_ - allowance_ : 0;
    // Keeps up to two blocks beyond the need, so a holder that grows and
    // shrinks around one size does not touch the budget each time.
    if (budget_ && taken_ > need + 2 * kBlock) {
      const std::uint64_t keep = need + kBlock;
      budget_->give_back(taken_ - keep);
      taken_ = keep;
    }
  }
  void reset() {
    if (budget_ && taken_ != 0) budget_->give_back(taken_);
    bytes_ = 0;
    taken_ = 0;
  }

  std::uint64_t bytes() const { return bytes_; }
  // The budget charged; null for a charge that only counts.
  const ByteBudget* budget() const { return budget_.get(); }

 private:
  static constexpr std::uint64_t kBlock = std::uint64_t{64} << 10;

  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t allowance_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t taken_ = 0;  // from the budget; at least the bytes past the allowance
};

}  // namespace qdb
