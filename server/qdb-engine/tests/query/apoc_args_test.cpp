// The shared argument rules that no function of the query tests reaches yet
// on every path: the lenient integer and the list of string keys.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "query/apoc/apoc_args.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Text counts only if all of it, after trimming spaces including the no-break space, is one
// integer: "12a" gives 0, not 12. Floats are cut towards zero, so -3.9 gives -3, and NaN gives 0.
// Out of range the two differ: a float stops at the nearest limit, while text falls back to 0.
TEST(ApocArgs, LenientInt) {
  const struct {
    Value value;
    std::int64_t want;
  } cases[] = {
      {Value::string(" 12\u00a0"), 12},
      {Value::string("-7"), -7},
      {Value::string("+7"), 7},
      {Value::string("-"), 0},
      {Value::string("+"), 0},
      {Value::string("+-1"), 0},
      {Value::string("1.5"), 0},
      {Value::string("12a"), 0},
      {Value::string("1 2"), 0},
      {Value::string(""), 0},
      {Value::string("99999999999999999999"), 0},
      {Value::string("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {Value::float64(3.9), 3},
      {Value::float64(-3.9), -3},
      {Value::float64(std::nan("")), 0},
      {Value::float64(1e30), std::numeric_limits<std::int64_t>::max()},
      {Value::float64(-1e30), std::numeric_limits<std::int64_t>::min()},
      {Value::boolean(true), 1},
      {Value::boolean(false), 0},
      {Value::integer(-5), -5},
      {Value::null(), 0},
      {Value::list({Value::integer(3)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(apoc_lenient_int(c.value), c.want) << c.value.debug_string();
}

// The error names the type of the first element that is not a string, so a null ahead of an
// integer reports NULL. An empty list is accepted, but a null argument is not treated as one.
TEST(ApocArgs, StringKeys) {
  const struct {
    Value value;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {Value::list({Value::string("a"), Value::string("b")}), ""},
      {Value::list({}), ""},
      {Value::list({Value::string("a"), Value::integer(1)}), "f(): keys must be strings, got INTEGER"},
      {Value::list({Value::null(), Value::integer(1)}), "f(): keys must be strings, got NULL"},
      {Value::string("a"), "f() expects a list of string keys, got STRING"},
      {Value::null(), "f() expects a list of string keys, got NULL"},
  };
  for (const auto& c : cases) {
    const auto r = apoc_string_keys_arg("f", c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Accepted keys must match the list in number, so none is dropped.
      EXPECT_EQ(r->size(), c.value.as_list().size());
    } else {
      ASSERT_FALSE(r) << c.value.debug_string();
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The keys view the argument's texts, so the argument outlives them.
  const Value list = Value::list({Value::string("b"), Value::string("a")});
  // "b" comes before "a" to show that the keys keep the argument's order and are not sorted.
  const auto keys = apoc_string_keys_arg("f", list);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0], "b");
  EXPECT_EQ((*keys)[1], "a");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
