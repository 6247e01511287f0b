// Query tab titles, and closing the last tab.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/effects.h"
#include "explore/explore.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// A given title is shown as it stands, even when it is empty. Without one the title comes from the
// query: runs of whitespace, U+3000 included, become one space, the ends are trimmed, and a query
// with nothing left shows "New query". At most 28 characters are kept and the ellipsis is added on
// top of them, so 29 characters show as 28 plus the mark; U+1F600 counts as one character.
TEST(QueryTabs, TitleComesFromTheTitleOrTheQuerysWords) {
  struct Case {
    std::optional<std::string> title;
    std::string query;
    const char* shown;
  };
  const Case cases[] = {
      {"Mine", "RETURN 1", "Mine"},
      {"", "RETURN 1", ""},
      {std::nullopt, "  MATCH (n)\n\t\u3000RETURN   n ", "MATCH (n) RETURN n"},
      {std::nullopt, " \n\u00a0", "New query"},
      {std::nullopt, "1234567890123456789012345678", "1234567890123456789012345678"},
      {std::nullopt, "123456789012345678901234567\U0001F600x", "123456789012345678901234567\U0001F600\u2026"},
      {std::nullopt, "MATCH (n:Person)-[:KNOWS]->(m) RETURN m", "MATCH (n:Person)-[:KNOWS]->(\u2026"},
  };
  for (const auto& c : cases) {
    QueryTab t = QueryTab::make(1, c.title, c.query);
    EXPECT_EQ(query_tab_title(t), c.shown) << c.query;
  }
}

TEST(QueryTabs, ClosingTheLastTabEmptiesIt) {
  ExploreState e;
  std::vector<Effect> effects;
  QueryTab& t = e.tab();
  t.title = "Named";
  t.database = "films";
  t.params = "{a: 1}";
  t.save_into = "c1";
  t.connection_id = "bolt-7";
  // Copied before the update, because t refers to the tab that closing rewrites.
  const std::uint64_t id = t.id;
  e.update(explore_msg::CloseTab{id}, effects, 0);
  ASSERT_EQ(e.tabs.size(), 1u);
  const QueryTab& after = e.tab();
  EXPECT_EQ(after.id, id);
  EXPECT_EQ(after.database, "films");
  EXPECT_EQ(after.title, std::nullopt);
  EXPECT_EQ(after.query, "");
  EXPECT_EQ(after.params, "");
  EXPECT_EQ(after.save_into, std::nullopt);
  EXPECT_EQ(after.connection_id, std::nullopt);
  EXPECT_EQ(query_tab_title(after), "New query");
}

TEST(QueryTabs, CompletionOffersTheSchemaAndTheTabsParameters) {
  ExploreState e;
  e.tab().params = "{b: 1, a: 2}";
  CompletionVocabulary v = e.completion_vocabulary();
  // No schema is loaded yet, so there are no labels, while the procedures are offered regardless.
  // A change to the procedure list has to be matched in the count and the two ends below.
  EXPECT_TRUE(v.labels.empty());
  EXPECT_EQ(v.procedures.size(), 65u);
  EXPECT_EQ(v.procedures.front(), "db.labels");
  EXPECT_EQ(v.procedures.back(), "geography.fromWKT");
  // Names keep the order in which they were written, b before a.
  EXPECT_EQ(v.param_names, (std::vector<std::string>{"b", "a"}));
  e.schema = SchemaInfo{{"Person"}, {"KNOWS"}, {"name"}, {}, {}, std::nullopt};
  // Parameter text that cannot be parsed yields no names and leaves the schema's words in place.
  e.tab().params = "{broken";
  v = e.completion_vocabulary();
  EXPECT_EQ(v.labels, (std::vector<std::string>{"Person"}));
  EXPECT_EQ(v.rel_types, (std::vector<std::string>{"KNOWS"}));
  EXPECT_EQ(v.property_keys, (std::vector<std::string>{"name"}));
  EXPECT_TRUE(v.param_names.empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
