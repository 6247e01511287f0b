#include "files/orderings.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text/unicode.h"

namespace qdb::app {
namespace {

// The bits of a double mapped so that unsigned order is totalOrder: a
// negative value has all bits flipped, a positive one only its sign.
std::uint64_t total_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The lower-cased text, character by character without context; bytes that
// are not UTF-8 stay as they are.
std::string lowered(std::string_view text) {
  std::string out;
  if (!utf8_valid(text)) {
    out.assign(text);
    return out;
  }
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_full_lowercase(decode_utf8(text, i), out);
  return out;
}

}  // namespace

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

bool database_name_order(std::string_view a, std::string_view b) { return a < b; }

bool dashboard_database_order(std::string_view a, std::string_view b) {
  const bool a_system = a == "system";
  const bool b_system = b == "system";
  if (a_system != b_system) return b_system;
  return a < b;
}

bool completion_text_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return lowered(a) < lowered(b);
}

bool caption_key_order(std::string_view a, std::string_view b) { return a < b; }

bool legend_label_order(const LegendRow& a, const LegendRow& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.label < b.label;
}

bool relationship_depth_order(double a_depth, double b_depth) { return total_less(b_depth, a_depth); }
bool node_depth_order(double a_depth, double b_depth) { return total_less(b_depth, a_depth); }
bool scanline_crossing_order(double a_x, double b_x) { return total_less(a_x, b_x); }
bool timeline_item_order(double a_start, double b_start) { return total_less(a_start, b_start); }

namespace {

// The value of the digit run at text[i], leaving i after it. An over-long
// run ranks last among numbers, except at the end of the text, where it
// counts as none.
std::uint64_t digit_run_value(std::string_view text, std::size_t& i) {
  std::uint64_t value = 0;
  bool over = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (!over && (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value))) {
      over = true;
    }
  }
  if (over) value = i < text.size() ? UINT64_MAX : 0;
  return value;
}

// The segments of a natural key one at a time, so that a comparison stops at
// the first difference and builds no key (lane titles are sorted often and
// their segments fit in a short string's own buffer).
class NaturalSegments {
 public:
  explicit NaturalSegments(std::string_view text) : text_(text), valid_(utf8_valid(text)) {}

  // The next segment into `segment` and `value`; false once the text is used up.
  bool next(std::string& segment, std::uint64_t& value) {
    if (done_) return false;
    segment.clear();
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c >= '0' && c <= '9') {
        value = digit_run_value(text_, i_);
        done_ = i_ == text_.size();
        return true;
      }
      if (!valid_) {
        segment += c;
        ++i_;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        segment += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        ++i_;
      } else {
        append_full_lowercase(decode_utf8(text_, i_), segment);
      }
    }
    value = 0;
    done_ = true;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  bool valid_;
  bool done_ = false;
};

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> natural_sort_key(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> key;
  NaturalSegments segments(text);
  std::string segment;
  std::uint64_t value = 0;
  while (segments.next(segment, value)) key.emplace_back(segment, value);
  return key;
}

namespace {

// One side of a natural comparison: the text's lower-cased bytes one at a
// time, and its digit runs as numbers. Nothing is built, so two titles that
// differ in their first letter cost about as much as a byte compare.
class NaturalStream {
 public:
  // From byte `from` on, which must start a character outside a digit run.
  NaturalStream(std::string_view text, std::size_t from) : text_(text), i_(from) {}

  bool at_digit() const { return low_.empty() && i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9'; }
  bool at_end() const { return low_.empty() && i_ == text_.size(); }

  // The next byte of the lower-cased text; not at a digit or the end.
  unsigned char take_byte() {
    if (low_.empty()) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      // Only a capital or a non-ASCII byte depends on whether the text is
      // UTF-8 (bytes of a text that is not stay as they are).
      const bool capital = c >= 'A' && c <= 'Z';
      if (c < 0x80 && !capital) {
        ++i_;
        return c;
      }
      if (!valid() || c < 0x80) {
        ++i_;
        return capital && valid() ? static_cast<unsigned char>(c - 'A' + 'a') : c;
      }
      append_full_lowercase(decode_utf8(text_, i_), low_);
      at_ = 0;
    }
    const auto b = static_cast<unsigned char>(low_[at_++]);
    if (at_ == low_.size()) low_.clear();
    return b;
  }

  // The value of the digit run here (as natural_sort_key counts it), leaving
  // the stream after it.
  std::uint64_t take_number() { return digit_run_value(text_, i_); }

 private:
  bool valid() {
    if (valid_ < 0) valid_ = utf8_valid(text_) ? 1 : 0;
    return valid_ == 1;
  }

  std::string_view text_;
  std::size_t i_;
  int valid_ = -1;   // unknown until a byte needs it
  std::string low_;  // the rest of a non-ASCII character's lower case
  std::size_t at_ = 0;
};

}  // namespace

// Walks both texts as their keys would be compared: segment texts byte by
// byte (a text that stops first, at a digit or the end, is the shorter),
// then the segments' numbers; a text whose segments run out first is less.
std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  // Bytes that read the same in every text (lower-case ASCII but digits)
  // are compared as they are, before any stream is set up: titles mostly
  // differ there.
  const auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z');
  };
  std::size_t i = 0;
  const std::size_t common = std::min(a.size(), b.size());
  while (i < common && a[i] == b[i] && plain(a[i])) ++i;
  if (i < common && plain(a[i]) && plain(b[i])) {
    return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[i]);
  }
  NaturalStream sa(a, i);
  NaturalStream sb(b, i);
  while (true) {
    const bool stop_a = sa.at_digit() || sa.at_end();
    const bool stop_b = sb.at_digit() || sb.at_end();
    if (!stop_a && !stop_b) {
      const unsigned char x = sa.take_byte();
      const unsigned char y = sb.take_byte();
      if (x != y) return x <=> y;
      continue;
    }
    if (!stop_a || !stop_b) return stop_a ? std::strong_ordering::less : std::strong_ordering::greater;
    // Both segments' texts are equal; their numbers (0 at the end) decide next.
    const std::uint64_t va = sa.at_end() ? 0 : sa.take_number();
    const std::uint64_t vb = sb.at_end() ? 0 : sb.take_number();
    if (va != vb) return va <=> vb;
    const bool done_a = sa.at_end();
    const bool done_b = sb.at_end();
    if (done_a || done_b) return done_b <=> done_a;  // fewer segments first
  }
}

bool timeline_row_order(std::string_view a, std::string_view b) { return natural_compare(a, b) < 0; }

std::uint8_t objective_term_index(std::string_view name) {
  constexpr std::string_view kRanked[] = {"violations", "unassigned", "stability", "penalty", "drift",
                                          "travel",     "cost",       "affinity",  "workload"};
  for (std::uint8_t i = 0; i < std::size(kRanked); ++i) {
    if (kRanked[i] == name) return i;
  }
  return 9;
}

bool objective_term_order(std::string_view a, std::string_view b) {
  const auto ra = objective_term_index(a);
  const auto rb = objective_term_index(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

bool unassigned_reason_order(const UnassignedGroup& a, const UnassignedGroup& b) {
  if (a.reason != b.reason) return a.reason < b.reason;
  return std::lexicographical_compare(a.task_ids.begin(), a.task_ids.end(), b.task_ids.begin(), b.task_ids.end());
}

}  // namespace qdb::app
