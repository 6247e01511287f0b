#include "text/regex/dfa.h"

#include "text/regex/literal.h"
#include "text/regex/regex.h"

namespace qdb {
namespace {

// A transition entry: the offset of the target state's row in the table
// (index × stride) shifted left by 3, with flags of the target in the low
// bits, so the scan loop tests them and finds the next row without a lookup
// or a multiplication.
constexpr std::uint32_t kMatchBefore = 1;  // a match ended just before the character taken
constexpr std::uint32_t kDead = 2;         // no thread left and none will start
constexpr std::uint32_t kEmptyStart = 4;   // no thread left; a new one starts at each position
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
constexpr std::uint32_t kGiveUp = 0xFFFFFFFE;
// Bytes scanned between two looks at the thread's interrupt test.
constexpr std::size_t kInterruptStretch = std::size_t{1} << 16;
// Texts shorter than this are scanned by the automaton alone: a jump's
// search costs more than the few table steps it would save.
constexpr std::size_t kJumpMinText = 64;

// Bits of a state's key besides its threads.
constexpr std::uint8_t kKeyStarts = 1;  // unanchored and no match yet: start a thread at every position
constexpr std::uint8_t kKeyToEnd = 2;   // only a match at the end of the text counts
constexpr int kKeySideShift = 2;        // two bits: the Side of the character before
constexpr std::uint8_t kKeyMatched = 16;

}  // namespace

DfaCache::DfaCache(const Program& prog)
    : prog_(prog),
      stride_(prog.byte_class_count + 3),
      final_nl_col_(prog.byte_class_count),
      end_col_(prog.byte_class_count + 1),
      jumps_(!prog.prefix.empty() || prog.use_start_bytes),
      stamps_(prog.insts.size(), 0) {
  // Bytes above 0x7F go to a column that is never filled, so the scan loop
  // leaves for the slow path on them without a test of its own.
  for (std::size_t b = 0; b < 256; ++b) {
    columns_[b] = static_cast<std::uint8_t>(b < 0x80 ? prog.byte_class[b] : prog.byte_class_count + 2);
  }
  if (!prog.prefix.empty()) prefix_other_ = pair_byte(prog.prefix, prog.prefix_rare);
  stack_.reserve(2 * prog.insts.size() + 2);
  starts_.fill(kUnknown);
}

void DfaCache::clear() {
  states_.clear();
  pool_.clear();
  table_.clear();
  index_.clear();
  wide_.clear();
  starts_.fill(kUnknown);
  memory_ = 0;
}

std::uint32_t DfaCache::new_stamp() {
  if (counter_ == 4'294'967'292u) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    counter_ = 0;
  }
  return ++counter_;
}

std::uint32_t DfaCache::state_for(std::uint8_t key, const std::vector<std::uint32_t>& pcs) {
  std::uint32_t flags = 0;
  if (key & kKeyMatched) flags |= kMatchBefore;
  if (pcs.empty()) flags |= (key & kKeyStarts) ? kEmptyStart : kDead;

  key_.assign(1, static_cast<char>(key));
  key_.append(reinterpret_cast<const char*>(pcs.data()), pcs.size() * sizeof(std::uint32_t));
  if (auto it = index_.find(key_); it != index_.end()) return static_cast<std::uint32_t>((it->second * stride_) << 3) | flags;

  const std::size_t cost = stride_ * sizeof(std::uint32_t) + 2 * key_.size() + sizeof(State) + 64;
  if (memory_ + cost > kBudget || ((states_.size() + 1) * stride_) >= (std::size_t{1} << 28)) return kGiveUp;
  memory_ += cost;
  const auto id = static_cast<std::uint32_t>(states_.size());
  states_.push_back({static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(pcs.size()), key});
  pool_.insert(pool_.end(), pcs.begin(), pcs.end());
  table_.resize(table_.size() + stride_, kUnknown);
  index_.emplace(key_, id);
  ++stats_.states;
  return static_cast<std::uint32_t>((id * stride_) << 3) | flags;
}

std::uint32_t DfaCache::start_state(bool anchored, bool to_end, Side before) {
  if (!prog_.has_assertions) before = Side::None;
  std::uint32_t& slot =
      starts_[static_cast<std::size_t>(anchored) | (static_cast<std::size_t>(to_end) << 1) |
              (static_cast<std::size_t>(before) << 2)];
  if (slot != kUnknown) return slot;
  const auto key = static_cast<std::uint8_t>((anchored ? 0 : kKeyStarts) | (to_end ? kKeyToEnd : 0) |
                                             (static_cast<unsigned>(before) << kKeySideShift));
  next_.clear();
  if (anchored) next_.push_back(0);
  const std::uint32_t e = state_for(key, next_);
  if (e != kGiveUp) slot = e;
  return e;
}

// The state after the character c (or the end of the text, without has_char)
// from state `from`: expand its threads in order, as the thread-list matcher
// adds them, then step each over c.
std::uint32_t DfaCache::build(std::uint32_t from, bool has_char, char32_t c, bool final_nl) {
  const State s = states_[(from >> 3) / stride_];
  const Side before = static_cast<Side>((s.key >> kKeySideShift) & 3);
  const Side after = has_char ? side_of(c) : Side::None;
  const bool starts = (s.key & kKeyStarts) != 0;
  const bool to_end = (s.key & kKeyToEnd) != 0;
  ++stats_.transitions;

  const std::uint32_t stamp = new_stamp();
  order_.clear();
  const auto expand = [&](std::uint32_t pc0) {
    stack_.clear();
    stack_.push_back(pc0);
    while (!stack_.empty()) {
      const std::uint32_t pc = stack_.back();
      stack_.pop_back();
      if (stamps_[pc] == stamp) continue;
      stamps_[pc] = stamp;
      const RegexInst& inst = prog_.insts[pc];
      switch (inst.op) {
        case InstOp::Split:
          stack_.push_back(inst.b);
          stack_.push_back(inst.a);
          break;
        case InstOp::Jump: stack_.push_back(inst.a); break;
        case InstOp::Save: stack_.push_back(pc + 1); break;
        case InstOp::Assert:
          if (assertion_holds(inst.kind, before, after, final_nl)) stack_.push_back(pc + 1);
          break;
        default: order_.push_back(pc); break;
      }
    }
  };
  for (std::uint32_t k = 0; k < s.pcs_len; ++k) expand(pool_[s.pcs_begin + k]);
  if (starts) expand(0);

  const std::uint32_t seen = new_stamp();
  next_.clear();
  bool matched = false;
  for (const std::uint32_t pc : order_) {
    const RegexInst& inst = prog_.insts[pc];
    if (inst.op == InstOp::Match) {
      if (to_end && has_char) continue;
      matched = true;
      break;  // lower-priority threads are cut
    }
    if (has_char && inst_accepts(prog_, inst, c) && stamps_[pc + 1] != seen) {
      stamps_[pc + 1] = seen;
      next_.push_back(pc + 1);
    }
  }
  const Side next_before = prog_.has_assertions && has_char ? side_of(c) : Side::None;
  const auto key = static_cast<std::uint8_t>((starts && !matched ? kKeyStarts : 0) | (to_end ? kKeyToEnd : 0) |
                                             (static_cast<unsigned>(next_before) << kKeySideShift) |
                                             (matched ? kKeyMatched : 0));
  return state_for(key, next_);
}

// Takes the character at p the slow way (building what is missing), moves p past it.
std::uint32_t DfaCache::step(std::uint32_t cur, std::string_view text, std::size_t& p) {
  const auto b = static_cast<unsigned char>(text[p]);
  if (b < 0x80) {
    const bool final_nl = prog_.has_assertions && b == '\n' && p + 1 == text.size();
    const std::size_t col = final_nl ? final_nl_col_ : prog_.byte_class[b];
    std::uint32_t e = table_[(cur >> 3) + col];
    if (e == kUnknown) {
      e = build(cur, true, b, final_nl);
      if (e == kGiveUp) return e;
      table_[(cur >> 3) + col] = e;
    }
    ++p;
    return e;
  }
  char32_t c;
  const std::size_t n = decode_char(text, p, c);
  const std::uint64_t key = (std::uint64_t{cur >> 3} << 21) | c;  // c is at most 21 bits
  std::uint32_t e;
  if (auto it = wide_.find(key); it != wide_.end()) {
    e = it->second;
  } else {
    constexpr std::size_t kWideCost = 48;
    if (memory_ + kWideCost > kBudget) return kGiveUp;
    e = build(cur, true, c, false);
    if (e == kGiveUp) return e;
    memory_ += kWideCost;
    wide_.emplace(key, e);
  }
  p += n;
  return e;
}

// In a state with no live thread, the next place a match can start: where
// the literal prefix occurs, or a byte that can start one. SIZE_MAX when
// there is none.
std::size_t DfaCache::next_start(std::string_view text, std::size_t p) const {
  const std::string& lit = prog_.prefix;
  if (!lit.empty()) {
    if (text.size() - p >= kShortHay) return find_literal(text, p, lit, prog_.prefix_rare);
    if (text.size() - p < lit.size()) return SIZE_MAX;
    return find_pair(text.data(), p, text.size() - lit.size(), lit, prog_.prefix_rare, prefix_other_);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool* set = prog_.start_bytes.data();
  while (p < text.size() && !set[bytes[p]]) ++p;
  return p < text.size() ? p : SIZE_MAX;
}

DfaCache::Found DfaCache::search(std::string_view text, std::size_t start, bool anchored, bool to_end,
                                 bool earliest) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const Found gave_up{Outcome::GaveUp, 0, 0};
  std::size_t p = start;
  std::size_t from = start;
  std::size_t last_end = SIZE_MAX;

  std::uint32_t cur = start_state(anchored, to_end, side_before(text, start));
  if (cur == kGiveUp) return gave_up;
  // The last byte, when a line feed, is told apart from other line feeds.
  const std::size_t fast_end = prog_.has_assertions && len > p && bytes[len - 1] == '\n' ? len - 1 : len;
  // Without a place to jump to, an empty state only moves `from`, which the
  // scan loop does itself.
  const bool jumps = jumps_ && len - p >= kJumpMinText;
  const std::uint32_t stop_mask = jumps ? 7 : 3;
  bool empty = (cur & kEmptyStart) != 0;
  for (;;) {
    if (empty && jumps && p < len) {
      const std::size_t q = next_start(text, p);
      if (q == SIZE_MAX) break;  // no thread alive and none can start: no match
      if (q != p) {
        p = from = q;
        cur = start_state(false, to_end, side_before(text, q));
        if (cur == kGiveUp) return gave_up;
      }
    }
    {
      const std::uint32_t* table = table_.data();
      const std::uint8_t* cols = columns_.data();
      // Long texts go in stretches, between which the thread's interrupt
      // test may end the search.
      const std::size_t stretch_end = p < fast_end && fast_end - p > kInterruptStretch ? p + kInterruptStretch : fast_end;
      while (p < stretch_end) {
        const std::uint32_t e = table[(cur >> 3) + cols[bytes[p]]];
        if (e & stop_mask) break;
        cur = e;
        ++p;
        if (e & kEmptyStart) from = p;
      }
      if (p == stretch_end && p < fast_end) {
        if (regex_interrupted()) return Found{};
        empty = (cur & kEmptyStart) != 0;
        continue;
      }
    }
    if (p >= len) {
      std::uint32_t e = table_[(cur >> 3) + end_col_];
      if (e == kUnknown) {
        e = build(cur, false, 0, false);
        if (e == kGiveUp) return gave_up;
        table_[(cur >> 3) + end_col_] = e;
      }
      if (e & kMatchBefore) last_end = len;
      break;
    }
    const std::size_t here = p;
    const std::uint32_t e = step(cur, text, p);
    if (e == kGiveUp) return gave_up;
    cur = e;
    if (e & kMatchBefore) {
      last_end = here;
      if (earliest) break;
    }
    if (e & kDead) break;
    empty = (e & kEmptyStart) != 0;
    if (empty) from = p;
  }
  if (last_end == SIZE_MAX) return Found{};
  return Found{Outcome::Match, last_end, from};
}

}  // namespace qdb
