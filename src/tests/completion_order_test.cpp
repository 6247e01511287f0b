#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "explore/completion_order.h"
#include "explore/cypher.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

TEST(CompletionOrder, LengthThenLowerCasedBytes) {
  struct Case {
    std::string_view a, b;
    bool less, greater;  // completion_less(a, b), completion_less(b, a)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ab", "ABC", true, false},
           {"Abc", "abd", true, false},
           {"ABC", "abc", false, false},
           {"", "a", true, false},
           // Both two bytes; "İ" lower-cases to "i̇" (three bytes), "ia" stays:
           // "i" is a common prefix and the next bytes decide (0xcc > 'a').
           {"\u0130", "ia", false, true},
           // Equal bytes but for case, where the lower case is longer:
           // "İx" → "i̇x" against "i̇x" itself.
           {"\u0130x", "i\u0307", false, true},
           {"a\xff", "a\xfe", false, true},  // not text: plain bytes
           {"Z", "a", false, true},
       }) {
    EXPECT_EQ(completion_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(completion_less(c.b, c.a), c.greater) << c.b << " < " << c.a;
  }
}

TEST(CompletionOrder, StableSortKeepsCaseTies) {
  std::vector<std::string> items{"Person", "ABC", "pet", "abc", "Abc", "name"};
  std::stable_sort(items.begin(), items.end(), completion_less);
  EXPECT_EQ(items, (std::vector<std::string>{"ABC", "abc", "Abc", "pet", "name", "Person"}));
}

TEST(CompletionOrder, TheEditorListsNamesInThisOrder) {
  CompletionVocabulary v;
  // "\u0130" is two bytes like "ia" but lower-cases past it.
  v.labels = {"Abd", "ABC", "xab", "abc", "ab", "\u0130a", "ia"};
  CompletionContext c;
  c.kind = CompletionKind::Label;
  std::vector<std::string> names;
  for (const auto& item : completion_items(c, v)) names.push_back(item.name);
  // Every name starts with the empty prefix: the whole list in the order.
  std::vector<std::string> sorted = v.labels;
  std::ranges::stable_sort(sorted, completion_less);
  EXPECT_EQ(names, sorted);
  c.prefix = "a";
  names.clear();
  for (const auto& item : completion_items(c, v)) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ab", "ABC", "abc", "Abd", "xab", "\u0130a", "ia"}));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
