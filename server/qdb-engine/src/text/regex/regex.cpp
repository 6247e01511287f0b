#include "text/regex/regex.h"

#include "text/regex/backtrack.h"
#include "text/regex/dfa.h"
#include "text/regex/literal.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// A DFA that keeps running out of memory on this pattern is not worth
// building again; the thread-list matcher alone is still linear.
constexpr std::uint32_t kMaxDfaGiveUps = 4;

// Texts up to this long are searched by the shift-and form when the pattern
// has one (program.h): its loop costs a few bit operations per byte, with
// nothing to set up. Longer texts go to the DFA, whose jumps to a literal
// prefix skip most of them, and which looks at the interrupt test.
constexpr std::size_t kShiftAndMaxText = 4096;

// Sets every item that may be left out after a set item or the start
// before its block: within each block, subtracting the bit before it from
// the word (with the block's last bit set, which stops the borrow) clears
// the bits from the lowest set one, and the exclusive or turns that run into
// the bits that follow it.
inline std::uint64_t shift_and_close(const Program& prog, std::uint64_t d) {
  const std::uint64_t df = d | prog.shift_and_block_end;
  return d | (prog.shift_and_optional & (~(df - prog.shift_and_before) ^ df));
}

bool shift_and_match(const Program& prog, std::string_view text) {
  const std::uint64_t* masks = prog.shift_and_masks.data();
  const std::uint64_t repeat = prog.shift_and_repeat;
  const std::uint64_t last = prog.shift_and_last;
  const bool optional = prog.shift_and_optional != 0;
  std::uint64_t d = optional ? shift_and_close(prog, 1) : 1;
  for (const char ch : text) {
    // Item i + 1 continues a match of the first i + 1 (item 0 follows the
    // start, so a match starts at every byte); a repeating item takes
    // another character of its own set.
    d = (((d << 1) | (d & repeat)) & masks[static_cast<unsigned char>(ch)]) | 1;
    if (optional) d = shift_and_close(prog, d);
    if (d & last) return true;
  }
  return false;
}

// Whether the whole text is one match: the start stands only before the
// first byte, and the last item must be matched after the last.
bool shift_and_whole(const Program& prog, std::string_view text) {
  const std::uint64_t* masks = prog.shift_and_masks.data();
  const std::uint64_t repeat = prog.shift_and_repeat;
  const bool optional = prog.shift_and_optional != 0;
  std::uint64_t d = optional ? shift_and_close(prog, 1) : 1;
  for (const char ch : text) {
    d = ((d << 1) | (d & repeat)) & masks[static_cast<unsigned char>(ch)];
    if (optional) d = shift_and_close(prog, d);
    if (d == 0) return false;
  }
  return (d & prog.shift_and_last) != 0;
}

}  // namespace

// The thread's last pattern and its DFA (empty while a search of the same
// pattern on this thread holds it).
struct RegexThreadDfa {
  std::shared_ptr<const Regex> owner;
  std::unique_ptr<DfaCache> dfa;

  RegexThreadDfa() = default;
  RegexThreadDfa(const RegexThreadDfa&) = delete;
  RegexThreadDfa& operator=(const RegexThreadDfa&) = delete;
  ~RegexThreadDfa() { release(); }

  void release() {
    if (owner && dfa) owner->put_spare(std::move(dfa));
    dfa.reset();
    owner.reset();
  }
};

namespace {
constinit thread_local ThreadOwned<RegexThreadDfa> t_dfa;
}  // namespace

Result<SharedRegex> Regex::compile_uncached(std::string_view pattern) {
  auto parsed = parse_regex(pattern);
  if (!parsed) return Unexpected(EngineError::query(std::move(parsed.error())));
  auto prog = compile_program(*parsed, pattern);
  if (!prog) return Unexpected(EngineError::query(std::move(prog.error())));
  return std::make_shared<const Regex>(std::move(*prog), std::move(parsed->group_names));
}

Regex::Regex(Program program, std::map<std::string, std::uint32_t> group_names)
    : prog_(std::move(program)), group_names_(std::move(group_names)) {}

Regex::~Regex() {
  for (auto& spare : spare_dfas_) delete spare.load(std::memory_order_acquire);
}

std::optional<Slots> Regex::search_literal(std::string_view text, std::size_t start, bool anchored, bool to_end,
                                         bool want_groups) const {
  const std::string& lit = prog_.prefix;
  const auto at = [&](std::size_t s) {
    Slots out(want_groups ? 2 * std::size_t{prog_.group_count} : 2);
    out[0] = s;
    out[1] = s + lit.size();
    return std::optional<Slots>(std::move(out));
  };
  const std::string_view rest = text.substr(start);
  if (anchored) {
    if (rest.starts_with(lit) && (!to_end || rest.size() == lit.size())) return at(start);
    return std::nullopt;
  }
  if (to_end) {
    if (rest.ends_with(lit)) return at(text.size() - lit.size());
    return std::nullopt;
  }
  const std::size_t hit = qdb::find_literal(text, start, lit, prog_.prefix_rare);
  if (hit == SIZE_MAX) return std::nullopt;
  return at(hit);
}

std::unique_ptr<DfaCache> Regex::take_spare() const {
  for (auto& spare : spare_dfas_) {
    if (spare.load(std::memory_order_relaxed) == nullptr) continue;
    std::unique_ptr<DfaCache> dfa(spare.exchange(nullptr, std::memory_order_acquire));
    if (dfa) return dfa;
  }
  return nullptr;
}

void Regex::put_spare(std::unique_ptr<DfaCache> dfa) const {
  for (auto& spare : spare_dfas_) {
    DfaCache* none = nullptr;
    if (spare.compare_exchange_strong(none, dfa.get(), std::memory_order_release)) {
      dfa.release();
      return;
    }
  }
}

std::optional<DfaCache::Found> Regex::run_dfa(std::string_view text, std::size_t start, bool anchored,
                                             bool to_end, bool earliest) const {
  if (dfa_give_ups_.load(std::memory_order_relaxed) >= kMaxDfaGiveUps) return std::nullopt;
  RegexThreadDfa& mine = *t_dfa;
  const bool owned = mine.owner.get() == this;
  std::unique_ptr<DfaCache> dfa;
  if (owned) dfa = std::move(mine.dfa);
  if (!dfa) dfa = take_spare();
  if (!dfa) dfa = std::make_unique<DfaCache>(prog_);
  const DfaCache::Found found = dfa->search(text, start, anchored, to_end, earliest);
  if (found.outcome == DfaCache::Outcome::GaveUp) {
    dfa->clear();
    dfa_give_ups_.fetch_add(1, std::memory_order_relaxed);
  }
  if (mine.owner.get() == this) {
    // A nested search may have moved the thread to another pattern meanwhile.
    if (!mine.dfa) {
      mine.dfa = std::move(dfa);
      return found;
    }
  } else if (!owned) {
    // The thread moves to this pattern; the previous one gets its DFA back.
    if (std::shared_ptr<const Regex> self = weak_from_this().lock()) {
      mine.release();
      mine.owner = std::move(self);
      mine.dfa = std::move(dfa);
      return found;
    }
  }
  put_spare(std::move(dfa));
  return found;
}

bool Regex::is_match(std::string_view text) const {
  if (prog_.pure_literal) return qdb::find_literal(text, 0, prog_.prefix, prog_.prefix_rare) != SIZE_MAX;
  if (prog_.use_shift_and && text.size() <= kShiftAndMaxText) return shift_and_match(prog_, text);
  // The DFA's answer is whether a match exists; its positions are not needed.
  if (const std::optional<DfaCache::Found> run = run_dfa(text, 0, false, false, true)) {
    if (run->outcome == DfaCache::Outcome::NoMatch) return false;
    if (run->outcome == DfaCache::Outcome::Match) return true;
  }
  return pike_search(prog_, text, 0, false, false, false).has_value();
}

std::optional<Slots> Regex::find_at(std::string_view text, std::size_t start, bool anchored, bool to_end,
                                    bool want_groups) const {
  if (start > text.size()) return std::nullopt;
  // A start inside a character would split it; take the next boundary.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  if (prog_.pure_literal) return search_literal(text, start, anchored, to_end, want_groups);
  // Cypher's =~ asks whether the whole text matches.
  if (anchored && to_end && !want_groups && prog_.use_shift_and && text.size() - start <= kShiftAndMaxText) {
    if (!shift_and_whole(prog_, text.substr(start))) return std::nullopt;
    return Slots{start, text.size()};
  }

  if (const std::optional<DfaCache::Found> run = run_dfa(text, start, anchored, to_end, false)) {
    const DfaCache::Found& found = *run;
    switch (found.outcome) {
      case DfaCache::Outcome::NoMatch: return std::nullopt;
      case DfaCache::Outcome::Match:
        if (anchored && !want_groups) return Slots{start, found.end};
      {
        // Only the stretch from where no thread was alive to the known end
        // is searched again, for the groups and the start.
        const std::size_t from = anchored ? start : found.from;
        if (backtrack_fits(prog_, from, found.end)) {
          return backtrack_search(prog_, text, from, anchored, to_end, want_groups, found.end);
        }
        return pike_search(prog_, text, from, anchored, to_end, want_groups, found.end);
      }
      case DfaCache::Outcome::GaveUp: break;
    }
  }
  return pike_search(prog_, text, start, anchored, to_end, want_groups);
}

}  // namespace qdb
