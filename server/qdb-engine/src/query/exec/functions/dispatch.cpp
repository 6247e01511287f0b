/*
 * Finds a function by name and runs it on arguments that are already evaluated. There are two ways
 * in: eval_function_call has a graph view and offers the name to the layers that may claim it,
 * while call_function has none and serves constants as well as whatever the first passes on. Both
 * end in call_core, which looks at the table row of the name, checks the number of arguments and
 * only then runs the body. The table and its index by length are built at compile time and never
 * change, so lookups share no mutable state.
 */
#include "query/exec/functions/dispatch.h"

#include <array>
#include <numbers>

#include "query/apoc/apoc_functions.h"
#include "query/exec/functions/clock_random.h"
#include "query/exec/functions/conversion.h"
#include "query/exec/functions/element.h"
#include "query/exec/functions/numeric.h"
#include "query/exec/functions/point.h"
#include "query/exec/functions/rounding.h"
#include "query/exec/functions/string_list.h"
#include "query/exec/functions/temporal.h"
#include "query/exec/functions/vector_similarity.h"
#include "query/exec/table_values.h"
#include "query/sql/sql_functions.h"
#include "spatial/spatial_functions.h"
#include "util/ascii.h"
#include "value/decimal/decimal_value.h"

namespace qdb::exec {
namespace {

// Every name of the core library, by its lower-cased key.
enum class Fn : std::uint8_t {
  // Several names may share one enumerator, as the transaction, statement and realtime forms of
  // each clock do, so an enumerator does not identify the name that was called. Bodies that need
  // the name for a message receive it separately.
  E, Pi, Abs, Ceil, Floor, Round, Sign, Sqrt, Exp, Log, Log10, Sin, Cos, Tan, Cot, Asin, Acos, Atan, Haversin,
  Degrees, Radians, Atan2, IsNaN, Decimal, DecimalScale, DecimalPrecision, VectorNormEuclidean, VectorNormalize,
  ToUpper, ToLower, Trim, LTrim, RTrim, Split, Left, Right, Replace, Substring, Reverse, Size, Head, Last, Tail,
  Range, Coalesce, PrefixUpper, ToString, ToInteger, ToFloat, ToBoolean, Id, ElementId, Labels, Type, Keys,
  Properties, Length, Nodes, Relationships, StartNode, EndNode, Timestamp, Rand, RandomUuid, Date, Time, LocalTime, DateTime,
  LocalDateTime, Duration, DurationBetween, DurationInMonths, DurationInDays, DurationInSeconds, DateTruncate,
  DateTimeTruncate, LocalDateTimeTruncate, TimeTruncate, LocalTimeTruncate, DateClock, TimeClock, LocalTimeClock,
  DateTimeClock, LocalDateTimeClock, DateTimeFromEpoch, DateTimeFromEpochMillis, Point, Distance, PointDistance, VectorSimilarityCosine,
  VectorSimilarityEuclidean, GdsSimilarityCosine, GdsSimilarityEuclidean, GdsSimilarityEuclideanDistance,
  GdsSimilarityPearson, GdsSimilarityJaccard, GdsSimilarityOverlap, GdsSimilarityDotProduct,
};

// How the dispatcher counts a function's arguments before its body runs.
enum class Count : std::uint8_t {
  // Bodies that index args directly rely on this count having passed; a row that states too small
  // a number would let them read past the end of the vector.
  Exactly,    // check_function_arity with `n`
  OneFloat,   // exactly one, "{}() takes 1 argument"
  Own,        // the body counts
  // A count of zero and a count of one lead to different bodies, chosen in run_body.
  Temporal,   // none (the current instant) or exactly one
};

// One row of the function table: the name, what it runs and how its arguments are counted.
struct Key {
  // Must be written in lower case, because it is compared byte for byte with a lowered name; a
  // capital here would make the row unreachable.
  std::string_view name;
  Fn fn;
  Count count;
  // Read for Count::Exactly alone; rows with another count leave it at 0, which does not mean that
  // they take no arguments.
  std::uint8_t n = 0;
};

// A new function needs an enumerator, a row here and a branch in run_body. Order matters little
// for lookup, since names are distinct, but it is the order in which core_function_names lists
// them.
constexpr Key kKeys[] = {
    {"e", Fn::E, Count::Exactly, 0},
    {"pi", Fn::Pi, Count::Exactly, 0},
    {"abs", Fn::Abs, Count::OneFloat},
    {"ceil", Fn::Ceil, Count::OneFloat},
    {"floor", Fn::Floor, Count::OneFloat},
    {"round", Fn::Round, Count::Own},
    {"sign", Fn::Sign, Count::Exactly, 1},
    {"sqrt", Fn::Sqrt, Count::OneFloat},
    {"exp", Fn::Exp, Count::OneFloat},
    {"log", Fn::Log, Count::OneFloat},
    {"log10", Fn::Log10, Count::OneFloat},
    {"sin", Fn::Sin, Count::OneFloat},
    {"cos", Fn::Cos, Count::OneFloat},
    {"tan", Fn::Tan, Count::OneFloat},
    {"cot", Fn::Cot, Count::OneFloat},
    {"asin", Fn::Asin, Count::OneFloat},
    {"acos", Fn::Acos, Count::OneFloat},
    {"atan", Fn::Atan, Count::OneFloat},
    {"haversin", Fn::Haversin, Count::OneFloat},
    {"degrees", Fn::Degrees, Count::OneFloat},
    {"radians", Fn::Radians, Count::OneFloat},
    {"atan2", Fn::Atan2, Count::Exactly, 2},
    {"isnan", Fn::IsNaN, Count::Exactly, 1},
    {"decimal", Fn::Decimal, Count::Own},
    {"decimal.scale", Fn::DecimalScale, Count::Exactly, 1},
    {"decimal.precision", Fn::DecimalPrecision, Count::Exactly, 1},
    {"vector.norm.euclidean", Fn::VectorNormEuclidean, Count::Exactly, 1},
    {"vector.normalize", Fn::VectorNormalize, Count::Exactly, 1},
    {"toupper", Fn::ToUpper, Count::Exactly, 1},
    {"tolower", Fn::ToLower, Count::Exactly, 1},
    {"trim", Fn::Trim, Count::Exactly, 1},
    {"ltrim", Fn::LTrim, Count::Exactly, 1},
    {"rtrim", Fn::RTrim, Count::Exactly, 1},
    {"split", Fn::Split, Count::Exactly, 2},
    {"left", Fn::Left, Count::Exactly, 2},
    {"right", Fn::Right, Count::Exactly, 2},
    {"replace", Fn::Replace, Count::Exactly, 3},
    {"substring", Fn::Substring, Count::Own},
    {"reverse", Fn::Reverse, Count::Exactly, 1},
    {"size", Fn::Size, Count::Exactly, 1},
    {"head", Fn::Head, Count::Exactly, 1},
    {"last", Fn::Last, Count::Exactly, 1},
    {"tail", Fn::Tail, Count::Exactly, 1},
    {"range", Fn::Range, Count::Own},
    {"coalesce", Fn::Coalesce, Count::Own},
    {"__prefixupper", Fn::PrefixUpper, Count::Own},
    {"tostring", Fn::ToString, Count::Exactly, 1},
    {"tointeger", Fn::ToInteger, Count::Exactly, 1},
    {"tofloat", Fn::ToFloat, Count::Exactly, 1},
    {"toboolean", Fn::ToBoolean, Count::Exactly, 1},
    {"id", Fn::Id, Count::Exactly, 1},
    {"elementid", Fn::ElementId, Count::Exactly, 1},
    {"labels", Fn::Labels, Count::Exactly, 1},
    {"type", Fn::Type, Count::Exactly, 1},
    {"keys", Fn::Keys, Count::Exactly, 1},
    {"properties", Fn::Properties, Count::Exactly, 1},
    {"length", Fn::Length, Count::Exactly, 1},
    {"nodes", Fn::Nodes, Count::Exactly, 1},
    {"relationships", Fn::Relationships, Count::Exactly, 1},
    {"startnode", Fn::StartNode, Count::Exactly, 1},
    {"endnode", Fn::EndNode, Count::Exactly, 1},
    {"timestamp", Fn::Timestamp, Count::Exactly, 0},
    {"rand", Fn::Rand, Count::Exactly, 0},
    {"randomuuid", Fn::RandomUuid, Count::Exactly, 0},
    {"date", Fn::Date, Count::Temporal},
    {"time", Fn::Time, Count::Temporal},
    {"localtime", Fn::LocalTime, Count::Temporal},
    {"datetime", Fn::DateTime, Count::Temporal},
    {"localdatetime", Fn::LocalDateTime, Count::Temporal},
    {"duration", Fn::Duration, Count::Exactly, 1},
    {"duration.between", Fn::DurationBetween, Count::Exactly, 2},
    {"duration.inmonths", Fn::DurationInMonths, Count::Exactly, 2},
    {"duration.indays", Fn::DurationInDays, Count::Exactly, 2},
    {"duration.inseconds", Fn::DurationInSeconds, Count::Exactly, 2},
    {"date.truncate", Fn::DateTruncate, Count::Own},
    {"datetime.truncate", Fn::DateTimeTruncate, Count::Own},
    {"localdatetime.truncate", Fn::LocalDateTimeTruncate, Count::Own},
    {"time.truncate", Fn::TimeTruncate, Count::Own},
    {"localtime.truncate", Fn::LocalTimeTruncate, Count::Own},
    {"date.transaction", Fn::DateClock, Count::Temporal},
    {"date.statement", Fn::DateClock, Count::Temporal},
    {"date.realtime", Fn::DateClock, Count::Temporal},
    {"time.transaction", Fn::TimeClock, Count::Temporal},
    {"time.statement", Fn::TimeClock, Count::Temporal},
    {"time.realtime", Fn::TimeClock, Count::Temporal},
    {"localtime.transaction", Fn::LocalTimeClock, Count::Temporal},
    {"localtime.statement", Fn::LocalTimeClock, Count::Temporal},
    {"localtime.realtime", Fn::LocalTimeClock, Count::Temporal},
    {"datetime.transaction", Fn::DateTimeClock, Count::Temporal},
    {"datetime.statement", Fn::DateTimeClock, Count::Temporal},
    {"datetime.realtime", Fn::DateTimeClock, Count::Temporal},
    {"localdatetime.transaction", Fn::LocalDateTimeClock, Count::Temporal},
    {"localdatetime.statement", Fn::LocalDateTimeClock, Count::Temporal},
    {"localdatetime.realtime", Fn::LocalDateTimeClock, Count::Temporal},
    {"datetime.fromepoch", Fn::DateTimeFromEpoch, Count::Exactly, 2},
    {"datetime.fromepochmillis", Fn::DateTimeFromEpochMillis, Count::Exactly, 1},
    {"point", Fn::Point, Count::Exactly, 1},
    {"distance", Fn::Distance, Count::Exactly, 2},
    {"point.distance", Fn::PointDistance, Count::Exactly, 2},
    {"vector.similarity.cosine", Fn::VectorSimilarityCosine, Count::Own},
    {"vector.similarity.euclidean", Fn::VectorSimilarityEuclidean, Count::Own},
    {"gds.similarity.cosine", Fn::GdsSimilarityCosine, Count::Own},
    {"gds.similarity.euclidean", Fn::GdsSimilarityEuclidean, Count::Own},
    {"gds.similarity.euclideandistance", Fn::GdsSimilarityEuclideanDistance, Count::Own},
    {"gds.similarity.pearson", Fn::GdsSimilarityPearson, Count::Own},
    {"gds.similarity.jaccard", Fn::GdsSimilarityJaccard, Count::Own},
    {"gds.similarity.overlap", Fn::GdsSimilarityOverlap, Count::Own},
    {"gds.similarity.dotproduct", Fn::GdsSimilarityDotProduct, Count::Own},
};

// The longest name, gds.similarity.euclideandistance, has exactly 32 characters. A longer one
// needs this raised: make_keys_by_length would otherwise index past the array, which stops
// compilation, as it is evaluated as a constant.
constexpr std::size_t kMaxKeyLength = 32;

// The keys by length: the length of a name selects the few it is compared
// with, and nothing is built or searched per call.
struct KeysByLength {
  // Each slot holds an index into kKeys. Unfilled slots are 0, which is also the index of the row
  // for "e", so only the counts tell how many entries of a length are real. At most 24 names may
  // share a length.
  std::array<std::array<std::uint8_t, 24>, kMaxKeyLength + 1> slots{};
  std::array<std::uint8_t, kMaxKeyLength + 1> counts{};
};

// Appends the index of each row to the list for its length, keeping table order within a length.
// The index is narrowed to 8 bits by an explicit cast, so a table of more than 256 rows would wrap
// without a diagnostic, unlike a full list or an overlong name, which fails to compile.
constexpr KeysByLength make_keys_by_length() {
  KeysByLength t{};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const std::size_t len = kKeys[i].name.size();
    t.slots[len][t.counts[len]++] = static_cast<std::uint8_t>(i);
  }
  return t;
}

// Being constexpr, this forces the build to run the function above at compile time, which is what
// turns an index outside its arrays into a compile error.
constexpr KeysByLength kByLength = make_keys_by_length();

// Takes a name that is already lowered and returns a row of the static table, or null. For "cos"
// the length 3 selects abs, exp, log, sin, cos, tan and cot, and the fifth comparison matches. The
// length test comes first because the length is then used as an array index.
const Key* find_key(std::string_view lower) {
  if (lower.empty() || lower.size() > kMaxKeyLength) return nullptr;
  const std::size_t len = lower.size();
  for (std::size_t k = 0; k < kByLength.counts[len]; ++k) {
    const Key& key = kKeys[kByLength.slots[len][k]];
    if (key.name == lower) return &key;
  }
  return nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }


// Uses the name as the caller spelled it, so that messages repeat the text of the query and not
// the lowered key. Functions marked Own always pass here and receive their arguments uncounted.
Result<> check_count(const Key& key, std::string_view name, std::size_t count) {
  switch (key.count) {
    case Count::Exactly: return check_function_arity(count, name, key.n);
    case Count::OneFloat:
      if (count != 1) return Unexpected(query_error("{}() takes 1 argument", name));
      return {};
    case Count::Temporal:
      // With more than one argument this call cannot succeed; it is made for its message, which
      // names 1 as the expected number.
      if (count > 1) return check_function_arity(count, name, 1);
      return {};
    case Count::Own: return {};
  }
  return {};
}

// Gives a value for the similarity functions alone. run_body asks this before its switch, so a
// similarity function added without a case here would end in the "unknown function" error there.
std::optional<Similarity> similarity_of(Fn fn) {
  switch (fn) {
    case Fn::VectorSimilarityCosine: return Similarity::VectorCosine;
    case Fn::VectorSimilarityEuclidean: return Similarity::VectorEuclidean;
    case Fn::GdsSimilarityCosine: return Similarity::GdsCosine;
    case Fn::GdsSimilarityEuclidean: return Similarity::GdsEuclidean;
    case Fn::GdsSimilarityEuclideanDistance: return Similarity::GdsEuclideanDistance;
    case Fn::GdsSimilarityPearson: return Similarity::GdsPearson;
    case Fn::GdsSimilarityJaccard: return Similarity::GdsJaccard;
    case Fn::GdsSimilarityOverlap: return Similarity::GdsOverlap;
    case Fn::GdsSimilarityDotProduct: return Similarity::GdsDotProduct;
    default: return std::nullopt;
  }
}

// Not every row counted as OneFloat appears here: abs is answered by its own case in run_body, so
// it must stay out of this mapping.
std::optional<FloatOp> float_op_of(Fn fn) {
  switch (fn) {
    case Fn::Ceil: return FloatOp::Ceil;
    case Fn::Floor: return FloatOp::Floor;
    case Fn::Sqrt: return FloatOp::Sqrt;
    case Fn::Exp: return FloatOp::Exp;
    case Fn::Log: return FloatOp::Log;
    case Fn::Log10: return FloatOp::Log10;
    case Fn::Sin: return FloatOp::Sin;
    case Fn::Cos: return FloatOp::Cos;
    case Fn::Tan: return FloatOp::Tan;
    case Fn::Cot: return FloatOp::Cot;
    case Fn::Asin: return FloatOp::Asin;
    case Fn::Acos: return FloatOp::Acos;
    case Fn::Atan: return FloatOp::Atan;
    case Fn::Haversin: return FloatOp::Haversin;
    case Fn::Degrees: return FloatOp::Degrees;
    case Fn::Radians: return FloatOp::Radians;
    default: return std::nullopt;
  }
}

// Maps both the plain constructors and the clock forms, so that a call without arguments gives the
// current instant for either. What a single argument means differs between them, and run_body
// separates the two afterwards.
std::optional<TemporalKind> temporal_kind_of(Fn fn) {
  switch (fn) {
    case Fn::Date:
    case Fn::DateClock: return TemporalKind::Date;
    case Fn::Time:
    case Fn::TimeClock: return TemporalKind::Time;
    case Fn::LocalTime:
    case Fn::LocalTimeClock: return TemporalKind::LocalTime;
    case Fn::DateTime:
    case Fn::DateTimeClock: return TemporalKind::DateTime;
    case Fn::LocalDateTime:
    case Fn::LocalDateTimeClock: return TemporalKind::LocalDateTime;
    default: return std::nullopt;
  }
}

// The clock forms that read the current instant in a zone given to them.
bool is_zoned_clock(Fn fn) {
  // Every enumerator here must also have a kind in temporal_kind_of, because run_body dereferences
  // that result without testing it.
  return fn == Fn::DateClock || fn == Fn::TimeClock || fn == Fn::LocalTimeClock || fn == Fn::DateTimeClock ||
         fn == Fn::LocalDateTimeClock;
}

// Expects check_count to have passed for this key: the cases below index args without looking at
// its size. Those marked Own are handed the whole vector instead.
Result<Value> run_body(const Key& key, std::string_view name, std::vector<Value>& args) {
  if (const auto s = similarity_of(key.fn)) return similarity_function(*s, args);
  if (const auto op = float_op_of(key.fn)) return unary_float_function(name, args, *op);
  // Must stay ahead of the zoned clocks and the constructors, which read args[0]. The count for
  // these functions allows zero or one argument, so once the empty case has returned here, exactly
  // one is left. For example, date() ends on this line, date.realtime(x) on the next, and date(x)
  // in the switch.
  if (const auto t = temporal_kind_of(key.fn); t && args.empty()) return current_temporal(*t);
  if (is_zoned_clock(key.fn)) return current_temporal_in_zone(*temporal_kind_of(key.fn), name, args[0]);
  // The default branch keeps the compiler from reporting an enumerator without a case, so a
  // forgotten one shows up only at run time, as an unknown function, although its name is in the
  // table.
  switch (key.fn) {
    case Fn::E: return Value::float64(std::numbers::e);
    case Fn::Pi: return Value::float64(std::numbers::pi);
    case Fn::Abs: return fn_abs(name, args);
    case Fn::Round: return round_function(args);
    case Fn::Sign: return fn_sign(args[0]);
    case Fn::Atan2: return fn_atan2(args[0], args[1]);
    case Fn::IsNaN: return fn_is_nan(args[0]);
    case Fn::Decimal: return decimal_function(args);
    case Fn::DecimalScale: return fn_decimal_scale(name, args[0]);
    case Fn::DecimalPrecision: return fn_decimal_precision(name, args[0]);
    case Fn::VectorNormEuclidean: return vector_norm(args[0]);
    case Fn::VectorNormalize: return vector_normalize(args[0]);
    case Fn::ToUpper: return fn_to_upper(args[0]);
    case Fn::ToLower: return fn_to_lower(args[0]);
    case Fn::Trim: return fn_trim(args[0], TrimSide::Both);
    case Fn::LTrim: return fn_trim(args[0], TrimSide::Left);
    case Fn::RTrim: return fn_trim(args[0], TrimSide::Right);
    case Fn::Split: return fn_split(args[0], args[1]);
    case Fn::Left: return fn_left(args[0], args[1]);
    case Fn::Right: return fn_right(args[0], args[1]);
    case Fn::Replace: return fn_replace(args);
    case Fn::Substring: return fn_substring(args);
    case Fn::Reverse: return fn_reverse(args[0]);
    case Fn::Size: return fn_size(args[0]);
    case Fn::Head: return fn_head(args[0]);
    case Fn::Last: return fn_last(args[0]);
    case Fn::Tail: return fn_tail(args[0]);
    case Fn::Range: return fn_range(args);
    case Fn::Coalesce: return fn_coalesce(args);
    case Fn::PrefixUpper: return fn_prefix_upper(args);
    case Fn::ToString: return fn_to_string(args[0]);
    case Fn::ToInteger: return fn_to_integer(args[0]);
    case Fn::ToFloat: return fn_to_float(args[0]);
    case Fn::ToBoolean: return fn_to_boolean(args[0]);
    case Fn::Id: return fn_map_key(args[0], "_id");
    case Fn::ElementId: return fn_element_id(args[0]);
    case Fn::Labels: return fn_map_key(args[0], "_labels");
    case Fn::Type: return fn_map_key(args[0], "_type");
    case Fn::Keys: return fn_keys(args[0]);
    case Fn::Properties: return fn_properties(args[0]);
    case Fn::Length: return fn_length(args[0]);
    // This and relationships() share one helper and differ only in the key they pass, the same
    // keys that labels() and type() read.
    case Fn::Nodes: return elements_with_key(args[0], "_labels");
    case Fn::Relationships: return elements_with_key(args[0], "_type");
    // They read the graph: eval_function_call answers them; here, where
    // there is no graph (a folded constant), only null has an answer.
    case Fn::StartNode:
    case Fn::EndNode:
      if (args[0].is_null()) return Value();
      return Unexpected(query_error("{}() needs a relationship read from the graph", name));
    case Fn::Timestamp: return fn_timestamp();
    case Fn::Rand: return fn_rand();
    case Fn::RandomUuid: return Value::string(random_uuid());
    case Fn::Date: return make_date(args[0]);
    case Fn::Time: return make_time(args[0]);
    case Fn::LocalTime: return make_localtime(args[0]);
    case Fn::DateTime: return make_datetime(args[0]);
    case Fn::LocalDateTime: return make_localdatetime(args[0]);
    case Fn::Duration: return make_duration(args[0]);
    case Fn::DateTruncate: return truncate_temporal(TruncKind::Date, args);
    case Fn::DateTimeTruncate: return truncate_temporal(TruncKind::DateTime, args);
    case Fn::LocalDateTimeTruncate: return truncate_temporal(TruncKind::LocalDateTime, args);
    // The flag is what separates the two forms: true for time.truncate, false for
    // localtime.truncate.
    case Fn::TimeTruncate: return truncate_time(true, args);
    case Fn::LocalTimeTruncate: return truncate_time(false, args);
    case Fn::DateTimeFromEpoch:
    case Fn::DateTimeFromEpochMillis: return datetime_from_epoch(name, args);
    case Fn::Point: return make_point(args[0]);
    case Fn::Distance:
    case Fn::PointDistance: return distance_of_points(args[0], args[1]);
    case Fn::DurationBetween:
    case Fn::DurationInMonths:
    case Fn::DurationInDays:
    case Fn::DurationInSeconds: return duration_between(args[0], args[1]);
    // The similarity and float functions are answered above.
    default: return Unexpected(query_error("unknown function `{}`", name));
  }
}

// The core function of a lowered name that no layer before the core ones
// claims: those take dotted or hidden names, and `size` of a table.
const Key* unclaimed_core_key(std::string_view lower) {
  // A name let through here skips every other layer of eval_function_call. If one of those layers
  // starts to answer an undotted name that is also in the table, the name must be excluded here,
  // or that layer will never see it.
  if (lower.find('.') != std::string_view::npos || lower.starts_with('\x01') || lower == "size") return nullptr;
  return find_key(lower);
}

// Common end of both entry points. The key decides what runs; the name is carried along for
// messages.
Result<Value> call_core(const Key& key, std::string_view name, std::vector<Value>& args) {
  // Looks at the first argument before any counting. With the count first, ceil of a Decimal and a
  // second argument would be refused as OneFloat before decimal_math_function could judge it. An
  // empty argument list falls through to the ordinary count, which also keeps args[0] from being
  // read.
  if ((key.fn == Fn::Abs || key.fn == Fn::Ceil || key.fn == Fn::Floor || key.fn == Fn::Sign || key.fn == Fn::Round) &&
      !args.empty() && args[0].is(Value::Kind::Decimal)) {
    // The exact decimal forms count their own arguments.
    return decimal_math_function(key.name, args);
  }
  QDB_TRY(check_count(key, name, args.size()));
  return run_body(key, name, args);
}

}  // namespace

// Compares for equality only, so a function with optional arguments cannot use it for its whole
// range. Calling split with one argument gives "split() takes 2 argument(s), got 1".
Result<> check_function_arity(std::size_t count, std::string_view name, std::size_t expected) {
  if (count != expected) return Unexpected(query_error("{}() takes {} argument(s), got {}", name, expected, count));
  return {};
}

// Tries the layers in a fixed order and stops at the first that answers. A dotted core name such
// as duration.between is held back from the direct path, is declined by the layers in between and
// reaches its row through call_function at the end. The same arguments are offered to each layer
// in turn, so a layer that declines must leave them as they were.
Result<Value> eval_function_call(const TxView& view, std::string_view name, std::vector<Value> args) {
  const std::string lower = ascii_lower(name);
  // Has to come before the core lookup: both names are in the table without a dot, and the body
  // found there has no graph, so it would refuse every relationship that is not null.
  if (lower == "startnode" || lower == "endnode") return relationship_end_node(view, name, lower == "startnode", args);
  // Most calls are of core functions: straight to their body, without
  // asking each layer in turn.
  if (const Key* key = unclaimed_core_key(lower)) return call_core(*key, name, args);
  // There are three outcomes: an error returns at once, a value is the answer, and an empty result
  // means that the layer does not know the name and the search goes on.
  if (auto v = QDB_TRY(call_sql_text_function(view, lower, args))) return std::move(*v);
  // Hidden SQL calls, but for the table reads that the table layer answers.
  if (const auto suffix = hidden_sql_suffix(lower); suffix && *suffix != "seek" && *suffix != "typed" && *suffix != "owner") {
    return call_sql_function(*suffix, args);
  }
  if (auto v = QDB_TRY(call_table_function(view, name, args))) return std::move(*v);
  // These two need the view, which call_function does not receive, and they have no row in the
  // table, so past this point they would be unknown functions.
  if (lower == "gds.util.asnode") return gds_util_as_node(view, args);
  if (lower == "gds.util.asnodes") return gds_util_as_nodes(view, args);
  return call_function(name, std::move(args));
}

// Expects a lowered name; "toUpper" gives false where "toupper" gives true. Dotted and hidden rows
// count as core, but the spatial and apoc functions, which call_function routes by prefix, do not.
bool is_core_function(std::string_view lower_name) { return find_key(lower_name) != nullptr; }

// Leaves out names beginning with two underscores, so a name missing from this list can still be
// accepted by is_core_function. The views refer to string literals in the table and stay valid for
// the life of the program.
std::vector<std::string_view> core_function_names() {
  std::vector<std::string_view> out;
  for (const Key& k : kKeys) {
    if (!k.name.starts_with("__")) out.push_back(k.name);
  }
  return out;
}

// Works without a graph view, which is why fold can use it for constants. Names with a known
// prefix go to their own library before the table is searched, so a row added to kKeys under one
// of these prefixes would never be reached from here.
Result<Value> call_function(std::string_view name, std::vector<Value> args) {
  const std::string lower = ascii_lower(name);
  if (lower.empty()) return Unexpected(query_error("unknown function `{}`", name));
  // The dot is part of each prefix, so a bare word such as "spatial" is not routed here and is
  // looked up in the table like any other name.
  if (starts_with(lower, "spatial.")) return call_spatial_function(lower, std::move(args));
  if (starts_with(lower, "geometry.") || starts_with(lower, "geography.")) {
    return call_spatial_function(lower, std::move(args));
  }
  if (starts_with(lower, "apoc.")) return call_apoc_function(name, lower, std::move(args));
  const Key* key = find_key(lower);
  if (key == nullptr) return Unexpected(query_error("unknown function `{}`", name));
  return call_core(*key, name, args);
}

}  // namespace qdb::exec
