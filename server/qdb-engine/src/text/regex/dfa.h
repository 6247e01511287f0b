// dfa.h: a lazily built deterministic automaton over a program, for finding
// whether and where a match ends without tracking groups. A state is the
// ordered list of threads the thread-list matcher would hold (so priorities,
// and with them leftmost-first results, are kept) plus what the assertions
// need to know about the character before; states and transitions are built
// the first time a search needs them and kept for later searches.
// A DfaCache is used by one thread at a time; its memory is capped, and a
// search that would pass the cap gives up so the caller can fall back to the
// thread-list matcher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/regex/program.h"

namespace qdb {

class DfaCache {
 public:
  enum class Outcome : std::uint8_t { NoMatch, Match, GaveUp };
  struct Found {
    Outcome outcome = Outcome::NoMatch;
    std::size_t end = 0;   // where the leftmost-first match ends
    std::size_t from = 0;  // no match starts before here, and no thread is alive here
  };
  struct Stats {
    std::uint64_t states = 0;       // states built
    std::uint64_t transitions = 0;  // transitions built
  };

  // The cap on the memory of states and transitions.
  static constexpr std::size_t kBudget = std::size_t{4} << 20;

  explicit DfaCache(const Program& prog);

  // earliest: stop at the first match found, its end not the leftmost-first
  // one's, for callers asking only whether there is a match.
  Found search(std::string_view text, std::size_t start, bool anchored, bool to_end, bool earliest = false);

  // Drops every state, after a search gave up.
  void clear();

  const Stats& stats() const { return stats_; }

 private:
  struct State {
    std::uint32_t pcs_begin;
    std::uint32_t pcs_len;
    std::uint8_t key;  // kKey* bits
  };

  std::uint32_t state_for(std::uint8_t key, const std::vector<std::uint32_t>& pcs);
  std::uint32_t start_state(bool anchored, bool to_end, Side before);
  std::uint32_t build(std::uint32_t from, bool has_char, char32_t c, bool final_nl);
  std::uint32_t step(std::uint32_t cur, std::string_view text, std::size_t& p);
  std::uint32_t new_stamp();
  std::size_t next_start(std::string_view text, std::size_t p) const;

  const Program& prog_;
  std::size_t stride_;
  std::size_t final_nl_col_;
  std::size_t end_col_;
  bool jumps_;  // a state with no thread alive skips ahead
  std::size_t prefix_other_ = 0;  // the prefix's second byte to look for (find_pair)
  std::array<std::uint8_t, 256> columns_;  // byte to table column

  std::vector<State> states_;
  std::vector<std::uint32_t> pool_;   // the threads of every state
  std::vector<std::uint32_t> table_;  // transitions on ASCII classes, final line feed and end
  std::unordered_map<std::string, std::uint32_t> index_;
  std::unordered_map<std::uint64_t, std::uint32_t> wide_;  // transitions on other characters
  std::array<std::uint32_t, 16> starts_{};
  std::size_t memory_ = 0;

  // Scratch of one transition build.
  std::vector<std::uint32_t> stamps_;
  std::uint32_t counter_ = 0;
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> next_;
  std::string key_;

  Stats stats_;
};

}  // namespace qdb
