#include "schedule/lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

// Screen coordinates far past any window, so a time far off the view still
// converts to a float the painter can take.
constexpr double kCoordLimit = 1e7;

// The byte length of the first n code points (each byte that does not
// continue a character starts one, so invalid text still cuts safely).
std::size_t prefix_bytes(std::string_view text, std::size_t n, std::size_t& count) {
  count = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return i;
    ++count;
  }
  return i;
}

// The bits of a double mapped so that unsigned order is the total order of
// doubles (negatives and NaNs included): a negative value has all bits
// flipped, any other only its sign bit set.
std::uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first n code points and "…" when the text has more than `limit`.
std::string cut(std::string_view text, std::size_t keep, std::size_t limit) {
  if (code_points(text) <= limit) return std::string(text);
  std::size_t counted = 0;
  return std::string(text.substr(0, prefix_bytes(text, keep, counted))) + "\u2026";
}

}  // namespace

Rgba scale_colour(Rgba c, float f) {
  const auto ch = [f](std::uint8_t v) {
    const float x = std::clamp(static_cast<float>(v) * f + 0.5f, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(x);
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

std::uint32_t colour_hash(std::string_view key) {
  std::uint32_t h = 2'166'136'261u;
  const auto unit = [&h](std::uint32_t u) { h = (h ^ u) * 16'777'619u; };
  if (!utf8_valid(key)) {
    for (char c : key) unit(static_cast<unsigned char>(c));
    return h;
  }
  for (std::size_t i = 0; i < key.size();) {
    const char32_t c = decode_utf8(key, i);
    if (c >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  return h;
}

std::string colour_key(const Schedule& schedule, std::size_t item, BarColouring mode) {
  const ScheduleItem& it = schedule.items[item];
  if (mode == BarColouring::Task) return it.label.empty() ? std::to_string(item) : it.label;
  return it.timelines.empty() ? std::string() : std::to_string(it.timelines.front());
}

Rgba bar_colour(const Schedule& schedule, std::size_t item, BarColouring mode) {
  return kBarColours[colour_hash(colour_key(schedule, item, mode)) % kBarColours.size()];
}

float time_x(double t, const PlotRect& plot, double view_start, double view_end) {
  const double width = static_cast<double>(plot.right) - plot.left;
  const double x = plot.left + (t - view_start) / (view_end - view_start) * width;
  if (std::isnan(x)) return static_cast<float>(x);
  return static_cast<float>(std::clamp(x, -kCoordLimit, kCoordLimit));
}

std::size_t sub_rows(std::uint32_t units) { return units <= 1 ? 1 : std::min<std::size_t>(units, 6); }

bool item_on_visible_lane(const ScheduleItem& item, const std::vector<bool>& visible) {
  return std::ranges::any_of(item.timelines, [&](std::size_t t) { return t < visible.size() && visible[t]; });
}

std::vector<BarPlacement> layout_schedule_bars(const Schedule& schedule, const std::vector<std::size_t>& visible,
                                               const PlotRect& plot, double view_start, double view_end) {
  const std::size_t lanes = schedule.timelines.size();
  std::vector<std::int64_t> row_of(lanes, -1);
  std::vector<bool> shown(lanes, false);
  for (std::size_t r = 0; r < visible.size(); ++r) {
    if (visible[r] < lanes && row_of[visible[r]] < 0) {
      row_of[visible[r]] = static_cast<std::int64_t>(r);
      shown[visible[r]] = true;
    }
  }
  // What the packing reads of each item, gathered in schedule order: after
  // the sort it is read in start order, and reaching into the items there
  // (strings, vectors) missed the cache on nearly every one.
  struct Bar {
    double start, end;
    const std::size_t* lanes;
    std::size_t lane_count;
    std::size_t item;
  };
  std::vector<Bar> bars;
  std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (total-order key of the start, bar)
  bars.reserve(schedule.items.size());
  order.reserve(schedule.items.size());
  for (std::size_t i = 0; i < schedule.items.size(); ++i) {
    const ScheduleItem& it = schedule.items[i];
    if (!item_on_visible_lane(it, shown)) continue;
    order.emplace_back(total_order_key(it.start.instant_ms), bars.size());
    bars.push_back({it.start.instant_ms, it.end.instant_ms, it.timelines.data(), it.timelines.size(), i});
  }
  // Stable: items with one start keep their schedule order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Each lane's sub-rows, by the end of the last item put there.
  struct SubRows {
    std::array<double, 6> ends{};
    std::uint8_t used = 0;
  };
  std::vector<SubRows> packing(lanes);
  std::vector<BarPlacement> out;
  out.reserve(order.size());
  for (const auto& [key, b] : order) {
    const Bar& bar = bars[b];
    const double start_at = bar.start;
    const std::size_t i = bar.item;
    const float x0 = time_x(start_at, plot, view_start, view_end);
    const float x1 = time_x(bar.end, plot, view_start, view_end);
    if (std::isnan(x0) || std::isnan(x1) || x0 > plot.right || x1 < plot.left) continue;
    const float right = std::max(x1, x0 + 2);
    for (std::size_t l = 0; l < bar.lane_count; ++l) {
      const std::size_t t = bar.lanes[l];
      if (t >= lanes || row_of[t] < 0) continue;
      const std::size_t k = sub_rows(schedule.timelines[t].units);
      std::size_t choice = 0;
      if (k >= 2) {
        SubRows& p = packing[t];
        choice = p.used;
        for (std::size_t j = 0; j < p.used; ++j) {
          if (!(p.ends[j] > start_at)) {
            choice = j;
            break;
          }
        }
        choice = std::min(choice, k - 1);
        if (choice < p.used) {
          p.ends[choice] = bar.end;
        } else {
          p.ends[p.used++] = bar.end;
        }
      }
      const float h = kLaneBarArea / static_cast<float>(k);
      const float top = plot.top + kLaneRowHeight * static_cast<float>(row_of[t]) + 3 + h * static_cast<float>(choice);
      out.push_back({i, x0, top, right, top + std::max(h - 1, 2.0f)});
    }
  }
  return out;
}

AxisTicks axis_ticks(double start, double end, double budget, TimeKind axis, double offset_ms) {
  AxisTicks out;
  const double raw = (end - start) / std::max(budget, 1.0);
  if (axis == TimeKind::Number) {
    const double p = raw > 0 ? std::pow(10.0, std::floor(std::log10(raw))) : 1.0;
    out.step = p >= raw ? p : 2 * p >= raw ? 2 * p : 5 * p >= raw ? 5 * p : 10 * p;
  } else {
    constexpr double kSteps[] = {60'000,      300'000,     600'000,       900'000,       1'800'000,     3'600'000,
                                 7'200'000,   10'800'000,  21'600'000,    43'200'000,    86'400'000,    172'800'000,
                                 604'800'000, 1'209'600'000, 2'419'200'000, 7'862'400'000, 31'536'000'000};
    out.step = kSteps[std::size(kSteps) - 1];
    for (double s : kSteps) {
      if (s >= raw) {
        out.step = s;
        break;
      }
    }
  }
  // A step that does not move (0, NaN, or lost against the positions'
  // magnitude) makes no ticks rather than 400 copies of one.
  if (!(out.step > 0) || !std::isfinite(out.step)) return out;
  const double first = std::ceil((start + offset_ms) / out.step);
  if (!std::isfinite(first)) return out;
  for (std::size_t n = 0; n < kMaxTicks; ++n) {
    const double t = (first + static_cast<double>(n)) * out.step - offset_ms;
    if (t > end || !(out.ticks.empty() || t > out.ticks.back())) break;
    out.ticks.push_back(t);
  }
  return out;
}

std::optional<std::size_t> placement_at(const std::vector<BarPlacement>& placements, float x, float y, float grow) {
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  for (std::size_t i = placements.size(); i-- > 0;) {
    const BarPlacement& p = placements[i];
    if (x >= p.left - grow && x <= p.right + grow && y >= p.top - grow && y <= p.bottom + grow) return p.item;
  }
  return std::nullopt;
}

std::string lane_name_text(const Timeline& timeline) {
  std::string out = cut(timeline.title, 18, 18);
  if (timeline.units >= 2) out += fmt::format(" \u00d7{}", timeline.units);
  return out;
}

std::string bar_label_text(std::string_view label, float width) {
  const double room = std::floor((std::clamp(static_cast<double>(width), 0.0, 1e6) - 8) / 6.2);
  const auto n = static_cast<std::size_t>(std::max(1.0, room));
  return cut(label, std::max<std::size_t>(n - 1, 1), n);
}

std::string load_share_text(double share) {
  const double pct = std::round(share * 100) + 0.0;  // + 0.0 turns -0 into 0
  return fmt::format("{:.0f}%", pct);
}

bool zoom_span_allowed(double full_span, double span) {
  return span >= full_span / 20'000 && span <= 50 * full_span;
}

ViewRange zoomed_about(ViewRange range, double new_span, double anchor) {
  const double span = range.end - range.start;
  const double at = range.start + span * anchor;
  return {at - anchor * new_span, at + (1 - anchor) * new_span};
}

}  // namespace qdb::app
