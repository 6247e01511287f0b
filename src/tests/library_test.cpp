/*
 * Checks the snippet library at two levels. The first tests call Library directly: loading text,
 * writing it back with to_json, handing out ids, and adding or editing collections under the name
 * and length rules. The last one sends messages through ExploreState::update, which changes the
 * same library and pushes effects for the caller to carry out, such as saving the snippets file. A
 * refused change must leave the library as it was and push no effect.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "client/effects.h"
#include "explore/explore.h"
#include "explore/library.h"
#include "files/json.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// Sets just the id and the name; the other fields keep their defaults, which is enough for tests
// about ids and order.
Snippet snippet(std::string id, std::string name = "") {
  Snippet s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

TEST(Library, LoadReadsTheCurrentFormAndTheOlderOne) {
  struct Case {
    std::string text;
    std::string expected;  // the written form as compact JSON
  };
  // The older form has a bare `list` of snippets. Loading it wraps them in one collection and
  // numbers everything from a single counter: the collection takes c1, the two snippets s2 and s3,
  // and next_id ends at 3. An empty `list` makes no collection. Two snippets with the same name
  // are both kept.
  const Case cases[] = {
      {"null", R"({"collections":[],"next_id":0})"},
      {"{}", R"({"collections":[],"next_id":0})"},
      {R"({"other":[1,2]})", R"({"collections":[],"next_id":0})"},
      {R"({"list":[]})", R"({"collections":[],"next_id":0})"},
      // `collections` wins over `list`, which is skipped.
      {R"({"collections":[{"id":"c4","snippets":[{"id":"s5","query":"RETURN 1","x":null}]}],"list":[3],"next_id":5})",
       R"({"collections":[{"id":"c4","name":"","description":"","snippets":[{"id":"s5","name":"","description":"",)"
       R"("query":"RETURN 1","database":"","params":"","created_ms":0,"updated_ms":0}],"collapsed":false,)"
       R"("created_ms":0}],"next_id":5})"},
      {R"({"list":[{"name":"a","query":"RETURN 1","database":"db","created_ms":7},{"name":"a","query":"q2"}]})",
       R"({"collections":[{"id":"c1","name":"My snippets","description":"","snippets":[)"
       R"({"id":"s2","name":"a","description":"","query":"RETURN 1","database":"db","params":"","created_ms":7,)"
       R"("updated_ms":0},{"id":"s3","name":"a","description":"","query":"q2","database":"","params":"",)"
       R"("created_ms":0,"updated_ms":0}],"collapsed":false,"created_ms":0}],"next_id":3})"},
  };
  for (const auto& c : cases) {
    auto lib = Library::load(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // library that loaded.
    ASSERT_TRUE(lib.has_value()) << c.text << ": " << lib.error();
    // Comparing the whole dump pins the key order and the default written for each absent field,
    // as well as the values that were read.
    EXPECT_EQ(lib->to_json().dump(), c.expected) << c.text;
  }
}

TEST(Library, LoadRefusesWhatItCannotKeepWhole) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"collections":3})", "invalid type: an integer, expected a sequence"},
      {R"({"collections":["c1"]})", "invalid type: a string, expected struct Collection"},
      {R"({"collections":[{"description":null}]})", "invalid type: null, expected a string"},
      {R"({"collections":[],"next_id":-1})", "expected u64"},
      {R"({"collections":[],"next_id":1.5})", ""},
      {R"({"collections":[],"collections":[]})", "duplicate field `collections`"},
      // An object that holds `list` but is not the older form is refused,
      // never read as an empty library that the next save would write.
      {R"({"list":[{"name":"a"}]})", "missing field `query`"},
      {R"({"list":{}})", "invalid type: a map, expected a sequence"},
      {"[1]", "invalid type: a sequence, expected struct Library"},
      {"\"text\"", "invalid type: a string, expected struct Library"},
  };
  for (const auto& c : cases) {
    auto lib = Library::load(c.text);
    ASSERT_FALSE(lib.has_value()) << c.text;
    // The expected text may sit anywhere in the message, since a message can carry more, such as a
    // position. A case without a text of its own is still a refusal, and its message must then
    // contain the word "expected".
    EXPECT_NE(lib.error().find(c.error.empty() ? "expected" : c.error), std::string::npos)
        << c.text << ": " << lib.error();
  }
}

TEST(Library, RecordReaderRules) {
  struct Case {
    std::string what;
    std::string text;
    std::string expect;  // the library's JSON, or "error: …" for a text the read must hold
  };
  // Three levels hold the value: the file, the list and the collection.
  const std::string nested = std::string(kJsonDepthLimit - 3, '[') + std::string(kJsonDepthLimit - 3, ']');
  // With a limit of 128, nested is 125 brackets deep and the three levels around it bring it to
  // exactly 128, which is accepted. This extra bracket makes 129, so the text is refused even
  // though the deep value belongs to an unknown key.
  const std::string too_deep = "[" + nested + "]";
  const Case cases[] = {
      {"only a name", R"({"collections":[{"name":"A"}]})",
       R"({"collections":[{"id":"","name":"A","description":"","snippets":[],"collapsed":false,"created_ms":0}],"next_id":0})"},
      // Refused whole, like a repeated key at the top: which of two values
      // a hand edit meant is not guessed.
      {"a repeated key", R"({"collections":[{"name":"A","name":"B"}]})", "error: duplicate field `name`"},
      {"a capital N in a collection", R"({"collections":[{"Name":"A"}]})",
       R"({"collections":[{"id":"","name":"","description":"","snippets":[],"collapsed":false,"created_ms":0}],"next_id":0})"},
      {"a capital N in a legacy snippet", R"({"list":[{"Name":"a","query":"q"}]})", "error: missing field `name`"},
      {"a legacy snippet without query", R"({"list":[{"name":"a"}]})", "error: missing field `query`"},
      {"created_ms 1.5", R"({"collections":[{"name":"A","created_ms":1.5}]})", "error: invalid type"},
      {"created_ms past i64", R"({"collections":[{"name":"A","created_ms":9223372036854775808}]})", "error: "},
      {"a negative created_ms", R"({"collections":[{"name":"A","created_ms":-5}]})",
       R"({"collections":[{"id":"","name":"A","description":"","snippets":[],"collapsed":false,"created_ms":-5}],"next_id":0})"},
      {"snippets not a list", R"({"collections":[{"name":"A","snippets":"x"}]})", "error: invalid type"},
      {"deep unknown values are skipped", R"({"collections":[{"name":"A","x":)" + nested + "}]}",
       R"({"collections":[{"id":"","name":"A","description":"","snippets":[],"collapsed":false,"created_ms":0}],"next_id":0})"},
      {"nesting past the cap", R"({"collections":[{"name":"A","x":)" + too_deep + "}]}", "error: nesting deeper than 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = Library::load(c.text);
    if (c.expect.starts_with("error: ")) {
      ASSERT_FALSE(lib.has_value());
      // substr(7) cuts the "error: " marker, which is seven characters long. For created_ms past
      // i64 nothing remains after the marker, so that case asks for a refusal with whatever text.
      EXPECT_NE(lib.error().find(c.expect.substr(7)), std::string::npos) << lib.error();
    } else {
      ASSERT_TRUE(lib.has_value()) << lib.error();
      EXPECT_EQ(lib->to_json().dump(), c.expect);
    }
  }
}

TEST(Library, IdsPutBackAndLinks) {
  Library lib;
  // next_id holds the last number given, so new_id counts up before it tries one: from 1 it tries
  // s2, finds it taken and returns s3. The counter is shared by all prefixes, so the next
  // collection id is c4, not c1.
  lib.next_id = 1;
  Collection c;
  c.id = "c3";
  c.name = "A";
  c.snippets = {snippet("s2")};
  lib.collections.push_back(c);
  EXPECT_EQ(lib.new_id("s"), "s3");  // s2 is taken; c3 is another id
  EXPECT_EQ(lib.new_id("c"), "c4");
  EXPECT_EQ(lib.next_id, 4u);

  EXPECT_FALSE(lib.put_back("c9", 0, snippet("s7")));
  // An index past the end puts the snippet last instead of failing, so the list is s2, s7. The
  // next call puts s8 in front, giving s8, s2, s7.
  EXPECT_TRUE(lib.put_back("c3", 99, snippet("s7")));
  EXPECT_TRUE(lib.put_back("c3", 0, snippet("s8")));
  EXPECT_TRUE(lib.put_back("c3", 0, snippet("s2", "copy")));  // already there: dropped
  ASSERT_EQ(lib.collections[0].snippets.size(), 3u);
  EXPECT_EQ(lib.collections[0].snippets[0].id, "s8");
  // The empty name shows that the s2 already in the list was kept and the one named "copy" did not
  // replace it, although put_back returned true.
  EXPECT_EQ(lib.collections[0].snippets[1].name, "");
  EXPECT_EQ(lib.collections[0].snippets[2].id, "s7");

  // A link is handed back unchanged while both its collection and its snippet exist. If either is
  // gone the result is nullopt, so a stale link never leads to another snippet.
  const SnippetLink held{"c3", "s7"};
  EXPECT_EQ(Library::snippet_for(held, lib.collections), held);
  EXPECT_EQ(Library::snippet_for(SnippetLink{"c3", "s9"}, lib.collections), std::nullopt);
  EXPECT_EQ(Library::snippet_for(SnippetLink{"c9", "s7"}, lib.collections), std::nullopt);
  EXPECT_EQ(Library::snippet_for(std::nullopt, lib.collections), std::nullopt);
}

TEST(Library, CollectionsAreAddedAndEditedWithTheirChecks) {
  Library lib;
  EXPECT_EQ(lib.add_collection("  ", "", 1).error(), "Give the collection a name.");
  EXPECT_EQ(lib.add_collection(std::string(121, 'x'), "", 1).error(), "Collection names can be up to 120 characters.");
  EXPECT_EQ(lib.add_collection("ok", std::string(4001, 'd'), 1).error(), "Descriptions can be up to 4000 characters.");
  // 120 characters of two bytes each is within the limit.
  std::string long_name;
  // The name is 240 bytes long. It passes the 120 limit because characters are counted, not bytes.
  for (int i = 0; i < 120; ++i) long_name += "\u00e9";
  const auto first = lib.add_collection(long_name, "", 1);
  ASSERT_TRUE(first) << first.error();
  const auto reports = lib.add_collection("  Reports ", " weekly  ", 5);
  ASSERT_TRUE(reports);
  // Points into the library itself, so the edits below show through c without a new lookup. It is
  // read for the last time before the loop that appends collections.
  const Collection* c = lib.find_collection(*reports);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "Reports");
  EXPECT_EQ(c->description, "weekly");
  EXPECT_EQ(c->created_ms, 5);
  // Names match once trimmed with only A to Z folded.
  EXPECT_EQ(lib.add_collection("REPORTS", "", 1).error(), "There is already a collection called REPORTS.");
  EXPECT_TRUE(Library::names_match(" Ab ", "aB"));
  EXPECT_FALSE(Library::names_match("\u00dc", "\u00fc"));

  EXPECT_TRUE(lib.edit_collection(*reports, "reports", "monthly"));  // its own name matches itself
  EXPECT_EQ(c->name, "reports");
  EXPECT_EQ(c->description, "monthly");
  // long_name belongs to the first collection, so the edit is refused. The read of c->name further
  // down shows that neither failed edit changed anything.
  EXPECT_EQ(lib.edit_collection(*reports, long_name, "").error(),
            fmt::format("There is already a collection called {}.", long_name));
  EXPECT_EQ(lib.edit_collection("c999", "Gone", "").error(), "That collection no longer exists.");
  EXPECT_EQ(c->name, "reports");

  while (lib.collections.size() < 100) lib.append_collection(fmt::format("n{}", lib.collections.size()), "", 0);
  EXPECT_EQ(lib.add_collection("one more", "", 1).error(), "You can keep up to 100 collections.");
}

// The collection form through Explore::update: a failed save keeps the form
// with its error; a good one closes it and saves snippets.json.
TEST(Library, TheCollectionFormOpensFailsAndSaves) {
  namespace em = explore_msg;
  // The last argument of update is the current time in milliseconds. The 7 used for the first save
  // comes back below as created_ms.
  ExploreState ex;
  std::vector<Effect> effects;
  ex.update(em::NewCollection{}, effects, 7);
  ASSERT_EQ(ex.collection_form, CollectionForm{});
  ex.update(em::SaveCollectionForm{}, effects, 7);
  ASSERT_TRUE(ex.collection_form);
  EXPECT_EQ(ex.collection_form->error, "Give the collection a name.");
  EXPECT_TRUE(effects.empty());
  // The message carries the whole form and replaces the open one, so the error of the failed save
  // goes away with it.
  ex.update(em::CollectionFormChanged{CollectionForm{"Weekly", "the reports", std::nullopt, std::nullopt}}, effects, 7);
  ex.update(em::SaveCollectionForm{}, effects, 7);
  EXPECT_FALSE(ex.collection_form);
  ASSERT_EQ(ex.library.collections.size(), 1u);
  const Collection& c = ex.library.collections[0];
  EXPECT_EQ(c.name, "Weekly");
  EXPECT_EQ(c.description, "the reports");
  EXPECT_EQ(c.created_ms, 7);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(std::get<Effect::SaveFile>(effects[0].effect).file, StoredFile::SnippetsFile);

  // Edited: the form opens on the collection; a change goes to the library.
  effects.clear();
  ex.update(em::EditCollection{c.id}, effects, 8);
  ASSERT_TRUE(ex.collection_form);
  EXPECT_EQ(ex.collection_form->editing, c.id);
  EXPECT_EQ(ex.collection_form->name, "Weekly");
  // Starts from a copy of the open form so that `editing` keeps the collection's id. That id is
  // what makes the save change the existing collection instead of adding a second one.
  CollectionForm f = *ex.collection_form;
  f.name = "Monthly";
  ex.update(em::CollectionFormChanged{f}, effects, 8);
  ex.update(em::SaveCollectionForm{}, effects, 8);
  EXPECT_FALSE(ex.collection_form);
  EXPECT_EQ(ex.library.collections[0].name, "Monthly");
  EXPECT_EQ(ex.library.collections[0].description, "the reports");
  EXPECT_EQ(effects.size(), 1u);

  // A change with no form open is ignored; a gone collection closes it.
  ex.update(em::CollectionFormChanged{f}, effects, 8);
  EXPECT_FALSE(ex.collection_form);
  ex.update(em::NewCollection{}, effects, 8);
  // The form opened by NewCollection is closed as well: asking to edit an unknown id leaves no
  // form open, rather than one that would save as something else.
  ex.update(em::EditCollection{"c999"}, effects, 8);
  EXPECT_FALSE(ex.collection_form);

  // The inline rename is the same edit, its failure the error notice.
  ex.library.append_collection("Other", "", 0);
  effects.clear();
  // " monthly " is trimmed and matched without regard to case, so it collides with Monthly. The
  // notice quotes the trimmed text as typed, not the stored name.
  ex.update(em::RenameCollection{ex.library.collections[1].id, " monthly "}, effects, 9);
  EXPECT_EQ(ex.error_notice, "There is already a collection called monthly.");
  EXPECT_EQ(ex.library.collections[1].name, "Other");
  EXPECT_TRUE(effects.empty());
  ex.update(em::RenameCollection{ex.library.collections[1].id, " Yearly "}, effects, 9);
  EXPECT_EQ(ex.library.collections[1].name, "Yearly");
  EXPECT_EQ(effects.size(), 1u);
}

}  // namespace
}  // namespace qdb::app
