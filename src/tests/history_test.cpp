/*
 * Checks the query history through its own calls: recording, trimming, removing duplicates,
 * putting a removed entry back, and reading and writing JSON. Entries stand newest first, so index
 * 0 is the latest query and toggle_favourite and remove take positions that shift with each
 * record. Recording merges equal texts itself, while reading JSON keeps duplicates until dedupe is
 * called. The limit is 30 entries, but favourites are never dropped to meet it, so a list can stay
 * longer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "files/history.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

std::vector<std::string> queries(const History& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries) out.push_back(e.query);
  return out;
}

TEST(History, RecordingKeepsOneEntryPerTextNewestFirst) {
  History h;
  // A text of nothing but spaces is empty once trimmed and adds no entry.
  h.record("   ", "", 1);
  EXPECT_TRUE(h.entries.empty());
  h.record("RETURN 1", "a", 1);
  h.record("RETURN 2", "a", 2);
  h.toggle_favourite(1);  // RETURN 1
  // Trimmed, the text equals the older entry, which moves to the front, takes the new database and
  // time, and keeps its favourite mark.
  h.record("  RETURN 1\n", "b", 3);
  ASSERT_EQ(queries(h), (std::vector<std::string>{"RETURN 1", "RETURN 2"}));
  EXPECT_EQ(h.entries[0], (HistoryEntry{"RETURN 1", "b", 3, true}));
}

TEST(History, TrimmingDropsTheOldestPlainEntriesOnly) {
  History h;
  for (int i = 0; i < 30; ++i) h.record("q" + std::to_string(i), "", i);
  h.toggle_favourite(29);  // q0, the oldest
  h.record("q30", "", 30);
  ASSERT_EQ(h.entries.size(), 30u);
  EXPECT_EQ(h.entries.back().query, "q0");   // kept: a favourite
  // With q30 at index 0, q2 would stand at 28 and q0 at 29, so q1 alone was dropped.
  EXPECT_EQ(h.entries[28].query, "q2");      // q1 went
  EXPECT_EQ(h.entries.front().query, "q30");

  // Thirty favourites: a plain newcomer is dropped at once.
  History full;
  for (int i = 0; i < 30; ++i) {
    full.record("f" + std::to_string(i), "", i);
    // The entry just recorded is at index 0, so it is marked before the next one arrives.
    full.toggle_favourite(0);
  }
  const History before = full;
  full.record("plain", "", 99);
  EXPECT_EQ(full, before);
  // Thirty-one favourites stay thirty-one.
  full.entries.insert(full.entries.begin(), HistoryEntry{"g", "", 100, true});
  // The plain entry makes 32 and is dropped again; the 31 left exceed the limit but are all
  // favourites.
  full.record("plain", "", 101);
  EXPECT_EQ(full.entries.size(), 31u);
}

TEST(History, DedupeKeepsTheFirstAndItsDuplicatesFavouriteMark) {
  History h;
  // Assigned directly, because record would have merged these duplicates on the way in.
  h.entries = {{"RETURN 1", "", 3, false}, {"x", "", 2, false}, {"  RETURN 1 ", "", 1, true}, {"x", "", 0, false}};
  h.dedupe();
  ASSERT_EQ(h.entries.size(), 2u);
  // Time 3 comes from the first copy, the favourite mark from the padded one with time 1.
  EXPECT_EQ(h.entries[0], (HistoryEntry{"RETURN 1", "", 3, true}));
  EXPECT_EQ(h.entries[1], (HistoryEntry{"x", "", 2, false}));
}

TEST(History, PutBackNeverBringsADuplicate) {
  History h;
  h.record("a", "", 1);
  h.record("b", "", 2);
  // A copy, since remove and record change the vector under any reference.
  const HistoryEntry removed = h.entries[1];  // a
  h.remove(1);
  h.remove(7);  // past the end: nothing
  h.record(" a", "", 3);  // run again meanwhile
  // The list is already a, b after the rerun, so the old entry is discarded instead of landing at
  // index 1.
  h.put_back(1, removed);
  EXPECT_EQ(queries(h), (std::vector<std::string>{"a", "b"}));
  // An index past the end appends.
  h.put_back(99, HistoryEntry{"c", "", 0, false});
  EXPECT_EQ(queries(h), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(History, FileReaderTakesItsShapeAndNothingElse) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::size_t entries = 0;
  };
  const Case cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"entries":[],"other":1})", ""},
      {R"({"entries":[{"query":"q","database":"d","at_ms":-9223372036854775808,"more":{}}]})", "", 1},
      {R"({"entries":[{"query":"q","database":"d","at_ms":9223372036854775807,"favourite":true}]})", "", 1},
      {"[]", "invalid type: a sequence, expected struct History"},
      {R"({"entries":{}})", "invalid type: a map, expected a sequence"},
      {R"({"entries":[1]})", "invalid type: an integer, expected struct HistoryEntry"},
      {R"({"entries":[{"query":"q","at_ms":1}]})", "missing field `database`"},
      {R"({"entries":[{"query":"q","database":""}]})", "missing field `at_ms`"},
      {R"({"entries":[{"query":"q","database":"","at_ms":1e3}]})", "invalid type: a float, expected i64"},
      {R"({"entries":[{"query":"q","database":"","at_ms":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"entries":[{"query":"q","database":"","at_ms":1,"favourite":"yes"}]})",
       "invalid type: a string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto h = History::from_json_text(c.text);
    if (c.error.empty()) {
      // The streamed h.error() is evaluated only when the assertion fails, that is, when there is
      // an error to read.
      ASSERT_TRUE(h.has_value()) << c.text << ": " << h.error();
      EXPECT_EQ(h->entries.size(), c.entries) << c.text;
    } else {
      ASSERT_FALSE(h.has_value()) << c.text;
      EXPECT_EQ(h.error(), c.error) << c.text;
    }
  }
}

TEST(History, AnEntryWithoutFavouriteIsWrittenBackWithIt) {
  auto h = History::from_json_text(R"({"entries":[{"query":"q","database":"","at_ms":1}]})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->to_json().dump(), R"({"entries":[{"query":"q","database":"","at_ms":1,"favourite":false}]})");
}

TEST(History, AFileWithDuplicatesAnd31FavouritesKeepsEveryFavourite) {
  std::ifstream in(QDB_APP_TEST_DIR "/golden/history_duplicates_31_favourites.json");
  ASSERT_TRUE(in) << "the fixture is missing";
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto h = History::from_json_text(text);
  ASSERT_TRUE(h.has_value()) << h.error();
  ASSERT_EQ(h->entries.size(), 34u);
  h->dedupe();
  // The padded copy of Fav0 and the late copy of Fav5 go; RETURN 1 stays.
  ASSERT_EQ(h->entries.size(), 32u);
  EXPECT_EQ(h->entries[0].query, "MATCH (n:Fav0) RETURN n");
  EXPECT_EQ(h->entries.back().query, "RETURN 1");
  // Past the limit nothing but the plain entries can go, the new one first.
  h->record("RETURN 2", "", 1800000000000);
  // 32 entries and the new one make 33; both plain ones go, which leaves 31.
  EXPECT_EQ(h->entries.size(), 31u);
  for (const auto& e : h->entries) EXPECT_TRUE(e.favourite) << e.query;
  // A favourite run again stays one, at the front, with the newer time.
  h->record(" MATCH (n:Fav30) RETURN n ", "films", 1800000000001);
  EXPECT_EQ(h->entries.size(), 31u);
  EXPECT_EQ(h->entries[0].query, "MATCH (n:Fav30) RETURN n");
  EXPECT_TRUE(h->entries[0].favourite);
  EXPECT_EQ(h->entries[0].at_ms, 1800000000001);
}

}  // namespace
}  // namespace qdb::app
