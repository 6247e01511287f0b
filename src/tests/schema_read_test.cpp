/*
 * Checks how what a server says about its schema becomes the client's own types. Two table tests
 * cover the text steps on their own: a constraint's type text becomes a kind with an optional
 * value type, and a comma-separated text becomes property names. The last test needs a running
 * server: it creates one index and one constraint through a client connection, then reads them
 * back over the same connection with read_schema.
 */
#include <gtest/gtest.h>

#include "explore/values.h"
#include "server/bolt_server.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using Kind = ConstraintInfo::Kind;

// Matching is case-sensitive, so "unique" is Other. For the two property type forms, the text
// between the outer parentheses is returned unchanged, even when empty. A form without its opening
// or closing parenthesis falls to Other, which hands back the whole text so that it can still be
// displayed.
TEST(ConstraintKindFromType, ReadsTheServersTypeTextExactly) {
  const std::tuple<std::string_view, Kind, std::string_view> cases[] = {
      {"UNIQUE", Kind::Unique, ""},
      {"NODE_PROPERTY_EXISTENCE", Kind::Required, ""},
      {"ELEMENT_UNIQUE", Kind::EachUnique, ""},
      {"NODE_KEY", Kind::NodeKey, ""},
      {"GROUP_UNIQUE", Kind::UniqueAcrossLabels, ""},
      {"NODE_PROPERTY_TYPE(INTEGER)", Kind::Type, "INTEGER"},
      {"RELATIONSHIP_PROPERTY_TYPE(STRING)", Kind::RelType, "STRING"},
      {"NODE_PROPERTY_TYPE()", Kind::Type, ""},
      {"NODE_PROPERTY_TYPE(LIST<INTEGER NOT NULL>)", Kind::Type, "LIST<INTEGER NOT NULL>"},
      {"NODE_PROPERTY_TYPE", Kind::Other, "NODE_PROPERTY_TYPE"},
      {"NODE_PROPERTY_TYPE(", Kind::Other, "NODE_PROPERTY_TYPE("},
      {"NODE_PROPERTY_TYPE(INTEGER", Kind::Other, "NODE_PROPERTY_TYPE(INTEGER"},
      {"unique", Kind::Other, "unique"},
      {"", Kind::Other, ""},
  };
  for (const auto& [text, kind, type] : cases) {
    const auto [k, t] = constraint_kind_from_type(text);
    EXPECT_EQ(k, kind) << text;
    EXPECT_EQ(t, type) << text;
  }
}

// Trimming covers Unicode spaces such as U+3000, and a piece left empty is skipped: "a,,b" gives
// two names, " , " none.
TEST(SplitPropertyNames, DropsBlankPieces) {
  using V = std::vector<std::string>;
  const std::pair<std::string_view, V> cases[] = {
      {"name, born", V{"name", "born"}}, {"a,,b", V{"a", "b"}}, {"", V{}}, {" , ", V{}}, {"\u3000x\u3000", V{"x"}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(split_property_names(text), names) << text;
}

TEST(ReadSchema, ListsTheProjectServersIndexesAndConstraints) {
  auto started = test::start_test_server();
  ASSERT_TRUE(started);
  auto client = BoltClient::connect(test::bolt_url(*started), "neo4j", "secretpass", std::nullopt);
  ASSERT_TRUE(client);
  for (const char* statement : {"CREATE INDEX born FOR (p:Person) ON (p.born)",
                                "CREATE CONSTRAINT person_name FOR (p:Person) REQUIRE p.name IS UNIQUE"}) {
    auto r = client->run(statement, "", {}, 0);
    ASSERT_TRUE(r) << statement << ": " << r.error().display();
  }
  auto listed = read_schema(*client, "");
  ASSERT_TRUE(listed) << listed.error();
  // The index is searched for by its property rather than by position, so other listed indexes do
  // not disturb the test.
  const auto born = std::find_if(listed->indexes.begin(), listed->indexes.end(),
                                 [](const IndexInfo& i) { return i.properties == std::vector<std::string>{"born"}; });
  ASSERT_NE(born, listed->indexes.end());
  EXPECT_EQ(born->label, "Person");
  // The count must hold before element 0 is read below.
  ASSERT_EQ(listed->constraints.size(), 1u);
  EXPECT_EQ(listed->constraints[0].kind, Kind::Unique);
  EXPECT_EQ(listed->constraints[0].labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(listed->constraints[0].properties, std::vector<std::string>{"name"});
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
