#include "text/regex/pike.h"
#include "text/regex/regex.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace qdb {
namespace {

// Characters stepped between two looks at the thread's interrupt test.
constexpr std::uint32_t kInterruptEvery = 4096;

// Runs with positions of type Pos: 32 bits for every text shorter than 4 GiB,
// which halves the slot tables; the largest value marks an empty slot.
template <class Pos>
class PikeVm {
 public:
  static constexpr Pos kNone = std::numeric_limits<Pos>::max();

  PikeVm(const Program& prog, std::string_view text, std::size_t nslots, PikeStats* stats)
      : prog_(prog),
        text_(text),
        n_(prog.insts.size()),
        nslots_(nslots),
        stats_(stats),
        stamps_(n_, 0),
        pcs_(std::make_unique_for_overwrite<std::uint32_t[]>(2 * n_)),
        rows_(std::make_unique_for_overwrite<Pos[]>(2 * n_ * nslots_)),
        scratch_(std::make_unique_for_overwrite<Pos[]>(3 * nslots_)),
        stack_(std::make_unique_for_overwrite<Entry[]>(2 * n_ + 2)) {
    std::fill_n(empty_row(), nslots_, kNone);
  }

  std::optional<Slots> run(std::size_t start, bool anchored, bool to_end, std::size_t stop) {
    const std::size_t len = text_.size();
    List cur{pcs_.get(), rows_.get(), 0};
    List next{pcs_.get() + n_, rows_.get() + n_ * nslots_, 0};
    std::uint32_t cur_stamp = new_stamp();
    bool found = false;

    std::size_t p = start;
    Side before = side_before(text_, p);
    char32_t c = 0;
    std::size_t clen = p < len ? decode_char(text_, p, c) : 0;
    std::uint32_t chars = 0;
    for (;;) {
      const Side here = p < len ? side_of(c) : Side::None;
      const bool final_nl = p + 1 == len && c == '\n';
      if (!found && (!anchored || p == start)) add(cur, cur_stamp, 0, static_cast<Pos>(p), empty_row(), before, here, final_nl);
      if (cur.size == 0 && (anchored || found)) break;

      const std::size_t np = p + clen;
      char32_t nc = 0;
      const std::size_t nclen = np < len ? decode_char(text_, np, nc) : 0;
      const Side next_here = np < len ? side_of(nc) : Side::None;
      const bool next_final_nl = np + 1 == len && nc == '\n';
      const bool consume = p < len && p < stop;
      const std::uint32_t next_stamp = new_stamp();
      next.size = 0;
      for (std::uint32_t k = 0; k < cur.size; ++k) {
        const std::uint32_t pc = cur.pcs[k];
        const RegexInst& inst = prog_.insts[pc];
        if (stats_ != nullptr) ++stats_->steps;
        if (inst.op == InstOp::Match) {
          if (to_end && p != len) continue;
          std::copy_n(cur.row(pc, nslots_), nslots_, matched_row());
          found = true;
          break;  // every later thread has lower priority
        }
        if (consume && inst_accepts(prog_, inst, c)) {
          add(next, next_stamp, pc + 1, static_cast<Pos>(np), cur.row(pc, nslots_), here, next_here, next_final_nl);
        }
      }
      if (!consume) break;
      if (++chars % kInterruptEvery == 0 && regex_interrupted()) return std::nullopt;
      std::swap(cur, next);
      cur_stamp = next_stamp;
      before = here;
      p = np, c = nc, clen = nclen;
    }
    if (!found) return std::nullopt;
    Slots out(nslots_);
    const Pos* m = matched_row();
    for (std::size_t k = 0; k < nslots_; ++k) {
      if (m[k] != kNone) out[k] = m[k];
    }
    return out;
  }

 private:
  struct List {
    std::uint32_t* pcs;  // threads in priority order
    Pos* rows;           // the slots of the thread at instruction pc, row pc
    std::uint32_t size;
    Pos* row(std::uint32_t pc, std::size_t nslots) const { return rows + pc * nslots; }
  };
  struct Entry {
    std::uint32_t pc;       // instruction to enter, or slot to restore
    std::uint32_t restore;  // nonzero: put value back into slot pc
    Pos value;
  };

  Pos* empty_row() { return scratch_.get() + nslots_; }
  Pos* matched_row() { return scratch_.get() + 2 * nslots_; }

  // Each list being filled takes a fresh stamp; an instruction carrying it
  // has been reached already for that list.
  std::uint32_t new_stamp() {
    if (counter_ == 4'294'967'292u) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      counter_ = 0;
    }
    return ++counter_;
  }

  // Adds the thread (pc, slots) and everything it reaches without consuming a
  // character, in priority order. Slots are changed in one scratch row and put
  // back as the walk leaves a Save, so nothing is copied at a Split.
  void add(List& list, std::uint32_t stamp, std::uint32_t pc0, Pos pos, const Pos* slots, Side before, Side after,
           bool final_nl) {
    Pos* scratch = scratch_.get();
    std::copy_n(slots, nslots_, scratch);
    Entry* stack = stack_.get();
    std::size_t sp = 0;
    stack[sp++] = {pc0, 0, 0};
    while (sp != 0) {
      const Entry e = stack[--sp];
      if (e.restore != 0) {
        scratch[e.pc] = e.value;
        continue;
      }
      std::uint32_t pc = e.pc;
      if (stamps_[pc] == stamp) continue;
      stamps_[pc] = stamp;
      if (stats_ != nullptr) ++stats_->steps;
      const RegexInst& inst = prog_.insts[pc];
      switch (inst.op) {
        case InstOp::Split:
          stack[sp++] = {inst.b, 0, 0};
          stack[sp++] = {inst.a, 0, 0};
          break;
        case InstOp::Jump: stack[sp++] = {inst.a, 0, 0}; break;
        case InstOp::Save:
          if (inst.a < nslots_) {
            stack[sp++] = {inst.a, 1, scratch[inst.a]};
            scratch[inst.a] = pos;
          }
          stack[sp++] = {pc + 1, 0, 0};
          break;
        case InstOp::Assert:
          if (assertion_holds(inst.kind, before, after, final_nl)) stack[sp++] = {pc + 1, 0, 0};
          break;
        default:
          list.pcs[list.size++] = pc;
          std::copy_n(scratch, nslots_, list.row(pc, nslots_));
          break;
      }
    }
  }

  const Program& prog_;
  std::string_view text_;
  std::size_t n_;
  std::size_t nslots_;
  PikeStats* stats_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t counter_ = 0;
  std::unique_ptr<std::uint32_t[]> pcs_;
  std::unique_ptr<Pos[]> rows_;
  std::unique_ptr<Pos[]> scratch_;  // the walk's row, the empty row, the match
  std::unique_ptr<Entry[]> stack_;
};

}  // namespace

std::optional<Slots> pike_search(const Program& prog, std::string_view text, std::size_t start, bool anchored,
                                 bool to_end, bool want_groups, std::size_t stop, PikeStats* stats) {
  if (start > text.size()) return std::nullopt;
  const std::size_t nslots = want_groups ? 2 * std::size_t{prog.group_count} : 2;
  if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
    return PikeVm<std::uint32_t>(prog, text, nslots, stats).run(start, anchored, to_end, stop);
  }
  return PikeVm<std::uint64_t>(prog, text, nslots, stats).run(start, anchored, to_end, stop);
}

}  // namespace qdb
