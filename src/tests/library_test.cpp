#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "library.h"

namespace qdb::app {
namespace {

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
    ASSERT_TRUE(lib.has_value()) << c.text << ": " << lib.error();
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
    EXPECT_NE(lib.error().find(c.error.empty() ? "expected" : c.error), std::string::npos)
        << c.text << ": " << lib.error();
  }
}

TEST(Library, IdsPutBackAndLinks) {
  Library lib;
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
  EXPECT_TRUE(lib.put_back("c3", 99, snippet("s7")));
  EXPECT_TRUE(lib.put_back("c3", 0, snippet("s8")));
  EXPECT_TRUE(lib.put_back("c3", 0, snippet("s2", "copy")));  // already there: dropped
  ASSERT_EQ(lib.collections[0].snippets.size(), 3u);
  EXPECT_EQ(lib.collections[0].snippets[0].id, "s8");
  EXPECT_EQ(lib.collections[0].snippets[1].name, "");
  EXPECT_EQ(lib.collections[0].snippets[2].id, "s7");

  const SnippetLink held{"c3", "s7"};
  EXPECT_EQ(Library::snippet_for(held, lib.collections), held);
  EXPECT_EQ(Library::snippet_for(SnippetLink{"c3", "s9"}, lib.collections), std::nullopt);
  EXPECT_EQ(Library::snippet_for(SnippetLink{"c9", "s7"}, lib.collections), std::nullopt);
  EXPECT_EQ(Library::snippet_for(std::nullopt, lib.collections), std::nullopt);
}

}  // namespace
}  // namespace qdb::app
