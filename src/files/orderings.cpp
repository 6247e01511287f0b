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

std::vector<std::pair<std::string, std::uint64_t>> natural_sort_key(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> key;
  std::string current;
  std::size_t i = 0;
  const bool valid = utf8_valid(text);
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::uint64_t value = 0;
      bool over = false;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (!over && (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value))) {
          over = true;
        }
      }
      // An over-long run ranks last among numbers, except at the end of the
      // text, where it counts as none.
      if (over) value = i < text.size() ? UINT64_MAX : 0;
      key.emplace_back(std::move(current), value);
      current.clear();
      if (i == text.size()) return key;
      continue;
    }
    if (valid) {
      append_full_lowercase(decode_utf8(text, i), current);
    } else {
      current += text[i++];
    }
  }
  key.emplace_back(std::move(current), 0);
  return key;
}

std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  const auto ka = natural_sort_key(a);
  const auto kb = natural_sort_key(b);
  const std::size_t n = std::min(ka.size(), kb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = ka[i].first <=> kb[i].first; c != 0) return c;
    if (auto c = ka[i].second <=> kb[i].second; c != 0) return c;
  }
  return ka.size() <=> kb.size();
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
