// The Explore sidebar in a bare ImGui context: the drop index rule, drags
// of real rows, F2 and double clicks, the rename field, the filter field,
// the row menus and the panels' texts.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/query_editor.h"
#include "ui/sidebar.h"
#include "ui/snippet_dialogs.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;
namespace em = explore_msg;

// These are indexes into io.KeysDown. ImGui finds its named keys through io.KeyMap, so the tests
// that use Escape or the arrows enter those numbers there first. F2 gets no entry in this file and
// is only set in KeysDown.
constexpr int kKeyEscape = 256;
constexpr int kKeyF2 = 291;
constexpr int kKeyDown = 264, kKeyUp = 265;

RenameTarget snip(std::string c, std::string s) { return RenameTarget{RenameTarget::Snippet{std::move(c), std::move(s)}}; }

// Three rows of 22 points from y = 100, in a clip rectangle around them.
DropList three_rows(std::string collection) {
  // The rows touch without gaps: 100 to 122, 122 to 144 and 144 to 166, with middles at 111, 133
  // and 155. The expected indexes below follow from these numbers, so changing the 100 or the 22
  // means working out every case again.
  DropList l;
  for (std::size_t i = 0; i < 3; ++i) {
    const float top = 100.0f + 22.0f * static_cast<float>(i);
    l.add(snip(collection, "s" + std::to_string(i)), i, DropRect{10, top, 200, top + 22.0f});
  }
  return l;
}

TEST(SidebarDrops, TheInsertionIndexFollowsThePointer) {
  // The clip is far larger than the rows, so in the table only the rows and the margin decide the
  // result. The pointer's x of 50 lies inside the rows' 10 to 200 throughout.
  const DropRect clip{0, 0, 300, 500};
  struct Case {
    std::string name;
    float y;
    float margin;
    std::optional<RenameTarget> payload;  // none: from another list
    std::optional<std::size_t> index;
  };
  const RenameTarget other = snip("k", "x");
  // An index names a gap: 0 is above the first row, 3 below the last. For s0, gaps 0 and 1 both
  // leave it where it is, so y = 124, in the upper half of the second row, gives no plan, while
  // 145 gives gap 2. A margin of 10 stretches the zone to 90 and 176, which takes in 91 and 175
  // but not 89.
  const Case cases[] = {
      {"between the second and third", 144.0f, 0, other, 2},
      {"upper half of the first", 101.0f, 0, other, 0},
      {"below the last", 165.0f, 0, other, 3},
      {"own index: no move", 101.0f, 0, snip("c", "s0"), std::nullopt},
      {"own index + 1: no move", 124.0f, 0, snip("c", "s0"), std::nullopt},
      {"own index + 2 moves", 145.0f, 0, snip("c", "s0"), 2},
      {"9 points above, with the margin", 91.0f, 10, other, 0},
      {"9 points above, without", 91.0f, 0, other, std::nullopt},
      {"9 points below the last, with the margin", 175.0f, 10, other, 3},
      {"11 points above, beyond the margin", 89.0f, 10, other, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = drop_plan(three_rows("c"), 0.0f, clip, c.margin, ImVec2(50, c.y), *c.payload);
    // This must stop the test on a mismatch: once it holds, a plan implies an expected index, and
    // the dereference below is valid.
    ASSERT_EQ(plan.has_value(), c.index.has_value()) << c.name;
    if (plan) {
      EXPECT_EQ(plan->index, *c.index) << c.name;
    }
  }
  // The line sits at the target's top, kept inside the zone and the clip.
  const auto top = drop_plan(three_rows("c"), 0.0f, clip, 10.0f, ImVec2(50, 92), other);
  ASSERT_TRUE(top.has_value());
  // The pointer at 92 is above the first row and counts only through the margin of 10. The row
  // starts at 100, so 101 is one point inside it.
  EXPECT_FLOAT_EQ(top->line_y, 101.0f);
  // The last target reaches down to the layout position below the list.
  const auto low = drop_plan(three_rows("c"), 200.0f, clip, 0.0f, ImVec2(50, 190), other);
  ASSERT_TRUE(low.has_value());
  // The pointer at 190 is 24 points below the last row's end at 166 and the margin is 0, so only
  // the layout position of 200 brings it into reach. The result is the gap after the last row.
  EXPECT_EQ(low->index, 3u);
  // A clip rectangle under 2 points high draws the line at all the same.
  EXPECT_TRUE(drop_plan(three_rows("c"), 0.0f, DropRect{0, 110, 300, 111}, 0.0f, ImVec2(50, 110.5f), other));
  // Outside the clip rectangle nothing reacts.
  EXPECT_FALSE(drop_plan(three_rows("c"), 0.0f, DropRect{0, 0, 300, 120}, 0.0f, ImVec2(50, 150), other));
}

TEST(SidebarDrops, PayloadsCarryTheRowsIds) {
  // There is one key for each kind of target, so both the payload type and the bytes have to
  // survive the round trip through ImGui for the comparison to hold.
  const RenameTarget keys[] = {RenameTarget{RenameTarget::Instance{"local"}}, RenameTarget{RenameTarget::Connection{"c1"}},
                               RenameTarget{RenameTarget::Collection{"c2"}}, snip("c3", "s4")};
  ImGuiHarness ui;
  for (const auto& key : keys) {
    ui.frame([&] {
      const std::string bytes = drag_payload_bytes(key);
      // The extern flag starts a drag without a widget under the pointer or a pressed button, so
      // the encoding is tested without drawing any row.
      ASSERT_TRUE(ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceExtern));
      ImGui::SetDragDropPayload(drag_payload_type(key), bytes.data(), bytes.size());
      ImGui::EndDragDropSource();
      EXPECT_EQ(payload_in_flight(), key);
      // The drag is ended by hand so that the next key starts with no payload in flight.
      ImGui::ClearDragDrop();
    });
  }
}

// Fills the state in place: c1 "Mine" holds a0 and a1, c2 "Theirs" holds b0 to b2. Many tests
// depend on the sizes, since dropping at the end means index 2 in the first collection and index 3
// in the second.
AppState& library_state(AppState& st) {
  Collection a;
  a.id = "c1";
  a.name = "Mine";
  for (int i = 0; i < 2; ++i) {
    Snippet s;
    s.id = "a" + std::to_string(i);
    s.name = "mine " + std::to_string(i);
    s.query = "RETURN " + std::to_string(i);
    a.snippets.push_back(s);
  }
  Collection b;
  b.id = "c2";
  b.name = "Theirs";
  for (int i = 0; i < 3; ++i) {
    Snippet s;
    s.id = "b" + std::to_string(i);
    s.name = "theirs " + std::to_string(i);
    // The digits are joined as text, giving RETURN 10 to RETURN 12, so no query here equals one in
    // the first collection.
    s.query = "RETURN 1" + std::to_string(i);
    b.snippets.push_back(s);
  }
  st.explore.library.collections = {a, b};
  // The sidebar draws the panel chosen here, so without this line the snippet rows the tests look
  // for would not appear.
  st.prefs.panel = Panel::Snippets;
  return st;
}

// One sidebar with its state and outbox, driven frame by frame. Messages collect in out and are
// not applied to st unless a test passes them to handle_message. The harness comes first, so it is
// built before the other members and destroyed after them.
struct Frames {
  ImGuiHarness ui;
  AppState st;
  Outbox out;
  void draw() {
    ui.frame([&] { sidebar_filter(st, out); });
  }
  std::optional<DrawnWidget> find(const std::string& label) {
    record_widgets(true);
    Outbox ignored;
    // The real outbox is set aside while the two probing frames run and is swapped back
    // afterwards. Whatever those frames send ends up in ignored and is dropped, so looking up a
    // widget never adds to the messages a test counts.
    std::swap(out, ignored);
    draw();
    draw();
    std::swap(out, ignored);
    std::optional<DrawnWidget> found;
    for (auto& w : take_drawn_widgets()) {
      // A later match replaces an earlier one, so the rectangle returned is the last one recorded
      // under that label.
      if (w.label == label) found = w;
    }
    record_widgets(false);
    return found;
  }
  // Each call is exactly one frame of input, so the order of calls in a test is the sequence of
  // mouse events ImGui sees.
  void at(ImVec2 p, bool down) {
    ui.mouse(p, down);
    draw();
  }
  // Presses on `from`, moves to `to` in steps, releases there.
  void drag(ImVec2 from, ImVec2 to) {
    // A frame with the button up comes first, so that the press in the next frame falls on a row
    // the pointer already rests on.
    at(from, false);
    // Nine frames with the button held: the first presses exactly on the start point, the last has
    // reached the target. A single jump would give ImGui no movement on the way.
    for (int i = 0; i <= 8; ++i) {
      const float t = static_cast<float>(i) / 8.0f;
      at(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t), true);
    }
    // The first released frame is where a drop can be delivered. The second gives ImGui time to
    // let go of a payload that no target took.
    at(to, false);
    at(to, false);
  }
};

// Not the true middle: the point lies 40 to the left of it, at half height. A row from x = 10 to
// 210 gives 70. The splitter test further down has a local lambda of the same name without that
// shift.
ImVec2 centre(const DrawnWidget& w) { return ImVec2((w.min.x + w.max.x) / 2 - 40.0f, (w.min.y + w.max.y) / 2); }

// Explore messages are a variant inside the Message variant, hence the two lookups. Messages of
// other kinds are skipped, and the result keeps the order of sending.
template <class M>
std::vector<M> explore_messages(const Outbox& out) {
  std::vector<M> found;
  for (const auto& m : out) {
    if (const auto* e = std::get_if<msg::Explore>(&m)) {
      if (const auto* x = std::get_if<M>(&e->message)) found.push_back(*x);
    }
  }
  return found;
}

TEST(SidebarDrags, ASnippetDroppedBetweenTheSecondAndThirdOfAnotherCollection) {
  Frames f;
  library_state(f.st);
  const auto from = f.find("Snippet mine 0 in Mine");
  const auto second = f.find("Snippet theirs 1 in Theirs");
  ASSERT_TRUE(from && second);
  f.out.clear();
  // Just below the middle of the second row: before the third.
  f.drag(centre(*from), ImVec2(centre(*second).x, second->max.y - 2.0f));
  const auto moves = explore_messages<em::MoveSnippet>(f.out);
  // The drag covers twelve frames, nine of them with the button held, yet the move may be sent
  // only once. The total outbox size is printed to help tell a missing message from a repeated
  // one.
  ASSERT_EQ(moves.size(), 1u) << f.out.size() << " messages";
  EXPECT_EQ(moves[0].snippet, (SnippetLink{"c1", "a0"}));
  EXPECT_EQ(moves[0].target, "c2");
  EXPECT_EQ(moves[0].index, 2u);
  EXPECT_TRUE(explore_messages<em::OpenSnippet>(f.out).empty()) << "a drag is no click";
  EXPECT_EQ(ImGui::GetDragDropPayload(), nullptr) << "the drop took the payload";
}

TEST(SidebarDrags, ASnippetDroppedOnItsOwnCollectionRowGoesToTheEnd) {
  Frames f;
  library_state(f.st);
  const auto from = f.find("Snippet theirs 0 in Theirs");
  const auto row = f.find("Collection Theirs");
  ASSERT_TRUE(from && row);
  f.out.clear();
  f.drag(centre(*from), centre(*row));
  const auto moves = explore_messages<em::MoveSnippet>(f.out);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].target, "c2");
  // The index counts gaps in the list as it stands before the snippet is taken out, so the end of
  // a collection of three is 3 even though b0 is one of the three.
  EXPECT_EQ(moves[0].index, 3u);
  f.st.handle_message(f.out.back());
  // Applying the message turns b0, b1, b2 into b1, b2, b0, which checks that the handler allows
  // for the removed row when it inserts at gap 3.
  EXPECT_EQ(f.st.explore.library.collections[1].snippets.back().id, "b0");
}

TEST(SidebarDrags, DraggingOntoItsOwnLowerHalfSendsNothing) {
  Frames f;
  library_state(f.st);
  const auto row = f.find("Snippet theirs 1 in Theirs");
  ASSERT_TRUE(row);
  f.out.clear();
  // The lower half of row 1 stands for gap 2, directly behind the row itself, so the order would
  // not change. Press and release are on the same row, so the test also checks that this is not
  // taken for a click that opens the snippet.
  f.drag(centre(*row), ImVec2(centre(*row).x, row->max.y - 1.0f));
  EXPECT_TRUE(explore_messages<em::MoveSnippet>(f.out).empty());
  EXPECT_TRUE(explore_messages<em::OpenSnippet>(f.out).empty());
}

TEST(SidebarRows, F2AndDoubleClicksBeginRenames) {
  Frames f;
  library_state(f.st);
  ImGuiIO& io = ImGui::GetIO();
  const auto s = f.find("Snippet mine 1 in Mine");
  const auto c = f.find("Collection Mine");
  ASSERT_TRUE(s && c);
  f.out.clear();
  // The pointer only rests on the row and nothing is clicked, so F2 has to find its target from
  // the row under the pointer.
  f.at(centre(*s), false);
  // The key is down for one frame and up for the next. The released frame matters: without it the
  // second F2 further down would be a held key and not a new press.
  io.KeysDown[kKeyF2] = true;
  f.draw();
  io.KeysDown[kKeyF2] = false;
  f.draw();
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(std::get<msg::BeginRename>(f.out[0]).target, snip("c1", "a1"));
  // With that rename open, F2 does not start it again.
  f.st.rename = RenameEdit{"mine 1", snip("c1", "a1")};
  // The rename field gets a frame to appear before the outbox is cleared, so what it sends on
  // opening is not counted against the key press.
  f.draw();
  f.out.clear();
  io.KeysDown[kKeyF2] = true;
  f.draw();
  io.KeysDown[kKeyF2] = false;
  f.draw();
  // Only a second BeginRename is ruled out here, as the open field may send messages of its own.
  EXPECT_TRUE(std::none_of(f.out.begin(), f.out.end(), [](const Message& m) {
    return std::holds_alternative<msg::BeginRename>(m);
  }));
  f.st.rename.reset();
  // A double click on a collection: two toggles (the fold unchanged) and
  // the rename.
  f.draw();
  f.out.clear();
  // Rest, press, release, press, release at one point: two clicks in a row, which ImGui reports as
  // a double click. Each click still counts as a single one too, so the toggles come first and the
  // rename last.
  for (bool down : {false, true, false, true, false}) f.at(centre(*c), down);
  ASSERT_EQ(f.out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<em::ToggleCollection>(std::get<msg::Explore>(f.out[0]).message));
  EXPECT_TRUE(std::holds_alternative<em::ToggleCollection>(std::get<msg::Explore>(f.out[1]).message));
  EXPECT_EQ(std::get<msg::BeginRename>(f.out[2]).target, (RenameTarget{RenameTarget::Collection{"c1"}}));
}

// The rename field: the first frame takes the keyboard with the name
// selected; Escape cancels; a click elsewhere commits; a character above
// U+FFFF arrives whole.
TEST(SidebarRows, TheRenameField) {
  for (const std::string how : {"escape", "click", "emoji"}) {
    SCOPED_TRACE(how);
    Frames f;
    ImGuiIO& io = ImGui::GetIO();
    library_state(f.st);
    // The map belongs to the ImGui context, and each pass has a new one, so it must be filled
    // again every time.
    io.KeyMap[ImGuiKey_Escape] = kKeyEscape;
    f.st.rename = RenameEdit{"Mine", RenameTarget{RenameTarget::Collection{"c1"}}};
    f.draw();
    f.draw();
    // Opening the field and giving it the keyboard must send nothing, otherwise the counts of one
    // below would be off.
    EXPECT_TRUE(f.out.empty());
    if (how == "escape") {
      io.KeysDown[kKeyEscape] = true;
      f.draw();
      io.KeysDown[kKeyEscape] = false;
      ASSERT_EQ(f.out.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<msg::CancelRename>(f.out[0]));
    } else if (how == "click") {
      // The point lies away from the field. The press and the release are separate frames, and
      // together they may commit only once.
      f.at(ImVec2(700, 700), true);
      f.at(ImVec2(700, 700), false);
      ASSERT_EQ(f.out.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<msg::CommitRename>(f.out[0]));
    } else {
      push_typed_character(U'\U0001F600');
      f.draw();
      ASSERT_EQ(f.out.size(), 1u);
      EXPECT_EQ(std::get<msg::SetRenameText>(f.out[0]).text, "\U0001F600") << "the selected name was replaced";
      // The message only carries the text; the state changes when it is handled. The commit then
      // has to bring the character through to the library unchanged.
      f.st.handle_message(f.out[0]);
      f.st.handle_message(msg::CommitRename{});
      EXPECT_EQ(f.st.explore.library.collections[0].name, "\U0001F600");
    }
    // The typed characters are queued outside f, so they would outlive this pass if they were not
    // cleared.
    clear_typed_characters();
  }
}

// A rename the library refuses shows its sentence and keeps the old name.
TEST(SidebarRows, ARefusedRenameKeepsTheName) {
  // The two inputs are three blanks and 121 letters, one more than the limit of 120. No ImGui
  // context is needed, as the messages go straight to the state.
  for (const std::string& typed : {std::string("   "), std::string(121, 'x')}) {
    AppState st;
    library_state(st);
    st.handle_message(msg::BeginRename{snip("c1", "a0")});
    ASSERT_TRUE(st.rename.has_value());
    EXPECT_EQ(st.rename->text, "mine 0");
    st.handle_message(msg::SetRenameText{typed});
    st.handle_message(msg::CommitRename{});
    EXPECT_EQ(st.explore.library.collections[0].snippets[0].name, "mine 0");
    ASSERT_FALSE(st.toasts.list.empty());
    // The 100 is not the limit. It only tells the two inputs apart, 3 characters against 121, to
    // choose the sentence expected.
    EXPECT_EQ(st.toasts.list.back().text,
              typed.size() > 100 ? "Snippet names can be up to 120 characters." : "Give the snippet a name.");
  }
}

TEST(SidebarFrame, TheFilterFieldSendsOnlyChanges) {
  ImGuiHarness ui;
  AppState st;
  library_state(st);
  // The filter starts with text in it, so that the first two frames have something to repeat and
  // the clear button something to clear.
  st.sidebar_filters[Panel::Snippets] = "mine";
  record_widgets(true);
  Outbox out;
  ui.frame([&] { sidebar_filter(st, out); });
  ui.frame([&] { sidebar_filter(st, out); });
  EXPECT_TRUE(out.empty()) << "the same text again queues nothing";
  std::optional<DrawnWidget> clear;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == "Clear: Filter snippets") clear = w;
  }
  record_widgets(false);
  ASSERT_TRUE(clear.has_value());
  const ImVec2 at((clear->min.x + clear->max.x) / 2, (clear->min.y + clear->max.y) / 2);
  for (bool down : {false, true, false}) {
    ui.mouse(at, down);
    ui.frame([&] { sidebar_filter(st, out); });
  }
  // The message is never applied, so st still holds "mine" at the end. The count shows that the
  // click is sent once, and not in each of the three frames.
  ASSERT_EQ(out.size(), 1u);
  const auto& set = std::get<msg::SetSidebarFilter>(out[0]);
  EXPECT_EQ(set.panel, Panel::Snippets);
  EXPECT_EQ(set.text, "");
}

// Which texts and controls a panel shows for a state.
std::vector<std::string> labels_of(AppState& st) {
  // Draws two frames in a context of its own. A label can therefore turn up more than once, which
  // is why callers ask has() for presence and do not count.
  ImGuiHarness ui;
  record_widgets(true);
  Outbox out;
  ui.frame([&] { sidebar_filter(st, out); });
  ui.frame([&] { sidebar_filter(st, out); });
  std::vector<std::string> labels;
  for (auto& w : take_drawn_widgets()) labels.push_back(w.label);
  record_widgets(false);
  return labels;
}
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(SidebarFrame, PanelsShowTheirFiltersAndRows) {
  {
    AppState st;
    st.prefs.panel = Panel::History;
    const auto l = labels_of(st);
    EXPECT_FALSE(has(l, "Filter history"));
    EXPECT_FALSE(has(l, "Clear history (keeps favourites)"));
  }
  {
    AppState st;
    st.prefs.panel = Panel::History;
    // Stored [a, b*, c, d*]: shown b, d, a, c.
    for (const char* q : {"a", "b", "c", "d"}) st.explore.history.entries.push_back(HistoryEntry{q, "", 0, false});
    st.explore.history.entries[1].favourite = st.explore.history.entries[3].favourite = true;
    ImGuiHarness ui;
    record_widgets(true);
    Outbox out;
    // One frame only, unlike labels_of, because the rows are compared as an exact list and a
    // second frame could record them twice.
    ui.frame([&] { sidebar_filter(st, out); });
    std::vector<std::string> rows;
    bool clear = false, filter = false;
    for (auto& w : take_drawn_widgets()) {
      // The prefix is 19 characters long, so the rest is the query itself. Changing the label
      // means changing the 19 as well.
      if (w.label.starts_with("Load from history: ")) rows.push_back(w.label.substr(19));
      clear |= w.label == "Clear history (keeps favourites)";
      filter |= w.label == "Filter history";
    }
    record_widgets(false);
    EXPECT_EQ(rows, (std::vector<std::string>{"b", "d", "a", "c"}));
    EXPECT_TRUE(clear && filter);
  }
  {
    AppState st;
    st.prefs.panel = Panel::Snippets;
    EXPECT_FALSE(has(labels_of(st), "Filter snippets"));
    library_state(st);
    st.sidebar_filters[Panel::Snippets] = "theirs 2";
    const auto l = labels_of(st);
    EXPECT_TRUE(has(l, "Filter snippets"));
    EXPECT_TRUE(has(l, "Snippet theirs 2 in Theirs"));
    EXPECT_FALSE(has(l, "Snippet theirs 1 in Theirs"));
    // No snippet in "Mine" matches the filter, so the whole collection disappears and not just its
    // rows.
    EXPECT_FALSE(has(l, "Collection Mine"));
  }
  {
    // Nine databases besides "system" bring the database filter.
    for (const int n : {8, 9}) {
      AppState st;
      st.server_status = ServerStatus{ServerStatus::Running{1}};
      // This entry is left out of both the count and the rows: with n = 8 the list holds nine
      // databases, and the filter must still be missing.
      st.explore.databases.push_back(DatabaseInfo{"system", true, false});
      for (int i = 0; i < n; ++i) st.explore.databases.push_back(DatabaseInfo{"db" + std::to_string(i), true, i == 0});
      const auto l = labels_of(st);
      EXPECT_EQ(has(l, "Filter databases"), n == 9) << n;
      EXPECT_FALSE(has(l, "Database system"));
      EXPECT_TRUE(has(l, "Database db0"));
    }
  }
}

// Opens a popup, draws the body, returns what it recorded and sent.
struct MenuRun {
  std::vector<DrawnWidget> widgets;
  Outbox out;
};
// The body runs in every frame the popup is open, including those of the click, and all of them
// write to the same outbox. If the label to click is not found, nothing is clicked and the caller
// sees no message.
MenuRun menu(const std::function<void(Outbox&)>& body, std::optional<std::string> click = std::nullopt) {
  ImGuiHarness ui;
  MenuRun run;
  auto draw = [&] {
    ui.frame([&] {
      // The popup is opened once, in the first frame. Asking for it in every frame would open it
      // again after the click had closed it.
      if (ImGui::GetFrameCount() == 1) ImGui::OpenPopup("m");
      if (ImGui::BeginPopup("m")) {
        body(run.out);
        ImGui::EndPopup();
      }
    });
  };
  record_widgets(true);
  draw();
  // The records of the first frame are thrown away. ImGui needs that frame to work out the popup's
  // size, so the positions to click are taken from the second.
  take_drawn_widgets();
  draw();
  run.widgets = take_drawn_widgets();
  if (click) {
    for (const auto& w : run.widgets) {
      if (w.label != *click) continue;
      const ImVec2 at((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2);
      for (bool down : {false, true, false}) {
        ui.mouse(at, down);
        draw();
      }
    }
  }
  record_widgets(false);
  return run;
}
bool enabled(const MenuRun& r, std::string_view label) {
  for (const auto& w : r.widgets) {
    if (w.label == label) return w.enabled;
  }
  // A missing entry fails the test by itself. Returning false alone would satisfy a caller that
  // expects the entry to be disabled.
  ADD_FAILURE() << "no entry " << label;
  return false;
}

TEST(SidebarMenus, MoveUpAndDownYieldTheirGaps) {
  struct Case {
    std::size_t index, count;
    bool up, down;
    std::optional<std::size_t> up_gives, down_gives;
  };
  // The values are gaps counted before the row is taken out. Moving index 0 down gives 2, because
  // gap 1 is the row's own lower edge, and moving index 2 up gives 1. A single row can go neither
  // way.
  const Case cases[] = {{0, 3, false, true, std::nullopt, 2}, {2, 3, true, false, 1, std::nullopt},
                        {0, 1, false, false, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // Both entries are clicked in every case, also the disabled ones, which must then yield
    // nothing.
    for (const char* which : {"Move up", "Move down"}) {
      std::optional<std::size_t> got;
      const MenuRun r = menu([&](Outbox&) {
        if (auto g = move_up_down_buttons(c.index, c.count)) got = g;
      }, std::string(which));
      EXPECT_EQ(enabled(r, "Move up"), c.up) << c.index;
      EXPECT_EQ(enabled(r, "Move down"), c.down) << c.index;
      EXPECT_EQ(got, std::string_view(which) == "Move up" ? c.up_gives : c.down_gives) << which << " " << c.index;
    }
  }
}

TEST(SidebarMenus, SnippetAndDatabaseMenus) {
  AppState st;
  library_state(st);
  const auto& cols = st.explore.library.collections;
  const SnippetLink key{"c2", "b0"};
  {
    const MenuRun r = menu([&](Outbox& out) { snippet_context_menu(out, key, 0, 3, cols); }, "Move down");
    ASSERT_EQ(r.out.size(), 1u);
    const auto& m = std::get<em::MoveSnippet>(std::get<msg::Explore>(r.out[0]).message);
    EXPECT_EQ(m.target, "c2");
    EXPECT_EQ(m.index, 2u);
    EXPECT_TRUE(enabled(r, "Move to"));
  }
  {
    // Skipping the first collection leaves only c2, the one the snippet is already in.
    const std::vector<Collection> one(cols.begin() + 1, cols.end());
    const MenuRun r = menu([&](Outbox& out) { snippet_context_menu(out, key, 0, 3, one); });
    EXPECT_FALSE(enabled(r, "Move to")) << "a single collection has no other to move to";
  }
  {
    const Collection* targets[] = {&cols[0]};
    const MenuRun r = menu([&](Outbox& out) { move_to_menu(out, key, targets); }, "Mine");
    ASSERT_EQ(r.out.size(), 1u);
    const auto& m = std::get<em::MoveSnippet>(std::get<msg::Explore>(r.out[0]).message);
    EXPECT_EQ(m.target, "c1");
    EXPECT_EQ(m.index, 2u) << "to the end of the target";
  }
  {
    const MenuRun r = menu([&](Outbox& out) { database_context_menu(out, "films"); }, "Browse data");
    ASSERT_EQ(r.out.size(), 2u);
    // The order is part of the check: the database is set before the tab opens, so that the query
    // is handled after the switch.
    EXPECT_EQ(std::get<em::SetDatabase>(std::get<msg::Explore>(r.out[0]).message).name, "films");
    const auto& run = std::get<em::RunInNewTab>(std::get<msg::Explore>(r.out[1]).message);
    EXPECT_EQ(run.query, "MATCH (n) RETURN n LIMIT 100");
    EXPECT_EQ(run.title, "Browse data");
  }
}

// The grip under the editor: a drag follows the pointer (the handler
// clamps), a double click restores 140, and it is drawn in its middle tenth.
TEST(EditorSplitter, DragsDoubleClicksAndTheGrip) {
  ImGuiHarness ui;
  AppState st;
  Outbox out;
  record_widgets(true);
  auto draw = [&] { ui.frame([&] { editor_result_splitter(out, st.prefs.layout.editor_height); }); };
  draw();
  std::optional<DrawnWidget> grip;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == "Resize the editor") grip = w;
  }
  record_widgets(false);
  ASSERT_TRUE(grip.has_value());
  EXPECT_FLOAT_EQ(grip->max.y - grip->min.y, 10.0f);
  const float width = grip->max.x - grip->min.x;
  const auto line = ui.vertices(current_palette().border, grip->min, grip->max);
  ASSERT_TRUE(line.has_value());
  // The line covers 45 to 55 percent of the strip: for a width of 1000, from 450 to 550. The rest
  // of the strip reacts to the mouse without being drawn in this colour.
  EXPECT_NEAR(line->min.x, grip->min.x + 0.45f * width, 1.0f);
  EXPECT_NEAR(line->max.x, grip->min.x + 0.55f * width, 1.0f);
  const ImVec2 mid((grip->min.x + grip->max.x) / 2, (grip->min.y + grip->max.y) / 2);
  // Far up: every frame of the drag sends, and the handler stops at 60.
  ui.mouse(mid, false);
  draw();
  ui.mouse(mid, true);
  draw();
  // The pointer goes up by 50 in each of four frames, 200 in all, more than the starting height of
  // 140. Each message is applied before the next frame, so the splitter is always given the
  // clamped height.
  for (int i = 1; i <= 4; ++i) {
    ui.mouse(ImVec2(mid.x, mid.y - 50.0f * static_cast<float>(i)), true);
    draw();
    // Moving the messages out leaves the vector's size as it was, so the count after the loop is
    // still the number sent in this frame.
    for (auto& m : out) st.handle_message(std::move(m));
    EXPECT_EQ(out.size(), 1u) << i;
    out.clear();
  }
  EXPECT_FLOAT_EQ(st.prefs.layout.editor_height, 60.0f);
  ui.mouse(ImVec2(mid.x, mid.y - 200.0f), false);
  draw();
  out.clear();
  // A double click on the strip.
  for (bool down : {false, true, false, true, false}) {
    ui.mouse(mid, down);
    draw();
  }
  ASSERT_FALSE(out.empty());
  // Only the last message counts, as the presses before it may have sent heights of their own.
  EXPECT_FLOAT_EQ(std::get<msg::SetEditorHeight>(out.back()).height, 140.0f);
  // A press in the frame the pointer jumps onto the grip (away from the
  // double click) sends nothing: the jump is where the pointer came from,
  // not a drag.
  out.clear();
  // This point is at 80 percent of the width, still on the strip but far enough from the middle
  // that the press does not continue the double click.
  const ImVec2 aside(mid.x + 0.3f * width, mid.y);
  ui.mouse(ImVec2(aside.x, aside.y + 300.0f), false);
  draw();
  // Position and button change in the same frame, so ImGui reports a mouse movement of 300 points
  // together with the press. Taken as a drag, that would throw the height far off.
  ui.mouse(aside, true);
  draw();
  EXPECT_TRUE(out.empty());
  ui.mouse(aside, false);
  draw();
}

// The arrow keys step the height by 16 only while the grip has the keyboard
// focus, which a click gives and a click on another widget takes away.
TEST(EditorSplitter, ArrowKeysStepAFocusedGrip) {
  ImGuiHarness ui;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_UpArrow] = kKeyUp;
  io.KeyMap[ImGuiKey_DownArrow] = kKeyDown;
  AppState st;
  Outbox out;
  std::optional<DrawnWidget> grip, other;
  auto draw = [&] {
    record_widgets(true);
    ui.frame([&] {
      ImGui::Button("Other");
      record_last_item("Other");
      editor_result_splitter(out, st.prefs.layout.editor_height);
    });
    // The rectangles are refreshed on every draw, so the clicks aim at where the widgets were last
    // drawn.
    for (auto& w : take_drawn_widgets()) {
      if (w.label == "Resize the editor") grip = w;
      if (w.label == "Other") other = w;
    }
    record_widgets(false);
  };
  auto centre = [](const DrawnWidget& w) { return ImVec2((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2); };
  auto click = [&](ImVec2 at) {
    for (bool down : {false, true, false}) {
      ui.mouse(at, down);
      draw();
    }
  };
  // One press and release; what it sent is applied and returned.
  auto press = [&](int key) {
    io.KeysDown[key] = true;
    draw();
    io.KeysDown[key] = false;
    draw();
    std::vector<float> sent;
    for (auto& m : out) {
      // The height is noted as sent, before the handler clamps it. This lets the tests tell the
      // widget's own step from the stored value.
      sent.push_back(std::get<msg::SetEditorHeight>(m).height);
      st.handle_message(std::move(m));
    }
    out.clear();
    return sent;
  };
  const ImVec2 away(700, 700);
  ui.mouse(away, false);
  draw();
  ASSERT_TRUE(grip.has_value() && other.has_value());
  EXPECT_TRUE(press(kKeyUp).empty()) << "not focused yet";
  click(centre(*grip));
  // The pointer leaves the grip before the colour is checked, so the highlight can only come from
  // the focus and not from hovering.
  ui.mouse(away, false);
  draw();
  EXPECT_TRUE(out.empty()) << "a click alone sends nothing";
  EXPECT_TRUE(ui.vertices(current_palette().accent_text, grip->min, grip->max).has_value()) << "lit while focused";
  for (float want : {124.0f, 108.0f, 92.0f, 76.0f, 60.0f}) {
    EXPECT_EQ(press(kKeyUp), std::vector<float>{want});
  }
  // The widget does not know the limit: it sends 60 - 16 = 44, and the handler keeps 60. The next
  // step down therefore starts from 60 and gives 76, not from 44.
  EXPECT_EQ(press(kKeyUp), std::vector<float>{44.0f});
  EXPECT_FLOAT_EQ(st.prefs.layout.editor_height, 60.0f) << "the handler stops it at 60";
  EXPECT_EQ(press(kKeyDown), std::vector<float>{76.0f});
  EXPECT_FLOAT_EQ(st.prefs.layout.editor_height, 76.0f);
  click(centre(*other));
  EXPECT_TRUE(press(kKeyDown).empty()) << "the focus moved to another widget";
  EXPECT_TRUE(press(kKeyUp).empty());
  EXPECT_FLOAT_EQ(st.prefs.layout.editor_height, 76.0f);
}

// A middle click on a tab closes it and never selects it.
TEST(QueryTabStrip, AMiddleClickClosesATab) {
  ImGuiHarness ui;
  AppState st;
  st.prefs.view = View::Explore;
  st.explore.tab().query = "RETURN 1";
  st.explore.open_tab("RETURN 2", std::nullopt);
  const std::uint64_t second = st.explore.tabs[1].id;
  // The first tab is made current again, so the click lands on one that is not selected. A
  // selection would show up as a second message.
  st.explore.current_tab = st.explore.tabs[0].id;
  Outbox out;
  record_widgets(true);
  ui.frame([&] { query_tabs(st, out); });
  ui.frame([&] { query_tabs(st, out); });
  std::optional<DrawnWidget> tab;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == "RETURN 2") tab = w;
  }
  record_widgets(false);
  ASSERT_TRUE(tab.has_value());
  out.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(tab->min.x + 8.0f, (tab->min.y + tab->max.y) / 2);
  for (bool down : {false, true, false}) {
    // Button 2 is the middle one in ImGui. It is set directly while the other buttons stay up.
    io.MouseDown[2] = down;
    ui.frame([&] { query_tabs(st, out); });
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<em::CloseTab>(std::get<msg::Explore>(out[0]).message).tab_id, second);
}

// The glyphs the sidebar, its rows and the tab strip draw are baked into
// every merged font of both looks, not left to the fallback box.
TEST(SidebarGlyphs, TheRowGlyphsAreInTheFonts) {
  const char32_t glyphs[] = {U'\u2026', U'\u25CF', U'\u25BE', U'\u25B8', U'\u2605', U'\u2606',
                             U'\u21BB', U'\u270E', U'\u25A0', U'\u25B6', U'\u00D7'};
  for (const Look look : {Look::Quarvel, Look::Classic}) {
    ImGuiHarness ui(look);
    int merged = 0;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      // ConfigDataCount is the number of sources merged into a font, so a count of one means
      // nothing was added to it.
      if (font->ConfigDataCount < 2) continue;  // the toolkit's own font alone
      ++merged;
      for (const char32_t c : glyphs) {
        // The lookup without fallback returns null for a missing glyph, where the plain one would
        // return the replacement box and hide the gap.
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << std::hex << static_cast<unsigned>(c) << " in " << font->GetDebugName();
      }
    }
    // Without this check the test would pass even if no merged font had been found and no glyph
    // looked up.
    EXPECT_GT(merged, 0);
  }
}

// The title row of the current tab for each relation to the library.
TEST(QueryTabStrip, TheTitleRowFollowsTheTabsLink) {
  AppState st;
  library_state(st);
  auto& ex = st.explore;
  // The row is worked out anew on each call from the library and the current tab, so the direct
  // edits below show at once.
  auto row = [&] { return tab_title_row(ex.library, ex.tab()); };
  EXPECT_FALSE(row().shown) << "a fresh tab has no title row";
  st.handle_message(msg::Explore{em::NewSnippetIn{"c2"}});
  EXPECT_TRUE(row().shown);
  EXPECT_EQ(row().collection, "Theirs");
  EXPECT_EQ(row().marker, "\u25cf not saved yet");
  EXPECT_FALSE(row().linked);
  st.handle_message(msg::Explore{em::OpenSnippet{SnippetLink{"c1", "a1"}}});
  EXPECT_EQ(row().title, "mine 1");
  EXPECT_EQ(row().collection, "Mine");
  EXPECT_EQ(row().marker, "");
  ex.tab().query = "RETURN 99";
  EXPECT_EQ(row().marker, "\u25cf unsaved changes");
  // Typing the stored query back removes the marker, so it comes from comparing the tab with the
  // snippet and not from a flag set by editing.
  ex.tab().query = "RETURN 1";
  EXPECT_EQ(row().marker, "");
  ex.tab().database = "films";
  EXPECT_EQ(row().marker, "\u25cf unsaved changes") << "the database counts too";
  // The snippet deleted elsewhere: the tab falls back to no row.
  ex.library.collections[0].snippets.pop_back();
  EXPECT_FALSE(row().shown);
  // The local instance names the target unless a connection is chosen.
  st.current_instance.name = "local";
  EXPECT_EQ(instance_label(st), "local on this computer");
  ex.connections.push_back(SavedConnection{});
  ex.connections.back().id = "k1";
  ex.connections.back().name = "Prod";
  // The connection is selected by its id, while the label shows its name.
  ex.selected_server = "k1";
  EXPECT_EQ(instance_label(st), "Prod");
}

// The strip's underline spans the whole width, and the title row's
// controls send their messages.
TEST(QueryTabStrip, TheStripAndTheTitleRow) {
  ImGuiHarness ui;
  AppState st;
  library_state(st);
  st.prefs.view = View::Explore;
  st.handle_message(msg::Explore{em::OpenSnippet{SnippetLink{"c1", "a0"}}});
  // The editor's one-shot focus request, served as the window would.
  st.focus_editor = false;
  st.editor_cursor_request = false;
  Outbox out;
  record_widgets(true);
  ui.frame([&] { query_tabs_strip(st, out); });
  ui.frame([&] { query_tabs_strip(st, out); });
  std::vector<DrawnWidget> widgets = take_drawn_widgets();
  record_widgets(false);
  auto find = [&](std::string_view label) -> std::optional<DrawnWidget> {
    for (const auto& w : widgets) {
      if (w.label == label) return w;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(find("Snippet name mine 0"));
  ASSERT_TRUE(find("Delete snippet mine 0"));
  const auto* strip = ImGui::FindWindowByName("test/query-tabs_");
  if (!strip) {
    // ImGui builds a child window's full name from its parent's name and an id, so the exact
    // lookup can fail. The search by part of the name then takes the last window that matches.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::string_view(w->Name).find("query-tabs") != std::string_view::npos) strip = w;
    }
  }
  ASSERT_NE(strip, nullptr);
  bool underline = false;
  for (const auto& v : strip->DrawList->VtxBuffer) {
    // One vertex in the border colour at x = 1440 or beyond is enough. The 40 points of slack
    // allow for the padding at the right edge.
    underline |= v.col == current_palette().border_strong && v.pos.x >= 1480.0f - 40.0f;
  }
  EXPECT_TRUE(underline) << "the line reaches the right edge";
  out.clear();
  const auto title = find("Snippet name mine 0");
  for (bool down : {false, true, false}) {
    ui.mouse(ImVec2((title->min.x + title->max.x) / 2, (title->min.y + title->max.y) / 2), down);
    ui.frame([&] { query_tabs_strip(st, out); });
  }
  // Only the rename messages are collected, as the frames may send others too.
  std::vector<RenameTarget> renames;
  for (const auto& m : out) {
    if (const auto* b = std::get_if<msg::BeginRename>(&m)) renames.push_back(b->target);
  }
  ASSERT_EQ(renames.size(), 1u);
  // The target is the tab and not the linked snippet, although the title shown is the snippet's
  // name.
  EXPECT_EQ(renames[0], (RenameTarget{RenameTarget::Tab{st.explore.tab().id}}));
}

// The parameters header shows a failure in the danger colour, and only then.
TEST(ParamsHeader, OnlyAFailureIsDrawnInTheDangerColour) {
  struct Case {
    std::string text;
    bool fails;
  };
  // Blank text counts as valid, not as a failure. The failing cases are a list where a map is
  // expected and a map that is never closed.
  const Case cases[] = {{"", false}, {"  ", false}, {"[1, 2]", true}, {"{a: 1,", true}, {"{a: 1, b: 2}", false}};
  for (const auto& c : cases) {
    ImGuiHarness ui;
    const auto check = parse_params_text(c.text);
    EXPECT_EQ(!check.has_value(), c.fails) << c.text;
    ui.frame([&] { params_header(check); });
    // No rectangle is given, so the colour is not tied to a place in the header. For valid text it
    // must not be found at all.
    EXPECT_EQ(ui.vertices(current_palette().danger).has_value(), c.fails) << c.text;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
