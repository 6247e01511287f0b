// The Plan view: summary line, then the operator cards.

#include "ui/plan_view.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "platform/theme.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {

namespace {

// Missing and negative counts become 0. A cast of -1 would otherwise turn into the largest 64-bit
// number.
std::uint64_t counter(const std::optional<std::int64_t>& v) { return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0; }

// The minimum is taken while still unsigned, so a total above the signed maximum stops there
// instead of turning negative.
std::int64_t nanos_of(std::uint64_t t) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string count_text(std::uint64_t n, std::string_view noun) {
  if (n == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", n, noun);
}

// An unprofiled plan never ran, so its totals are not read.
std::string plan_summary_text(const Plan& plan, std::size_t operators, const PlanTotals& totals) {
  const std::string ops = count_text(operators, "operator");
  if (!plan.profiled) return fmt::format("EXPLAIN \u00b7 {} \u00b7 not run", ops);
  return fmt::format("PROFILE \u00b7 {} \u00b7 {} \u00b7 {}", ops, count_text(totals.db_hits, "db hit"),
                     format_nanos(nanos_of(totals.time)));
}

float db_hit_fraction(const PlanNode& node, std::uint64_t scale) {
  // Avoids 0 / 0 when no operator reports hits. Otherwise 30 hits on a scale of 120 give 0.25.
  if (scale == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(counter(node.db_hits)) / static_cast<double>(scale));
}

// Depth 3 gives 66 points, and depths 5 and 8 both give 110, so deep plans keep room for their
// cards.
float plan_card_indent(std::size_t depth) { return static_cast<float>(std::min<std::size_t>(depth, 5)) * 22.0f; }

void plan_operator_body(const PlanNode& node, const Plan& plan, std::uint64_t scale, float width) {
  const Palette& p = current_palette();
  // Taken before the name is drawn, since both the right edge and the lower limit of the
  // statistics are measured from it.
  const float left = ImGui::GetCursorPosX();
  const TextRun name{node.operator_type, FontFamily::Proportional, 13.0f, 0.0f, p.accent};
  text_label(name);
  if (plan.profiled) {
    // Laid out from the right edge: time, then db hits, then rows; below
    // the operator's name when they do not fit beside it.
    const TextRun stats[] = {
        plain_text(node.time ? format_nanos(*node.time) : std::string(), 11.0f, p.text_muted),
        plain_text(count_text(counter(node.db_hits), "db hit"), 11.0f, p.text_muted),
        plain_text(count_text(counter(node.rows), "row"), 11.0f, p.text_muted),
    };
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    float stats_width = 0.0f;
    // One gap per run: two lie between the three runs and the third parts them from the name.
    for (const TextRun& run : stats) stats_width += text_run_size(run).x + gap;
    const bool beside = text_run_size(name).x + stats_width <= width;
    float right = left + width;
    for (const TextRun& run : stats) {
      // With a right edge of 310, a time 40 wide starts at 270. After a gap of 8, the db hits end
      // at 262.
      right -= text_run_size(run).x;
      const float x = std::max(left, right);
      // When the statistics do not fit beside the name, only the first run starts a new line, and
      // the others join it there.
      if (beside || &run != &stats[0]) {
        same_line_at(x);
      } else {
        ImGui::SetCursorPosX(x);
      }
      text_label(run);
      right -= gap;
    }
  }
  if (!node.details.empty()) wrapped_label(plain_text(node.details, 11.5f, p.text), width);
  const float fraction = plan.profiled ? db_hit_fraction(node, scale) : 0.0f;
  if (fraction > 0.0f) {
    // The position is read before Dummy moves the cursor on. Dummy reserves the space, because
    // drawing to the draw list alone takes up none.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 4.0f));
    // A fraction above 1 is cut to the full width, so the strip stays inside the card.
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width * std::min(fraction, 1.0f), at.y + 4.0f),
                                              p.warning);
  }
}

void plan_cards(const std::vector<PlanRow>& rows, const Plan& plan, std::uint64_t scale) {
  const Palette& p = current_palette();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Operators of the same type can occur many times in a plan, so the row index sets their IDs
    // apart.
    ImGui::PushID(static_cast<int>(i));
    const float indent = plan_card_indent(rows[i].depth);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    // Measured after the indent, so an indented card is narrower and still ends at the same right
    // edge.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
    // The body gets the card's width less the 10 points of padding on either side.
    framed(ImVec4(10, 6, 10, 6), p.raised, p.border, p.corner_radius, width,
           [&] { plan_operator_body(*rows[i].node, plan, scale, width - 20.0f); });
    record_last_item(fmt::format("plan:{}", rows[i].node->operator_type));
    ImGui::Dummy(ImVec2(1, 4.0f));
    ImGui::PopID();
  }
}

void plan_view(const PreparedResult& result) {
  const auto& plan = result.result.plan;
  if (!plan) {
    // The group turns everything the empty state draws into one item, which is then recorded under
    // one name.
    ImGui::BeginGroup();
    empty_state("No plan", "Use EXPLAIN to see how a query would run, or PROFILE to run it and see where the time went.");
    ImGui::EndGroup();
    record_last_item("empty:No plan");
    return;
  }
  std::vector<PlanRow> rows;
  flatten_plan(plan->root, 0, rows);
  const PlanTotals totals = plan_totals(rows);
  const Palette& p = current_palette();
  const std::string summary = plan_summary_text(*plan, rows.size(), totals);
  wrapped_label(plain_text(summary, 11.5f, p.text_muted), ImGui::GetContentRegionAvail().x);
  record_last_item(fmt::format("plan-summary:{}", summary));
  ImGui::Dummy(ImVec2(1, 6.0f));
  // Takes the remaining height less 8 points but at least 260: 500 left gives 492, and 100 left
  // gives 260.
  const float height = std::max(ImGui::GetContentRegionAvail().y - 8.0f, 260.0f);
  if (ImGui::BeginChild("plan", ImVec2(0, height), false, ImGuiWindowFlags_None)) {
    plan_cards(rows, *plan, totals.db_hits);
  }
  // ImGui requires EndChild whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();
}

}  // namespace qdb::app
