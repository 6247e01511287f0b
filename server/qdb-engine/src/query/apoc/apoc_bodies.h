// apoc_bodies.h: the bodies of the apoc.* functions, one per function (a few
// serve two names), as the dispatcher's table binds them. Each receives the
// name as written and the argument list, which it owns for the call; each
// counts and converts its own arguments. Pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::apoc {

using Body = Result<Value> (*)(std::string_view name, std::vector<Value>& args);

// The two lists of a two-list function, both converted (the first refusal
// wins) before NULL is answered as nullopt.
Result<std::optional<std::pair<std::span<const Value>, std::span<const Value>>>> two_lists_args(
    std::string_view name, std::vector<Value>& args);

// Evaluated by the dispatcher itself.
Result<Value> map_get(std::string_view name, std::vector<Value>& args);
Result<Value> text_split(std::string_view name, std::vector<Value>& args);
Result<Value> text_replace(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tojson(std::string_view name, std::vector<Value>& args);

// Kinds and element properties.
Result<Value> meta_type(std::string_view name, std::vector<Value>& args);
Result<Value> meta_types(std::string_view name, std::vector<Value>& args);
Result<Value> meta_istype(std::string_view name, std::vector<Value>& args);
Result<Value> any_property(std::string_view name, std::vector<Value>& args);
Result<Value> any_properties(std::string_view name, std::vector<Value>& args);

// Text case and form.
Result<Value> text_uppercase(std::string_view name, std::vector<Value>& args);
Result<Value> text_lowercase(std::string_view name, std::vector<Value>& args);
Result<Value> text_capitalize(std::string_view name, std::vector<Value>& args);
Result<Value> text_decapitalize(std::string_view name, std::vector<Value>& args);
Result<Value> text_capitalize_all(std::string_view name, std::vector<Value>& args);
Result<Value> text_decapitalize_all(std::string_view name, std::vector<Value>& args);
Result<Value> text_swapcase(std::string_view name, std::vector<Value>& args);
Result<Value> text_camelcase(std::string_view name, std::vector<Value>& args);
Result<Value> text_upper_camelcase(std::string_view name, std::vector<Value>& args);
Result<Value> text_snakecase(std::string_view name, std::vector<Value>& args);
Result<Value> text_trim(std::string_view name, std::vector<Value>& args);
Result<Value> text_slug(std::string_view name, std::vector<Value>& args);

// Text building.
// The float in fixed-point notation with `precision` digits after the point
// (none and no point for 0), rounded from its exact value, ties to even;
// "NaN", "inf" and "-inf" as they are.
void append_fixed_float(double f, std::uint64_t precision, std::string& out);
Result<Value> text_lpad(std::string_view name, std::vector<Value>& args);
Result<Value> text_rpad(std::string_view name, std::vector<Value>& args);
Result<Value> text_repeat(std::string_view name, std::vector<Value>& args);
Result<Value> text_join(std::string_view name, std::vector<Value>& args);
Result<Value> text_format(std::string_view name, std::vector<Value>& args);

// Text search.
Result<Value> text_indexof(std::string_view name, std::vector<Value>& args);
Result<Value> text_indexesof(std::string_view name, std::vector<Value>& args);
Result<Value> text_regex_groups(std::string_view name, std::vector<Value>& args);
Result<Value> text_regex_groups_by_name(std::string_view name, std::vector<Value>& args);

// Text encodings and characters.
Result<Value> text_base64_encode(std::string_view name, std::vector<Value>& args);
Result<Value> text_base64_decode(std::string_view name, std::vector<Value>& args);
Result<Value> text_code(std::string_view name, std::vector<Value>& args);
Result<Value> text_char_at(std::string_view name, std::vector<Value>& args);
Result<Value> text_byte_count(std::string_view name, std::vector<Value>& args);

// Text distances and similarities.
Result<std::int64_t> levenshtein_distance(std::u32string_view a, std::u32string_view b);
Result<double> jaro_winkler(std::u32string_view a, std::u32string_view b);
Result<Value> text_distance(std::string_view name, std::vector<Value>& args);
Result<Value> text_levenshtein_similarity(std::string_view name, std::vector<Value>& args);
Result<Value> text_hamming_distance(std::string_view name, std::vector<Value>& args);
Result<Value> text_jaro_winkler_distance(std::string_view name, std::vector<Value>& args);
Result<Value> text_sorensen_dice_similarity(std::string_view name, std::vector<Value>& args);

// Numbers as text.
Result<Value> number_format(std::string_view name, std::vector<Value>& args);
Result<Value> number_parse_int(std::string_view name, std::vector<Value>& args);
Result<Value> number_parse_float(std::string_view name, std::vector<Value>& args);
Result<Value> number_arabic_to_roman(std::string_view name, std::vector<Value>& args);
Result<Value> number_roman_to_arabic(std::string_view name, std::vector<Value>& args);

// Digests.
Result<Value> util_md5(std::string_view name, std::vector<Value>& args);
Result<Value> util_sha1(std::string_view name, std::vector<Value>& args);
Result<Value> util_sha256(std::string_view name, std::vector<Value>& args);
Result<Value> util_sha384(std::string_view name, std::vector<Value>& args);
Result<Value> util_sha512(std::string_view name, std::vector<Value>& args);

// Lists.
Result<Value> coll_contains(std::string_view name, std::vector<Value>& args);
// Gives the zero-based position of the first identical element, or -1 if there is none. In [5, 7,
// 7] the needle 7 gives 1, while 7.0 gives -1, because an Int is never identical to a Float. A
// NULL list answers NULL, not -1.
Result<Value> coll_indexof(std::string_view name, std::vector<Value>& args);
Result<Value> coll_reverse(std::string_view name, std::vector<Value>& args);
// Opens one level only: [1, [2, [3]], []] becomes [1, 2, [3]]. An inner empty list adds nothing,
// and a NULL element is kept as an element.
Result<Value> coll_flatten(std::string_view name, std::vector<Value>& args);
// Cuts the list into consecutive batches, the last one possibly shorter: [1, 2, 3, 4, 5] by 2
// gives [[1, 2], [3, 4], [5]]. An empty list gives no batches. A batch size below 1 is refused,
// but a NULL list is answered with NULL before the size is looked at.
Result<Value> coll_partition(std::string_view name, std::vector<Value>& args);
// Pairs each element with its successor and the last one with NULL: [1, 2, 3] gives [[1, 2], [2,
// 3], [3, null]].
Result<Value> coll_pairs(std::string_view name, std::vector<Value>& args);
// Like coll_pairs without the closing NULL pair, so a list of one element gives an empty list.
Result<Value> coll_pairs_min(std::string_view name, std::vector<Value>& args);
// Stops at the end of the shorter list: [1, 2, 3] with ["a", "b"] gives [[1, "a"], [2, "b"]], and
// the 3 is dropped.
Result<Value> coll_zip(std::string_view name, std::vector<Value>& args);
Result<Value> coll_combinations(std::string_view name, std::vector<Value>& args);
// Asks whether the first list holds each element of the second. Repeats do not count, so [1, 2]
// contains all of [1, 1], and an empty second list gives true.
Result<Value> coll_contains_all(std::string_view name, std::vector<Value>& args);
// Compares as multisets: order is ignored but repeats count, so [1, 2, 1] equals [1, 1, 2] and
// differs from [1, 2, 2].
Result<Value> coll_is_equal_collection(std::string_view name, std::vector<Value>& args);

// Sets and counts.
Result<Value> coll_union(std::string_view name, std::vector<Value>& args);
// Distinct elements found in both lists, in the order of the first: [3, 1, 3, 2] with [2, 3] gives
// [3, 2].
Result<Value> coll_intersection(std::string_view name, std::vector<Value>& args);
// Distinct elements of the first list that the second lacks: [1, 1, 2] less [2] gives [1].
// coll_remove_all is the one that keeps repeats.
Result<Value> coll_subtract(std::string_view name, std::vector<Value>& args);
// Elements found in exactly one of the lists, each once: first those of the first list, then those
// of the second. [1, 2] with [2, 3] gives [1, 3].
Result<Value> coll_disjunction(std::string_view name, std::vector<Value>& args);
// Filters the first list without removing repeats: [1, 1, 2] less [2] gives [1, 1].
Result<Value> coll_remove_all(std::string_view name, std::vector<Value>& args);
Result<Value> coll_to_set(std::string_view name, std::vector<Value>& args);
// Each element that occurs at least twice, listed once, in order of first occurrence: [2, 1, 1, 2,
// 1] gives [2, 1].
Result<Value> coll_duplicates(std::string_view name, std::vector<Value>& args);
// The same elements as coll_duplicates, each as a map with the keys "item" and "count".
Result<Value> coll_duplicates_with_count(std::string_view name, std::vector<Value>& args);
// Maps of the same shape as in coll_duplicates_with_count, but elements that occur once are
// included.
Result<Value> coll_frequencies(std::string_view name, std::vector<Value>& args);
// Keys the counts by each element's text, so distinct elements with the same text share one entry.
// It fails if a text is refused by apoc_value_text.
Result<Value> coll_frequencies_as_map(std::string_view name, std::vector<Value>& args);
Result<Value> coll_occurrences(std::string_view name, std::vector<Value>& args);

// Sorting.
Result<Value> coll_sort(std::string_view name, std::vector<Value>& args);
// The exact reverse of what coll_sort returns, so elements that compare equal also come out in
// reverse of their input order.
Result<Value> coll_sort_desc(std::string_view name, std::vector<Value>& args);
// Sorts by one key, descending unless the key is written with a leading '^'. Maps with equal
// values under the key keep their input order in both directions.
Result<Value> coll_sort_maps(std::string_view name, std::vector<Value>& args);
// Takes one to four arguments: the list, the sort fields, a limit and a skip. Fields use the '^'
// rule of coll_sort_maps, and earlier fields outrank later ones. Without fields the input order
// stays.
Result<Value> coll_sort_multi(std::string_view name, std::vector<Value>& args);

// Maps.
// The pair rule of map.fromPairs, shared with convert.toMap.
Result<ValueMap> map_from_pairs(std::string_view name, std::span<const Value> pairs);
Result<Value> map_frompairs(std::string_view name, std::vector<Value>& args);
Result<Value> map_fromlists(std::string_view name, std::vector<Value>& args);
Result<Value> map_fromvalues(std::string_view name, std::vector<Value>& args);
Result<Value> map_merge(std::string_view name, std::vector<Value>& args);
Result<Value> map_mergelist(std::string_view name, std::vector<Value>& args);
Result<Value> map_setkey(std::string_view name, std::vector<Value>& args);
Result<Value> map_removekey(std::string_view name, std::vector<Value>& args);
Result<Value> map_removekeys(std::string_view name, std::vector<Value>& args);
Result<Value> map_clean(std::string_view name, std::vector<Value>& args);
Result<Value> map_values(std::string_view name, std::vector<Value>& args);
Result<Value> map_submap(std::string_view name, std::vector<Value>& args);
Result<Value> map_flatten(std::string_view name, std::vector<Value>& args);
Result<Value> map_sorted_properties(std::string_view name, std::vector<Value>& args);
Result<Value> map_groupby(std::string_view name, std::vector<Value>& args);
Result<Value> map_groupby_multi(std::string_view name, std::vector<Value>& args);

// Conversions.
Result<Value> convert_toboolean(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tointeger(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tofloat(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tostring(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tolist(std::string_view name, std::vector<Value>& args);
Result<Value> convert_tomap(std::string_view name, std::vector<Value>& args);
Result<Value> convert_fromjsonlist(std::string_view name, std::vector<Value>& args);
Result<Value> convert_fromjsonmap(std::string_view name, std::vector<Value>& args);

// Numbers.
Result<Value> coll_sum(std::string_view name, std::vector<Value>& args);
// Always answers an Int: each Float is truncated before it is added, so [1.9, 1.9] gives 2 where
// coll_sum gives 3.8.
Result<Value> coll_sum_longs(std::string_view name, std::vector<Value>& args);
// The mean as a Float over the numbers alone: NULLs count neither in the sum nor in the divisor,
// so [1, null, 3] gives 2.0. With no numbers the answer is NULL.
Result<Value> coll_avg(std::string_view name, std::vector<Value>& args);
// Elements that are neither Int nor Float are passed over, not refused as coll_avg does. The
// sample form is the default; a second argument other than true selects the population form.
Result<Value> coll_stdev(std::string_view name, std::vector<Value>& args);
// One total per element. A NULL element is refused here, whereas coll_sum skips it.
Result<Value> coll_running_total(std::string_view name, std::vector<Value>& args);
// NULL elements are ignored; a list with nothing else, or an empty one, gives NULL.
Result<Value> coll_max(std::string_view name, std::vector<Value>& args);
Result<Value> coll_min(std::string_view name, std::vector<Value>& args);

}  // namespace qdb::apoc
