// Snippets and collections as the Explore controller keeps them: tabs saved
// into, opened from and linked to snippets, and what moves, renames and
// deletions do to the linked tabs; the word filter and the Snippets panel's
// view of the library under it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/effects.h"
#include "explore/explore.h"
#include "explore/list_filter.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace em = explore_msg;

Snippet snippet(std::string id, std::string name, std::string query, std::string params = "") {
  Snippet s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.query = std::move(query);
  s.params = std::move(params);
  return s;
}

Collection collection(std::string id, std::string name, std::vector<Snippet> snippets) {
  Collection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.snippets = std::move(snippets);
  return c;
}

class SnippetTabs : public ::testing::Test {
 protected:
  SnippetTabs() {
    e.library.collections = {collection("c1", "Mine", {snippet("s1", "one", "RETURN 1"), snippet("s2", "two", "RETURN 2")}),
                             collection("c2", "Theirs", {snippet("s3", "three", "RETURN 3")})};
    e.library.next_id = 10;
  }
  void send(ExploreMsg m) { e.update(std::move(m), effects, 5000); }
  bool saved_library() const {
    for (const auto& ef : effects) {
      if (const auto* f = std::get_if<Effect::SaveFile>(&ef.effect); f && f->file == StoredFile::SnippetsFile) return true;
    }
    return false;
  }
  ExploreState e;
  std::vector<Effect> effects;
};

// Saving writes back into the linked snippet, adds a pending tab to its
// collection, and opens the form for an unlinked one.
TEST_F(SnippetTabs, SavingLinkedPendingAndUnlinkedTabs) {
  send(em::OpenSnippet{SnippetLink{"c1", "s1"}});
  ASSERT_EQ(e.tab().link, (SnippetLink{"c1", "s1"}));
  send(em::SetQuery{"RETURN 11"});
  effects.clear();
  send(em::SaveSnippet{});
  EXPECT_EQ(e.library.find_snippet({"c1", "s1"})->query, "RETURN 11");
  EXPECT_EQ(e.info_notice, "Saved one in Mine");
  EXPECT_TRUE(saved_library());
  EXPECT_TRUE(tab_is_clean(e.library, e.tab()));

  send(em::NewSnippetIn{"c2"});
  const std::uint64_t pending = e.tab().id;
  EXPECT_EQ(e.tab().save_into, "c2");
  EXPECT_EQ(e.tab().title, "New snippet");
  send(em::SetQuery{"RETURN 4"});
  send(em::SaveSnippet{});
  ASSERT_EQ(e.library.collections[1].snippets.size(), 2u);
  const Snippet& added = e.library.collections[1].snippets[1];
  EXPECT_EQ(added.name, "New snippet");
  EXPECT_EQ(e.info_notice, "Saved New snippet to Theirs");
  EXPECT_EQ(e.tab().id, pending);
  EXPECT_EQ(e.tab().link, (SnippetLink{"c2", added.id}));
  EXPECT_FALSE(e.tab().save_into.has_value());

  send(em::NewTab{});
  send(em::SetQuery{"RETURN 5"});
  send(em::SetParams{"{\"a\": 1}"});
  send(em::SaveSnippet{});
  ASSERT_TRUE(e.snippet_form.has_value());
  EXPECT_TRUE(e.snippet_form->from_tab);
  EXPECT_TRUE(e.snippet_form->include_params);
  EXPECT_EQ(e.snippet_form->collection, "c1") << "the first collection, with no \"My snippets\"";
}

// "+ Snippet" reuses an untouched tab and opens a new one for a modified
// query; the reset keeps the database and lets the run count grow.
TEST_F(SnippetTabs, NewSnippetInReusesOnlyAnUntouchedTab) {
  e.tab().database = "films";
  e.tab().run_id = 7;
  send(em::NewSnippetIn{"c1"});
  ASSERT_EQ(e.tabs.size(), 1u);
  EXPECT_EQ(e.tab().database, "films");
  EXPECT_GT(e.tab().run_id, 7u);
  EXPECT_EQ(e.tab().title, "New snippet");
  send(em::SetQuery{"MATCH (n) RETURN n"});
  send(em::NewSnippetIn{"c1"});
  EXPECT_EQ(e.tabs.size(), 2u);
  send(em::NewSnippetIn{"gone"});
  EXPECT_EQ(e.tabs.size(), 2u);
}

// A move re-points the tabs linked to the snippet; a refused move (a name
// taken in the target) changes nothing and says why.
TEST_F(SnippetTabs, MoveSnippetRelinksTabs) {
  send(em::OpenSnippet{SnippetLink{"c1", "s2"}});
  const std::uint64_t linked = e.tab().id;
  send(em::MoveSnippet{SnippetLink{"c1", "s2"}, "c2", 0});
  EXPECT_EQ(e.find_tab(linked)->link, (SnippetLink{"c2", "s2"}));
  EXPECT_EQ(e.library.collections[1].snippets.front().id, "s2");
  EXPECT_TRUE(saved_library());
  // Within its collection: the gap counts before the snippet is taken out.
  send(em::MoveSnippet{SnippetLink{"c2", "s2"}, "c2", 2});
  EXPECT_EQ(e.library.collections[1].snippets.back().id, "s2");
  e.library.collections[0].snippets.push_back(snippet("s9", "three", "RETURN 9"));
  effects.clear();
  send(em::MoveSnippet{SnippetLink{"c1", "s9"}, "c2", 0});
  EXPECT_EQ(e.error_notice, "Theirs already has a snippet called three.");
  EXPECT_EQ(e.library.collections[0].snippets.back().id, "s9");
  EXPECT_FALSE(saved_library());
}

// Deleting a collection unlinks its tabs and clears their titles; a pending
// tab keeps its collection id and saving it then opens the form.
TEST_F(SnippetTabs, DeletingACollectionUnlinksItsTabs) {
  send(em::OpenSnippet{SnippetLink{"c2", "s3"}});
  const std::uint64_t linked = e.tab().id;
  send(em::NewSnippetIn{"c2"});
  const std::uint64_t pending = e.tab().id;
  ASSERT_NE(linked, pending);
  send(em::AskDeleteCollection{"c2"});
  send(em::ConfirmDeleteCollection{});
  EXPECT_FALSE(e.find_tab(linked)->link.has_value());
  EXPECT_FALSE(e.find_tab(linked)->title.has_value());
  EXPECT_EQ(e.find_tab(pending)->save_into, "c2");
  EXPECT_EQ(e.pending_collection(*e.find_tab(pending)), nullptr);
  send(em::SetQuery{"RETURN 6"});
  send(em::SaveSnippet{});
  EXPECT_TRUE(e.snippet_form.has_value());
}

// A snippet already open only brings its tab forward; another opens in the
// current tab when that is clean, else in a new one, and an offline
// database is reported while the text still loads.
TEST_F(SnippetTabs, OpeningASnippet) {
  send(em::OpenSnippet{SnippetLink{"c1", "s1"}});
  EXPECT_EQ(e.tabs.size(), 1u) << "the starting tab is clean";
  const std::uint64_t first = e.tab().id;
  send(em::SetQuery{"RETURN 1 + 1"});
  send(em::OpenSnippet{SnippetLink{"c1", "s2"}});
  EXPECT_EQ(e.tabs.size(), 2u);
  send(em::OpenSnippet{SnippetLink{"c1", "s1"}});
  EXPECT_EQ(e.tab().id, first);
  EXPECT_EQ(e.tab().query, "RETURN 1 + 1") << "switching changes nothing in the tab";
  EXPECT_EQ(e.tabs.size(), 2u);

  e.library.collections[1].snippets[0].database = "films";
  e.databases = {DatabaseInfo{"neo", true, true}, DatabaseInfo{"films", false, false}};
  send(em::NewTab{});
  send(em::OpenSnippet{SnippetLink{"c2", "s3"}});
  EXPECT_EQ(e.error_notice, "\"three\" was saved for database films, which is not available here.");
  EXPECT_EQ(e.tab().query, "RETURN 3");
  EXPECT_EQ(e.tab().database, "films");
}

// The form: "My snippets" proposed for an empty library, a blank new name
// refused, the kept parameters only when asked for, and an edit of an
// existing snippet keeping its own text.
TEST_F(SnippetTabs, TheSnippetFormSaves) {
  ExploreState empty;
  empty.update(em::OpenSnippetForm{std::nullopt}, effects, 1);
  ASSERT_TRUE(empty.snippet_form.has_value());
  EXPECT_EQ(empty.snippet_form->collection, "");
  EXPECT_EQ(empty.snippet_form->new_collection, "My snippets");
  SnippetForm f = *empty.snippet_form;
  f.name = "x";
  f.new_collection = "  ";
  empty.update(em::SnippetFormChanged{f}, effects, 1);
  empty.update(em::SubmitSnippetForm{}, effects, 1);
  ASSERT_TRUE(empty.snippet_form.has_value());
  EXPECT_EQ(empty.snippet_form->error, "Name the new collection.");

  send(em::SetQuery{"RETURN 8"});
  send(em::SetParams{"{\"a\": 1}"});
  send(em::EditSnippet{SnippetLink{"c1", "s2"}});
  ASSERT_TRUE(e.snippet_form.has_value());
  EXPECT_FALSE(e.snippet_form->from_tab);
  f = *e.snippet_form;
  f.name = "second";
  f.description = "why";
  send(em::SnippetFormChanged{f});
  send(em::SubmitSnippetForm{});
  EXPECT_FALSE(e.snippet_form.has_value());
  const Snippet* s = e.library.find_snippet({"c1", "s2"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "second");
  EXPECT_EQ(s->description, "why");
  EXPECT_EQ(s->query, "RETURN 2") << "an edit keeps the snippet's own text";
  EXPECT_FALSE(e.tab().link.has_value()) << "an edit does not link the tab";

  send(em::OpenSnippetForm{"c2"});
  f = *e.snippet_form;
  f.name = "with params";
  f.include_params = false;
  send(em::SnippetFormChanged{f});
  send(em::SubmitSnippetForm{});
  const Snippet& added = e.library.collections[1].snippets.back();
  EXPECT_EQ(added.query, "RETURN 8");
  EXPECT_EQ(added.params, "");
  EXPECT_EQ(e.tab().title, "with params");
  EXPECT_EQ(e.tab().link, (SnippetLink{"c2", added.id}));
}

TEST_F(SnippetTabs, RenamesAndFoldsKeepTheLinks) {
  send(em::OpenSnippet{SnippetLink{"c1", "s1"}});
  send(em::RenameSnippet{SnippetLink{"c1", "s1"}, "  first "});
  EXPECT_EQ(e.tab().title, "first");
  EXPECT_EQ(e.tab().link, (SnippetLink{"c1", "s1"}));
  send(em::RenameTab{e.tab().id, "   "});
  EXPECT_EQ(e.error_notice, "A snippet needs a name.");
  EXPECT_EQ(e.tab().title, "first");
  send(em::ToggleCollection{"c1"});
  EXPECT_TRUE(e.library.collections[0].collapsed);
  EXPECT_TRUE(saved_library());
}

// Every change of the library gives it a new generation; a message that
// changes nothing keeps the old one.
TEST_F(SnippetTabs, TheGenerationMovesWithTheLibrary) {
  const std::uint64_t before = e.library_generation;
  send(em::SetQuery{"RETURN 1"});
  EXPECT_EQ(e.library_generation, before);
  send(em::ToggleCollection{"c1"});
  EXPECT_NE(e.library_generation, before);
  ExploreState other;
  EXPECT_NE(other.library_generation, e.library_generation) << "two states never share a generation";
}

TEST(ListFilter, WordsMatchInAnyFieldAndAnyCase) {
  struct Case {
    std::string_view filter;
    std::vector<std::string_view> fields;
    bool matches;
  };
  const Case cases[] = {
      {" ne ", {"Neo"}, true},
      {" ne ", {"Pinecone"}, true},
      {"foo bar", {"Bar", "FOO"}, true},
      {"foo bar", {"foo bar"}, true},
      {"foo bar", {"foo"}, false},
      {"   ", {"anything"}, true},
      {"", {}, true},
      {"x", {}, false},
      {"\u00c9COLE", {"une \u00e9cole"}, true},
      {"stra\u00dfe", {"STRASSE"}, false},  // lower-casing, not case folding
      {"\u0130", {"i\u0307"}, true},        // the full mapping of capital I with dot
      {"a\u3000b", {"B", "A"}, true},       // an ideographic space separates words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_filter(c.filter, std::span<const std::string_view>(c.fields)), c.matches) << c.filter;
  }
}

TEST(ListFilter, TheSnippetViewUnderAFilter) {
  Library lib;
  lib.collections = {collection("c1", "Reports", {snippet("s1", "a", "RETURN 1"), snippet("s2", "b", "RETURN 2")}),
                     collection("c2", "Other", {snippet("s3", "weekly", "MATCH (w)"), snippet("s4", "d", "RETURN 4")}),
                     collection("c3", "Empty", {})};
  lib.collections[1].collapsed = true;
  SnippetFilterCache cache;
  const std::uint64_t gen = next_library_generation();
  {
    const ShownLibrary& all = cache.shown(lib, gen, "  ");
    ASSERT_EQ(all.collections.size(), 3u);
    EXPECT_FALSE(all.collections[1].open) << "no filter: the stored fold";
  }
  {
    const ShownLibrary& r = cache.shown(lib, gen, "report");
    ASSERT_EQ(r.collections.size(), 1u);
    EXPECT_EQ(r.collections[0].snippets, (std::vector<std::size_t>{0, 1})) << "a matching name shows every snippet";
  }
  {
    const ShownLibrary& w = cache.shown(lib, gen, "WEEK");
    ASSERT_EQ(w.collections.size(), 1u);
    EXPECT_EQ(w.collections[0].index, 1u);
    EXPECT_TRUE(w.collections[0].open) << "a filter opens a folded collection";
    EXPECT_EQ(w.collections[0].snippets, (std::vector<std::size_t>{0}));
  }
  EXPECT_TRUE(cache.shown(lib, gen, "nothing").collections.empty());
  // A new generation sees the changed library; the old one is not reused.
  lib.collections[0].snippets[0].query = "MATCH (weekly)";
  EXPECT_EQ(cache.shown(lib, gen, "week").collections.size(), 1u) << "same generation, kept answer";
  EXPECT_EQ(cache.shown(lib, next_library_generation(), "week").collections.size(), 2u);
  // The query lookup follows the generation too.
  const std::uint64_t g2 = next_library_generation();
  EXPECT_EQ(cache.find_by_query(lib, g2, " RETURN 2 "), (SnippetLink{"c1", "s2"}));
  lib.collections[0].snippets[1].query = "RETURN 22";
  EXPECT_FALSE(cache.find_by_query(lib, next_library_generation(), "RETURN 2").has_value());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
