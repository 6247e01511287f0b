#include <gtest/gtest.h>

#include <thread>

#include "manager/statement_cache.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

SharedStatement parsed(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text;
  return std::make_shared<const Query>(std::move(*q));
}

// "RETURN 1" padded with spaces to exactly `bytes` bytes.
std::string padded(std::size_t bytes) {
  std::string t = "RETURN 1";
  t.resize(bytes, ' ');
  return t;
}

TEST(StatementCacheTest, LengthLimit) {
  StatementCache cache;
  const std::string at = padded(StatementCache::kMaxTextBytes);
  const std::string over = padded(StatementCache::kMaxTextBytes + 1);
  cache.insert(at, parsed(at));
  cache.insert(over, parsed(over));
  EXPECT_TRUE(cache.find(at));
  EXPECT_FALSE(cache.find(over));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StatementCacheTest, EvictionIsFirstInFirstOut) {
  StatementCache cache;
  std::vector<std::string> texts;
  for (int i = 0; i < 257; ++i) texts.push_back("RETURN " + std::to_string(i));
  for (int i = 0; i < 256; ++i) cache.insert(texts[i], parsed(texts[i]));
  EXPECT_EQ(cache.size(), 256u);
  ASSERT_TRUE(cache.find(texts[0]));  // a hit does not move it
  cache.insert(texts[256], parsed(texts[256]));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.contains(texts[0]));
  EXPECT_FALSE(cache.find(texts[0]));  // nor does this thread's own front keep it
  EXPECT_TRUE(cache.contains(texts[1]));
  EXPECT_TRUE(cache.find(texts[256]));
}

TEST(StatementCacheTest, OneSharedStatementPerText) {
  StatementCache cache;
  const SharedStatement first = parsed("RETURN 1");
  cache.insert("RETURN 1", first);
  cache.insert("RETURN 1", parsed("RETURN 1"));  // the first store stands
  EXPECT_EQ(cache.find("RETURN 1"), first);
  EXPECT_EQ(cache.find("RETURN 1"), first);
  EXPECT_FALSE(cache.find("RETURN 1 "));
  StatementCache none(0);
  none.insert("RETURN 1", first);
  EXPECT_FALSE(none.find("RETURN 1"));
}

TEST(StatementCacheTest, FrontTellsApartTextsOfOneLengthAndEnd) {
  // Same lengths and same last bytes, texts under eight bytes, the empty
  // text, and more texts than a thread's front holds.
  std::vector<std::string> texts = {"MATCH (a) RETURN 1 LIMIT 1", "MATCH (b) RETURN 1 LIMIT 1",
                                    "RETURN 1", "RETURN 2", "RETURN", "RETURN ", "", "a", "b"};
  for (int i = 0; i < 80; ++i) texts.push_back("RETURN " + std::to_string(1000 + i) + " AS x");
  StatementCache cache;
  std::vector<SharedStatement> statements;
  for (const std::string& t : texts) {
    statements.push_back(std::make_shared<const Query>());
    cache.insert(t, statements.back());
  }
  for (int round = 0; round < 2; ++round) {  // the second round answers from the front
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cache.find(texts[i]), statements[i]) << texts[i];
  }
  EXPECT_FALSE(cache.find("MATCH (c) RETURN 1 LIMIT 1"));
  EXPECT_FALSE(cache.find("RETURN 3"));
}

TEST(StatementCacheTest, ThreadsSeeEvictionsOfOtherThreads) {
  StatementCache cache(2);
  cache.insert("RETURN 1", parsed("RETURN 1"));
  std::thread([&] { EXPECT_TRUE(cache.find("RETURN 1")); }).join();
  ASSERT_TRUE(cache.find("RETURN 1"));  // now in this thread's front too
  std::thread([&] {
    cache.insert("RETURN 2", parsed("RETURN 2"));
    cache.insert("RETURN 3", parsed("RETURN 3"));
  }).join();
  EXPECT_FALSE(cache.find("RETURN 1"));
  // Two caches on one thread do not answer for each other.
  StatementCache other;
  EXPECT_FALSE(other.find("RETURN 2"));
  EXPECT_TRUE(cache.find("RETURN 2"));
}

}  // namespace
}  // namespace qdb
