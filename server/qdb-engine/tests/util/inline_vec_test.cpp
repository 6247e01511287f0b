// InlineVec constructs and destroys only the elements it holds, and refuses
// one past its room.
#include "util/inline_vec.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Counted {
  static inline int alive = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
  ~Counted() { --alive; }
};

TEST(InlineVec, HoldsOnlyWhatWasPutAndRefusesOnePastItsRoom) {
  {
    InlineVec<Counted, 4> v;
    EXPECT_EQ(Counted::alive, 0);
    v.emplace_back("a long enough text to leave the small-string buffer");
    v.emplace_back("b");
    v.emplace_back("c");
    EXPECT_EQ(Counted::alive, 3);
    ASSERT_EQ(v.span().size(), 3u);
    EXPECT_EQ(v[1].text, "b");
    v.emplace_back("d");
    EXPECT_THROW(v.emplace_back("e"), std::length_error);
    EXPECT_EQ(Counted::alive, 4);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
