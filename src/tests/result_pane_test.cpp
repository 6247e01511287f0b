// The result pane, table and JSON view in a bare Dear ImGui context, with
// pointer and key input injected: the messages they send and what they draw.
#include <gtest/gtest.h>

#include <string>

#include "imgui_fixture.h"
#include "text/unicode.h"
#include "ui/result_pane.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using test::ImGuiHarness;

// Exact match on the recorded label, first one wins, nullptr when there is none. The pointer
// refers into the given vector, so it must not be kept after that vector is replaced or destroyed.
const DrawnWidget* find_drawn(const std::vector<DrawnWidget>& drawn, std::string_view label) {
  for (const auto& w : drawn) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ImVec2 centre(const DrawnWidget& w) { return ImVec2((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2); }

// Sends the rows through prepare_result, as a finished script would be. The fixed 4 ms is what
// later appears in the summary text "1 row · 4 ms".
PreparedResultPtr prepared(std::vector<std::string> columns, std::vector<BoltValue::List> rows) {
  ScriptOutcome o;
  o.result.columns = std::move(columns);
  o.result.rows = std::move(rows);
  o.elapsed_ms = 4;
  o.statements = 1;
  return std::make_shared<const PreparedResult>(prepare_result(std::move(o)));
}

// Holds one ImGui context and one outbox for a whole test. Nothing clears the outbox between
// draws, so copies and views return everything sent since the test began, in order; that is why a
// second copy is expected at index 1.
class Pane : public ::testing::Test {
 protected:
  // Draws the tab's pane once, recording what it drew.
  std::vector<DrawnWidget> draw(const QueryTab& tab) {
    record_widgets(true);
    ui.frame([&] { result_view(tab, out); });
    auto drawn = take_drawn_widgets();
    record_widgets(false);
    return drawn;
  }
  // A click (press then release) at the point.
  void click(const QueryTab& tab, ImVec2 at, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    // Press and release each need a frame of their own, because ImGui finds clicks by comparing
    // the button's state with that of the frame before. The pointer stays at this point for later
    // draws.
    io.MousePos = at;
    io.MouseDown[button] = true;
    draw(tab);
    io.MouseDown[button] = false;
    draw(tab);
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> v;
    for (const auto& m : out) {
      if (auto* c = std::get_if<msg::CopyToClipboard>(&m)) v.push_back(c->text);
    }
    return v;
  }
  std::vector<ResultView> views() const {
    std::vector<ResultView> v;
    for (const auto& m : out) {
      // The view change is wrapped twice: an Explore message whose own variant holds
      // SetResultView.
      if (auto* e = std::get_if<msg::Explore>(&m)) {
        if (auto* s = std::get_if<explore_msg::SetResultView>(&e->message)) v.push_back(s->view);
      }
    }
    return v;
  }

  ImGuiHarness ui;
  Outbox out;
};

TEST_F(Pane, TheViewLabelsAreOfferedInEveryStateAndClickedAgain) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "RETURN 1");
  auto drawn = draw(tab);
  for (const char* label : {"Graph", "Table", "JSON", "Spatial", "Schedule", "Plan"}) {
    EXPECT_NE(find_drawn(drawn, label), nullptr) << label;
  }
  EXPECT_NE(find_drawn(drawn, "empty:No results yet"), nullptr);
  EXPECT_EQ(find_drawn(drawn, "Export"), nullptr);
  // Drawing takes the tab as const, so this click sends a message without changing the view. The
  // tab is still on Table when Table is clicked next.
  click(tab, centre(*find_drawn(drawn, "JSON")));
  click(tab, centre(*find_drawn(drawn, "Table")));  // already the view: sent again
  EXPECT_EQ(views(), (std::vector<ResultView>{ResultView::Json, ResultView::Table}));
  // Export and the summary only while done.
  tab.outcome = TabOutcome::running_now();
  drawn = draw(tab);
  EXPECT_EQ(find_drawn(drawn, "Export"), nullptr);
  EXPECT_NE(find_drawn(drawn, "Graph"), nullptr);
  // The summary has its figures from the prepared result: one row, and the 4 ms set by the helper.
  tab.outcome = TabOutcome{TabOutcome::State::Done, prepared({"x"}, {{BoltValue::integer(1)}}), {}};
  drawn = draw(tab);
  EXPECT_NE(find_drawn(drawn, "Export"), nullptr);
  EXPECT_NE(find_drawn(drawn, "summary:1 row \u00b7 4 ms"), nullptr);
}

TEST_F(Pane, CopyErrorCopiesTheWholeText) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "RETURN 1 +");
  const std::string text = "parse error: unexpected token\nat line 1\n  RETURN 1 +";
  tab.outcome = TabOutcome::failed(text);
  auto drawn = draw(tab);
  EXPECT_NE(find_drawn(drawn, "failure:" + text), nullptr);
  const DrawnWidget* copy = find_drawn(drawn, "Copy error");
  ASSERT_NE(copy, nullptr);
  click(tab, centre(*copy));
  EXPECT_EQ(copies(), std::vector<std::string>{text});
}

TEST_F(Pane, TheTableDrawsItsCellsAndARightClickCopiesOne) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  // A short second row shows null in its missing cell.
  tab.outcome = TabOutcome{TabOutcome::State::Done,
                           prepared({"id", "name"}, {{BoltValue::integer(1), BoltValue::string("Ada")}, {BoltValue::integer(2)}}),
                           {}};
  auto drawn = draw(tab);
  for (const char* cell : {"cell:0:0:1", "cell:0:1:Ada", "cell:1:0:2", "cell:1:1:null"}) {
    EXPECT_NE(find_drawn(drawn, cell), nullptr) << cell;
  }
  click(tab, centre(*find_drawn(drawn, "cell:0:1:Ada")), 1);
  // The cell missing from the short row is copied as the text it shows, "null".
  click(tab, centre(*find_drawn(drawn, "cell:1:1:null")), 1);
  click(tab, centre(*find_drawn(drawn, "cell:0:0:1")), 0);  // a left click copies nothing
  EXPECT_EQ(copies(), (std::vector<std::string>{"Ada", "null"}));
  // No columns: the statement's empty state.
  tab.outcome = TabOutcome{TabOutcome::State::Done, prepared({}, {}), {}};
  EXPECT_NE(find_drawn(draw(tab), "empty:Done"), nullptr);
}

// A node's chip is marked in its first label's colour, as the graph draws
// the label; a node without labels takes the empty label's.
TEST_F(Pane, ANodeChipWearsItsFirstLabelsColour) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  tab.outcome = TabOutcome{TabOutcome::State::Done,
                           prepared({"n", "m"}, {{node_record(1, {"Person", "Film"}, {}).bolt, node_record(2, {}, {}).bolt}}),
                           {}};
  tab.view = ResultView::Table;
  draw(tab);
  // The table is a child window of its own: every list of the frame counts.
  auto drawn = [&](ImU32 col) {
    // Looks for the colour among the vertices of the last frame. ImGui keeps this data valid until
    // the next frame starts, so the checks must come before another draw.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
      for (const auto& v : data->CmdLists[i]->VtxBuffer) {
        if (v.col == col) return true;
      }
    }
    return false;
  };
  auto drawn_in = [&](std::string_view label) {
    const Rgba c = label_colour(label);
    return drawn(IM_COL32(c.r, c.g, c.b, c.a));
  };
  EXPECT_TRUE(drawn_in("Person"));
  EXPECT_TRUE(drawn_in(""));
  // Film is only the second label, so its colour must not appear. This check and the next rely on
  // those colours differing from whatever else the pane draws.
  EXPECT_FALSE(drawn_in("Film"));
  EXPECT_FALSE(drawn(current_palette().accent));
}

TEST_F(Pane, TheTableLaysOutOnlyTheRowsInView) {
  std::vector<BoltValue::List> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back({BoltValue::integer(i)});
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  tab.outcome = TabOutcome{TabOutcome::State::Done, prepared({"i"}, std::move(rows)), {}};
  draw(tab);
  const auto drawn = draw(tab);
  int cells = 0;
  // Adds one for each label that starts with "cell:". The bounds below are loose because the
  // number of rows in view depends on the pane's height, yet they are far below 5000.
  for (const auto& w : drawn) cells += w.label.starts_with("cell:");
  EXPECT_GT(cells, 5);
  EXPECT_LT(cells, 100);
  EXPECT_NE(find_drawn(drawn, "cell:0:0:0"), nullptr);
  EXPECT_EQ(find_drawn(drawn, "cell:4999:0:4999"), nullptr);
}

TEST(TableCells, WidthsAndLimits) {
  // A 12-character name alone: 14 × 7.6 + 20; short values get 90; values
  // past row 50 do not widen the column.
  std::vector<BoltValue::List> rows(60, BoltValue::List{BoltValue::integer(1), BoltValue::string("x")});
  // Row index 59 lies beyond the 50 rows that are measured, so its 100 characters must not count.
  rows[59][1] = BoltValue::string(std::string(100, 'y'));
  // "id" would need (2 + 2) × 7.6 + 20 = 50.4 and is raised to the minimum of 90. A 100-character
  // name would need 795.2 and is held at 380.
  const auto w = column_widths({"id", "abcdefghijkl"}, rows);
  EXPECT_FLOAT_EQ(w[0], 90.0f);
  EXPECT_FLOAT_EQ(w[1], 14 * 7.6f + 20.0f);
  EXPECT_FLOAT_EQ(column_widths({std::string(100, 'n')}, {})[0], 380.0f);
  EXPECT_EQ(cell_char_limit(90.0f), 10u);
  EXPECT_EQ(cell_char_limit(10.0f), 4u);
  EXPECT_EQ(truncate_chars("abcdefghij", 10), "abcdefghij");
  // Here the ellipsis counts towards the limit: 11 characters cut to 10 leave nine and the mark.
  // Characters are code points, so five emoji cut to 4 leave three and the mark.
  EXPECT_EQ(truncate_chars("abcdefghijk", 10), "abcdefghi\u2026");
  EXPECT_EQ(truncate_chars("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", 4), "\U0001F600\U0001F600\U0001F600\u2026");
}

TEST_F(Pane, TheJsonViewShowsItsTextAndCopiesIt) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  tab.view = ResultView::Json;
  auto r = prepared({"s"}, {{BoltValue::string("\U0001F600 ok")}});
  tab.outcome = TabOutcome{TabOutcome::State::Done, r, {}};
  draw(tab);  // a new scroll area lays out its lines from its second frame
  auto drawn = draw(tab);
  // Its lines, read back as drawn.
  std::string text;
  for (std::size_t i = 0; i < r->json_lines.size(); ++i) {
    const std::string prefix = fmt::format("json:{}:", i);
    const DrawnWidget* line = nullptr;
    for (const auto& w : drawn) {
      if (w.label.starts_with(prefix)) line = &w;
    }
    ASSERT_NE(line, nullptr) << i;
    text += line->label.substr(prefix.size()) + (i + 1 < r->json_lines.size() ? "\n" : "");
  }
  EXPECT_EQ(text, r->json_text);
  EXPECT_EQ(find_drawn(drawn, "json-cut-note"), nullptr);
  click(tab, centre(*find_drawn(drawn, "Copy JSON")));
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0], r->json_text);
  // A selection keeps a character beyond U+FFFF whole.
  std::size_t line = 0;
  while (r->json_line(line).find("\U0001F600") == std::string_view::npos) ++line;
  const std::string_view l = r->json_line(line);
  // Selection columns are counted in characters, not bytes, so the byte offset of the emoji is
  // converted first.
  const std::size_t at = utf8_length(l.substr(0, l.find("\U0001F600")));
  // The four columns cover the emoji, the space, "o" and "k". The later end is passed first, as in
  // a drag to the left, and the text must still come out in reading order.
  EXPECT_EQ(json_selection_text(*r, line, at + 4, line, at), "\U0001F600 ok");
}

TEST_F(Pane, ASelectionCopiedFromTheJsonViewKeepsItsCharacters) {
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  tab.view = ResultView::Json;
  auto r = prepared({"s"}, {{BoltValue::string("\U0001F600 \U00010348 ok")}});
  tab.outcome = TabOutcome{TabOutcome::State::Done, r, {}};
  draw(tab);
  auto drawn = draw(tab);
  const DrawnWidget* line = nullptr;
  std::size_t index = 0;
  for (const auto& w : drawn) {
    if (w.label.starts_with("json:") && w.label.find("\U0001F600") != std::string::npos) {
      line = &w;
      // std::stoul stops at the colon after the line number, so the rest of the label does not
      // matter.
      index = std::stoul(w.label.substr(5));
    }
  }
  ASSERT_NE(line, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // Holds Ctrl and the key for one frame and releases them in the next, so that a second press is
  // seen as new.
  const auto key = [&](int k) {
    io.KeyCtrl = true;
    io.KeysDown[k] = true;
    draw(tab);
    io.KeysDown[k] = false;
    io.KeyCtrl = false;
    draw(tab);
  };
  // This ImGui input interface finds its A and C shortcuts through KeyMap, which gives their index
  // in KeysDown. Without these entries the key presses would go unnoticed.
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_C] = 'C';
  // A drag along the whole line, then Ctrl+C.
  const float y = (line->min.y + line->max.y) / 2;
  io.MousePos = ImVec2(line->min.x + 1, y);
  io.MouseDown[0] = true;
  draw(tab);
  io.MousePos = ImVec2(line->max.x - 20, y);
  draw(tab);
  draw(tab);
  io.MouseDown[0] = false;
  draw(tab);
  key('C');
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0], r->json_line(index));
  // Ctrl+A selects the whole shown text.
  key('A');
  key('C');
  ASSERT_EQ(copies().size(), 2u);
  EXPECT_EQ(copies()[1], r->json_text);
}

TEST_F(Pane, AJsonTextOverTheCapIsCutAndCopiedWhole) {
  // A 2 MiB + 1 text whose last character straddles the cap.
  ScriptOutcome o;
  o.result.columns = {"s"};
  const std::string head = "{\n  \"columns\": [\n    \"s\"\n  ],\n  \"rows\": [\n    {\n      \"s\": \"";
  // Fills the text up to one byte short of the cap. The two-byte character added next then takes
  // the bytes at kJsonDisplayCap - 1 and kJsonDisplayCap, and cutting at the cap itself would
  // split it.
  std::string big(kJsonDisplayCap - head.size() - 1, 'a');
  big += "\u00e9";
  o.result.rows = {{BoltValue::string(big)}};
  auto r = std::make_shared<const PreparedResult>(prepare_result(std::move(o)));
  ASSERT_GT(r->json_text.size(), kJsonDisplayCap);
  // The filler length was worked out from head, so this must hold before the cut position below
  // means anything.
  ASSERT_TRUE(r->json_text.starts_with(head));
  // The cut moves back one byte, to the start of the straddling character.
  EXPECT_EQ(r->json_shown, kJsonDisplayCap - 1);
  QueryTab tab = QueryTab::make(1, std::nullopt, "");
  tab.view = ResultView::Json;
  tab.outcome = TabOutcome{TabOutcome::State::Done, r, {}};
  auto drawn = draw(tab);
  EXPECT_NE(find_drawn(drawn, "json-cut-note"), nullptr);
  click(tab, centre(*find_drawn(drawn, "Copy JSON")));
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0].size(), r->json_text.size());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
