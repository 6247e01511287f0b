// regex.h: the engine's regular expressions. Patterns compile to a program
// that is matched in time proportional to the text's length times the
// program's size, whatever the pattern; constructs that would need
// backtracking are refused when compiling.
//
// A compiled Regex is immutable and shared (SharedRegex); any number of
// threads may match it at once. Regex::compile goes through a per-thread
// cache of the 32 most recently used patterns. Texts are valid UTF-8 (as every
// String value is) and positions are byte offsets on character boundaries.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex/dfa.h"
#include "text/regex/pike.h"
#include "text/regex/program.h"
#include "util/error.h"

namespace qdb {

class Regex;
using SharedRegex = std::shared_ptr<const Regex>;

// A test that the searches of this thread make every few tens of kilobytes
// of text; when it answers true the search gives up as if nothing matched.
// A caller that installs one (the query layer, with its cancellation and
// deadline test) checks after the search whether it was stopped.
using RegexInterrupt = bool (*)();

// Installs the thread's test for its scope, restoring the previous one.
class RegexInterruptScope {
 public:
  explicit RegexInterruptScope(RegexInterrupt test);
  ~RegexInterruptScope();
  RegexInterruptScope(const RegexInterruptScope&) = delete;
  RegexInterruptScope& operator=(const RegexInterruptScope&) = delete;

 private:
  RegexInterrupt previous_;
};

// Whether the thread's test asks the running search to give up.
bool regex_interrupted();

struct RegexThreadDfa;

class Regex : public std::enable_shared_from_this<Regex> {
 public:
  // The number of patterns each thread's cache keeps.
  static constexpr std::size_t kCacheSize = 32;

  // Compiles through the calling thread's cache. A refused pattern is a
  // Query error whose text is the complete message, such as
  // "invalid regular expression `a{3,2}`: `{n,m}` needs n <= m (at offset 6)";
  // failures are not cached.
  static Result<SharedRegex> compile(std::string_view pattern);
  // Compiles without looking at or filling the cache.
  static Result<SharedRegex> compile_uncached(std::string_view pattern);

  Regex(Program program, std::map<std::string, std::uint32_t> group_names);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost-first match beginning at or after byte position start (a
  // character boundary, at most the text's length; the characters before it
  // are still seen by assertions). anchored: the match must begin at start;
  // to_end: it must end at the end of the text; want_groups: the slots of
  // every group, else only group 0's two.
  std::optional<Slots> find_at(std::string_view text, std::size_t start, bool anchored, bool to_end,
                               bool want_groups) const;

  // Whether the text holds a match anywhere: find_at(text, 0, false, false,
  // false).has_value(), without finding where.
  bool is_match(std::string_view text) const;

  // Every successive non-overlapping match from the start of the text, each
  // with the slots of every group. After an empty match the search moves one
  // character on, so `a*` over "baaa" gives 0-0, 1-4 and 4-4. Each search may
  // read to the end of the text, so this is quadratic in the worst case
  // (`.*z|a` over "aaaa…").
  std::vector<Slots> captures(std::string_view text) const;

  // The text with every match replaced by the expanded replacement:
  // `\c` is c, `$n` a numbered group (further digits taken while the number
  // stays below group_count), `${name}` a named group (the name runs to `}`
  // or to the end). A faulty replacement fails (Query, bare message) only
  // when there is a match to expand it for.
  Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;
  // The same, stopping once the text built passes `room` bytes: none then.
  Result<std::optional<std::string>> replace_all_within(std::string_view text, std::string_view replacement,
                                                        std::size_t room) const;

  // The pieces between matches. An empty match at 0 or at the end is passed
  // over; limit > 0 makes at most limit pieces; limit 0 drops trailing empty
  // pieces (one piece always stays); limit < 0 keeps them.
  std::vector<std::string_view> split(std::string_view text, std::int64_t limit) const;

  const std::vector<RegexInst>& program() const { return prog_.insts; }
  const Program& compiled() const { return prog_; }
  // Groups including group 0, the whole match.
  std::uint32_t group_count() const { return prog_.group_count; }
  // Named groups and their indexes, by name in byte order.
  const std::map<std::string, std::uint32_t>& group_names() const { return group_names_; }

 private:
  // replace_all's body: false once the text built passes `room`.
  Result<bool> replace_into(std::string_view text, std::string_view replacement, std::size_t room,
                            std::string& out) const;
  std::optional<Slots> search_literal(std::string_view text, std::size_t start, bool anchored, bool to_end,
                                    bool want_groups) const;

  friend struct RegexThreadDfa;

  // The lazy DFA's search, through the thread's DFA or a spare one; none once
  // it gave up too often.
  std::optional<DfaCache::Found> run_dfa(std::string_view text, std::size_t start, bool anchored, bool to_end,
                                         bool earliest) const;
  // A spare DFA, or none when other threads hold them all.
  std::unique_ptr<DfaCache> take_spare() const;
  // Keeps the DFA as a spare, or drops it when there are enough.
  void put_spare(std::unique_ptr<DfaCache> dfa) const;

  Program prog_;
  std::map<std::string, std::uint32_t> group_names_;
  // Spare lazy DFAs: a search takes one (or builds one when other threads
  // hold them all) and puts it back, so states outlive one search. Each
  // thread also keeps the DFA of the last pattern it searched with beside a
  // reference to that pattern, so a run of searches with one pattern (a
  // REGEXP over many rows) takes no atomic exchange; the DFA goes back to
  // the spares when the thread moves to another pattern or ends.
  static constexpr std::size_t kSpareDfas = 4;
  mutable std::array<std::atomic<DfaCache*>, kSpareDfas> spare_dfas_{};
  // Searches whose DFA ran out of memory; past a few the DFA is not tried.
  mutable std::atomic<std::uint32_t> dfa_give_ups_{0};
};

}  // namespace qdb
