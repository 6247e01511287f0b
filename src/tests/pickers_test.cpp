// The choice pickers drawn as open lists in a bare Dear ImGui context: the
// entries they offer, which is shown selected, and what a click changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imgui_fixture.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// The helpers draw the list anew on each frame, so a lambda passed to them runs several times:
// once in entries, four times in a successful click. A lambda with side effects, such as one that
// adds up changes or sends messages, must allow for that.
class Pickers : public ::testing::Test {
 protected:
  // The labels the list draws, in order.
  std::vector<std::string> entries(const std::function<void()>& list) {
    record_widgets(true);
    ui.frame(list);
    std::vector<std::string> labels;
    for (const auto& w : take_drawn_widgets()) labels.push_back(w.label);
    record_widgets(false);
    return labels;
  }
  // Clicks the entry with the label; false when the list has none.
  bool click(const std::function<void()>& list, std::string_view label) {
    // An entry has no object that could be clicked, so a first frame is drawn just to learn where
    // it lies. The click goes to the centre of its rectangle; if a label occurs twice, the last
    // one drawn is taken.
    record_widgets(true);
    ui.frame(list);
    std::optional<ImVec2> at;
    for (const auto& w : take_drawn_widgets()) {
      if (w.label == label) at = ImVec2((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2);
    }
    record_widgets(false);
    // Leaves before the mouse is touched, so a missing label cannot turn into a click somewhere
    // else.
    if (!at) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = *at;
    // Press and release need a frame each. Dear ImGui finds a click by comparing the button with
    // its state in the previous frame, so changing both within one frame would go unseen.
    io.MouseDown[0] = true;
    ui.frame(list);
    io.MouseDown[0] = false;
    ui.frame(list);
    // This position means "no mouse" to Dear ImGui. The extra frame lets the hover end, so the
    // next call starts with nothing under the pointer.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    ui.frame(list);
    return true;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the interface state that
  // another has left.
  ImGuiHarness ui;
};

TEST_F(Pickers, CommonRuleChangesOnlyOnAnotherEntry) {
  std::uint8_t kind = 3;
  int changes = 0;
  // The picker returns whether it changed the value; added up over the frames, this shows that one
  // click counts as one change.
  const auto list = [&] { changes += value_type_picker(kind); };
  EXPECT_EQ(entries(list), (std::vector<std::string>{"String", "Integer", "Float", "Boolean", "List/map (JSON)",
                                                     "Bytes (hex)", "Null (remove)"}));
  ASSERT_TRUE(click(list, "Boolean"));
  // Counted from 0, Boolean is entry 3 and so already the current one: clicking it reports no
  // change. Bytes (hex) is entry 5, and choosing it reports exactly one.
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(click(list, "Bytes (hex)"));
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(changes, 1);

  std::string rule = "unknownRule";
  const auto rules = [&] { rule_kind_picker(rule); };
  // The label and the stored text differ: the click on this phrase writes maxContinuous over the
  // text that was there before.
  ASSERT_TRUE(click(rules, "Longest run without a break"));
  EXPECT_EQ(rule, "maxContinuous");

  bool flag = true;
  ASSERT_TRUE(click([&] { bool_picker(flag); }, "false"));
  EXPECT_FALSE(flag);

  std::uint32_t direction = 7;
  // A row pairs the value to store with its label. Clicking the first row stores its value 1, not
  // its position 0.
  const std::vector<std::pair<std::uint32_t, std::string>> rows = {{1, "Up"}, {7, "Down"}};
  ASSERT_TRUE(click([&] { choice_list(direction, rows); }, "Up"));
  EXPECT_EQ(direction, 1u);
}

TEST_F(Pickers, ScheduleViewPickers) {
  Schedule all_participants;
  Timeline t;
  t.participant = true;
  all_participants.timelines = {t, t};
  LaneGrouping g = LaneGrouping::AllTimelines;
  // With participants alone, a Resources entry would stand for nothing and is left out. In the
  // mixed schedule below, one timeline that is not a participant is enough to bring it back.
  EXPECT_EQ(entries([&] { timeline_group_picker(g, all_participants); }),
            (std::vector<std::string>{"Participants", "All timelines"}));
  Schedule mixed = all_participants;
  mixed.timelines[0].participant = false;
  const auto lanes = [&] { timeline_group_picker(g, mixed); };
  EXPECT_EQ(entries(lanes), (std::vector<std::string>{"Resources", "Participants", "All timelines"}));
  ASSERT_TRUE(click(lanes, "Resources"));
  EXPECT_EQ(g, LaneGrouping::Resources);

  ScheduleSet set;
  set.schedules.resize(2);
  set.schedules[0].title = "Row 1.a";
  set.schedules[1].title = "Row 1.b";
  std::size_t shown = 0;
  // The entries show the titles, but the picker stores the position in the set: the second title
  // gives 1.
  ASSERT_TRUE(click([&] { schedule_picker(shown, set); }, "Row 1.b"));
  EXPECT_EQ(shown, 1u);

  BarColouring c = BarColouring::Task;
  ASSERT_TRUE(click([&] { bar_colour_picker(c); }, "First timeline"));
  EXPECT_EQ(c, BarColouring::FirstTimeline);
}

TEST_F(Pickers, MembersThatDiffer) {
  // Every click on a constraint kind starts it fresh.
  ConstraintForm form;
  // The label is set to show what a fresh start keeps. The type text is reset by each click, while
  // the label is still there after three.
  form.label = "Person";
  const auto kinds = [&] { constraint_kind_picker(form); };
  ASSERT_TRUE(click(kinds, "Property type"));
  EXPECT_EQ(form.kind, ConstraintInfo::Kind::Type);
  EXPECT_EQ(form.type_text, "STRING");
  // Choosing the current kind again discards the typed DATE and restores STRING. This differs from
  // the pickers above, where a click on the current entry changes nothing.
  form.type_text = "DATE";
  ASSERT_TRUE(click(kinds, "Property type"));
  EXPECT_EQ(form.type_text, "STRING");
  ASSERT_TRUE(click(kinds, "Unique"));
  EXPECT_EQ(form.kind, ConstraintInfo::Kind::Unique);
  EXPECT_EQ(form.type_text, "");
  EXPECT_EQ(form.label, "Person");

  Library empty;
  std::string collection = "c1";
  // The stored id c1 is not in this library. The list still offers just the entry for a new
  // collection and adds none for the unknown id.
  EXPECT_EQ(entries([&] { collection_picker(collection, empty); }), (std::vector<std::string>{"New collection\u2026"}));
  Library lib;
  Collection reports;
  reports.id = "c1";
  reports.name = "Reports";
  lib.collections.push_back(reports);
  const auto collections = [&] { collection_picker(collection, lib); };
  // A new collection is stored as an empty id, so an empty text here is a choice and not a missing
  // value.
  ASSERT_TRUE(click(collections, "New collection\u2026"));
  EXPECT_EQ(collection, "");
  ASSERT_TRUE(click(collections, "Reports"));
  EXPECT_EQ(collection, "c1");

  // The caption picker only sends, also for the current choice; keys sorted.
  Outbox out;
  const std::vector<std::string> keys = {"title", "name"};
  const std::optional<std::string> current = "name";
  const auto captions = [&] { caption_key_picker("Movie", current, keys, out); };
  EXPECT_EQ(entries(captions), (std::vector<std::string>{"auto", "name", "title"}));
  ASSERT_TRUE(click(captions, "name"));
  ASSERT_TRUE(click(captions, "auto"));
  // Drawing alone sends nothing: entries drew one frame and the two clicks four each, yet there
  // are exactly two messages.
  ASSERT_EQ(out.size(), 2u);
  // Both pointers look into the outbox, so nothing may be added to it while they are in use.
  const auto* first = std::get_if<msg::SetLabelCaption>(&out[0]);
  const auto* second = std::get_if<msg::SetLabelCaption>(&out[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->label, "Movie");
  EXPECT_EQ(first->key, "name");
  // The entry auto is sent as an absent key, not as the word.
  EXPECT_EQ(second->key, std::nullopt);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
