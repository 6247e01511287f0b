// The per-thread compile cache: 32 patterns, least recently used out first,
// one cache per thread, failures never cached.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "text/regex/regex.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

SharedRegex compiled(const std::string& pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r) << pattern;
  return *r;
}

// Patterns of this test only, so other tests on the thread do not interfere.
std::string pattern(int k) { return fmt::format("cache-test-{}", k); }

TEST(RegexCache, KeepsTheMostRecentlyUsed) {
  std::vector<SharedRegex> first;
  for (int k = 0; k < 32; ++k) first.push_back(compiled(pattern(k)));
  for (int k = 0; k < 32; ++k) EXPECT_EQ(compiled(pattern(k)), first[k]) << k;  // all hits, order kept

  EXPECT_EQ(compiled(pattern(0)), first[0]);  // now the most recent; pattern 1 is the oldest
  const SharedRegex p32 = compiled(pattern(32));  // a 33rd pattern pushes out pattern 1
  EXPECT_EQ(compiled(pattern(0)), first[0]);
  EXPECT_EQ(compiled(pattern(32)), p32);
  const SharedRegex again = compiled(pattern(1));  // compiled anew, pushing out pattern 2
  EXPECT_NE(again, first[1]);
  EXPECT_NE(compiled(pattern(2)), first[2]);
  for (int k = 4; k < 32; ++k) EXPECT_EQ(compiled(pattern(k)), first[k]) << k;
}

TEST(RegexCache, FailuresAreNotCached) {
  std::vector<SharedRegex> held;
  for (int k = 100; k < 132; ++k) held.push_back(compiled(pattern(k)));
  for (int k = 0; k < 40; ++k) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid regular expression `(unclosed`: missing `)` (at offset 9)");
  }
  for (int k = 100; k < 132; ++k) EXPECT_EQ(compiled(pattern(k)), held[k - 100]) << k;
}

TEST(RegexCache, EachThreadHasItsOwn) {
  const SharedRegex here = compiled("per-thread");
  SharedRegex there;
  std::thread t([&] {
    there = compiled("per-thread");
    EXPECT_EQ(compiled("per-thread"), there);
  });
  t.join();
  ASSERT_NE(there, nullptr);
  EXPECT_NE(there, here);
  // Each is a complete Regex that matches alike, and usable after its thread ended.
  EXPECT_TRUE(there->find_at("a per-thread b", 0, false, false, false));
  EXPECT_EQ(compiled("per-thread"), here);
}

TEST(RegexCache, SharedRegexMatchesOnManyThreads) {
  const SharedRegex r = compiled("(\\w+)@(\\w+)\\.com");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = fmt::format("{} mail user{}@host{}.com end", std::string(1000 * t, ' '), t, t);
      for (int k = 0; k < 200; ++k) {
        const auto m = r->find_at(text, 0, false, false, true);
        if (m && *(*m)[3] - *(*m)[2] == 5) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace qdb
