/*
 * Checks the Cypher text built for creating and dropping indexes and constraints, first as plain
 * strings and then against a server. The table tests feed filled-in forms or listed entries to the
 * builders and compare the exact statement, message or display text. The server test closes the
 * circle: forms become statements, the statements run, read_schema lists the result, and the drop
 * texts built from that listing must leave the schema empty. A change to quoting or trimming
 * therefore has to satisfy both the fixed strings and the server's parser.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "explore/schema_statements.h"
#include "explore/values.h"
#include "server/bolt_server.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using Kind = ConstraintInfo::Kind;

// The kind comes first here for readable tables but is the last member of IndexForm. The
// initializer is positional and five members are strings, so swapping two of them would still
// compile and silently test the wrong field.
IndexForm index_form(IndexKind kind, std::string label, std::string props, std::string name = "",
                     std::string option = "", std::string similarity = "") {
  return IndexForm{std::move(name), std::move(label), std::move(props), std::move(option), std::move(similarity), kind};
}

TEST(SchemaStatements, CreateIndexStatementsAndMessages) {
  struct Case {
    IndexForm form;
    std::string out;  // the statement, or the message
  };
  // Ends just before the similarity value; each vector case appends the quoted function and the
  // two closing braces.
  const std::string vec_tail = " OPTIONS {indexConfig: {`vector.dimensions`: 384, `vector.similarity_function`: ";
  // Outer spaces are trimmed before leading colons are removed, and no second trim follows: "
  // :Person " becomes `Person`, while ": Person" keeps its inner space as ` Person`. A backtick
  // inside a name is doubled, so "r`x" is written `r``x`. In the full-text language a quote and a
  // backslash each get a backslash, and a blank language leaves the clause out. The full-text
  // statement carries no name even when the form has one. For vectors, "+384" is written 384, and
  // "Euclidean" with a capital gives 'cosine' because the function name is matched exactly.
  const Case cases[] = {
      {index_form(IndexKind::Index, " :Person ", "name, born"),
       "CREATE INDEX IF NOT EXISTS FOR (n:`Person`) ON (n.`name`, n.`born`)"},
      {index_form(IndexKind::Range, "::Person", "name", " by_name "),
       "CREATE RANGE INDEX `by_name` IF NOT EXISTS FOR (n:`Person`) ON (n.`name`)"},
      {index_form(IndexKind::Element, ": Person", "n"), "CREATE ELEMENT INDEX IF NOT EXISTS FOR (n:` Person`) ON (n.`n`)"},
      {index_form(IndexKind::Relationship, "ACTED_IN", "role", "r`x"),
       "CREATE INDEX `r``x` IF NOT EXISTS FOR ()-[r:`ACTED_IN`]-() ON (r.`role`)"},
      {index_form(IndexKind::FullText, "Film", "title", "ignored", " en'g\\ "),
       "CREATE FULLTEXT INDEX ON :`Film`(`title`) LANGUAGE 'en\\'g\\\\'"},
      {index_form(IndexKind::FullText, "Film", "title", "", "  "), "CREATE FULLTEXT INDEX ON :`Film`(`title`)"},
      {index_form(IndexKind::Vector, "Doc", "emb", "docs", "+384", "euclidean"),
       "CREATE VECTOR INDEX `docs` IF NOT EXISTS FOR (n:`Doc`) ON (n.`emb`)" + vec_tail + "'euclidean'}}"},
      {index_form(IndexKind::Vector, "Doc", "emb", "docs", " 384 ", "Euclidean"),
       "CREATE VECTOR INDEX `docs` IF NOT EXISTS FOR (n:`Doc`) ON (n.`emb`)" + vec_tail + "'cosine'}}"},
      {index_form(IndexKind::Point, "Place", "at", "where"),
       "CREATE POINT INDEX `where` IF NOT EXISTS FOR (n:`Place`) ON (n.`at`)"},
      // Messages, the first failing check deciding.
      {index_form(IndexKind::Relationship, " : ", "x"), "Enter a relationship type."},
      {index_form(IndexKind::Index, "", ""), "Enter a label."},
      {index_form(IndexKind::Index, "A", " , ,"), "Enter at least one property."},
      {index_form(IndexKind::Relationship, "R", "a, b"), "A Relationship index covers one property."},
      {index_form(IndexKind::FullText, "R", "a, b"), "A Full-text index covers one property."},
      {index_form(IndexKind::Vector, "D", "e", " ", "x"), "A vector index needs a name (it is dropped by name)."},
      {index_form(IndexKind::Point, "D", "e"), "A point index needs a name (it is dropped by name)."},
  };
  for (const auto& c : cases) {
    auto r = create_index_cypher(c.form);
    // Statement and message share one expected column, so a case also fails when the builder
    // succeeds where a message was due, or the reverse.
    EXPECT_EQ(r ? *r : r.error(), c.out);
  }
  // The dimensions must be a whole number that fits 32 unsigned bits. 4294967296 is one past the
  // largest value, and a sign without digits, a fraction or an exponent is refused with the same
  // message.
  for (const char* dims : {"-1", "1.5", "4294967296", "", "1e3", "+"}) {
    EXPECT_EQ(create_index_cypher(index_form(IndexKind::Vector, "D", "e", "v", dims)).error(),
              "Enter the vector's dimensions, e.g. 384.")
        << dims;
  }
  // Both ends of the accepted range: 4294967295 is the largest value, and zero passes this check
  // too.
  EXPECT_TRUE(create_index_cypher(index_form(IndexKind::Vector, "D", "e", "v", "4294967295")));
  EXPECT_TRUE(create_index_cypher(index_form(IndexKind::Vector, "D", "e", "v", "0")));
}

TEST(SchemaStatements, CreateConstraintStatementsAndMessages) {
  struct Case {
    ConstraintForm form;
    std::string out;
  };
  // The members are kind, value type, label and properties, in that order. The label text is split
  // at "|" before quoting, so "A|B`" becomes `A`|`B```, two labels with the backtick doubled in
  // the second. A node key puts its properties in parentheses; the other kinds accept just one.
  // The value type appears in the statement only for Type and RelType, after "IS ::".
  const Case cases[] = {
      {{Kind::Unique, "", ":Person", " name "}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`Person`) REQUIRE n.`name` IS UNIQUE"},
      {{Kind::Unique, "", "A|B`", "k"}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`A`|`B```) REQUIRE n.`k` IS UNIQUE"},
      {{Kind::Required, "", "P", "n"}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`P`) REQUIRE n.`n` IS NOT NULL"},
      {{Kind::EachUnique, "", "P", "n"}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`P`) REQUIRE EACH n.`n` IS UNIQUE"},
      {{Kind::NodeKey, "", "P", "a,b"}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`P`) REQUIRE (n.`a`, n.`b`) IS NODE KEY"},
      {{Kind::Type, "INTEGER", "P", "a"}, "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`P`) REQUIRE n.`a` IS :: INTEGER"},
      {{Kind::RelType, "STRING", "R", "a"}, "CREATE CONSTRAINT IF NOT EXISTS FOR ()-[r:`R`]-() REQUIRE r.`a` IS :: STRING"},
      {{Kind::RelType, "STRING", " ", "a"}, "Enter a label."},
      {{Kind::Unique, "", "P", ", ,"}, "Enter a property."},
      {{Kind::Unique, "", "P", "a, b"}, "Only a node key covers several properties."},
      {{Kind::Other, "x", "P", "a"}, "Choose a kind."},
  };
  for (const auto& c : cases) {
    auto r = create_constraint_cypher(c.form);
    EXPECT_EQ(r ? *r : r.error(), c.out);
  }
}

TEST(SchemaStatements, DropStatementsAndRowTexts) {
  const auto index = [](IndexKind kind, std::string label, std::vector<std::string> props, std::string name = "") {
    IndexInfo i;
    i.kind = kind;
    i.label = std::move(label);
    i.properties = std::move(props);
    i.name = std::move(name);
    return i;
  };
  // Index, range, element and relationship indexes are dropped by their pattern, and full-text by
  // its own label and property form, so none of these needs a name. Vector and point indexes are
  // dropped by name alone, with backticks doubled: "v`1" becomes `v``1`.
  const std::pair<IndexInfo, std::string> drops[] = {
      {index(IndexKind::Index, "P", {"a", "b"}), "DROP INDEX FOR (n:`P`) ON (n.`a`, n.`b`)"},
      {index(IndexKind::Range, "P", {"a"}), "DROP RANGE INDEX FOR (n:`P`) ON (n.`a`)"},
      {index(IndexKind::Element, "P", {"a"}), "DROP ELEMENT INDEX FOR (n:`P`) ON (n.`a`)"},
      {index(IndexKind::Relationship, "R", {"a"}), "DROP INDEX FOR ()-[r:`R`]-() ON (r.`a`)"},
      {index(IndexKind::FullText, "F", {"t"}), "DROP FULLTEXT INDEX ON :`F`(`t`)"},
      {index(IndexKind::Vector, "D", {"e"}, "v`1"), "DROP VECTOR INDEX `v``1`"},
      {index(IndexKind::Point, "D", {"e"}, "p"), "DROP POINT INDEX `p`"},
      {index(IndexKind::Spatial, "D", {"e"}), "DROP SPATIAL INDEX ``"},
  };
  for (const auto& [i, out] : drops) EXPECT_EQ(drop_index_cypher(i), out);
  EXPECT_EQ(index_target_text(index(IndexKind::Relationship, "R", {"a", "b"})), "[:R](a, b)");
  EXPECT_EQ(index_target_text(index(IndexKind::Index, "P", {"a"})), ":P(a)");

  // One entry is altered step by step, so earlier values stay in place. After the switch to
  // UniqueAcrossLabels the type text is still "STRING", and the checks show that it no longer
  // reaches the output.
  ConstraintInfo c{Kind::RelType, {"R"}, {"a"}, "STRING"};
  EXPECT_EQ(constraint_target_text(c), "[:R](a)");
  EXPECT_EQ(constraint_type_text(c), "type STRING");
  c.kind = Kind::UniqueAcrossLabels;
  c.labels = {"A", "B"};
  EXPECT_EQ(constraint_target_text(c), ":A|B(a)");
  EXPECT_EQ(constraint_type_text(c), "unique across labels");
  EXPECT_EQ(schema_constraint_cypher(c), "FOR (n:`A`|`B`) REQUIRE n.`a` IS UNIQUE");
  // An unrecognised kind shows the server's own text and has no pattern, so no drop statement can
  // be built from it.
  c.kind = Kind::Other;
  c.type_text = "SOMETHING";
  EXPECT_EQ(constraint_type_text(c), "SOMETHING");
  EXPECT_EQ(schema_constraint_cypher(c), std::nullopt);
}

// Every statement the dialogs write runs on the project's own server, which
// then lists what it made; each listed index's drop statement removes it.
TEST(SchemaStatements, TheServerTakesEveryCreateStatement) {
  auto started = test::start_test_server();
  ASSERT_TRUE(started);
  auto client = BoltClient::connect(test::bolt_url(*started), "neo4j", "secretpass", std::nullopt);
  ASSERT_TRUE(client);
  // Labels, properties and names hold backticks, spaces, quotes and a backslash on purpose, so a
  // quoting mistake shows up as a syntax error or as a wrong name in the listing.
  const IndexForm indexes[] = {
      index_form(IndexKind::Index, "Per`son", "na me, born"),
      index_form(IndexKind::Range, "Person", "born", "by born"),
      index_form(IndexKind::Element, "Person", "tag"),
      index_form(IndexKind::Relationship, "ACTED IN", "role"),
      index_form(IndexKind::FullText, "Film", "title", "", "en'\\"),
      index_form(IndexKind::Vector, "Doc", "emb", "doc vectors", "3", "euclidean"),
      index_form(IndexKind::Point, "Place", "at", "place`at"),
  };
  const ConstraintForm constraints[] = {
      {Kind::Unique, "", "Per`son", "id"},
      {Kind::Unique, "", "A|B", "k"},
      {Kind::Required, "", "Person", "name"},
      {Kind::NodeKey, "", "Key", "a, b"},
      {Kind::Type, "INTEGER", "Person", "born"},
      {Kind::RelType, "STRING", "ACTED IN", "role"},
  };
  // Uses EXPECT rather than ASSERT, so one refused statement is reported and the remaining ones
  // still run.
  auto run = [&](const std::string& statement) {
    auto r = client->run(statement, "", {}, 0);
    EXPECT_TRUE(r) << statement << ": " << (r ? "" : r.error().display());
  };
  // The results are dereferenced unchecked, so each form in the two tables must be one the
  // builders accept.
  for (const auto& f : indexes) run(*create_index_cypher(f));
  for (const auto& f : constraints) run(*create_constraint_cypher(f));
  auto listed = read_schema(*client, "");
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& f : indexes) {
    const auto found = std::any_of(listed->indexes.begin(), listed->indexes.end(), [&](const IndexInfo& i) {
      // Leading colons are skipped as the builder does, and only the first property is compared:
      // "na me, born" is looked up as "na me". Kind and label are tested first, so the property
      // list is read only for a matching entry.
      return i.kind == f.kind && i.label == f.label.substr(f.label.find_first_not_of(':')) &&
             i.properties.front() == f.properties.substr(0, f.properties.find(','));
    });
    EXPECT_TRUE(found) << *create_index_cypher(f);
  }
  for (const auto& f : constraints) {
    // Matches on the first label and first property, so "A|B" is looked up as "A". The kind is not
    // compared here, unlike for the indexes above.
    const auto found = std::any_of(listed->constraints.begin(), listed->constraints.end(), [&](const ConstraintInfo& c) {
      return c.labels.front() == f.label.substr(0, f.label.find('|')) &&
             c.properties.front() == f.properties.substr(0, f.properties.find(','));
    });
    EXPECT_TRUE(found) << *create_constraint_cypher(f);
  }
  for (const auto& c : listed->constraints) {
    // A constraint without a pattern is skipped here and would then fail the emptiness check
    // below.
    if (auto pattern = schema_constraint_cypher(c)) run("DROP CONSTRAINT " + *pattern);
  }
  // This list was read before the constraints were dropped and is not refreshed in between.
  for (const auto& i : listed->indexes) run(drop_index_cypher(i));
  // Reading again is the real proof, since run only shows that the server accepted each drop.
  auto after = read_schema(*client, "");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->constraints.empty());
  // Reports each leftover index by its drop statement, without stopping at the first.
  for (const auto& i : after->indexes) ADD_FAILURE() << "left: " << drop_index_cypher(i);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
