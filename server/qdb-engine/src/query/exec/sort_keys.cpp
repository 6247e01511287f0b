#include "query/exec/sort_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>

#include "query/control/query_control.h"
#include "util/late_release.h"
#include "value/value_order.h"

namespace qdb::exec {
namespace {

// The key lists of the parts in row order, each `width` values a row; a row
// is numbered across the parts.
class KeyTable {
 public:
  KeyTable(std::span<const std::span<const Value>> parts, std::size_t width) : parts_(parts), width_(width) {
    std::size_t at = 0;
    for (const std::span<const Value> part : parts) {
      starts_.push_back(at);
      at += width == 0 ? 0 : part.size() / width;
    }
  }

  const Value& at(std::size_t row, std::size_t k) const {
    if (parts_.size() == 1) return parts_[0][row * width_ + k];
    const auto after = std::ranges::upper_bound(starts_, row);
    const auto part = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return parts_[part][(row - starts_[part]) * width_ + k];
  }

  // f(row, value) for key k of every row in order, polling the statement's
  // control every kEachPoll rows: a pass over millions of keys takes tens
  // of milliseconds. Once a poll stops the statement the pass ends early
  // and stopped() holds the poll's error.
  template <class F>
  void each(std::size_t k, F&& f) const {
    constexpr std::size_t kEachPoll = std::size_t{1} << 14;
    if (stopped_) return;
    std::size_t row = 0;
    for (const std::span<const Value> part : parts_) {
      for (std::size_t i = k; i < part.size(); i += width_) {
        if (row % kEachPoll == kEachPoll - 1) {
          if (auto polled = poll_query_control(); !polled) {
            stopped_ = std::move(polled.error());
            return;
          }
        }
        f(row++, part[i]);
      }
    }
  }
  const std::optional<EngineError>& stopped() const { return stopped_; }

 private:
  std::span<const std::span<const Value>> parts_;
  std::size_t width_;
  std::vector<std::size_t> starts_;
  mutable std::optional<EngineError> stopped_;
};

// Number: a mix of Ints, Floats and Decimals, compared by nearest doubles.
enum class ColumnKind { Int, Float, Number, String, Generic };

// One key column read once: its values in the form its kind compares by,
// and which rows hold null there.
struct Column {
  ColumnKind kind = ColumnKind::Generic;
  bool desc = false;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;  // Float: the values; Number: their nearest doubles
  std::vector<std::string_view> strings;
  std::vector<std::uint8_t> nulls;
  // Number: rows whose number may differ from its nearest double. Where two
  // nearest doubles tie, only such a row needs the exact comparison.
  std::vector<std::uint8_t> inexact;
  bool any_inexact = false;
  // The arrays of a long column go back off the thread (their pages, tens
  // of megabytes, take milliseconds to unmap), like the sort's other buffers.
  Column() = default;
  Column(Column&&) = default;
  Column& operator=(Column&&) = default;
  ~Column() {
    release_vector_later(ints);
    release_vector_later(floats);
    release_vector_later(strings);
  }
};

ColumnKind kind_of(const KeyTable& keys, std::size_t k) {
  std::optional<Value::Kind> seen;
  bool numbers = true;  // every non-null value so far is a number
  bool mixed = false;
  keys.each(k, [&](std::size_t, const Value& v) {
    if (v.is_null() || (mixed && !numbers)) return;
    if (!seen) seen = v.kind();
    if (!is_number(v)) numbers = false;
    if (v.kind() != *seen) mixed = true;
  });
  if (mixed && !numbers) return ColumnKind::Generic;
  if (!seen || (!mixed && *seen == Value::Kind::Int)) return ColumnKind::Int;
  if (!mixed && *seen == Value::Kind::Float) return ColumnKind::Float;
  if (!mixed && *seen == Value::Kind::String) return ColumnKind::String;
  return numbers ? ColumnKind::Number : ColumnKind::Generic;
}

// A number's nearest double and whether the number may differ from it; false
// when its nearest double is not cheap to find (a long Decimal).
bool read_number(const Value& v, double& nearest, std::uint8_t& inexact) {
  if (!cheap_nearest_double(v, nearest)) return false;
  constexpr std::int64_t kExactInts = std::int64_t{1} << 53;
  switch (v.kind()) {
    case Value::Kind::Int: inexact = v.as_int() < -kExactInts || v.as_int() > kExactInts; break;
    case Value::Kind::Decimal: inexact = v.as_decimal().scale != 0; break;
    default: inexact = 0; break;
  }
  return true;
}

// A column of integers and nulls alone, read in one pass; none when it
// holds anything else.
std::optional<Column> read_int_column(const KeyTable& keys, std::size_t k, std::size_t rows, bool desc) {
  Column c;
  c.kind = ColumnKind::Int;
  c.desc = desc;
  c.nulls.resize(rows);
  c.ints.resize(rows);
  bool ints = true;
  keys.each(k, [&](std::size_t i, const Value& v) {
    if (!ints) return;
    if (v.is(Value::Kind::Int)) {
      c.ints[i] = v.as_int();
    } else if (v.is_null()) {
      c.nulls[i] = 1;
    } else {
      ints = false;
    }
  });
  if (!ints) return std::nullopt;
  return c;
}

Column read_column(const KeyTable& keys, std::size_t k, std::size_t rows, bool desc) {
  if (rows > 0 && keys.at(0, k).is(Value::Kind::Int)) {
    if (std::optional<Column> ints = read_int_column(keys, k, rows, desc)) return std::move(*ints);
  }
  Column c;
  c.kind = kind_of(keys, k);
  c.desc = desc;
  if (c.kind == ColumnKind::Generic) return c;
  c.nulls.resize(rows);
  switch (c.kind) {
    case ColumnKind::Int: c.ints.resize(rows); break;
    case ColumnKind::Float: c.floats.resize(rows); break;
    case ColumnKind::Number:
      c.floats.resize(rows);
      c.inexact.resize(rows);
      break;
    // Appended as read: filling millions of views first would touch every
    // page of the list with no poll between.
    default: c.strings.reserve(rows); break;
  }
  bool long_decimal = false;
  keys.each(k, [&](std::size_t i, const Value& v) {
    if (c.kind == ColumnKind::String) c.strings.push_back(v.is_null() ? std::string_view() : v.as_string());
    if (v.is_null()) {
      c.nulls[i] = 1;
      return;
    }
    switch (c.kind) {
      case ColumnKind::Int: c.ints[i] = v.as_int(); break;
      case ColumnKind::Float: c.floats[i] = v.as_float(); break;
      case ColumnKind::Number:
        if (long_decimal || !read_number(v, c.floats[i], c.inexact[i])) {
          long_decimal = true;
          return;
        }
        c.any_inexact |= c.inexact[i] != 0;
        break;
      default: break;
    }
  });
  if (long_decimal) {
    Column generic;
    generic.desc = desc;
    return generic;
  }
  return c;
}

// Rows a and b by one column, in ascending order.
std::weak_ordering compare_in(const Column& c, const KeyTable& keys, std::size_t k, std::size_t a, std::size_t b) {
  if (c.kind == ColumnKind::Generic) return sort_cmp_values(keys.at(a, k), keys.at(b, k));
  if (c.nulls[a] | c.nulls[b]) return c.nulls[a] <=> c.nulls[b];
  switch (c.kind) {
    case ColumnKind::Int: return c.ints[a] <=> c.ints[b];
    case ColumnKind::Float: return compare_doubles(c.floats[a], c.floats[b]);
    case ColumnKind::Number: {
      // Unequal nearest doubles decide: rounding never reverses two numbers.
      const std::weak_ordering o = compare_doubles(c.floats[a], c.floats[b]);
      if (o != 0 || (c.inexact[a] | c.inexact[b]) == 0) return o;
      return sort_cmp_values(keys.at(a, k), keys.at(b, k));
    }
    default: return c.strings[a].compare(c.strings[b]) <=> 0;
  }
}

// A whole sort of many entries runs as sorted runs merged pairwise, so the
// statement's control is polled every kPollEntries entries placed: a sort of
// millions of texts takes a second or more, which a writer waiting for the
// read to give way, or a cancel, must not wait out. A run and a stretch of
// merging between two polls take well under a millisecond.
constexpr std::size_t kSortRun = std::size_t{1} << 13;
constexpr std::size_t kPollEntries = std::size_t{1} << 14;

// Merges [a, a_end) and [b, b_end) into out; the poll's error once it
// stops the statement.
template <class T, class Less>
Result<> merge_polled(const T* a, const T* a_end, const T* b, const T* b_end, T* out, Less& less, std::size_t& placed) {
  while (a != a_end && b != b_end) {
    *out++ = less(*b, *a) ? *b++ : *a++;
    if (++placed % kPollEntries == 0) QDB_TRY(poll_query_control());
  }
  out = std::copy(a, a_end, out);
  std::copy(b, b_end, out);
  return {};
}

// Sorts v by `less`, polling as it goes; a poll that stops the statement
// ends it with the poll's error.
template <class T, class Less>
Result<> sort_polled(std::vector<T>& v, Less less) {
  const std::size_t n = v.size();
  std::size_t placed = 0;
  for (std::size_t at = 0; at < n; at += kSortRun) {
    const std::size_t end = std::min(n, at + kSortRun);
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(end), less);
    placed += end - at;
    QDB_TRY(poll_query_control());
  }
  // Filled a stretch at a time: a buffer of millions of entries takes tens
  // of milliseconds to clear in one go.
  std::vector<T> other;
  other.reserve(n);
  while (other.size() < n) {
    other.resize(std::min(n, other.size() + 4 * kPollEntries));
    QDB_TRY(poll_query_control());
  }
  T* from = v.data();
  T* to = other.data();
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    for (std::size_t at = 0; at < n; at += 2 * width) {
      const std::size_t mid = std::min(n, at + width);
      const std::size_t end = std::min(n, at + 2 * width);
      QDB_TRY(merge_polled(from + at, from + mid, from + mid, from + end, to + at, less, placed));
    }
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(other);
  release_vector_later(other);
  return {};
}

// Sorts `v` by `less` (a strict total order), or only its first `need`
// entries when fewer are wanted, dropping the rest.
template <class T, class Less>
void sort_first(std::vector<T>& v, std::size_t need, Less less) {
  if (need < v.size()) {
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(need), v.end(), less);
    v.resize(need);
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

// sort_first, polling the statement's control when the whole of a long
// list is wanted.
template <class T, class Less>
Result<> sort_first_polled(std::vector<T>& v, std::size_t need, Less less) {
  if (need >= v.size() && v.size() > 2 * kSortRun) return sort_polled(v, less);
  sort_first(v, need, less);
  return {};
}

// A row of a typed number column by a key whose unsigned order is the
// column's (complemented for DESC): an integer with its sign bit flipped,
// or a double's double_key.
struct IntEntry {
  std::uint64_t key;
  std::size_t pos;
};

// A stable least-significant-digit radix sort by key, a byte at a time,
// skipping every byte that all keys share.
void radix_sort(std::vector<IntEntry>& v) {
  if (v.size() < 2) return;
  std::vector<IntEntry> buffer(v.size());
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const IntEntry& e : v) {
    for (std::size_t d = 0; d < 8; ++d) ++counts[d][(e.key >> (8 * d)) & 0xFF];
  }
  for (std::size_t d = 0; d < 8; ++d) {
    std::array<std::size_t, 256>& count = counts[d];
    if (count[(v.front().key >> (8 * d)) & 0xFF] == v.size()) continue;
    std::size_t at = 0;
    for (std::size_t& n : count) at += std::exchange(n, at);
    for (const IntEntry& e : v) buffer[count[(e.key >> (8 * d)) & 0xFF]++] = e;
    v.swap(buffer);
  }
}

// A double as an unsigned key in its order, -0.0 and 0.0 alike; not NaN.
std::uint64_t double_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Sorts each run of equal keys in `v` (sorted by key, stably) by `less`.
template <class Less>
void sort_ties(std::vector<IntEntry>& v, Less less) {
  for (std::size_t begin = 0; begin < v.size();) {
    std::size_t end = begin + 1;
    while (end < v.size() && v[end].key == v[begin].key) ++end;
    if (end - begin > 1) {
      std::sort(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end), less);
    }
    begin = end;
  }
}

// The rows of an integer column with a value, in order (stably), by
// counting the rows of each value, when the values span few enough
// distinct integers that one count per integer costs less than sorting the
// rows: no entry per row is built. None when the span is too wide.
std::optional<std::vector<std::size_t>> counting_order(const Column& c, std::size_t rows) {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::size_t values = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (c.nulls[i]) continue;
    const std::int64_t v = c.ints[i];
    if (values++ == 0) {
      lo = hi = v;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (values < 2) return std::nullopt;
  // The span as unsigned, which cannot overflow for any two int64 values.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= std::max<std::uint64_t>(values / 2, 256) || span >= (std::uint64_t{1} << 20)) return std::nullopt;
  const auto bucket = [&](std::int64_t v) {
    const std::uint64_t up = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo);
    return static_cast<std::size_t>(c.desc ? span - up : up);
  };
  std::vector<std::size_t> starts(static_cast<std::size_t>(span) + 1, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!c.nulls[i]) ++starts[bucket(c.ints[i])];
  }
  std::size_t at = 0;
  for (std::size_t& n : starts) at += std::exchange(n, at);
  std::vector<std::size_t> order(values);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!c.nulls[i]) order[starts[bucket(c.ints[i])]++] = i;
  }
  return order;
}

// One typed key: the rows with a value sorted among themselves, then the
// rest (NaN, then null) in input order, all reversed in rank for DESC.
// `keys` and `k` reach the values of a Number column's ties.
Result<std::vector<std::size_t>> single_typed(const Column& c, const KeyTable& keys, std::size_t k, std::size_t rows,
                                              std::size_t need) {
  std::vector<std::size_t> nan_rows;
  std::vector<std::size_t> null_rows;
  std::vector<std::size_t> out;
  out.reserve(std::min(rows, need));
  const auto take = [&](const std::vector<std::size_t>& part) {
    for (std::size_t i = 0; i < part.size() && out.size() < need; ++i) out.push_back(part[i]);
  };
  const auto tail = [&](auto&& sorted_values) {
    if (c.desc) {
      take(null_rows);
      take(nan_rows);
      if (out.size() < need) sorted_values(need - out.size());
    } else {
      sorted_values(need);
      take(nan_rows);
      take(null_rows);
    }
  };
  // Keyed entries in order: a few wanted of many by `less`, else all by
  // key (stably), with runs of equal keys then ordered by `less` when `ties`.
  const auto keyed = [&](std::vector<IntEntry>& entries, const auto& less, bool ties) {
    tail([&](std::size_t n) {
      if (n < entries.size() && n < entries.size() / 8) {
        sort_first(entries, n, less);
      } else {
        radix_sort(entries);
        if (ties) sort_ties(entries, less);
        if (n < entries.size()) entries.resize(n);
      }
      for (const IntEntry& e : entries) out.push_back(e.pos);
    });
  };
  switch (c.kind) {
    case ColumnKind::Int: {
      if (std::optional<std::vector<std::size_t>> counted = counting_order(c, rows)) {
        // Every row has a value and all are wanted: the counted order is the answer.
        if (counted->size() == rows && need >= rows) return std::move(*counted);
        null_rows.reserve(rows - counted->size());
        for (std::size_t i = 0; i < rows; ++i) {
          if (c.nulls[i]) null_rows.push_back(i);
        }
        tail([&](std::size_t n) {
          const std::size_t take_n = std::min(n, counted->size());
          out.insert(out.end(), counted->begin(), counted->begin() + static_cast<std::ptrdiff_t>(take_n));
        });
        return out;
      }
      std::vector<IntEntry> entries;
      entries.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        if (c.nulls[i]) {
          null_rows.push_back(i);
          continue;
        }
        std::uint64_t key = static_cast<std::uint64_t>(c.ints[i]) ^ (std::uint64_t{1} << 63);
        entries.push_back(IntEntry{c.desc ? ~key : key, i});
      }
      keyed(entries, [](const IntEntry& a, const IntEntry& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; },
            false);
      return out;
    }
    case ColumnKind::Float:
    case ColumnKind::Number: {
      std::vector<IntEntry> entries;
      entries.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        if (c.nulls[i]) {
          null_rows.push_back(i);
        } else if (std::isnan(c.floats[i])) {
          nan_rows.push_back(i);
        } else {
          const std::uint64_t key = double_key(c.floats[i]);
          entries.push_back(IntEntry{c.desc ? ~key : key, i});
        }
      }
      // Equal keys are equal numbers unless one of the two may differ from
      // its nearest double; those meet by the exact order.
      const auto less = [&](const IntEntry& a, const IntEntry& b) {
        if (a.key != b.key) return a.key < b.key;
        if (c.any_inexact && (c.inexact[a.pos] | c.inexact[b.pos]) != 0) {
          std::weak_ordering o = sort_cmp_values(keys.at(a.pos, k), keys.at(b.pos, k));
          if (c.desc) o = 0 <=> o;
          if (o != 0) return o < 0;
        }
        return a.pos < b.pos;
      };
      keyed(entries, less, c.any_inexact);
      return out;
    }
    default: {
      std::vector<std::pair<std::string_view, std::size_t>> entries;
      entries.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        if (i % kPollEntries == kPollEntries - 1) QDB_TRY(poll_query_control());
        if (c.nulls[i]) {
          null_rows.push_back(i);
        } else {
          entries.emplace_back(c.strings[i], i);
        }
      }
      Result<> sorted;
      // Back off the thread when done, with the arrays sort_polled merged in.
      struct Release {
        std::vector<std::pair<std::string_view, std::size_t>>& entries;
        ~Release() { release_vector_later(entries); }
      } release{entries};
      tail([&](std::size_t n) {
        const bool desc = c.desc;
        const auto less = [desc](const auto& a, const auto& b) {
          const int r = a.first.compare(b.first);
          if (r != 0) return desc ? r > 0 : r < 0;
          return a.second < b.second;
        };
        sorted = sort_first_polled(entries, n, less);
        if (!sorted) return;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i % kPollEntries == kPollEntries - 1) {
            sorted = poll_query_control();
            if (!sorted) return;
          }
          out.push_back(entries[i].second);
        }
      });
      if (!sorted) return Unexpected(std::move(sorted.error()));
      return out;
    }
  }
}

}  // namespace

Result<std::vector<std::size_t>> sorted_order(std::span<const OrderKey> order_by, std::span<const Value> keys,
                                              std::size_t rows, std::optional<std::uint64_t> keep) {
  const std::span<const Value> one[] = {keys.first(rows * order_by.size())};
  return sorted_order(order_by, std::span<const std::span<const Value>>(one), rows, keep);
}

Result<std::vector<std::size_t>> sorted_order(std::span<const OrderKey> order_by,
                                              std::span<const std::span<const Value>> parts, std::size_t rows,
                                              std::optional<std::uint64_t> keep) {
  const std::size_t width = order_by.size();
  const std::size_t need = keep && *keep < rows ? static_cast<std::size_t>(*keep) : rows;
  const KeyTable keys(parts, width);
  std::vector<Column> columns;
  columns.reserve(width);
  for (std::size_t k = 0; k < width; ++k) columns.push_back(read_column(keys, k, rows, order_by[k].desc));
  if (keys.stopped()) return Unexpected(*keys.stopped());
  if (width == 1 && columns[0].kind != ColumnKind::Generic) return single_typed(columns[0], keys, 0, rows, need);
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto less = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < width; ++k) {
      std::weak_ordering c = compare_in(columns[k], keys, k, a, b);
      if (columns[k].desc) c = 0 <=> c;
      if (c != 0) return c < 0;
    }
    return a < b;
  };
  QDB_TRY(sort_first_polled(order, need, less));
  return order;
}

}  // namespace qdb::exec
