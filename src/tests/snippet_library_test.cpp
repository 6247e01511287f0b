/*
 * Checks the snippet library from its editing rules up to its file on disk. Library methods return
 * a value or an error sentence, so the tests dereference a result where success is expected and
 * compare error() where a refusal is, often against a copy that shows nothing changed. The helpers
 * input, filled and golden_library build the data, and golden files pin the exact bytes written.
 * The later tests go one layer up, to AppState and SnippetWriter, and let chosen file operations
 * fail. They then read the file back to see which save survived.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_fixtures.h"
#include "explore/library.h"
#include "files/files.h"
#include "shell/snippet_writer.h"
#include "shell/state.h"
#include "storage/fault_fs.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Gives the least that can be added: a name and a query, with description, database and params
// empty. A test then spells out just the part it is about.
SnippetInput input(std::string name, std::string query = "RETURN 1") {
  return SnippetInput{std::move(name), "", std::move(query), "", ""};
}

// The names come in list order, so comparing them checks places as well.
std::vector<std::string> names_of(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& s : c.snippets) out.push_back(s.name);
  return out;
}

// A library of `collections` collections holding `snippets` snippets in all,
// built straight into the records (the file reader applies no limits).
Library filled(std::size_t collections, std::size_t snippets) {
  Library lib;
  for (std::size_t i = 0; i < collections; ++i) {
    Collection c;
    // Collections and snippets share one counter, raised before use: filled(2, 3) gives c1, c2,
    // s3, s4, s5 and leaves next_id at 5. Ids drawn later by the library therefore can't repeat
    // these.
    c.id = fmt::format("c{}", ++lib.next_id);
    c.name = fmt::format("col {}", i);
    lib.collections.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < snippets; ++i) {
    Snippet s;
    s.id = fmt::format("s{}", ++lib.next_id);
    s.name = fmt::format("snip {}", i);
    s.query = "RETURN 1";
    // Snippets are dealt out in turn, so filled(100, 2000) puts 20 into each collection. At least
    // one collection is needed when there are snippets, because the index is taken modulo their
    // count.
    lib.collections[i % collections].snippets.push_back(std::move(s));
  }
  return lib;
}

// The sentences are the user's; any change of wording shows here.
TEST(SnippetLibrary, TheWordingTableIsPinned) {
  namespace lt = library_text;
  // The {} stay unfilled here, so the number and order of the arguments are pinned along with the
  // words.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {lt::kGiveName, "Give the {} a name."},
      {lt::kNameTooLong, "{} names can be up to {} characters."},
      {lt::kDescriptionTooLong, "Descriptions can be up to {} characters."},
      {lt::kCollectionExists, "There is already a collection called {}."},
      {lt::kTooManyCollections, "You can keep up to {} collections."},
      {lt::kCollectionGone, "That collection no longer exists."},
      {lt::kNoQuery, "There is no query to save."},
      {lt::kSnippetTooLong, "Snippets can be up to {} characters."},
      {lt::kChooseCollection, "Choose a collection."},
      {lt::kSnippetExists, "{} already has a snippet called {}."},
      {lt::kTooManySnippets, "You can keep up to {} snippets; delete some first."},
      {lt::kSnippetGone, "That snippet no longer exists."},
      {lt::kNoIdsLeft, "The library has no ids left."},
      {lt::kNotCollectionFile, "This is not a Corvane collection file: {}"},
      {lt::kWrongVersion, "This collection file is version {}; this Corvane reads version 1."},
      {lt::kImportTooMany, "Importing would pass {} snippets; delete some first."},
      {lt::kImportRefused, "The file has a snippet Corvane cannot keep: {}"},
      {lt::kTooLargeToSave, "The snippet library is too large to save (over 256 MiB)."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text, want);
}

TEST(SnippetLibrary, AddSnippetRefusesInOrderAndChangesNothing) {
  Library lib;
  const std::string c = *lib.add_collection("Reports", "", 1);
  ASSERT_TRUE(lib.add_snippet(c, input("Top"), std::nullopt, 2));
  const Library before = lib;
  struct Case {
    std::string target;
    SnippetInput in;
    std::string error;
  };
  // The length rows are one past their limits: 121, 4001 and 100001. The description is measured
  // before trimming, as 4001 spaces are refused. Names are trimmed and compared without regard to
  // case, so " top " clashes with "Top", and the sentence quotes the trimmed name as it was typed.
  const Case cases[] = {
      {c, input(" \t "), "Give the snippet a name."},
      {c, input(std::string(121, 'n')), "Snippet names can be up to 120 characters."},
      {c, SnippetInput{"x", std::string(4001, ' '), "RETURN 1", "", ""}, "Descriptions can be up to 4000 characters."},
      {c, input("x", " \n "), "There is no query to save."},
      {c, input("x", std::string(100001, 'q')), "Snippets can be up to 100000 characters."},
      {"c99", input("x"), "Choose a collection."},
      {c, input(" top "), "Reports already has a snippet called top."},
      // The name is checked before the query.
      {c, input("", ""), "Give the snippet a name."},
  };
  // All rows share one library, which works only because a refusal leaves it as it was.
  for (const auto& k : cases) {
    auto r = lib.add_snippet(k.target, k.in, std::nullopt, 3);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error(), k.error);
    EXPECT_EQ(lib, before) << k.error;
  }
  // 100000 characters of four bytes each pass.
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "\U0001F600";
  // The limit counts characters and not bytes: this query takes 400000 bytes in UTF-8 and sits
  // exactly on the limit.
  EXPECT_TRUE(lib.add_snippet(c, input("wide", wide), std::nullopt, 3));
}

TEST(SnippetLibrary, SavingOverKeepsIdCreationAndPlace) {
  Library lib;
  const std::string a = *lib.add_collection("A", "", 1);
  const std::string b = *lib.add_collection("B", "", 1);
  for (const char* n : {"one", "two", "three"}) ASSERT_TRUE(lib.add_snippet(a, input(n), std::nullopt, 10));
  // The middle one of three is saved over, so a snippet that was put back at the start or the end
  // would be noticed.
  const SnippetLink two{a, lib.collections[0].snippets[1].id};
  // Collapsed on purpose, to show below that saving into a collection opens it.
  lib.collections[0].collapsed = true;
  // The third argument names the snippet to save over. Name and description are trimmed, the
  // creation time stays 10 and the update time becomes 20.
  auto saved = lib.add_snippet(a, SnippetInput{" Two ", " d ", "RETURN 2", "films", "p"}, two, 20);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, two);
  const Collection& ca = lib.collections[0];
  EXPECT_EQ(names_of(ca), (std::vector<std::string>{"one", "Two", "three"}));
  EXPECT_FALSE(ca.collapsed);
  const Snippet& s = ca.snippets[1];
  EXPECT_EQ(s.created_ms, 10);
  EXPECT_EQ(s.updated_ms, 20);
  EXPECT_EQ(s.description, "d");
  EXPECT_EQ(s.query, "RETURN 2");
  EXPECT_EQ(s.database, "films");
  EXPECT_EQ(s.params, "p");

  // Into another collection: same id, at the end there.
  ASSERT_TRUE(lib.add_snippet(b, input("first"), std::nullopt, 30));
  auto moved = lib.add_snippet(b, input("Two"), two, 40);
  ASSERT_TRUE(moved);
  // The snippet id is kept but the collection half of the link changes, so whoever holds the old
  // link must go on with the returned one.
  EXPECT_EQ(*moved, (SnippetLink{b, two.snippet_id}));
  EXPECT_EQ(names_of(lib.collections[0]), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(names_of(lib.collections[1]), (std::vector<std::string>{"first", "Two"}));

  // Saving over a snippet that is gone makes a new one.
  auto fresh = lib.add_snippet(a, input("new"), SnippetLink{a, "s999"}, 50);
  ASSERT_TRUE(fresh);
  // The dead id is not revived: the snippet gets an id from the counter and is created at the time
  // of this call.
  EXPECT_NE(fresh->snippet_id, "s999");
  EXPECT_EQ(lib.find_snippet(*fresh)->created_ms, 50);
}

TEST(SnippetLibrary, TheLimitsStopOnlyNewItems) {
  // Exactly at both limits, so one more of either kind is refused.
  Library lib = filled(100, 2000);
  EXPECT_EQ(lib.add_collection("more", "", 1).error(), "You can keep up to 100 collections.");
  const std::string c = lib.collections[0].id;
  EXPECT_EQ(lib.add_snippet(c, input("more"), std::nullopt, 1).error(),
            "You can keep up to 2000 snippets; delete some first.");
  const SnippetLink first{c, lib.collections[0].snippets[0].id};
  // Saving over adds nothing to the count, so a full library can still be edited.
  EXPECT_TRUE(lib.add_snippet(c, input("snip 0", "RETURN 2"), first, 1));
  // A library read from a file may hold more; it loads whole.
  const Library big = filled(150, 3000);
  // 150 collections and 3000 snippets are past both limits. Refusing or cutting them on load would
  // lose the user's data.
  auto loaded = Library::load(*pretty_json(big.to_json()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, big);
}

TEST(SnippetLibrary, RenameUpdateMoveDelete) {
  Library lib;
  const std::string a = *lib.add_collection("A", "", 1);
  const std::string b = *lib.add_collection("B", "", 1);
  const SnippetLink x = *lib.add_snippet(a, input("x"), std::nullopt, 5);
  const SnippetLink y = *lib.add_snippet(a, input("y"), std::nullopt, 5);
  ASSERT_TRUE(lib.add_snippet(b, input("X "), std::nullopt, 5));

  // "Y" clashes with "y" in the same collection; the sentence quotes the new name and not the one
  // already there.
  EXPECT_EQ(lib.rename_snippet(x, "Y").error(), "A already has a snippet called Y.");
  // Both halves of a link must match. A snippet id that exists is not found under another
  // collection.
  EXPECT_EQ(lib.rename_snippet(SnippetLink{"c9", x.snippet_id}, "z").error(), "That snippet no longer exists.");
  EXPECT_EQ(lib.rename_snippet(SnippetLink{a, "s99"}, "z").error(), "That snippet no longer exists.");
  EXPECT_EQ(lib.rename_snippet(x, " ").error(), "Give the snippet a name.");
  ASSERT_TRUE(lib.rename_snippet(x, " X "));  // its own name in other case
  EXPECT_EQ(lib.find_snippet(x)->name, "X");
  // Renaming leaves the update time at 5; the content update below moves it to 6.
  EXPECT_EQ(lib.find_snippet(x)->updated_ms, 5);

  EXPECT_EQ(lib.update_snippet(x, "  ", "", "", 6).error(), "There is no query to save.");
  EXPECT_EQ(lib.update_snippet(SnippetLink{a, "s99"}, "RETURN 2", "", "", 6).error(),
            "That snippet no longer exists.");
  // The limit of 100000 characters holds for adding only. A snippet already kept can be updated
  // past it.
  ASSERT_TRUE(lib.update_snippet(x, std::string(100001, 'q'), "db", "$p", 6));
  EXPECT_EQ(lib.find_snippet(x)->updated_ms, 6);

  // Into B, where "X " matches: refused, both unchanged.
  const Library before = lib;
  // After the rename above x is called "X", and the "X " added to B was stored trimmed, so the two
  // clash.
  EXPECT_EQ(lib.move_snippet(x, b, 0).error(), "B already has a snippet called X.");
  EXPECT_EQ(lib, before);
  EXPECT_EQ(lib.move_snippet(x, "c9", 0).error(), "That collection no longer exists.");
  EXPECT_EQ(lib.move_snippet(SnippetLink{a, "s99"}, b, 0).error(), "That snippet no longer exists.");
  lib.collections[1].collapsed = true;
  // Gap 0 puts y before the snippet already in B, and the move opens the collapsed collection.
  auto moved = lib.move_snippet(y, b, 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (SnippetLink{b, y.snippet_id}));
  EXPECT_EQ(names_of(lib.collections[1]), (std::vector<std::string>{"y", "X"}));
  EXPECT_FALSE(lib.collections[1].collapsed);
  // Within a collection names are never checked; past the end goes last.
  EXPECT_EQ(lib.move_snippet(*moved, b, 2), moved);
  // B holds two snippets, so gap 2 lies after the last one and y goes from first to last.
  EXPECT_EQ(names_of(lib.collections[1]), (std::vector<std::string>{"X", "y"}));

  lib.delete_snippet(*moved);
  EXPECT_EQ(lib.find_snippet(*moved), nullptr);
  lib.delete_snippet(*moved);  // gone already: nothing
  EXPECT_EQ(names_of(lib.collections[1]), (std::vector<std::string>{"X"}));
}

TEST(SnippetLibrary, TheReorderingRule) {
  struct Case {
    std::size_t from, to;
    std::vector<int> after;
  };
  // `to` counts gaps in the list before the move, from 0 before the first item to 3 after the
  // last. {0, 2} thus puts item 0 between 1 and 2, giving 1, 0, 2. The gaps on both sides of an
  // item, here 0 and 1 for item 0, change nothing. Neither does a gap past the end, as in {0, 4},
  // nor an item that isn't there, as in {3, 0}.
  const Case cases[] = {
      {0, 2, {1, 0, 2}}, {0, 3, {1, 2, 0}}, {0, 0, {0, 1, 2}}, {0, 1, {0, 1, 2}},
      {0, 4, {0, 1, 2}}, {2, 0, {2, 0, 1}}, {1, 0, {1, 0, 2}}, {3, 0, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int> list{0, 1, 2};
    move_to_gap(list, c.from, c.to);
    EXPECT_EQ(list, c.after) << c.from << " to " << c.to;
  }
  Library lib;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(lib.add_collection(n, "", 0));
  // Gap 2 of a, b, c lies between b and c, so the order becomes b, a, c.
  lib.move_collection(lib.collections[0].id, 2);
  EXPECT_EQ(lib.collections[0].name, "b");
  EXPECT_EQ(lib.collections[1].name, "a");
  // An unknown id and a gap past the end are both ignored without an error, so b is still first.
  lib.move_collection("c99", 0);
  lib.move_collection(lib.collections[0].id, 4);
  EXPECT_EQ(lib.collections[0].name, "b");
}

TEST(SnippetLibrary, NamesIdsAndLookups) {
  Library lib;
  const std::string c = *lib.add_collection("C", "", 0);
  EXPECT_EQ(c, "c1");
  EXPECT_EQ(lib.new_snippet_name(c), "New snippet");
  ASSERT_TRUE(lib.add_snippet(c, input("New snippet"), std::nullopt, 0));
  ASSERT_TRUE(lib.add_snippet(c, input("new snippet 2", " MATCH (n) RETURN n\n"), std::nullopt, 0));
  EXPECT_EQ(lib.collections[0].snippets[0].id, "s2");
  // "New snippet" is taken, and "new snippet 2" takes the next name although its case differs, so
  // 3 is the first free number.
  EXPECT_EQ(lib.new_snippet_name(c), "New snippet 3");
  // An unknown collection has no names to avoid and gets the plain name.
  EXPECT_EQ(lib.new_snippet_name("c9"), "New snippet");

  // The stored query has blanks around it, which the lookup ignores. The case of the letters does
  // count, and a blank query finds nothing.
  EXPECT_EQ(lib.find_by_query("MATCH (n) RETURN n"), (SnippetLink{c, "s3"}));
  EXPECT_EQ(lib.find_by_query("match (n) return n"), std::nullopt);
  EXPECT_EQ(lib.find_by_query("  "), std::nullopt);
  EXPECT_EQ(lib.snippet_index(SnippetLink{c, "s3"}), 1u);

  lib.toggle_collapsed(c);
  EXPECT_TRUE(lib.collections[0].collapsed);
  // An unknown collection is passed over without an error.
  lib.toggle_collapsed("c9");

  // The counter's end refuses a new id instead of wrapping round to ids
  // that may be in use again.
  lib.next_id = UINT64_MAX - 1;
  // An id is the counter plus one, so from UINT64_MAX - 1 the last possible id is still handed out
  // and the next call is refused.
  EXPECT_EQ(lib.new_id("c"), fmt::format("c{}", UINT64_MAX));
  EXPECT_EQ(lib.new_id("c").error(), "The library has no ids left.");
  const Library before = lib;
  EXPECT_EQ(lib.add_collection("D", "", 0).error(), "The library has no ids left.");
  EXPECT_EQ(lib.add_snippet(c, input("x"), std::nullopt, 0).error(), "The library has no ids left.");
  // Running out of ids must not leave a half-added collection or snippet behind.
  EXPECT_EQ(lib, before);
}

TEST(SnippetLibrary, DefaultCollection) {
  std::vector<Collection> cols(3);
  cols[0].id = "c1";
  cols[0].name = "Other";
  cols[1].id = "c2";
  cols[1].name = "  my SNIPPETS ";
  cols[2].id = "c3";
  cols[2].name = "My snippets";
  // A collection passed in wins even when the list doesn't hold it.
  EXPECT_EQ(default_collection(std::string("c9"), cols), "c9");
  // Without one, the first collection called "my snippets" is taken, whatever its case and the
  // blanks around it: c2 comes before c3.
  EXPECT_EQ(default_collection(std::nullopt, cols), "c2");
  cols[1].name = "Mine";
  cols[2].name = "My snippets!";
  // An exclamation mark is enough to miss that name, so the first collection is taken instead. An
  // empty list gives no collection.
  EXPECT_EQ(default_collection(std::nullopt, cols), "c1");
  EXPECT_EQ(default_collection(std::nullopt, {}), std::nullopt);
}

TEST(SnippetLibrary, FileFixturesLoadOrAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  const std::string max = std::to_string(UINT64_MAX);
  // When "collections" is present the older "list" is not looked at, so its bad entry does no
  // harm. A repeated key and a null in place of a string are refused instead of guessed at. A 0
  // appended to the largest u64 makes a number that no longer fits.
  const Case cases[] = {
      {"null", ""},
      {"{}", ""},
      {"", "unexpected end of input"},
      {R"({"list":[{"name":"a","query":"q"},{"name":"b"}]})", "missing field `query`"},
      {R"({"list":[{"name":"a","query":"q","created_ms":"x"}]})", "invalid type: a string, expected i64"},
      {R"({"collections":[],"list":[{"bad":1}]})", ""},
      {R"({"collections":[{"id":"c1","id":"c2"}]})", "duplicate field `id`"},
      {R"({"collections":[{"id":"c1","description":null}]})", "invalid type: null, expected a string"},
      {R"({"collections":[],"next_id":)" + max + "}", ""},
      {R"({"collections":[],"next_id":)" + max + "0}", "expected u64"},
  };
  for (const auto& c : cases) {
    auto lib = Library::load(c.text);
    if (c.error.empty()) {
      // The text after << is built only when the expectation fails, so error() isn't called on a
      // result that holds a library.
      EXPECT_TRUE(lib) << c.text << ": " << lib.error();
    } else {
      ASSERT_FALSE(lib) << c.text;
      // The expected text is looked for inside the message, so the words around it are left open.
      EXPECT_NE(lib.error().find(c.error), std::string::npos) << c.text << ": " << lib.error();
    }
  }
  EXPECT_EQ(Library::load(R"({"collections":[],"next_id":)" + max + "}")->next_id, UINT64_MAX);
  // The older form with two entries and no `query` key in one of them is
  // refused, not loaded as empty: the next save would lose the other entry.
  EXPECT_FALSE(Library::load(R"({"list":[{"name":"a","query":"q"},{"name":"b","database":"d"}]})"));
}

TEST(SnippetLibrary, TextAboveTheBasicPlaneRoundTrips) {
  Library lib;
  const std::string c = *lib.add_collection("\U0001F4D3 notes", "", 0);
  ASSERT_TRUE(lib.add_snippet(c, input("\U00010348", "RETURN '\U0001F600'"), std::nullopt, 0));
  const std::string text = *library_file_text(lib);
  EXPECT_NE(text.find("\U0001F600"), std::string::npos);  // written as UTF-8, not escaped
  EXPECT_EQ(Library::load(text), lib);
  // Escaped surrogate pairs read as the same character.
  auto escaped = Library::load(R"({"collections":[{"name":"\ud83d\udcd3 notes"}]})");
  // The raw string hands the backslashes to the parser unchanged. The pair d83d, dcd3 stands for
  // 0x10000 + 0x3d * 0x400 + 0xd3 = 0x1f4d3.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->collections[0].name, "\U0001F4D3 notes");
}

// The golden files hold the bytes of this library, so any change to its texts, times or order
// needs new golden files. Its quotes, line break and tab make the writer use escapes. The checks
// are EXPECT because the function returns a value.
Library golden_library() {
  Library lib;
  const std::string c = *lib.add_collection("Reports", "Weekly \"numbers\"", 1700000000000);
  EXPECT_TRUE(lib.add_snippet(c, SnippetInput{"Top films", "the ten best", "MATCH (f:Film)\nRETURN f\tLIMIT 10",
                                             "films", "{\"n\": 10}"},
                              std::nullopt, 1700000000001));
  EXPECT_TRUE(lib.add_collection("Empty", "", 5));
  lib.collections[1].collapsed = true;
  return lib;
}

// The second argument of library_file_text lowers the size limit, so the refusal at the end needs
// no text of 256 MiB.
TEST(SnippetLibrary, TheWrittenFormMatchesItsGolden) {
  const Library lib = golden_library();
  EXPECT_EQ(*library_file_text(lib), read_bytes(QDB_APP_TEST_DIR "/golden/snippets.json"));
  EXPECT_EQ(*lib.export_collection(lib.collections[0].id),
            read_bytes(QDB_APP_TEST_DIR "/golden/Reports.corvane-collection.json"));
  // An empty list stays on one line, and there is no line break at the end of the file.
  EXPECT_EQ(*library_file_text(Library{}), "{\n  \"collections\": [],\n  \"next_id\": 0\n}");
  // A text past the limit is refused instead of written.
  EXPECT_EQ(library_file_text(lib, 100).error(), "The snippet library is too large to save (over 256 MiB).");
}

// The writer that works from the records gives the document printer's bytes
// for any library, and refuses text that is not UTF-8 the same way.
TEST(SnippetLibrary, TheWriterMatchesTheDocumentPrinter) {
  // The pieces mix characters that JSON must escape with some that need no escape. The zero byte
  // is built with a count, because the literal "\0" would turn into an empty string.
  const std::string pieces[] = {"", "a", "\"", "\\", "\n", "\r\n", "\t", "\b\f", std::string(1, '\0'), "\x01\x1f",
                                "\x7f", "\u00e9", "\U0001F600", "/", "\u2028"};
  // A fixed seed gives the same 50 libraries in each run, so the round number in a failure is
  // enough to find the library again.
  std::uint64_t seed = 7;
  const auto next = [&] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // Keeps the upper 31 bits, because the low bits of a generator of this kind repeat after a few
    // steps.
    return static_cast<std::size_t>(seed >> 33);
  };
  const auto text = [&] {
    std::string t;
    for (std::size_t n = next() % 5; n > 0; --n) t += pieces[next() % std::size(pieces)];
    return t;
  };
  for (int round = 0; round < 50; ++round) {
    Library lib;
    lib.next_id = next();
    for (std::size_t c = next() % 4; c > 0; --c) {
      // Braces evaluate their parts from left to right, so the order of the random draws is fixed;
      // the arguments of an ordinary call would not promise that.
      Collection col{text(), text(), text(), {}, next() % 2 == 0, static_cast<std::int64_t>(next()) - 1000};
      for (std::size_t n = next() % 3; n > 0; --n) {
        // The first time is negated so that the two writers are also compared on negative numbers.
        col.snippets.push_back(Snippet{text(), text(), text(), text(), text(), text(), -static_cast<std::int64_t>(next()),
                                       static_cast<std::int64_t>(next())});
      }
      lib.collections.push_back(std::move(col));
    }
    EXPECT_EQ(*library_file_text(lib), *pretty_json(lib.to_json())) << "seed round " << round;
  }
  Library bad;
  // The byte 0xff never occurs in UTF-8, so neither writer can produce valid JSON from this name.
  bad.collections.push_back(Collection{"c1", "\xff", "", {}, false, 0});
  EXPECT_EQ(library_file_text(bad).error(), pretty_json(bad.to_json()).error());
}

TEST(SnippetLibrary, ImportRefusesBadFilesAndAddsNothing) {
  // The version is pasted in as raw JSON, so a row can also pass a string, a fraction or a number
  // out of range.
  const auto file = [](std::string version, std::string rest = R"(,"name":"N","snippets":[])") {
    return R"({"quarvelCorvaneCollection":)" + version + rest + "}";
  };
  // Ends after one good snippet with the list still open. The rows add a bad second one, which
  // shows that the good one before it isn't kept either.
  const std::string two = R"(,"name":"N","snippets":[{"name":"a","query":"RETURN 1"},)";
  struct Case {
    std::string text;
    std::string error;
  };
  // A version that can be read but isn't 1 has a sentence of its own; other bad values count as a
  // file of the wrong kind. 4294967296 is one past the largest u32. In the row with 118 letters
  // the name is already taken, so " (2)" is added, which makes 122 characters and passes the limit
  // of 120.
  const Case cases[] = {
      {file("2"), "This collection file is version 2; this Corvane reads version 1."},
      {file("\"1\""), "This is not a Corvane collection file: invalid type: a string, expected u64"},
      {file("1.5"), "This is not a Corvane collection file: invalid type: a float"},
      {file("-1"), "This is not a Corvane collection file: invalid value: integer `-1`"},
      {file("4294967296"), "This is not a Corvane collection file: invalid value: integer `4294967296`, expected u32"},
      {file("1") + " x", "This is not a Corvane collection file: "},
      {file("1", R"(,"snippets":[])"), "This is not a Corvane collection file: missing field `name`"},
      {file("1", R"(,"name":"N","name":"M","snippets":[])"),
       "This is not a Corvane collection file: duplicate field `name`"},
      {file("1", R"(,"name":null,"snippets":[])"), "This is not a Corvane collection file: invalid type: null"},
      {file("1", two + R"({"name":"b","query":" "}])"),
       "The file has a snippet Corvane cannot keep: There is no query to save."},
      {file("1", two + R"({"name":"A","query":"RETURN 2"}])"),
       "The file has a snippet Corvane cannot keep: N already has a snippet called A."},
      {file("1", R"(,"name":")" + std::string(118, 'n') + R"(","snippets":[])"),
       "Collection names can be up to 120 characters."},
      {"[1]", "This is not a Corvane collection file: invalid type: a sequence, expected struct Exported"},
  };
  for (const auto& c : cases) {
    Library lib;
    ASSERT_TRUE(lib.add_collection(std::string(118, 'n'), "", 0));
    // Only the collections are compared, because a refused import may still use up ids.
    const auto before_collections = lib.collections;
    auto r = lib.import_collection(c.text, 9);
    ASSERT_FALSE(r) << c.text;
    // Some rows give just the beginning of the sentence, so the end of the parser's message isn't
    // pinned.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
    EXPECT_EQ(lib.collections, before_collections) << c.text;
  }
}

TEST(SnippetLibrary, ImportCountsNamesAndIgnoresUnknownKeys) {
  // Builds a file with n snippets that also carries an id and creation times, which the import
  // must not take over. The doubled braces are how fmt writes a single one.
  const auto file_of = [](std::size_t n, std::string name) {
    std::string s = R"({"quarvelCorvaneCollection":1,"id":"c7","name":")" + name + R"(","snippets":[)";
    for (std::size_t i = 0; i < n; ++i) {
      s += fmt::format(R"({}{{"name":"s{}","query":"RETURN {}","created_ms":3}})", i ? "," : "", i, i);
    }
    return s + "]}";
  };
  // Six more would make 2001 and are refused; five more make exactly 2000 and pass.
  Library lib = filled(5, 1995);
  EXPECT_EQ(lib.import_collection(file_of(6, "Six"), 9).error(), "Importing would pass 2000 snippets; delete some first.");
  EXPECT_EQ(lib.collections.size(), 5u);
  auto five = lib.import_collection(file_of(5, "Five"), 9);
  ASSERT_TRUE(five) << five.error();
  const Collection& c = *lib.find_collection(*five);
  EXPECT_EQ(c.name, "Five");
  EXPECT_EQ(c.created_ms, 9);
  EXPECT_EQ(c.snippets.size(), 5u);
  // The file says 3, but the import stamps its own time on the snippets, as it does on the
  // collection.
  EXPECT_EQ(c.snippets[0].created_ms, 9);
  EXPECT_EQ(c.snippets[0].updated_ms, 9);
  EXPECT_NE(*five, "c7");

  Library names;
  ASSERT_TRUE(names.add_collection("Imported", "", 0));
  ASSERT_TRUE(names.add_collection("team", "", 0));
  // The file holds the JSON escape for a tab, so the name is blank once trimmed. It becomes
  // "Imported", which is taken, and so gets a number.
  EXPECT_EQ(names.find_collection(*names.import_collection(file_of(0, " \\t "), 1))->name, "Imported (2)");
  EXPECT_EQ(names.find_collection(*names.import_collection(file_of(0, " TEAM "), 1))->name, "TEAM (2)");
  // "Team" clashes with "team", and "Team (2)" clashes with the "TEAM (2)" made one line above, so
  // 3 is the first free number.
  EXPECT_EQ(names.find_collection(*names.import_collection(file_of(0, "Team"), 1))->name, "Team (3)");
  // An undone import keeps its ids used.
  const std::uint64_t next = names.next_id;
  EXPECT_FALSE(names.import_collection(file_of(0, "x") + "junk", 1));
  // This file parses well and fails only at its repeated name, after ids were drawn. That is why
  // the counter below has moved on.
  EXPECT_FALSE(names.import_collection(
      R"({"quarvelCorvaneCollection":1,"name":"y","snippets":[{"name":"a","query":"q"},{"name":"a","query":"q"}]})", 1));
  EXPECT_GT(names.next_id, next);
}

TEST(SnippetLibrary, AnExportedCollectionImportsAsTheSame) {
  const Library from = golden_library();
  const std::string bytes = *from.export_collection(from.collections[0].id);
  EXPECT_EQ(from.export_collection("c99").error(), "That collection no longer exists.");
  // The export holds no id, no times and no collapsed state, since these belong to the library and
  // not to the shared file.
  EXPECT_EQ(*from.export_collection(from.collections[1].id),
            "{\n  \"quarvelCorvaneCollection\": 1,\n  \"name\": \"Empty\",\n  \"description\": \"\",\n"
            "  \"snippets\": []\n}");
  Library into;
  auto id = into.import_collection(bytes, 42);
  ASSERT_TRUE(id) << id.error();
  const Collection& a = from.collections[0];
  const Collection& b = *into.find_collection(*id);
  EXPECT_EQ(b.name, a.name);
  EXPECT_EQ(b.description, a.description);
  ASSERT_EQ(b.snippets.size(), a.snippets.size());
  // Ids and times are left out of the comparison because the import assigns its own.
  for (std::size_t i = 0; i < a.snippets.size(); ++i) {
    EXPECT_EQ(b.snippets[i].name, a.snippets[i].name);
    EXPECT_EQ(b.snippets[i].description, a.snippets[i].description);
    EXPECT_EQ(b.snippets[i].query, a.snippets[i].query);
    EXPECT_EQ(b.snippets[i].database, a.snippets[i].database);
    EXPECT_EQ(b.snippets[i].params, a.snippets[i].params);
  }
}

TEST(SnippetLibrary, ExportFileNames) {
  const std::string suffix = ".corvane-collection.json";
  EXPECT_EQ(export_file_name("Reports"), "Reports" + suffix);
  // Control characters and the slash are dropped. When nothing usable is left, as with a lone line
  // break or "..", the name falls back to "collection".
  EXPECT_EQ(export_file_name("a\nb\tc/d\x7f"), "abcd" + suffix);
  EXPECT_EQ(export_file_name("\n"), "collection" + suffix);
  EXPECT_EQ(export_file_name(".."), "collection" + suffix);
  // Cut to fit 255 bytes on a character boundary: 232 bytes of room, so
  // 77 three-byte characters (231 bytes) and not the 78th.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u20ac";
  const std::string name = export_file_name(wide);
  EXPECT_EQ(name.size(), 231 + suffix.size());
  EXPECT_TRUE(name.ends_with(suffix));
}

// snippets.json is read up to 256 MiB (a saved library must load) while the
// other files keep 16 MiB; a file just past the cap is refused unread.
TEST(SnippetLibrary, TheFileReadCap) {
  TempDir dir;
  auto fs = posix_file_system();
  const std::string path = dir / "snippets.json";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLibraryFileLimit) + 1), 0);  // sparse: nothing is written
  ::close(fd);
  auto over = read_json_file(*fs, dir.path(), "snippets.json", kLibraryFileLimit);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find(fmt::format("more than the {} a file may hold", kLibraryFileLimit)), std::string::npos)
      << over.error();
  // Past 16 MiB but within the cap, the size passes and the content decides.
  write_bytes(path, std::string(kJsonFileLimit, ' ') + "null");
  // The text is four bytes past the smaller limit, which applies when none is passed.
  EXPECT_FALSE(read_json_file(*fs, dir.path(), "snippets.json"));
  auto within = read_json_file(*fs, dir.path(), "snippets.json", kLibraryFileLimit);
  ASSERT_TRUE(within) << within.error();
  // JSON allows blanks before a value, so all the padding is skipped and the null behind it is
  // what was read.
  EXPECT_TRUE(within->is_null());
}

// The shell's save of snippets.json through a file layer that fails the nth
// write, sync or rename: the error is logged, and the previous file survives
// whole, also after a power cut.
TEST(SnippetLibrary, AFailedSaveKeepsThePreviousFile) {
  const std::string folder = "/data/quarvel-corvane";
  const FsOp ops[] = {FsOp::Create, FsOp::Write, FsOp::Sync, FsOp::Rename};
  for (const FsOp op : ops) {
    // Each operation gets a file system of its own, so a fault or a leftover file from one round
    // can't affect the next.
    auto fs = std::make_shared<FaultFileSystem>();
    test::FixedClock clock{1};
    AppState s;
    s.fs = fs;
    s.data_folder = folder;
    s.clock = &clock;
    s.explore.library = golden_library();
    // Saves once without a fault, so that there is a previous file to keep. Its text is taken
    // before the library changes.
    s.save_files(StoredFile::SnippetsFile);
    const std::string old_text = *library_file_text(s.explore.library);
    ASSERT_TRUE(s.explore.library.add_collection("More", "", 2));
    // Added only after the first save, so that it strikes the second one.
    fs->add_fault(Fault::on(op).on_path("snippets"));
    s.save_files(StoredFile::SnippetsFile);
    ASSERT_FALSE(s.log.lines.empty()) << fs_op_name(op);
    EXPECT_TRUE(s.log.lines.back().text.starts_with("Could not save Snippets: could not")) << s.log.lines.back().text;
    // Plays the power cut. Reading afterwards shows only what had reached storage, so the first
    // save must have been made durable too.
    fs->crash();
    auto bytes = fs->read_file(folder + "/snippets.json");
    ASSERT_TRUE(bytes) << fs_op_name(op);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), old_text) << fs_op_name(op);
    // A new state loads from the same file system, which also shows that remains of the failed
    // save don't disturb loading. The collection "More" must be missing.
    AppState again;
    again.fs = fs;
    again.data_folder = folder;
    again.clock = &clock;
    again.load_snippets();
    EXPECT_EQ(again.explore.library, golden_library()) << fs_op_name(op);
  }
}

// The writer thread: saves land in order and the last one handed over is
// the file; a failed one is reported and leaves the file before it.
TEST(SnippetLibrary, TheWriterThreadSavesInOrder) {
  const std::string folder = "/data/quarvel-corvane";
  auto fs = std::make_shared<FaultFileSystem>();
  std::mutex mu;
  std::vector<std::string> failures;
  // A file that can't be read gives an empty text, which differs from any saved library.
  auto contents = [&] {
    auto bytes = fs->read_file(folder + "/snippets.json");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  Library lib = golden_library();
  {
    // The block ends the writer's life before the last check. The callback may run on the writer's
    // thread, so it takes the lock before touching failures, as the check below does.
    SnippetWriter writer(fs, folder, [&](std::string e) {
      std::lock_guard lock(mu);
      failures.push_back(std::move(e));
    });
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(lib.add_collection(fmt::format("n{}", i), "", i));
      // The saves are handed over without waiting. Only the last state is compared, so it doesn't
      // matter here when the earlier ones reach the disk.
      writer.save(lib);
    }
    // The writer must be idle before the file is read and before the fault is added; otherwise the
    // fault could strike one of the twenty saves above.
    writer.wait_idle();
    EXPECT_EQ(contents(), *library_file_text(lib));
    const std::string kept = contents();
    fs->add_fault(Fault::on(FsOp::Sync).on_path("snippets"));
    ASSERT_TRUE(lib.add_collection("lost", "", 0));
    writer.save(lib);
    writer.wait_idle();
    // The new text goes to a .tmp file first, and the sync of that file fails, so the real file
    // still holds the save before it.
    EXPECT_EQ(contents(), kept);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_TRUE(failures[0].starts_with("could not sync /data/quarvel-corvane/snippets.json.tmp")) << failures[0];
    }
    // Handed over just before the end: written by the destructor.
    writer.save(golden_library());
  }
  // No wait_idle comes before this: the destructor has to finish the pending save. It also shows
  // that one failure doesn't stop later saves.
  EXPECT_EQ(contents(), read_bytes(QDB_APP_TEST_DIR "/golden/snippets.json"));
}

// The file chooser for collection files, and what the shell does with the
// file a task thread wrote or read.
TEST(SnippetLibrary, CollectionFilesThroughTheShell) {
  test::FixedClock clock{77};
  AppState s;
  s.fs = std::make_shared<FaultFileSystem>();
  s.clock = &clock;
  s.explore.library = golden_library();
  // Taken as a copy, because the import below adds to the vector that holds the original.
  const std::string id = s.explore.library.collections[0].id;
  const auto spec = file_dialog_spec(s, FileRequest{FileRequestKind::ExportCollection, std::nullopt, id, 0});
  ASSERT_TRUE(spec);
  // An export proposes a file name made from the collection's name. An import has none to propose
  // and sets the first field to false.
  EXPECT_EQ(*spec, (FileDialogSpec{true, std::nullopt, "Reports.corvane-collection.json", "Corvane collection", {"json"}}));
  EXPECT_EQ(file_dialog_spec(s, FileRequest{FileRequestKind::ImportCollection, std::nullopt, "", 0}),
            (FileDialogSpec{false, std::nullopt, std::nullopt, "Corvane collection", {"json"}}));

  const std::string bytes = *s.explore.library.export_collection(id);
  // The last field is the outcome of the file task: for an export an empty text or an error, for
  // an import the content read or an error.
  s.finish_collection_file(msg::CollectionFile{FileRequestKind::ExportCollection, "Reports", "/x/r.json", std::string()});
  EXPECT_EQ(s.toasts.back().text, "Saved the collection Reports to /x/r.json");
  s.finish_collection_file(
      msg::CollectionFile{FileRequestKind::ExportCollection, "Reports", "/x/r.json", std::unexpected(std::string("full"))});
  EXPECT_EQ(s.toasts.back().text, "Could not save the collection: full");

  // Cleared so that the checks below see only what the imports ask for.
  s.effects.clear();
  s.finish_collection_file(msg::CollectionFile{FileRequestKind::ImportCollection, "", "/x/r.json", std::string("{")});
  EXPECT_TRUE(s.toasts.back().text.starts_with("This is not a Corvane collection file: ")) << s.toasts.back().text;
  EXPECT_EQ(s.explore.library.collections.size(), 2u);
  // Nothing was added, so no save of the library may be requested.
  EXPECT_TRUE(s.effects.empty());
  s.finish_collection_file(msg::CollectionFile{FileRequestKind::ImportCollection, "", "/x/r.json", bytes});
  // The library still holds the exported collection, so the imported one gets a number.
  EXPECT_EQ(s.toasts.back().text, "Imported the collection Reports (2)");
  ASSERT_EQ(s.explore.library.collections.size(), 3u);
  // The import takes its time from the shell's clock.
  EXPECT_EQ(s.explore.library.collections[2].created_ms, 77);
  // One save is requested for the whole import; without it the new collection would be gone after
  // a restart.
  ASSERT_EQ(s.effects.size(), 1u);
  EXPECT_EQ(std::get<Effect::SaveFile>(s.effects[0].effect).file, StoredFile::SnippetsFile);
  s.finish_collection_file(
      msg::CollectionFile{FileRequestKind::ImportCollection, "", "/x/r.json", std::unexpected(std::string("Could not read /x/r.json: gone"))});
  // A read error is shown as it stands, since it already says what failed, while the export error
  // above gets a sentence in front.
  EXPECT_EQ(s.toasts.back().text, "Could not read /x/r.json: gone");
}

// An import reads a regular file only, and only up to its cap.
TEST(SnippetLibrary, ImportReadsOnlyARegularFile) {
  TempDir dir;
  auto fs = posix_file_system();
  write_bytes(dir / "c.json", "{\"x\": 1}");
  EXPECT_EQ(read_regular_file(*fs, dir / "c.json", 100), "{\"x\": 1}");
  // A file of eight bytes is refused as a whole and not cut to the three allowed.
  EXPECT_EQ(read_regular_file(*fs, dir / "c.json", 3).error(),
            fmt::format("Could not read {}: it holds more than 3 bytes", dir / "c.json"));
  // Opening a pipe to read normally blocks until someone writes to it, so a reader that didn't
  // guard against this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(*fs, dir / "pipe", 100).error(),
            fmt::format("Could not read {}: it is not a regular file", dir / "pipe"));
  EXPECT_EQ(read_regular_file(*fs, dir.path(), 100).error(),
            fmt::format("Could not read {}: it is not a regular file", dir.path()));
  EXPECT_EQ(read_regular_file(*fs, dir / "none", 100).error(),
            fmt::format("Could not read {}: No such file or directory", dir / "none"));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
