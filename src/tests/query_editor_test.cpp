#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "explore/explore.h"
#include "imgui_fixture.h"
#include "ui/query_editor.h"
#include "ui/text_box.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;
namespace em = explore_msg;

constexpr char32_t kGrin = U'\U0001F600';
const std::string kGrinText = "\xF0\x9F\x98\x80";

TEST(TextBox, KeepsCharactersAboveTheBasicPlaneThroughEditsAndUndo) {
  TextBox box;
  for (char32_t c : std::u32string(U"RETURN '") + kGrin + U"'") EXPECT_TRUE(box.type(c));
  EXPECT_EQ(box.utf8(), "RETURN '" + kGrinText + "'");
  EXPECT_EQ(box.cursor_byte(), 13u);
  box.key(kTextKeyLeft);
  EXPECT_EQ(box.cursor_byte(), 12u);
  EXPECT_TRUE(box.key(kTextKeyBackspace));  // the whole character, not half of it
  EXPECT_EQ(box.utf8(), "RETURN ''");
  EXPECT_TRUE(box.paste(std::u32string(U"a\r\n") + kGrin));
  EXPECT_EQ(box.utf8(), "RETURN 'a\n" + kGrinText + "'");
  EXPECT_EQ(box.row_column(box.cursor()), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_TRUE(box.key(kTextKeyUndo));
  EXPECT_EQ(box.utf8(), "RETURN ''");
  EXPECT_TRUE(box.key(kTextKeyRedo));
  EXPECT_EQ(box.utf8(), "RETURN 'a\n" + kGrinText + "'");
  // Selecting back over the last line and cutting it.
  box.key(kTextKeyLineStart | kTextKeyShift);
  EXPECT_EQ(box.cut(), kGrinText);
  EXPECT_EQ(box.utf8(), "RETURN 'a\n'");
}

TEST(TextBox, TakesOutsideEditsKeepingTheCursorInsideTheText) {
  TextBox box;
  box.sync("MATCH (n) RETURN n");
  box.set_cursor(18);
  EXPECT_FALSE(box.sync("MATCH (n) RETURN n"));
  EXPECT_TRUE(box.sync("RETURN 1"));
  EXPECT_EQ(box.cursor(), 8u);
  EXPECT_FALSE(box.key(kTextKeyUndo)) << "undo reached back before the outside edit";
  // Bytes that are not UTF-8 read as replacement characters, never dropped.
  box.sync(std::string("a\xFF" "b", 3));
  EXPECT_EQ(box.chars(), U"a\uFFFDb");
  TextBox line(true);
  EXPECT_FALSE(line.type(U'\n'));
  line.paste(U"a\nb");
  EXPECT_EQ(line.utf8(), "a b");
}

// Rows of a wrapped text: after the last blank that fits (one right at the
// edge may hang over it), else at the width; a final break opens a row.
TEST(TextBox, WrapsLongLinesIntoContinuationRows) {
  using Rows = std::vector<std::tuple<std::size_t, std::size_t, bool>>;
  struct Case {
    std::u32string text;
    std::size_t wrap;
    Rows rows;
  };
  const Case cases[] = {
      {U"", 4, {{0, 0, true}}},
      {U"abc def ghi", 4, {{0, 4, false}, {4, 8, false}, {8, 11, true}}},
      {U"abcdefghij", 4, {{0, 4, false}, {4, 8, false}, {8, 10, true}}},
      {U"abc def", 3, {{0, 4, false}, {4, 7, true}}},
      {U"ab cd\nx\n", 3, {{0, 3, false}, {3, 5, true}, {6, 7, true}, {8, 8, true}}},
      {U"abcdefghij", 0, {{0, 10, true}}},
      {std::u32string(U" ") + kGrin + U"\U0001F601\U0001F602", 2, {{0, 2, false}, {2, 4, true}}},
  };
  for (const auto& c : cases) {
    Rows got;
    for (const TextRow& r : wrap_rows(c.text, c.wrap)) got.emplace_back(r.start, r.end, r.ends_line);
    EXPECT_EQ(got, c.rows) << utf8_from(c.text) << " / " << c.wrap;
  }
}

// Up and Down walk the continuation rows of a wrapped line, keeping the
// column they started from; the cursor's row follows the wrapping.
TEST(TextBox, UpAndDownMoveThroughWrappedRows) {
  TextBox box;
  box.sync("abcdefghij\nxy");
  box.set_grid(TextGrid{8.0f, 16.0f, 4, 2});
  box.set_cursor(1);
  box.key(kTextKeyDown);
  EXPECT_EQ(box.cursor(), 5u);
  box.key(kTextKeyDown);
  EXPECT_EQ(box.cursor(), 9u);
  box.key(kTextKeyDown);
  EXPECT_EQ(box.cursor(), 12u) << "onto the short next line, at its end";
  box.key(kTextKeyUp);
  EXPECT_EQ(box.cursor(), 9u) << "the column of the first move is kept";
  box.key(kTextKeyPageUp | kTextKeyShift);
  EXPECT_EQ(box.cursor(), 1u);
  EXPECT_EQ(box.selection(), (std::pair<std::size_t, std::size_t>{1, 9}));
  EXPECT_EQ(box.row_column(4), (std::pair<std::size_t, std::size_t>{1, 0})) << "a row's end is the next one's start";
  box.key(kTextKeyUp);
  EXPECT_EQ(box.cursor(), 0u) << "Up on the first row goes to the start";
  // A click past a continuation row's end stays on that row.
  box.click(100.0f, 2.0f, box.grid());
  EXPECT_EQ(box.cursor(), 3u);
  box.click(100.0f, 40.0f, box.grid());
  EXPECT_EQ(box.cursor(), 10u);
  box.click(9.0f, 50.0f, box.grid());
  EXPECT_EQ(box.cursor(), 12u);
}

// The coloured layout: token pieces cut again at the ranges, the last range
// in list order wins, cuts inside a character are dropped.
TEST(QueryEditor, HighlightPiecesFollowTokensAndRanges) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  ImGui::NewFrame();
  const ImU32 red = IM_COL32(200, 0, 0, 255), blue = IM_COL32(0, 0, 200, 255);
  using Piece = std::tuple<std::uint64_t, std::uint64_t, ImU32, ImU32, bool>;
  auto pieces = [](const HighlightJob& job) {
    std::vector<Piece> out;
    for (const auto& h : job.sections) out.emplace_back(h.start, h.end, h.colour, h.background, h.italic);
    return out;
  };
  const ImU32 kw = token_colour(EditorTokenKind::Keyword);
  const ImU32 ws = token_colour(EditorTokenKind::Whitespace);
  const ImU32 id = token_colour(EditorTokenKind::Identifier);
  const ImU32 cm = token_colour(EditorTokenKind::Comment);
  EXPECT_EQ(pieces(highlight_query("", {}, nullptr)), (std::vector<Piece>{{0, 0, p.text, 0, false}}));
  // "MATCH x //c": a keyword cut by a range, a later range over an earlier.
  const std::string text = "MATCH x //c";
  EXPECT_EQ(pieces(highlight_query(text, {{2, 7, red}, {6, 7, blue}, {20, 30, red}}, nullptr)),
            (std::vector<Piece>{{0, 2, kw, 0, false},
                                {2, 5, kw, red, false},
                                {5, 6, ws, red, false},
                                {6, 7, id, blue, false},
                                {7, 8, ws, 0, false},
                                {8, 11, cm, 0, true}}));
  // Without ranges each token is one piece.
  EXPECT_EQ(pieces(highlight_query(text, {}, nullptr)),
            (std::vector<Piece>{{0, 5, kw, 0, false}, {5, 6, ws, 0, false}, {6, 7, id, 0, false}, {7, 8, ws, 0, false},
                                {8, 11, cm, 0, true}}));
  // A range edge inside the four bytes of U+1F600 is no cut.
  const std::string astral = "x" + kGrinText;
  const auto job = highlight_query(astral, {{2, 5, red}}, nullptr);
  for (const auto& h : job.sections) {
    EXPECT_TRUE(h.start == 0 || h.start == 1 || h.start == 5) << h.start;
    EXPECT_EQ(h.background, 0u) << "a range that holds no whole piece gave a background";
  }
  ImGui::EndFrame();
}

// The gutter numbers a line once, on its first row; the cursor's line is
// stronger only with the focus and only when the cursor is on that row.
TEST(QueryEditor, LineNumbersSkipContinuationRows) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  // Rows 0 to 2 are one wrapped line, row 3 the next line.
  const std::vector<EditorRow> rows = {{0, 4, 0, 4, 0, 16, false},
                                       {4, 8, 4, 8, 16, 16, false},
                                       {8, 9, 8, 9, 32, 16, true},
                                       {10, 12, 10, 12, 48, 16, true}};
  auto draw = [&](std::optional<float> cursor_y, bool focus) {
    ui.frame([&] {
      std::optional<ImRect> cursor;
      if (cursor_y) cursor = ImRect(ImVec2(0, *cursor_y - 8), ImVec2(0, *cursor_y + 8));
      line_number_gutter(ImGui::GetWindowDrawList(), TextFieldOutput{rows, ImVec2(0, 100), cursor}, focus, 50.0f);
    });
  };
  auto band = [&](ImU32 col, int row) {
    return ui.vertices(col, ImVec2(0, 100 + 16.0f * static_cast<float>(row)),
                       ImVec2(60, 100 + 16.0f * static_cast<float>(row + 1)));
  };
  draw(std::nullopt, true);
  EXPECT_TRUE(band(p.text_faint, 0));
  EXPECT_FALSE(band(p.text_faint, 1) || band(p.text_faint, 2)) << "a continuation row got a number";
  ASSERT_TRUE(band(p.text_faint, 3));
  EXPECT_LE(band(p.text_faint, 3)->max.x, 50.5f) << "not right-aligned at the edge";
  draw(24.0f, true);  // on the second row of the wrapped line
  EXPECT_FALSE(ui.vertices(p.text_muted));
  draw(56.0f, true);
  EXPECT_TRUE(band(p.text_muted, 3));
  EXPECT_FALSE(band(p.text_muted, 0));
  draw(56.0f, false);
  EXPECT_FALSE(ui.vertices(p.text_muted)) << "without the focus every number is faint";
}

TEST(QueryEditor, GutterWidensWithTheDigitsOfTheLineCount) {
  auto lines = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 1; i < n; ++i) s += "x\n";
    return s + "x";
  };
  struct Case {
    std::string text;
    std::size_t count;
    float width;
  };
  const Case cases[] = {{"", 1, 29.6f},           {"a", 1, 29.6f},          {"a\n", 2, 29.6f},
                        {lines(99), 99, 29.6f},   {lines(99) + "\n", 100, 37.4f},
                        {lines(100), 100, 37.4f}, {lines(1000), 1000, 45.2f}};
  for (const auto& c : cases) {
    EXPECT_EQ(editor_line_count(c.text), c.count);
    EXPECT_NEAR(line_number_gutter_width(c.text), c.width, 1e-4f);
  }
}

// The editor in a bare context: characters go in as GLFW gives them, keys
// through KeysDown, and each SetQuery is applied to the tab as the view would.
class EditorWidget : public ::testing::Test {
 protected:
  EditorWidget() {
    tab.id = 7;
    vocabulary.labels = {"Person", "Place"};
    ImGui::GetIO().GetClipboardTextFn = [](void*) { return clipboard().c_str(); };
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* t) { clipboard() = t; };
    clear_typed_characters();
  }
  static std::string& clipboard() {
    static std::string c;
    return c;
  }
  // One frame; returns the SetQuery texts it pushed, applied to the tab.
  std::vector<std::string> frame(bool focus = false) {
    Outbox out;
    ui.frame([&] { query_editor_widget(tab, vocabulary, 6, state, out, focus, &escape); });
    std::vector<std::string> texts;
    for (const auto& m : out) {
      const auto& set = std::get<em::SetQuery>(std::get<msg::Explore>(m).message);
      texts.push_back(set.text);
      tab.query = set.text;
    }
    clear_typed_characters();
    return texts;
  }
  void type(std::u32string_view text) {
    for (char32_t c : text) {
      push_typed_character(c);
      frame();
    }
  }
  void key(int glfw, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[glfw] = true;
    frame();
    io.KeysDown[glfw] = false;
    io.KeyCtrl = false;
    frame();
  }
  ImGuiHarness ui;
  QueryTab tab;
  CompletionVocabulary vocabulary;
  EditorState state;
  bool escape = false;
};

TEST_F(EditorWidget, TypingPastingAndCompletionKeepAnAstralCharacter) {
  frame(true);
  type(std::u32string(U"RETURN '") + kGrin + U"' AS x");
  EXPECT_EQ(tab.query, "RETURN '" + kGrinText + "' AS x");
  ASSERT_TRUE(state.cursor);
  EXPECT_EQ(*state.cursor, (std::pair<std::uint64_t, std::uint64_t>{7, tab.query.size()}));
  clipboard() = "\n" + kGrinText;
  key(86, true);
  EXPECT_EQ(tab.query, "RETURN '" + kGrinText + "' AS x\n" + kGrinText);
  // A colon after "(n" opens the labels at once; Enter takes the selected one.
  type(U" MATCH (n:");
  ASSERT_TRUE(state.popup);
  ASSERT_EQ(state.popup->items.size(), 2u);
  const std::string second = state.popup->items[1].name;
  EXPECT_TRUE(second == "Person" || second == "Place") << second;
  key(264);  // Down: the second
  EXPECT_EQ(state.popup->selected, 1u);
  key(264);  // and round to the first
  EXPECT_EQ(state.popup->selected, 0u);
  key(265);  // Up from the first: the last
  EXPECT_EQ(state.popup->selected, 1u);
  key(257);
  EXPECT_FALSE(state.popup);
  const std::string expected = "RETURN '" + kGrinText + "' AS x\n" + kGrinText + " MATCH (n:" + second;
  EXPECT_EQ(tab.query, expected) << "Enter also broke the line, or the name landed elsewhere";
  EXPECT_EQ(state.cursor->second, expected.size());
  type(U")");
  EXPECT_EQ(tab.query, expected + ")");
}

TEST_F(EditorWidget, AWordOpensThePopupFromTwoLettersOrOnCtrlSpace) {
  frame(true);
  type(U"M");
  EXPECT_FALSE(state.popup);
  key(32, true);
  ASSERT_TRUE(state.popup);
  key(256);  // Escape closes it and keeps the focus
  EXPECT_FALSE(state.popup);
  EXPECT_FALSE(escape);
  type(U"A");
  ASSERT_TRUE(state.popup);
  EXPECT_EQ(state.popup->context.kind, CompletionKind::Word);
  key(258);  // Tab inserts, and types no tab
  EXPECT_EQ(tab.query.find('\t'), std::string::npos);
  EXPECT_FALSE(state.popup);
  EXPECT_NE(tab.query, "MA");
  // With the popup closed Escape ends the editing.
  key(256);
  EXPECT_FALSE(state.cursor);
}

// Only typing or Ctrl+Space opens the popup: a paste does not, and a run
// of the text closes it. Its rows show their first letter whole.
TEST_F(EditorWidget, ThePopupOpensOnTypingAndClosesOnARun) {
  frame(true);
  clipboard() = "MATCH (n) RET";
  key(86, true);
  EXPECT_EQ(tab.query, "MATCH (n) RET");
  EXPECT_FALSE(state.popup);
  type(U"U");
  ASSERT_TRUE(state.popup);
  // Every glyph of a row lies inside what the popup shows.
  const ImGuiWindow* popup = ImGui::FindWindowByName("completion");
  ASSERT_NE(popup, nullptr);
  float left = 1e9f;
  for (const auto& v : popup->DrawList->VtxBuffer) {
    if (v.col == current_palette().text) left = std::min(left, v.pos.x);
  }
  EXPECT_GE(left, popup->InnerClipRect.Min.x) << "a row's first letter is cut";
  ++tab.run_id;  // Ctrl+Enter ran the text
  frame();
  EXPECT_FALSE(state.popup);
  // Typing on opens it again.
  type(U"R");
  EXPECT_TRUE(state.popup);
}

TEST_F(EditorWidget, ColoursTokensAndMarksTheBracketAndFindMatches) {
  tab.query = kGrinText + " MATCH (n) RETURN n";
  const Palette& p = current_palette();
  frame();
  EXPECT_TRUE(ui.vertices(token_colour(EditorTokenKind::Keyword))) << "no keyword colour drawn";
  EXPECT_TRUE(ui.vertices(token_colour(EditorTokenKind::Punct)));
  // The cursor just after "(" (a byte offset past the 4-byte character).
  state.cursor = std::pair<std::uint64_t, std::uint64_t>{7, 12};
  frame();
  auto scaled = [](ImU32 c, float f) {
    ImU32 r = 0;
    for (int s = 0; s < 32; s += 8) {
      r |= static_cast<ImU32>(std::min(255.0f, static_cast<float>((c >> s) & 0xFF) * f + 0.5f)) << s;
    }
    return r;
  };
  const auto marks = ui.vertices(scaled(p.accent_text, 0.35f));
  ASSERT_TRUE(marks) << "the bracket pair was not marked";
  EXPECT_EQ(marks->count, 8) << "two one-character marks";
  // Two find matches of the astral character: the current one strong.
  tab.query = kGrinText + " RETURN '" + kGrinText + "'";
  state.cursor.reset();
  state.find = FindState{kGrinText, "", 1, true, false};
  frame();
  const auto strong = ui.vertices(scaled(p.warning, 0.7f));
  const auto weak = ui.vertices(scaled(p.warning, 0.3f));
  ASSERT_TRUE(strong && weak);
  EXPECT_GT(strong->min.x, weak->max.x) << "the current match is the second one";
}

// The run bar's EXPLAIN rewrite reaches the editor as its own edit: the
// cursor moves with the text after it and Ctrl+Z takes the keyword back.
TEST_F(EditorWidget, ThePlanRewriteIsAnUndoableEditOfTheWidget) {
  frame(true);
  type(U"RETURN 1");
  tab.query = "EXPLAIN RETURN 1";  // what RunAs leaves after the frame
  state.plan_rewrite = tab.id;
  frame();
  EXPECT_FALSE(state.plan_rewrite);
  ASSERT_TRUE(state.cursor);
  EXPECT_EQ(state.cursor->second, tab.query.size()) << "the cursor did not move with its text";
  key(90, true);
  EXPECT_EQ(tab.query, "RETURN 1");
  key(90, true);
  EXPECT_EQ(tab.query, "RETURN ") << "the typing before the rewrite was lost from the history";
  // Without the request an outside text is a new text with no history.
  tab.query = "MATCH (n) RETURN n";
  frame();
  key(90, true);
  EXPECT_EQ(tab.query, "MATCH (n) RETURN n");
}

// A line longer than the field wraps onto continuation rows inside the
// frame (nothing scrolls sideways), and the gutter numbers it once.
TEST_F(EditorWidget, LongLinesWrapAndAreNumberedOnce) {
  const Palette& p = current_palette();
  std::string line;
  for (int i = 0; i < 40; ++i) line += "MATCH ";
  tab.query = line + "\nRETURN 1";
  frame();
  const auto words = ui.vertices(token_colour(EditorTokenKind::Keyword));
  ASSERT_TRUE(words);
  EXPECT_LT(words->max.x, ImGui::GetIO().DisplaySize.x) << "the long line ran past the field";
  EXPECT_GT(words->max.y - words->min.y, 2 * 16.0f) << "the line did not wrap onto a second row";
  const float gutter = line_number_gutter_width(tab.query);
  const auto numbers = ui.vertices(p.text_faint, ImVec2(0, 0), ImVec2(gutter, 1000));
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->count, 8) << "two one-digit numbers for two lines";
  EXPECT_GT(numbers->max.y - numbers->min.y, 2 * 16.0f) << "the second number is not below the wrapped rows";
}

// The find bar: opened by Ctrl+F in the editor, typed into, moved with
// Enter, Replace and All through the editor (so Ctrl+Z undoes them), closed
// with Escape and reopened empty.
TEST_F(EditorWidget, FindBarCountsMovesReplacesAndCloses) {
  tab.query = kGrinText + " a a";
  frame(true);
  key(70, true);
  ASSERT_TRUE(state.find);
  type(U"a");
  EXPECT_EQ(state.find->needle, "a");
  EXPECT_EQ(tab.query, kGrinText + " a a") << "the needle went into the query";
  EXPECT_EQ(state.find->current, 0u);
  key(257);  // Enter in the find field: the next match
  EXPECT_EQ(state.find->current, 1u);
  auto click = [&](const char* label) {
    record_widgets(true);
    frame();
    std::optional<DrawnWidget> w;
    for (auto& d : take_drawn_widgets()) {
      if (d.label == label) w = d;
    }
    record_widgets(false);
    ASSERT_TRUE(w) << label;
    const ImVec2 at((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
    ui.mouse(at, true);
    frame();
    ui.mouse(at, false);
    frame();
    ui.mouse(ImVec2(-100, -100), false);
    frame();
  };
  state.find->replacement = "aa";
  click("Replace");
  EXPECT_EQ(tab.query, kGrinText + " a aa") << "the current (second) match is replaced";
  click("Replace all");
  EXPECT_EQ(tab.query, kGrinText + " aa aaaa") << "each match replaced once";
  // The editor holds both edits: Ctrl+Z takes back the last.
  click("Next match");
  state.find->focus_field = false;
  ui.mouse(ImVec2(60, 100), true);  // into the editor
  frame();
  ui.mouse(ImVec2(60, 100), false);
  frame();
  key(90, true);
  EXPECT_EQ(tab.query, kGrinText + " a aa");
  // Escape in the find field closes the bar; reopening shows it empty.
  state.find->focus_field = true;
  frame();
  key(256);
  EXPECT_FALSE(state.find);
  EXPECT_TRUE(state.find_text.chars().empty());
}

// The find bar is one row that wraps: narrow, its later controls move to a
// second row; wide, they all stand on the first.
TEST_F(EditorWidget, FindBarWrapsOntoASecondRowWhenNarrow) {
  tab.query = "a a";
  state.find = FindState{"a", "", 0, false, false};
  auto rows = [&](float width) {
    record_widgets(true);
    Outbox out;
    ui.frame([&] {
      ImGui::BeginChild("narrow", ImVec2(width, 400));
      query_editor_widget(tab, vocabulary, 6, state, out, false, &escape);
      ImGui::EndChild();
    });
    std::map<std::string, DrawnWidget> w;
    for (auto& d : take_drawn_widgets()) w.emplace(d.label, d);
    record_widgets(false);
    EXPECT_TRUE(w.count("Find") && w.count("Replace") && w.count("Close find"));
    return std::pair{w["Find"], w["Close find"]};
  };
  const auto [find_wide, close_wide] = rows(1200);
  EXPECT_LT(close_wide.min.y, find_wide.max.y) << "a wide bar took two rows";
  const auto [find_narrow, close_narrow] = rows(420);
  EXPECT_GE(close_narrow.min.y, find_narrow.max.y) << "a narrow bar did not wrap";
  EXPECT_LE(close_narrow.max.x, find_narrow.min.x + 420) << "a control ran past the bar's width";
}

// A click on the find bar's × whose press and release reach the window in
// one batch of events closes the bar in the frame that takes the release,
// which has already drawn it: that frame, like every one that took an edge
// of input, asks for the next, and only held or idle input does not.
TEST_F(EditorWidget, TheFrameThatClosesTheFindBarAsksForAnother) {
  tab.query = "a a";
  state.find = FindState{"a", "", 0, false, false};
  struct Frame {
    bool took_input = false;
    bool bar_drawn = false;
    std::optional<DrawnWidget> close;
  };
  auto step = [&] {
    Frame f;
    record_widgets(true);
    Outbox out;
    ui.frame([&] {
      query_editor_widget(tab, vocabulary, 6, state, out, false, &escape);
      f.took_input = frame_took_input();
    });
    for (auto& d : take_drawn_widgets()) {
      if (d.label == "Find") f.bar_drawn = true;
      if (d.label == "Close find") f.close = d;
    }
    record_widgets(false);
    clear_typed_characters();
    return f;
  };
  const Frame first = step();
  ASSERT_TRUE(first.close);
  const ImVec2 at((first.close->min.x + first.close->max.x) / 2, (first.close->min.y + first.close->max.y) / 2);
  ui.mouse(at, false);
  EXPECT_FALSE(step().took_input) << "a pointer that only moved";
  ui.mouse(at, true);
  EXPECT_TRUE(step().took_input) << "the press";
  ui.mouse(at, false);
  const Frame release = step();
  EXPECT_FALSE(state.find) << "the × did not close the bar";
  EXPECT_TRUE(release.bar_drawn && release.took_input) << "the closing frame drew the bar and must ask for another";
  const Frame after = step();
  EXPECT_FALSE(after.bar_drawn || after.took_input);
  // Keys: the frames of the press and of the release, not those between.
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[70] = true;
  EXPECT_TRUE(step().took_input);
  EXPECT_FALSE(step().took_input) << "a held key";
  io.KeysDown[70] = false;
  EXPECT_TRUE(step().took_input);
  EXPECT_FALSE(step().took_input);
  io.AddInputCharacter('x');
  EXPECT_TRUE(step().took_input) << "a typed character";
}

// In the Classic look the find field's font is proportional: a click lands
// between the glyphs it points at, measured, not on a monospace grid.
TEST_F(EditorWidget, AClickInTheFindFieldLandsBetweenProportionalGlyphs) {
  ui.set_theme(Look::Classic, ThemeChoice::Light);
  tab.query = "iiii";
  state.find = FindState{"iiii", "", 0, false, true};
  record_widgets(true);
  frame();
  std::optional<DrawnWidget> field;
  for (auto& d : take_drawn_widgets()) {
    if (d.label == "Find") field = d;
  }
  record_widgets(false);
  ASSERT_TRUE(field);
  const ImFont* font = ImGui::GetIO().FontDefault;
  const float i_width = font->GetCharAdvance('i') * font->Scale;
  ASSERT_LT(i_width * 1.5f, font->GetCharAdvance('M') * font->Scale) << "the look's font is not proportional";
  const ImVec2 at(field->min.x + 6.0f + 2.0f * i_width + 0.3f, (field->min.y + field->max.y) / 2);
  ui.mouse(at, true);
  frame();
  ui.mouse(at, false);
  frame();
  type(U"X");
  EXPECT_EQ(state.find->needle, "iiXii");
}

// The parameters panel: typed text (an astral character too) leaves as
// SetParams, each tab keeps its own field, and a text that does not read
// shows its error in the danger colour.
TEST_F(EditorWidget, ParamsPanelTakesTypingAndShowsTheReadError) {
  const Palette& p = current_palette();
  QueryTab other;
  other.id = 8;
  auto params_frame = [&](QueryTab& t) {
    Outbox out;
    ui.frame([&] { params_editor(t, state, out); });
    for (const auto& m : out) t.params = std::get<em::SetParams>(std::get<msg::Explore>(m).message).text;
    clear_typed_characters();
    return out.size();
  };
  record_widgets(true);
  params_frame(tab);
  std::optional<DrawnWidget> field;
  for (auto& d : take_drawn_widgets()) {
    if (d.label == "Query parameters") field = d;
  }
  record_widgets(false);
  ASSERT_TRUE(field);
  EXPECT_FALSE(ui.vertices(p.danger)) << "an empty text is no error";
  const ImVec2 at(field->min.x + 10, field->min.y + 8);
  ui.mouse(at, true);
  params_frame(tab);
  ui.mouse(at, false);
  params_frame(tab);
  for (char32_t c : std::u32string(U"{\"a\": '") + kGrin + U"'") {
    push_typed_character(c);
    params_frame(tab);
  }
  EXPECT_EQ(tab.params, "{\"a\": '" + kGrinText + "'");
  params_frame(tab);
  EXPECT_TRUE(ui.vertices(p.danger)) << "the unfinished map shows no error";
  push_typed_character(U'}');
  EXPECT_EQ(params_frame(tab), 1u);
  params_frame(tab);
  EXPECT_FALSE(ui.vertices(p.danger));
  // Another tab's field starts empty and is not focused.
  push_typed_character(U'x');
  EXPECT_EQ(params_frame(other), 0u);
  EXPECT_TRUE(other.params.empty());
}

// A tab: a primary click on its close square closes without selecting, a
// middle click anywhere closes, a plain click selects; the hovered square
// of an unselected tab is filled.
TEST(QueryTab, ClicksAndTheHoveredCloseSquare) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  QueryTabResponse r;
  auto draw = [&] { r = query_tab("RETURN 2", false); };
  ui.frame(draw);
  const Response tab = r.tab;
  const ImVec2 square((r.close.min.x + r.close.max.x) / 2, (r.close.min.y + r.close.max.y) / 2);
  const ImVec2 title(tab.min.x + 14, (tab.min.y + tab.max.y) / 2);
  EXPECT_NEAR(tab.max.y - tab.min.y, 34.0f, 1e-3f);
  EXPECT_NEAR(r.close.max.x - r.close.min.x, 18.0f, 1e-3f);
  EXPECT_FALSE(ui.vertices(p.border_strong, r.close.min, r.close.max)) << "the square is filled at rest";
  EXPECT_TRUE(ui.vertices(p.text_muted, tab.min, ImVec2(r.close.min.x, tab.max.y))) << "the title of an unselected tab is not drawn";
  struct Case {
    ImVec2 at;
    int button;
    bool closes, selects;
  };
  const Case cases[] = {{square, 0, true, false}, {title, 0, false, true}, {title, 2, true, false},
                        {square, 2, true, false}};
  for (const auto& c : cases) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = c.at;
    ui.frame(draw);
    io.MouseDown[c.button] = true;
    ui.frame(draw);
    io.MouseDown[c.button] = false;
    ui.frame(draw);
    EXPECT_EQ(r.close.clicked || r.middle, c.closes) << c.button;
    EXPECT_EQ(r.tab.clicked && !r.close.clicked && !r.middle, c.selects) << c.button;
  }
  ImGui::GetIO().MousePos = square;
  ui.frame(draw);
  EXPECT_TRUE(ui.vertices(p.border_strong, r.close.min, r.close.max)) << "the hovered square is not filled";
  EXPECT_TRUE(ui.vertices(p.text, r.close.min, r.close.max)) << "the hovered cross is not in the text colour";
  ImGui::GetIO().MousePos = ImVec2(-100, -100);
  ui.frame(draw);
  EXPECT_TRUE(ui.vertices(p.text_faint, r.close.min, r.close.max));
  EXPECT_EQ(close_button_info("RETURN 2"), "Close RETURN 2");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
