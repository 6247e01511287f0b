// Merging a unit of work's pending table entries into a stored key scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paged/pending_merge.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Bytes = std::span<const std::uint8_t>;

std::string text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Makes a pending value that owns a copy of the bytes, so a case does not depend on the literal it
// was built from. A removal is written as std::nullopt in the same place.
PendingValue val(std::string_view s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> stored;
  PendingEntries pending;
  std::optional<std::string> start;
  std::string stop_at;  // the visitor answers false at this key
  std::vector<std::string> seen;  // "key=value" in visit order
};

// Runs the stored scan the table store runs: stored entries from the start
// key, each through the merge, then the leftovers.
std::vector<std::string> run(const Case& c) {
  std::vector<std::string> seen;
  bool keep_going = true;
  auto visitor = [&](Bytes k, Bytes v) {
    seen.push_back(text(k) + "=" + text(v));
    // The entry is recorded before the answer is given, so the key stopped at still appears in the
    // result: stopping at the pending "a" leaves exactly "a=x".
    return text(k) != c.stop_at;
  };
  PendingMerge merge(c.pending, c.start, visitor, keep_going);
  for (const auto& [k, v] : c.stored) {
    // This drops stored keys below the start only. Pending ones are left to the merge, which is
    // given the start key for that: with start "k", the pending "a" must not show up while "n"
    // does.
    if (c.start && k < *c.start) continue;
    if (!merge.visit_stored({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()},
                            {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()})) {
      break;
    }
  }
  // Runs even after the loop broke off, so the stopping cases also prove that this pass stays
  // silent then: stopped at the stored "a", the pending "b" is not visited.
  merge.visit_leftovers();
  return seen;
}

TEST(PendingMerge, InterleavesPendingEntries) {
  // The stored entries must be listed in ascending byte order, since run feeds them to the merge
  // as they stand.
  const std::vector<Case> cases = {
      {"pending values replace and follow", {{"a", "1"}, {"c", "3"}},
       {{"b", val("p")}, {"c", val("q")}, {"d", val("r")}}, std::nullopt, "", {"a=1", "b=p", "c=q", "d=r"}},
      {"a removal hides the stored entry", {{"a", "1"}, {"c", "3"}, {"e", "5"}}, {{"c", std::nullopt}}, std::nullopt,
       "", {"a=1", "e=5"}},
      {"pending entries below the start key are never visited", {{"m", "1"}},
       {{"a", val("x")}, {"n", val("y")}}, "k", "", {"m=1", "n=y"}},
      {"stopping at a pending entry stops everything", {{"b", "1"}, {"c", "2"}}, {{"a", val("x")}, {"d", val("y")}},
       std::nullopt, "a", {"a=x"}},
      {"no pending entries", {{"a", "1"}, {"b", "2"}}, {}, std::nullopt, "", {"a=1", "b=2"}},
      {"a prefix sorts first", {{"abc", "2"}}, {{"ab", val("1")}}, std::nullopt, "", {"ab=1", "abc=2"}},
      {"a held removal is not visited by the leftover pass", {{"a", "1"}}, {{"b", std::nullopt}, {"c", val("3")}},
       std::nullopt, "", {"a=1", "c=3"}},
      {"bytes above 0x7f sort after ascii", {{"\x80", "s"}}, {{"z", val("p")}}, std::nullopt, "", {"z=p", "\x80=s"}},
      {"stopping at a stored entry skips the leftovers", {{"a", "1"}}, {{"b", val("2")}}, std::nullopt, "a",
       {"a=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.seen) << c.name;
}

}  // namespace
}  // namespace qdb
