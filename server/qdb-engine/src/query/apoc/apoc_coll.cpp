// List, set, counting, sorting and numeric functions over lists. Identity of
// elements is Value::identical (1 and 1.0 are two elements, floats compare by
// bits) and hash tables hash under one seed per process (value_index.h);
// every result keeps an order of the input, so no result depends on the
// seed. Ordering is sort_cmp_values, and every sort is stable. Integer sums
// wrap at 64 bits, as two's complement does.
#include <algorithm>
#include <cmath>
#include <limits>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "util/hash.h"
#include "value/value_index.h"
#include "value/value_order.h"

namespace qdb::apoc {
namespace {

using Elements = std::span<const Value>;

// Calls f(element, hash) for each element in order, hashing a few elements
// ahead and prefetching their slots in the tables: the tables outgrow the
// caches long before the lists do, and a lookup is mostly the wait for its
// slot.
template <class F>
void for_each_hashed(Elements xs, std::initializer_list<const ValueIndex*> tables, F f) {
  // The ring holds the hashes of the next kAhead elements, element i in slot i % kAhead, so each
  // element is hashed once. With 10 elements the first loop fills slots 0 to 7; visiting element 0
  // then puts the hash of element 8 into slot 0, where it is read at i = 8.
  constexpr std::size_t kAhead = 8;
  std::uint64_t ring[kAhead];
  const std::size_t n = xs.size();
  for (std::size_t i = 0; i < std::min(kAhead, n); ++i) {
    ring[i] = ValueIndex::hash_of(xs[i]);
    for (const ValueIndex* t : tables) t->prefetch(ring[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Copied out before the slot is refilled below, since the refill overwrites this element's
    // hash.
    const std::uint64_t h = ring[i % kAhead];
    if (i + kAhead < n) {
      const std::uint64_t next = ValueIndex::hash_of(xs[i + kAhead]);
      ring[i % kAhead] = next;
      for (const ValueIndex* t : tables) t->prefetch(next);
    }
    f(xs[i], h);
  }
}

// Builds a membership table of the list; the hash already computed for the prefetch is passed to
// add, so it is not computed twice.
ValueIndex set_of(Elements xs) {
  ValueIndex s(xs.size());
  for_each_hashed(xs, {&s}, [&](const Value& x, std::uint64_t h) { s.add(x, h); });
  return s;
}

// Checks the whole argument count but converts only the first argument. Callers with a further
// argument read it themselves, after this check or behind a size test of their own.
Result<std::optional<Elements>> one_list(std::string_view name, std::vector<Value>& args, std::size_t count) {
  if (args.size() != count) return Unexpected(apoc_arity_error(name, count, args.size()));
  return apoc_list_arg(name, args[0]);
}

}  // namespace

// Two lists, both converted before a NULL is answered, so a NULL first list
// with a non-list second still fails.
Result<std::optional<std::pair<Elements, Elements>>> two_lists_args(std::string_view name,
                                                                    std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(query_error("{}() takes 2 argument(s), got {}", name, args.size()));
  // Both conversions run before either result is looked at, and the first argument's refusal is
  // the one reported.
  const auto a = QDB_TRY(apoc_list_arg(name, args[0]));
  const auto b = QDB_TRY(apoc_list_arg(name, args[1]));
  // An empty optional inside a successful result means NULL, which keeps it apart from a refusal
  // and from two empty lists.
  if (!a || !b) return std::optional<std::pair<Elements, Elements>>();
  return std::optional<std::pair<Elements, Elements>>(std::pair{*a, *b});
}

namespace {

// The two-list functions: NULL when either list is NULL, else `f(a, b)`.
template <class F>
Result<Value> with_two_lists(std::string_view name, std::vector<Value>& args, F f) {
  const auto ab = QDB_TRY(two_lists_args(name, args));
  if (!ab) return Value::null();
  return f(ab->first, ab->second);
}

// The one-list counterpart of with_two_lists: refusals pass through, NULL answers NULL, and f runs
// only on a real list. The view handed to f points into args, so f has to copy whatever it puts in
// its result.
template <class F>
Result<Value> with_list(std::string_view name, std::vector<Value>& args, std::size_t count, F f) {
  const auto xs = QDB_TRY(one_list(name, args, count));
  if (!xs) return Value::null();
  return f(*xs);
}

// The distinct elements of `xs`, in first-occurrence order, that `keep`
// accepts; `seen` collects what was taken.
// `keep` is given the element and its hash; `other` is the table it looks
// in, if any, for prefetching.
template <class Keep>
void take_distinct(Elements xs, ValueIndex& seen, std::vector<Value>& out, const ValueIndex* other, Keep keep) {
  const auto visit = [&](const Value& x, std::uint64_t h) {
    // The order of the two tests matters: an element that keep rejects never enters seen. add
    // reports in its second member whether the element was new, so repeats are dropped here.
    if (keep(x, h) && seen.add(x, h).second) out.push_back(x);
  };
  if (other != nullptr) {
    for_each_hashed(xs, {&seen, other}, visit);
  } else {
    for_each_hashed(xs, {&seen}, visit);
  }
}

// One pass: the distinct elements in first-occurrence order and their counts.
struct Counts {
  // Numbers the distinct elements from 0 in the order they are first added; entry i of order()
  // belongs to count[i].
  ValueIndex index;
  std::vector<std::int64_t> count;  // by element number

  explicit Counts(std::size_t n) : index(n) {}
  const std::vector<const Value*>& order() const { return index.values(); }
};
Counts count_elements(Elements xs) {
  Counts c(xs.size());
  for (const Value& x : xs) {
    const auto [ordinal, fresh] = c.index.add(x);
    // A new element's number equals the current size of count, so pushing one zero creates the
    // slot that the next line increments. For [a, b, a] the numbers are 0, 1, 0 and the counts end
    // as 2 and 1.
    if (fresh) c.count.push_back(0);
    ++c.count[ordinal];
  }
  return c;
}

Value count_map(const Value& item, std::int64_t n) {
  ValueMap m;
  m.set("count", Value::integer(n));
  m.set("item", item);
  return Value::map(std::move(m));
}

Value pair(const Value& a, const Value& b) { return Value::list({a, b}); }

}  // namespace

// ---- lists

Result<Value> coll_contains(std::string_view name, std::vector<Value>& args) {
  // The size test comes first because with_list checks the argument count only later, and args[1]
  // may not exist yet. The conditional yields a temporary, whose life the reference extends to the
  // end of the function.
  const Value& needle = args.size() == 2 ? args[1] : Value();
  return with_list(name, args, 2, [&](Elements xs) {
    return Value::boolean(std::any_of(xs.begin(), xs.end(), [&](const Value& x) { return Value::identical(x, needle); }));
  });
}

Result<Value> coll_indexof(std::string_view name, std::vector<Value>& args) {
  // Guarded by the size test for the same reason as in coll_contains; with a wrong count the
  // placeholder is never compared, as with_list refuses first.
  const Value& needle = args.size() == 2 ? args[1] : Value();
  return with_list(name, args, 2, [&](Elements xs) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (Value::identical(xs[i], needle)) return Value::integer(static_cast<std::int64_t>(i));
    }
    return Value::integer(-1);
  });
}

Result<Value> coll_reverse(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) { return Value::list(std::vector<Value>(xs.rbegin(), xs.rend())); });
}

Result<Value> coll_flatten(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    std::vector<Value> out;
    for (const Value& x : xs) {
      if (x.is(Value::Kind::List)) {
        out.insert(out.end(), x.as_list().begin(), x.as_list().end());
      } else {
        out.push_back(x);
      }
    }
    return Value::list(std::move(out));
  });
}

Result<Value> coll_partition(std::string_view name, std::vector<Value>& args) {
  // The count is checked here and not through with_list, because the batch size has to be
  // converted between the NULL answer and the loop.
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto xs = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!xs) return Value::null();
  const std::int64_t size = QDB_TRY(apoc_count_arg(name, args[1]));
  // The loop relies on this: a size of 0 would never advance i, and a negative one would turn into
  // a huge unsigned step.
  if (size < 1) return Unexpected(query_error("{}(): batch size must be >= 1", name));
  std::vector<Value> batches;
  for (std::size_t i = 0; i < xs->size(); i += static_cast<std::size_t>(size)) {
    // The last batch takes what is left: with 5 elements and size 2, i = 4 leaves n = 1.
    const std::size_t n = std::min(static_cast<std::size_t>(size), xs->size() - i);
    batches.push_back(Value::list(std::vector<Value>(xs->begin() + i, xs->begin() + i + n)));
  }
  return Value::list(std::move(batches));
}

namespace {
Value pairs_of(Elements xs, bool trailing) {
  std::vector<Value> out;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) out.push_back(pair(xs[i], xs[i + 1]));
  // The empty test guards back(), which needs at least one element.
  if (trailing && !xs.empty()) out.push_back(pair(xs.back(), Value::null()));
  return Value::list(std::move(out));
}
}  // namespace

Result<Value> coll_pairs(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) { return pairs_of(xs, true); });
}

Result<Value> coll_pairs_min(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) { return pairs_of(xs, false); });
}

Result<Value> coll_zip(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    std::vector<Value> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(pair(a[i], b[i]));
    return Value::list(std::move(out));
  });
}

Result<Value> coll_contains_all(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    // The table is built from the first list and probed with the second, which takes one pass over
    // each instead of a nested scan.
    const ValueIndex s = set_of(a);
    return Value::boolean(std::all_of(b.begin(), b.end(), [&](const Value& x) { return s.contains(x); }));
  });
}

Result<Value> coll_is_equal_collection(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    // Besides being a cheap exit, equal lengths let the loop below check one direction only: if
    // each element of a has the same count in b, those counts already add up to the whole of b.
    if (a.size() != b.size()) return Value::boolean(false);
    const Counts ca = count_elements(a);
    const Counts cb = count_elements(b);
    if (ca.order().size() != cb.order().size()) return Value::boolean(false);
    for (std::size_t i = 0; i < ca.order().size(); ++i) {
      // Element numbers differ between the two indexes, as each follows its own list's order, so
      // a's element has to be looked up in b. For [1, 1, 2] and [1, 2, 2] the element 1 has counts
      // 2 and 1, which gives false.
      const std::uint32_t j = cb.index.find(*ca.order()[i]);
      if (j == ValueIndex::kNone || cb.count[j] != ca.count[i]) return Value::boolean(false);
    }
    return Value::boolean(true);
  });
}

// ---- sets and counts

Result<Value> coll_union(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    // Sized for the longer list; it grows if the two have little in common.
    ValueIndex seen(std::max(a.size(), b.size()));
    std::vector<Value> out;
    out.reserve(std::max(a.size(), b.size()));
    auto all = [](const Value&, std::uint64_t) { return true; };
    // Both calls share seen and out, so an element of b that a already supplied is skipped. [1, 2,
    // 2] and [2, 3] give [1, 2, 3].
    take_distinct(a, seen, out, nullptr, all);
    take_distinct(b, seen, out, nullptr, all);
    return Value::list(std::move(out));
  });
}

Result<Value> coll_intersection(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    const ValueIndex in_b = set_of(b);
    // A second table beside in_b: in_b decides membership, while seen removes repeats within a.
    ValueIndex seen(a.size());
    std::vector<Value> out;
    take_distinct(a, seen, out, &in_b, [&](const Value& x, std::uint64_t h) { return in_b.contains(x, h); });
    return Value::list(std::move(out));
  });
}

Result<Value> coll_subtract(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    const ValueIndex in_b = set_of(b);
    ValueIndex seen(a.size());
    std::vector<Value> out;
    take_distinct(a, seen, out, &in_b, [&](const Value& x, std::uint64_t h) { return !in_b.contains(x, h); });
    return Value::list(std::move(out));
  });
}

Result<Value> coll_disjunction(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    const ValueIndex in_a = set_of(a);
    const ValueIndex in_b = set_of(b);
    // One table can serve both passes: what the first takes is absent from b and what the second
    // takes is absent from a, so neither blocks the other and seen only removes repeats within a
    // list.
    ValueIndex seen(a.size());
    std::vector<Value> out;
    take_distinct(a, seen, out, &in_b, [&](const Value& x, std::uint64_t h) { return !in_b.contains(x, h); });
    take_distinct(b, seen, out, &in_a, [&](const Value& x, std::uint64_t h) { return !in_a.contains(x, h); });
    return Value::list(std::move(out));
  });
}

Result<Value> coll_remove_all(std::string_view name, std::vector<Value>& args) {
  return with_two_lists(name, args, [](Elements a, Elements b) {
    const ValueIndex in_b = set_of(b);
    std::vector<Value> out;
    // A plain loop instead of take_distinct, which would drop the repeats this function keeps.
    for (const Value& x : a) {
      if (!in_b.contains(x)) out.push_back(x);
    }
    return Value::list(std::move(out));
  });
}

Result<Value> coll_to_set(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    ValueIndex seen(xs.size());
    std::vector<Value> out;
    take_distinct(xs, seen, out, nullptr, [](const Value&, std::uint64_t) { return true; });
    return Value::list(std::move(out));
  });
}

Result<Value> coll_duplicates(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    const Counts c = count_elements(xs);
    std::vector<Value> out;
    // Walking the distinct elements by number, not the input again, is what lists each duplicate
    // once and in first-occurrence order.
    for (std::size_t i = 0; i < c.order().size(); ++i) {
      if (c.count[i] >= 2) out.push_back(*c.order()[i]);
    }
    return Value::list(std::move(out));
  });
}

Result<Value> coll_duplicates_with_count(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    const Counts c = count_elements(xs);
    std::vector<Value> out;
    for (std::size_t i = 0; i < c.order().size(); ++i) {
      if (c.count[i] >= 2) out.push_back(count_map(*c.order()[i], c.count[i]));
    }
    return Value::list(std::move(out));
  });
}

Result<Value> coll_frequencies(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    const Counts c = count_elements(xs);
    std::vector<Value> out;
    out.reserve(c.order().size());
    for (std::size_t i = 0; i < c.order().size(); ++i) out.push_back(count_map(*c.order()[i], c.count[i]));
    return Value::list(std::move(out));
  });
}

Result<Value> coll_frequencies_as_map(std::string_view name, std::vector<Value>& args) {
  // The return type is spelled out because QDB_TRY inside the lambda may return an error while the
  // normal path returns a Value.
  return with_list(name, args, 1, [](Elements xs) -> Result<Value> {
    const Counts c = count_elements(xs);
    // In first-occurrence order, so when two elements share a key text the
    // one first seen later wins, as ValueMap keeps the last of equal keys.
    std::vector<MapEntry> entries;
    entries.reserve(c.order().size());
    for (std::size_t i = 0; i < c.order().size(); ++i) {
      // Identity is by value but the key is text, so the Int 1 and the String "1" are counted
      // apart and then meet. [1, "1", "1"] makes the entries 1 and 2 under the key "1", and the
      // map keeps 2.
      entries.push_back(MapEntry{QDB_TRY(apoc_value_text(*c.order()[i])), Value::integer(c.count[i])});
    }
    return Value::map(ValueMap(std::move(entries)));
  });
}

Result<Value> coll_occurrences(std::string_view name, std::vector<Value>& args) {
  const Value& needle = args.size() == 2 ? args[1] : Value();
  return with_list(name, args, 2, [&](Elements xs) {
    return Value::integer(std::count_if(xs.begin(), xs.end(), [&](const Value& x) { return Value::identical(x, needle); }));
  });
}

// ---- sorting

namespace {

// The elements in ascending sort_cmp_values order, stable. A list of Ints
// alone, the common case, sorts as plain integers: equal Ints are
// identical, so the order among them cannot show.
std::vector<Value> sorted(Elements xs) {
  // An empty list passes this test as well and comes back empty. A single element of another kind,
  // NULL included, sends the whole list through sort_values.
  if (std::all_of(xs.begin(), xs.end(), [](const Value& x) { return x.is(Value::Kind::Int); })) {
    std::vector<std::int64_t> ints(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) ints[i] = xs[i].as_int();
    std::sort(ints.begin(), ints.end());
    std::vector<Value> out;
    out.reserve(ints.size());
    for (std::int64_t i : ints) out.push_back(Value::integer(i));
    return out;
  }
  std::vector<Value> out(xs.begin(), xs.end());
  sort_values(out);
  return out;
}

}  // namespace

Result<Value> coll_sort(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) { return Value::list(sorted(xs)); });
}

Result<Value> coll_sort_desc(std::string_view name, std::vector<Value>& args) {
  return with_list(name, args, 1, [](Elements xs) {
    std::vector<Value> out = sorted(xs);
    // Reverses the finished ascending order instead of sorting with an inverted comparison, which
    // is why ties are reversed too.
    std::reverse(out.begin(), out.end());
    return Value::list(std::move(out));
  });
}

namespace {

struct SortField {
  // A view into the argument's string, so a SortField must not outlive the args it was parsed
  // from.
  std::string_view key;
  bool ascending;
};

// "^age" means ascending by "age" and "age" means descending by "age". Only the first '^' is
// removed, and a lone "^" names the empty key.
SortField parse_field(std::string_view f) {
  if (!f.empty() && f[0] == '^') return {f.substr(1), true};
  return {f, false};
}

// Shared by both map sorts. A negative limit means no limit, and skip must not be negative, which
// coll_sort_multi checks and coll_sort_maps meets by passing 0.
Result<Value> sort_maps_by(std::string_view name, Elements xs, const std::vector<SortField>& fields,
                           std::int64_t limit, std::int64_t skip) {
  for (const Value& x : xs) {
    if (!x.is(Value::Kind::Map)) return Unexpected(query_error("{} expects a list of maps", name));
  }
  std::vector<Value> out(xs.begin(), xs.end());
  // Stands in for a key that a map lacks, so such a map sorts exactly like one that holds NULL
  // under the key.
  const Value null;
  std::stable_sort(out.begin(), out.end(), [&](const Value& a, const Value& b) {
    for (const SortField& f : fields) {
      const Value* va = a.as_map().find(f.key);
      const Value* vb = b.as_map().find(f.key);
      const auto c = sort_cmp_values(va ? *va : null, vb ? *vb : null);
      // A tie on this field leaves the decision to the next one; the first field that differs
      // settles the order.
      if (c == 0) continue;
      // Descending flips the comparison and does not reverse the result, so maps that tie on all
      // fields keep their input order either way.
      return f.ascending ? c < 0 : c > 0;
    }
    return false;
  });
  const auto n = static_cast<std::int64_t>(out.size());
  // Clamped to the list's length, so a skip past the end gives an empty list and not an iterator
  // beyond it.
  const std::int64_t from = std::min(skip, n);
  const std::int64_t to = limit < 0 ? n : std::min(n, from + limit);
  return Value::list(std::vector<Value>(out.begin() + from, out.begin() + to));
}

}  // namespace

Result<Value> coll_sort_maps(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(query_error("invalid arguments to {}", name));
  const auto xs = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!xs) return Value::null();
  // Checked ahead of the sort key so that, when both arguments are bad, the refusal names the
  // list.
  for (const Value& x : *xs) {
    if (!x.is(Value::Kind::Map)) return Unexpected(query_error("{} expects a list of maps", name));
  }
  if (!args[1].is(Value::Kind::String)) return Unexpected(EngineError::query("sort property must be a string"));
  return sort_maps_by(name, *xs, {parse_field(args[1].as_string())}, -1, 0);
}

Result<Value> coll_sort_multi(std::string_view name, std::vector<Value>& args) {
  if (args.empty() || args.size() > 4) return Unexpected(query_error("invalid arguments to {}", name));
  const auto xs = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!xs) return Value::null();
  // As in coll_sort_maps, the list's elements are judged before the other arguments. A NULL list
  // has already been answered by then, whatever the fields, limit or skip hold.
  for (const Value& x : *xs) {
    if (!x.is(Value::Kind::Map)) return Unexpected(query_error("{} expects a list of maps", name));
  }
  std::vector<SortField> fields;
  if (args.size() >= 2) {
    if (!args[1].is(Value::Kind::List)) return Unexpected(EngineError::query("sort fields must be a list"));
    for (const Value& f : args[1].as_list()) {
      if (!f.is(Value::Kind::String)) return Unexpected(EngineError::query("sort fields must be strings"));
      fields.push_back(parse_field(f.as_string()));
    }
  }
  // The defaults when the arguments are left out: -1 for no limit and 0 for no skip. A limit given
  // as 0 is a real limit and returns an empty list.
  std::int64_t limit = -1;
  std::int64_t skip = 0;
  if (args.size() >= 3) {
    if (!args[2].is(Value::Kind::Int)) return Unexpected(EngineError::query("limit and skip must be integers"));
    limit = args[2].as_int();
  }
  if (args.size() >= 4) {
    if (!args[3].is(Value::Kind::Int)) return Unexpected(EngineError::query("limit and skip must be integers"));
    skip = args[3].as_int();
  }
  if (limit < -1 || skip < 0) return Unexpected(EngineError::query("limit must be >= -1 and skip >= 0"));
  return sort_maps_by(name, *xs, fields, limit, skip);
}

// ---- numbers

namespace {

// Adds as unsigned because signed overflow is undefined behaviour in C++, while unsigned addition
// wraps. The largest 64-bit integer plus 1 becomes the smallest one.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

Result<Value> extreme(std::string_view name, std::vector<Value>& args, bool want_max) {
  return with_list(name, args, 1, [&](Elements xs) {
    const Value* best = nullptr;
    for (const Value& x : xs) {
      // Skipped before best is set, so a NULL can neither win nor serve as the value others are
      // compared with.
      if (x.is_null()) continue;
      if (best == nullptr) {
        best = &x;
        continue;
      }
      const auto c = sort_cmp_values(x, *best);
      // Strict in both directions, so among elements that compare equal the earliest one is
      // returned.
      if (want_max ? c > 0 : c < 0) best = &x;
    }
    return best ? *best : Value::null();
  });
}

}  // namespace

Result<Value> coll_sum(std::string_view name, std::vector<Value>& args) {
  const auto xs = QDB_TRY(one_list(name, args, 1));
  if (!xs) return Value::null();
  // Both totals run side by side because a Float may turn up at any point. The Int total is exact
  // up to wrapping; the double total already includes the Ints seen before the first Float.
  std::int64_t isum = 0;
  double fsum = 0;
  bool saw_float = false;
  for (const Value& x : *xs) {
    if (x.is(Value::Kind::Int)) {
      isum = wrap_add(isum, x.as_int());
      fsum += static_cast<double>(x.as_int());
    } else if (x.is(Value::Kind::Float)) {
      fsum += x.as_float();
      saw_float = true;
    } else if (!x.is_null()) {
      return Unexpected(query_error("{}() cannot add a {}", name, apoc_type_name(x)));
    }
  }
  // One Float anywhere makes the whole result a Float: [1, null, 2.5] gives 3.5. An empty list or
  // one of NULLs alone gives the Int 0.
  return saw_float ? Value::float64(fsum) : Value::integer(isum);
}

Result<Value> coll_sum_longs(std::string_view name, std::vector<Value>& args) {
  const auto xs = QDB_TRY(one_list(name, args, 1));
  if (!xs) return Value::null();
  std::int64_t sum = 0;
  for (const Value& x : *xs) {
    if (x.is(Value::Kind::Int)) {
      sum = wrap_add(sum, x.as_int());
    } else if (x.is(Value::Kind::Float)) {
      // Each Float is converted on its own before the addition, so a NaN adds 0 and an
      // out-of-range Float adds the nearest 64-bit limit. The sum itself can still wrap.
      sum = wrap_add(sum, apoc_saturating_int(x.as_float()));
    } else if (!x.is_null()) {
      return Unexpected(query_error("{}() cannot add a {}", name, apoc_type_name(x)));
    }
  }
  return Value::integer(sum);
}

Result<Value> coll_avg(std::string_view name, std::vector<Value>& args) {
  const auto xs = QDB_TRY(one_list(name, args, 1));
  if (!xs) return Value::null();
  // Summed as doubles even when the list holds only Ints, so large Ints lose precision here
  // instead of wrapping.
  double sum = 0;
  std::size_t n = 0;
  for (const Value& x : *xs) {
    if (x.is(Value::Kind::Int) || x.is(Value::Kind::Float)) {
      sum += x.int_or_float_as_double();
      ++n;
    } else if (!x.is_null()) {
      return Unexpected(query_error("{}() cannot average a {}", name, apoc_type_name(x)));
    }
  }
  // Without this an empty list, or one of NULLs alone, would divide 0 by 0 and answer NaN.
  if (n == 0) return Value::null();
  return Value::float64(sum / static_cast<double>(n));
}

Result<Value> coll_stdev(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const bool sample = args.size() < 2 || (args[1].is(Value::Kind::Bool) && args[1].as_bool());
  const auto xs = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!xs) return Value::null();
  std::vector<double> nums;
  for (const Value& x : *xs) {
    if (x.is(Value::Kind::Int) || x.is(Value::Kind::Float)) nums.push_back(x.int_or_float_as_double());
  }
  const std::size_t n = nums.size();
  // The sample form divides by n - 1, which is 0 for a single number, so that case answers NULL;
  // the population form gives 0 for it.
  if (n == 0 || (n == 1 && sample)) return Value::null();
  double sum = 0;
  for (double x : nums) sum += x;
  const double mean = sum / static_cast<double>(n);
  double ss = 0;
  // Second pass, since the mean has to be known first. For 2, 4, 4, 4, 5, 5, 7, 9 the mean is 5
  // and ss is 32, so the population form gives sqrt(32 / 8) = 2 and the sample form sqrt(32 / 7),
  // about 2.14.
  for (double x : nums) ss += (x - mean) * (x - mean);
  return Value::float64(std::sqrt(ss / static_cast<double>(sample ? n - 1 : n)));
}

Result<Value> coll_running_total(std::string_view name, std::vector<Value>& args) {
  const auto xs = QDB_TRY(one_list(name, args, 1));
  if (!xs) return Value::null();
  std::int64_t itotal = 0;
  double ftotal = 0;
  bool saw_float = false;
  std::vector<Value> out;
  out.reserve(xs->size());
  for (const Value& x : *xs) {
    if (x.is(Value::Kind::Int)) {
      itotal = wrap_add(itotal, x.as_int());
      ftotal += static_cast<double>(x.as_int());
    } else if (x.is(Value::Kind::Float)) {
      ftotal += x.as_float();
      saw_float = true;
    } else {
      return Unexpected(query_error("{}() cannot add a {}", name, apoc_type_name(x)));
    }
    // The kind changes at the first Float and stays changed: [1, 2.5, 2] gives the Int 1, then the
    // Floats 3.5 and 5.5. Totals already written remain Ints.
    out.push_back(saw_float ? Value::float64(ftotal) : Value::integer(itotal));
  }
  return Value::list(std::move(out));
}

Result<Value> coll_max(std::string_view name, std::vector<Value>& args) { return extreme(name, args, true); }
Result<Value> coll_min(std::string_view name, std::vector<Value>& args) { return extreme(name, args, false); }

}  // namespace qdb::apoc
