/*
 * Runs a compiled regex program over a stretch of text with an explicit job stack instead of
 * recursion. Start positions are tried from left to right, and from each one threads are followed
 * until one reaches Match or the stack is empty. Capture slots are shared by the threads, so the
 * stack also carries jobs that undo slot writes on the way back.
 */
#include "text/regex/backtrack.h"

#include <cstdint>
#include <vector>

namespace qdb {
namespace {

class Backtracker {
 public:
  // One bit per instruction and position; the width counts both ends, so 10 to 14 makes 5
  // positions.
  Backtracker(const Program& prog, std::string_view text, std::size_t start, std::size_t stop, std::size_t nslots)
      : prog_(prog),
        text_(text),
        start_(start),
        stop_(stop),
        width_(stop - start + 1),
        marks_((prog.insts.size() * width_ + 63) / 64, 0),
        slots_(nslots, kNone) {}

  // The marks are kept from one start to the next: a state entered from an earlier start led to no
  // match, and it would fail again from here.
  std::optional<Slots> run(bool anchored, bool to_end) {
    for (std::size_t s = start_;;) {
      std::fill(slots_.begin(), slots_.end(), kNone);
      if (try_from(s, to_end)) {
        Slots out(slots_.size());
        for (std::size_t k = 0; k < slots_.size(); ++k) {
          if (slots_[k] != kNone) out[k] = slots_[k];
        }
        return out;
      }
      // No match ends after stop, so none starts after it.
      if (anchored || s >= stop_ || s >= text_.size()) return std::nullopt;
      char32_t c;
      s += decode_char(text_, s, c);
    }
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;

  struct Job {
    std::uint32_t pc;       // instruction to enter at pos, or the slot to restore
    bool restore;           // put pos back into slot pc
    std::size_t pos;
  };

  // Marks (pc, p); false when it was marked already.
  bool mark(std::uint32_t pc, std::size_t p) {
    // With a width of 5 and a start of 10, instruction 2 at position 13 is bit 2 * 5 + 3 = 13.
    const std::size_t bit = pc * width_ + (p - start_);
    std::uint64_t& word = marks_[bit >> 6];
    const std::uint64_t m = std::uint64_t{1} << (bit & 63);
    if (word & m) return false;
    word |= m;
    return true;
  }

  bool try_from(std::size_t s, bool to_end) {
    const std::size_t len = text_.size();
    jobs_.clear();
    jobs_.push_back({0, false, s});
    while (!jobs_.empty()) {
      const Job job = jobs_.back();
      jobs_.pop_back();
      if (job.restore) {
        slots_[job.pc] = job.pos;
        continue;
      }
      std::uint32_t pc = job.pc;
      std::size_t p = job.pos;
      while (mark(pc, p)) {
        const RegexInst& inst = prog_.insts[pc];
        bool alive = true;
        switch (inst.op) {
          case InstOp::Split:
            // The second branch waits on the stack while the first is followed, so a match through
            // the first wins. This is what makes greedy and lazy repeats differ.
            jobs_.push_back({inst.b, false, p});
            pc = inst.a;
            break;
          case InstOp::Jump: pc = inst.a; break;
          case InstOp::Save:
            // Slots beyond those asked for are passed over, so group saves cost nothing when only
            // the match bounds are wanted.
            if (inst.a < slots_.size()) {
              // The old value lies below the jobs this thread pushes later and above the older
              // ones, so it is back in place before an older alternative runs.
              jobs_.push_back({inst.a, true, slots_[inst.a]});
              slots_[inst.a] = p;
            }
            ++pc;
            break;
          case InstOp::Assert: {
            const auto b = p < len ? static_cast<unsigned char>(text_[p]) : 0;
            // Looks at the whole text, not just up to stop, so an assertion at stop sees the
            // character that really follows.
            const Side after = p >= len ? Side::None : b < 0x80 ? side_of(b) : Side::Other;
            alive = assertion_holds(inst.kind, side_before(text_, p), after, p + 1 == len && b == '\n');
            ++pc;
            break;
          }
          case InstOp::Match:
            // With to_end, a match short of the text's end only ends this thread, and
            // lower-priority ones still get their turn.
            if (!to_end || p == len) return true;
            alive = false;
            break;
          default: {
            if (p >= len || p >= stop_) {
              alive = false;
              break;
            }
            char32_t c;
            const std::size_t n = decode_char(text_, p, c);
            alive = inst_accepts(prog_, inst, c);
            p += n;
            ++pc;
            break;
          }
        }
        if (!alive) break;
      }
    }
    return false;
  }

  const Program& prog_;
  std::string_view text_;
  std::size_t start_;
  std::size_t stop_;
  std::size_t width_;
  std::vector<std::uint64_t> marks_;
  std::vector<std::size_t> slots_;
  std::vector<Job> jobs_;
};

}  // namespace

bool backtrack_fits(const Program& prog, std::size_t start, std::size_t stop) {
  // The length is tested first, which keeps the product below from overflowing on a huge stretch.
  // 100 instructions over 1000 positions need 100000 marks and fit in 131072; 1400 positions do
  // not.
  return stop >= start && stop - start < kMaxBacktrackMarks &&
         prog.insts.size() * (stop - start + 1) <= kMaxBacktrackMarks;
}

std::optional<Slots> backtrack_search(const Program& prog, std::string_view text, std::size_t start, bool anchored,
                                      bool to_end, bool want_groups, std::size_t stop) {
  // Slots 0 and 1 hold the bounds of the whole match.
  const std::size_t nslots = want_groups ? 2 * std::size_t{prog.group_count} : 2;
  return Backtracker(prog, text, start, stop, nslots).run(anchored, to_end);
}

}  // namespace qdb
