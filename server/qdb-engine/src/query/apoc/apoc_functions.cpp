/*
 * Finds an apoc.* function by its lower-cased name in a fixed table and runs its body on the
 * caller's arguments. The lookup goes through an index built from the table on first use and only
 * read afterwards, which narrows the candidates by name length and then by their last eight bytes.
 * A body receives the name as written, for its messages, and the raw argument list, so it checks
 * the argument count and NULLs itself. A few bodies stand here too, among them those that run
 * regular expressions or write JSON under the statement's memory budget. The node id and equality
 * helpers work on values alone and do not touch the table.
 */
#include "query/apoc/apoc_functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "query/control/query_memory.h"
#include "text/regex/regex.h"
#include "value/json_text.h"

namespace qdb {
namespace {

// The body is a reference: every name has one, and the dispatcher calls it
// without a test. (A static_assert over pointers cannot say so in a
// sanitizer build, where GCC takes a function's address for possibly null.)
struct Entry {
  // Views a string literal, so the names that apoc_function_names hands out stay valid for the
  // whole run.
  std::string_view name;
  // Several names may share one body, as apoc.coll.toset and apoc.convert.toset do; the body is
  // told the name as written, so its errors still show the one that was called.
  std::remove_pointer_t<apoc::Body>& body;
};

// Every lower-cased name of the library, sorted by length and then bytes.
// Names run from 12 to 32 bytes.
constexpr Entry kTable[] = {
    {"apoc.any.properties", apoc::any_properties},
    {"apoc.any.property", apoc::any_property},
    {"apoc.coll.avg", apoc::coll_avg},
    {"apoc.coll.combinations", apoc::coll_combinations},
    {"apoc.coll.contains", apoc::coll_contains},
    {"apoc.coll.containsall", apoc::coll_contains_all},
    {"apoc.coll.disjunction", apoc::coll_disjunction},
    {"apoc.coll.duplicates", apoc::coll_duplicates},
    {"apoc.coll.duplicateswithcount", apoc::coll_duplicates_with_count},
    {"apoc.coll.flatten", apoc::coll_flatten},
    {"apoc.coll.frequencies", apoc::coll_frequencies},
    {"apoc.coll.frequenciesasmap", apoc::coll_frequencies_as_map},
    {"apoc.coll.indexof", apoc::coll_indexof},
    {"apoc.coll.intersection", apoc::coll_intersection},
    {"apoc.coll.isequalcollection", apoc::coll_is_equal_collection},
    {"apoc.coll.max", apoc::coll_max},
    {"apoc.coll.min", apoc::coll_min},
    {"apoc.coll.occurrences", apoc::coll_occurrences},
    {"apoc.coll.pairs", apoc::coll_pairs},
    {"apoc.coll.pairsmin", apoc::coll_pairs_min},
    {"apoc.coll.partition", apoc::coll_partition},
    {"apoc.coll.removeall", apoc::coll_remove_all},
    {"apoc.coll.reverse", apoc::coll_reverse},
    {"apoc.coll.runningtotal", apoc::coll_running_total},
    {"apoc.coll.sort", apoc::coll_sort},
    {"apoc.coll.sortdesc", apoc::coll_sort_desc},
    {"apoc.coll.sortmaps", apoc::coll_sort_maps},
    {"apoc.coll.sortmulti", apoc::coll_sort_multi},
    {"apoc.coll.stdev", apoc::coll_stdev},
    {"apoc.coll.subtract", apoc::coll_subtract},
    {"apoc.coll.sum", apoc::coll_sum},
    {"apoc.coll.sumlongs", apoc::coll_sum_longs},
    {"apoc.coll.toset", apoc::coll_to_set},
    {"apoc.coll.union", apoc::coll_union},
    {"apoc.coll.zip", apoc::coll_zip},
    {"apoc.convert.fromjsonlist", apoc::convert_fromjsonlist},
    {"apoc.convert.fromjsonmap", apoc::convert_fromjsonmap},
    {"apoc.convert.toboolean", apoc::convert_toboolean},
    {"apoc.convert.tofloat", apoc::convert_tofloat},
    {"apoc.convert.tointeger", apoc::convert_tointeger},
    {"apoc.convert.tojson", apoc::convert_tojson},
    {"apoc.convert.tolist", apoc::convert_tolist},
    {"apoc.convert.tomap", apoc::convert_tomap},
    {"apoc.convert.toset", apoc::coll_to_set},
    {"apoc.convert.tostring", apoc::convert_tostring},
    {"apoc.map.clean", apoc::map_clean},
    {"apoc.map.flatten", apoc::map_flatten},
    {"apoc.map.fromlists", apoc::map_fromlists},
    {"apoc.map.frompairs", apoc::map_frompairs},
    {"apoc.map.fromvalues", apoc::map_fromvalues},
    {"apoc.map.get", apoc::map_get},
    {"apoc.map.groupby", apoc::map_groupby},
    {"apoc.map.groupbymulti", apoc::map_groupby_multi},
    {"apoc.map.merge", apoc::map_merge},
    {"apoc.map.mergelist", apoc::map_mergelist},
    {"apoc.map.removekey", apoc::map_removekey},
    {"apoc.map.removekeys", apoc::map_removekeys},
    {"apoc.map.setkey", apoc::map_setkey},
    {"apoc.map.sortedproperties", apoc::map_sorted_properties},
    {"apoc.map.submap", apoc::map_submap},
    {"apoc.map.values", apoc::map_values},
    {"apoc.meta.cypher.istype", apoc::meta_istype},
    {"apoc.meta.cypher.type", apoc::meta_type},
    {"apoc.meta.cypher.types", apoc::meta_types},
    {"apoc.meta.istype", apoc::meta_istype},
    {"apoc.meta.type", apoc::meta_type},
    {"apoc.meta.types", apoc::meta_types},
    {"apoc.number.arabictoroman", apoc::number_arabic_to_roman},
    {"apoc.number.format", apoc::number_format},
    {"apoc.number.parsefloat", apoc::number_parse_float},
    {"apoc.number.parseint", apoc::number_parse_int},
    {"apoc.number.romantoarabic", apoc::number_roman_to_arabic},
    {"apoc.text.base64decode", apoc::text_base64_decode},
    {"apoc.text.base64encode", apoc::text_base64_encode},
    {"apoc.text.bytecount", apoc::text_byte_count},
    {"apoc.text.camelcase", apoc::text_camelcase},
    {"apoc.text.capitalize", apoc::text_capitalize},
    {"apoc.text.capitalizeall", apoc::text_capitalize_all},
    {"apoc.text.charat", apoc::text_char_at},
    {"apoc.text.code", apoc::text_code},
    {"apoc.text.decapitalize", apoc::text_decapitalize},
    {"apoc.text.decapitalizeall", apoc::text_decapitalize_all},
    {"apoc.text.distance", apoc::text_distance},
    {"apoc.text.format", apoc::text_format},
    {"apoc.text.hammingdistance", apoc::text_hamming_distance},
    {"apoc.text.indexesof", apoc::text_indexesof},
    {"apoc.text.indexof", apoc::text_indexof},
    {"apoc.text.jarowinklerdistance", apoc::text_jaro_winkler_distance},
    {"apoc.text.join", apoc::text_join},
    {"apoc.text.levenshteindistance", apoc::text_distance},
    {"apoc.text.levenshteinsimilarity", apoc::text_levenshtein_similarity},
    {"apoc.text.lowercase", apoc::text_lowercase},
    {"apoc.text.lpad", apoc::text_lpad},
    {"apoc.text.regexgroups", apoc::text_regex_groups},
    {"apoc.text.regexgroupsbyname", apoc::text_regex_groups_by_name},
    {"apoc.text.regreplace", apoc::text_replace},
    {"apoc.text.repeat", apoc::text_repeat},
    {"apoc.text.replace", apoc::text_replace},
    {"apoc.text.rpad", apoc::text_rpad},
    {"apoc.text.slug", apoc::text_slug},
    {"apoc.text.snakecase", apoc::text_snakecase},
    {"apoc.text.sorensendicesimilarity", apoc::text_sorensen_dice_similarity},
    {"apoc.text.split", apoc::text_split},
    {"apoc.text.swapcase", apoc::text_swapcase},
    {"apoc.text.tolowercase", apoc::text_lowercase},
    {"apoc.text.touppercase", apoc::text_uppercase},
    {"apoc.text.trim", apoc::text_trim},
    {"apoc.text.uppercamelcase", apoc::text_upper_camelcase},
    {"apoc.text.uppercase", apoc::text_uppercase},
    {"apoc.util.md5", apoc::util_md5},
    {"apoc.util.sha1", apoc::util_sha1},
    {"apoc.util.sha256", apoc::util_sha256},
    {"apoc.util.sha384", apoc::util_sha384},
    {"apoc.util.sha512", apoc::util_sha512},
};
constexpr std::size_t kTableSize = std::size(kTable);
// Adding or dropping a row stops the build until this number is changed too. The index keeps its
// slot positions in std::uint8_t, so the table cannot grow past 255 rows without widening them.
static_assert(kTableSize == 114);

// These bounds must enclose every name in kTable. A longer name would make the Index constructor
// write past its count array, and a shorter one would never be found, since find_entry turns such
// lengths away. The lower bound must also stay at 8 or more for tail_word.
constexpr std::size_t kMinName = 12;
constexpr std::size_t kMaxName = 32;

// The last eight bytes of a name of at least eight: names of one length
// almost always differ there, so one word comparison rejects nearly every
// candidate before the full comparison.
std::uint64_t tail_word(std::string_view s) {
  // memcpy reads the eight bytes at any alignment. The machine's byte order does not matter, as
  // the words are only compared for equality with each other.
  std::uint64_t w;
  std::memcpy(&w, s.data() + s.size() - 8, 8);
  return w;
}

// The table grouped by name length, each slot holding the tail word beside
// the entry; built once from kTable.
struct Index {
  struct Slot {
    std::uint64_t tail;
    const Entry* entry;
  };
  // Two more than kMaxName, because the end of the longest group is read from begin[kMaxName + 1].
  std::array<std::uint8_t, kMaxName + 2> begin{};  // slots of length n: [begin[n], begin[n + 1])
  std::array<Slot, kTableSize> slots{};

  // A counting sort by length: count the names of each length, turn the counts into start
  // positions, then place the entries. apoc.map.get is the only name of 12 bytes, so begin[12] is
  // 0 and begin[13] is 1; the six names of 13 bytes take slots 1 to 6, and begin[14] is 7.
  Index() {
    std::array<std::uint8_t, kMaxName + 2> count{};
    for (const Entry& e : kTable) ++count[e.name.size()];
    std::uint8_t at = 0;
    // Runs one step past kMaxName so that begin[33] receives the total, 114, which closes the
    // group of 32-byte names.
    for (std::size_t n = 0; n <= kMaxName + 1; ++n) {
      begin[n] = at;
      if (n <= kMaxName) at = static_cast<std::uint8_t>(at + count[n]);
    }
    // A copy serves as the write cursors, since advancing begin itself would lose the group starts
    // that find_entry needs.
    std::array<std::uint8_t, kMaxName + 2> fill = begin;
    for (const Entry& e : kTable) slots[fill[e.name.size()]++] = Slot{tail_word(e.name), &e};
  }
};

const Index& index() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; later calls share it without changing it.
  static const Index ix;
  return ix;
}

const Entry* find_entry(std::string_view lower) {
  // Must come before the two steps below: tail_word would read in front of a text shorter than
  // eight bytes, and a length above kMaxName would index past the end of begin.
  if (lower.size() < kMinName || lower.size() > kMaxName) return nullptr;
  const Index& ix = index();
  const std::uint64_t tail = tail_word(lower);
  for (std::size_t i = ix.begin[lower.size()]; i < ix.begin[lower.size() + 1]; ++i) {
    const Index::Slot& s = ix.slots[i];
    // The tail already covers the last eight bytes, so only the rest is compared: for apoc.map.get
    // the word holds ".map.get" and memcmp checks the four bytes "apoc". Equal length is given by
    // the group.
    if (s.tail == tail && std::memcmp(s.entry->name.data(), lower.data(), lower.size() - 8) == 0) return s.entry;
  }
  return nullptr;
}

Result<NodeId> id_from_number(const Value& v) {
  if (v.is(Value::Kind::Int)) {
    if (v.as_int() < 0) return Unexpected(EngineError::query("node id must be non-negative"));
    return NodeId(static_cast<std::uint64_t>(v.as_int()));
  }
  if (v.is(Value::Kind::Float)) {
    const double f = v.as_float();
    // Within [-2^63, 2^63): every whole double there converts exactly.
    if (!std::isfinite(f) || std::trunc(f) != f || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
      return Unexpected(EngineError::query("expected an integer"));
    }
    // The cast is defined only because the test above has bounded f. A whole negative such as -3.0
    // passes that test and is refused below with the non-negative message, whereas 2.5 has already
    // failed as no integer.
    const auto i = static_cast<std::int64_t>(f);
    if (i < 0) return Unexpected(EngineError::query("node id must be non-negative"));
    return NodeId(static_cast<std::uint64_t>(i));
  }
  return Unexpected(EngineError::query("expected an integer"));
}

}  // namespace

bool apoc_function_known(std::string_view lower_name) { return find_entry(lower_name) != nullptr; }

std::vector<std::string_view> apoc_function_names() {
  std::vector<std::string_view> out;
  for (const Entry& e : kTable) out.push_back(e.name);
  return out;
}

Result<Value> call_apoc_function(std::string_view name, std::string_view lower_name, std::vector<Value> args) {
  // The lower-cased name is used for the search alone; messages and the body get `name`.
  const Entry* e = find_entry(lower_name);
  if (e == nullptr) {
    return Unexpected(query_error(
        "unknown function `{}` — QDB implements a subset of APOC (see wiki/apoc/functions.md). Namespaces "
        "covered: `apoc.util.*` (hashing), `apoc.text.*`, `apoc.coll.*`, `apoc.map.*`, `apoc.convert.*` (incl. "
        "JSON), `apoc.number.*`, `apoc.meta.*`, `apoc.any.*`. Big-decimal (`apoc.number.exact.*`) is not yet "
        "implemented here; graph procedures are documented in wiki/apoc/README.md.",
        name));
  }
  // `args` belongs to this call, so a body may move values out of it, as map_get does with its
  // default.
  return e->body(name, args);
}

Result<NodeId> expect_node_id(const Value& v) {
  if (v.is(Value::Kind::Int) || v.is(Value::Kind::Float)) return id_from_number(v);
  if (v.is(Value::Kind::Map)) {
    const ValueMap& m = v.as_map();
    // The shape is tested before the id, so a map lacking both "_labels" and "_id" is reported as
    // no node, not as a node without an id.
    if (m.find("_labels") == nullptr || m.find("_type") != nullptr) {
      return Unexpected(EngineError::query("expected a node"));
    }
    const Value* id = m.find("_id");
    if (id == nullptr) return Unexpected(EngineError::query("node has no id"));
    // Calls the number rule directly, not this function again, so an "_id" that is itself a map is
    // refused instead of being followed.
    return id_from_number(*id);
  }
  // NULL and Strings arrive here; the text "5" is not converted to a number.
  return Unexpected(EngineError::query("expected an integer"));
}

// Other kinds count as not empty, so NULL gives true.
bool value_ne_empty_string(const Value& v) { return !(v.is(Value::Kind::String) && v.as_string().empty()); }

bool values_equal_numeric(const Value& a, const Value& b) {
  const bool af = a.is(Value::Kind::Float);
  const bool bf = b.is(Value::Kind::Float);
  // Only the mixed pair is compared as doubles, where an Int beyond 2^53 can round to meet a
  // Float. Two Ints go to Value::identical and are not passed through a double.
  if ((a.is(Value::Kind::Int) && bf) || (af && b.is(Value::Kind::Int))) {
    return a.int_or_float_as_double() == b.int_or_float_as_double();
  }
  return Value::identical(a, b);
}

namespace apoc {

Result<Value> map_get(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(query_error("{}() takes 2 to 4 arguments, got {}", name, args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  // A key that is present with a NULL value answers NULL here; the default is for a missing key
  // only.
  if (const Value* v = m->find(key)) return *v;
  if (args.size() == 2) return Value::null();
  // Tested before the default is handed out, so a true fourth argument refuses a missing key even
  // though a default was given. A fourth argument that is not a Bool counts as false.
  if (args.size() >= 4 && args[3].is(Value::Kind::Bool) && args[3].as_bool()) {
    return Unexpected(query_error("{}(): key `{}` not found", name, key));
  }
  return std::move(args[2]);
}

Result<Value> text_split(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2 && args.size() != 3) {
    return Unexpected(query_error("{}() takes 2 or 3 argument(s), got {}", name, args.size()));
  }
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  const auto pattern = QDB_TRY(apoc_string_arg(name, args[1]));
  // Both arguments are read before this test, so a refusal of the pattern argument is reported
  // even when the text is NULL. The pattern is not yet compiled, so a malformed one beside a NULL
  // text answers NULL.
  if (!text || !pattern) return Value::null();
  // A missing limit and a NULL one both reach the regex as 0.
  std::int64_t limit = 0;
  if (args.size() == 3 && !args[2].is_null()) limit = QDB_TRY(apoc_count_arg(name, args[2]));
  auto re = Regex::compile(*pattern);
  if (!re) return Unexpected(apoc_call_error(name, re.error().text()));
  std::vector<Value> pieces;
  for (std::string_view p : (*re)->split(*text, limit)) pieces.push_back(Value::string(p));
  return Value::list(std::move(pieces));
}

Result<Value> text_replace(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 3) return Unexpected(apoc_arity_error(name, 3, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  const auto pattern = QDB_TRY(apoc_string_arg(name, args[1]));
  const auto replacement = QDB_TRY(apoc_string_arg(name, args[2]));
  if (!text || !pattern || !replacement) return Value::null();
  auto re = Regex::compile(*pattern);
  if (!re) return Unexpected(apoc_call_error(name, re.error().text()));
  // A replacement repeated at many matches grows the text past its input:
  // it is held to the statement's budget as it is built.
  auto out = (*re)->replace_all_within(*text, *replacement, query_text_room());
  // The result has two layers: an outer failure means the replacing itself failed, and an empty
  // inner value means the text outgrew the room it was given. Only after both tests may `**out` be
  // read.
  if (!out) return Unexpected(apoc_call_error(name, out.error().text()));
  if (!*out) return Unexpected(query_text_room_error());
  return Value::string(**out);
}

Result<Value> convert_tojson(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  std::string out;
  // No NULL shortcut comes first: NULL goes to the JSON writer like other values. When the writer
  // gives up for lack of room, the text built so far is dropped with `out`.
  if (!value_to_json_within(args[0], out, query_text_room())) return Unexpected(query_text_room_error());
  return Value::string(out);
}

}  // namespace apoc
}  // namespace qdb
