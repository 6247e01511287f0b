/*
 * Draws the snippet dialogs in an ImGui test harness, presses their controls with a simulated
 * mouse and checks the messages they emit. A test passes a drawing lambda to click, which finds
 * the control by its label and collects what the lambda put into the Outbox; explore_of then
 * unwraps messages meant for the Explore state. The form test also feeds such messages back into
 * ExploreState, so that form and state are checked together. The preview and sentence texts are
 * compared directly, without a click.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "client/effects.h"
#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/snippet_dialogs.h"
#include "drawn_widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;
namespace em = explore_msg;

// Presses and releases the control and returns the messages of those frames.
Outbox click(ImGuiHarness& ui, std::string_view label, const std::function<void(Outbox&)>& draw) {
  // One drawing comes first because a control has a position only after it was laid out. The
  // clicks below then rely on the same lambda putting it in the same place.
  const auto target = test::find_widget(test::drawn(ui, draw), label);
  // An ASSERT can't be used in a function that returns a value. A missing control therefore gives
  // an empty Outbox, and the caller's check of the message count stops the test.
  EXPECT_TRUE(target.has_value()) << "no control " << label;
  Outbox out;
  if (!target) return out;
  const ImVec2 at((target->min.x + target->max.x) / 2, (target->min.y + target->max.y) / 2);
  // The pointer arrives with the button up, so the control is hovered before the press, and ImGui
  // buttons by default report a click on release. All three frames add to the same Outbox, so a
  // control that emitted on press and on release would show two messages.
  for (bool down : {false, true, false}) {
    ui.mouse(at, down);
    ui.frame([&] { draw(out); });
  }
  // Moves the pointer off and draws once more, so that no hover or pressed state reaches the next
  // click on the same harness.
  ui.mouse(ImVec2(-100, -100), false);
  Outbox ignored;
  ui.frame([&] { draw(ignored); });
  return out;
}

// std::get throws when the message is of another kind, so a wrong message fails the test. The
// result refers into m, which must outlive it.
const ExploreMsg& explore_of(const Message& m) { return std::get<msg::Explore>(m).message; }

TEST(SnippetDialogs, QueryPreviewShowsFourLines) {
  // Four lines are shown and the rest counted: ten lines give 10 - 4 = 6 more. One line break at
  // the end starts no new line, so "\n\n" becomes "\n". CR LF ends a line, while a CR alone stays
  // in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\nc\nd", "a\nb\nc\nd"},
      {"a\nb\nc\nd\n", "a\nb\nc\nd"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "1\n2\n3\n4\n\u2026 6 more lines"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\rb", "a\rb"},
      {"", ""},
      {"\n\n", "\n"},
  };
  for (const auto& [query, shown] : cases) EXPECT_EQ(snippet_preview_text(query), shown) << query;
  // Drawn, each of the five is a line of its own, and a long one is cut
  // rather than wrapped, so the dialog stays short.
  ImGuiHarness ui;
  // A group spans all that is drawn inside it, so its size is the height of the whole preview.
  const auto height = [&](std::string_view query) {
    float h = 0;
    ui.frame([&] {
      ImGui::BeginGroup();
      snippet_preview(query, 300.0f);
      ImGui::EndGroup();
      h = ImGui::GetItemRectSize().y;
    });
    return h;
  };
  const float one = height("1");
  // Six lines are drawn as four and the "more" line, five in all, which is four more than the
  // single line measured first.
  EXPECT_GE(height("1\n2\n3\n4\n5\n6") - one, 4 * 11.5f);
  std::string long_line = "RETURN 1";
  for (int i = 0; i < 200; ++i) long_line += fmt::format(" + {}", i);
  // Two lines add one line of height. If the 200 terms wrapped at a width of 300, they would add
  // many more.
  EXPECT_LT(height(long_line + "\n2") - one, 2 * 11.5f);
}

TEST(SnippetDialogs, DeleteConfirmationSentences) {
  EXPECT_EQ(delete_collection_sentence(0), "The collection is deleted. It has no snippets.");
  EXPECT_EQ(delete_collection_sentence(1), "Your snippets will be lost. The collection is deleted with its snippet.");
  EXPECT_EQ(delete_collection_sentence(7),
            "Your snippets will be lost. The collection is deleted with all 7 of its snippets.");
}

TEST(SnippetDialogs, TheCollectionMenu) {
  ImGuiHarness ui;
  Collection c;
  c.id = "c4";
  c.name = "Mine";
  struct Case {
    std::size_t position, count;
    bool up, down;
  };
  for (const Case k : {Case{0, 1, false, false}, Case{0, 3, false, true}, Case{2, 3, true, false}}) {
    const auto widgets = drawn(ui, [&](Outbox& out) { collection_menu(c, k.position, k.count, out); });
    ASSERT_TRUE(test::find_widget(widgets, "Move up") && test::find_widget(widgets, "Move down"));
    EXPECT_EQ(test::find_widget(widgets, "Move up")->enabled, k.up) << k.position << " of " << k.count;
    EXPECT_EQ(test::find_widget(widgets, "Move down")->enabled, k.down) << k.position << " of " << k.count;
  }
  // The middle one of three has both move entries enabled. Moves name gaps in the present order:
  // from position 1, up is gap 0 and down is gap 3, since gaps 1 and 2 are its own edges.
  const auto menu = [&](Outbox& out) { collection_menu(c, 1, 3, out); };
  struct Pick {
    const char* entry;
    std::function<void(const Outbox&)> check;
  };
  const Pick picks[] = {
      {"New snippet", [](const Outbox& o) { EXPECT_EQ(std::get<em::NewSnippetIn>(explore_of(o.at(0))).collection, "c4"); }},
      {"Save the current query here\u2026",
       [](const Outbox& o) { EXPECT_EQ(std::get<em::OpenSnippetForm>(explore_of(o.at(0))).collection, "c4"); }},
      {"Rename",
       [](const Outbox& o) {
         EXPECT_EQ(std::get<msg::BeginRename>(o.at(0)).target, (RenameTarget{RenameTarget::Collection{"c4"}}));
       }},
      {"Edit name and description\u2026",
       [](const Outbox& o) { EXPECT_EQ(std::get<em::EditCollection>(explore_of(o.at(0))).collection, "c4"); }},
      {"Export\u2026",
       [](const Outbox& o) {
         const FileRequest& r = std::get<msg::ChooseTransferFile>(o.at(0)).request;
         EXPECT_EQ(r.kind, FileRequestKind::ExportCollection);
         // The id of the collection travels in the request's text field.
         EXPECT_EQ(r.text, "c4");
       }},
      {"Move up", [](const Outbox& o) { EXPECT_EQ(std::get<em::MoveCollection>(explore_of(o.at(0))).to, 0u); }},
      {"Move down", [](const Outbox& o) { EXPECT_EQ(std::get<em::MoveCollection>(explore_of(o.at(0))).to, 3u); }},
      {"Delete\u2026",
       [](const Outbox& o) { EXPECT_EQ(std::get<em::AskDeleteCollection>(explore_of(o.at(0))).collection, "c4"); }},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.entry);
    const Outbox out = click(ui, p.entry, menu);
    ASSERT_EQ(out.size(), 1u);
    p.check(out);
  }
}

// The form's messages, applied as the handler would, save the collection.
TEST(SnippetDialogs, SaveCollectionYieldsItsForm) {
  ImGuiHarness ui;
  ExploreState ex;
  std::vector<Effect> effects;
  ex.update(em::NewCollection{}, effects, 1);
  ex.collection_form->name = "Weekly";
  ex.collection_form->description = "numbers";
  // An error left from an earlier attempt must not keep the form from being saved.
  ex.collection_form->error = "Give the collection a name.";
  const auto widgets = drawn(ui, [&](Outbox& out) { collection_form_body(*ex.collection_form, out); });
  EXPECT_FALSE(test::find_widget(widgets, "Delete\u2026"));  // a new collection has no delete or export
  EXPECT_FALSE(test::find_widget(widgets, "Export\u2026"));
  const Outbox out = click(ui, "Save collection", [&](Outbox& o) { collection_form_body(*ex.collection_form, o); });
  ASSERT_EQ(out.size(), 1u);
  for (const auto& m : out) ex.update(explore_of(m), effects, 5);
  EXPECT_FALSE(ex.collection_form);
  ASSERT_EQ(ex.library.collections.size(), 1u);
  EXPECT_EQ(ex.library.collections[0].name, "Weekly");
  EXPECT_EQ(ex.library.collections[0].description, "numbers");

  // An edited one: "Delete…" closes the form, then asks.
  ex.update(em::EditCollection{ex.library.collections[0].id}, effects, 6);
  const Outbox del = click(ui, "Delete\u2026", [&](Outbox& o) { collection_form_body(*ex.collection_form, o); });
  ASSERT_EQ(del.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<em::CloseCollectionForm>(explore_of(del[0])));
  EXPECT_TRUE(std::holds_alternative<em::AskDeleteCollection>(explore_of(del[1])));
  // The two messages in del were never applied, so the form is still open and can be drawn again.
  const Outbox exp = click(ui, "Export\u2026", [&](Outbox& o) { collection_form_body(*ex.collection_form, o); });
  ASSERT_EQ(exp.size(), 1u);
  EXPECT_EQ(std::get<msg::ChooseTransferFile>(exp[0]).request.kind, FileRequestKind::ExportCollection);
}

TEST(SnippetDialogs, DeleteConfirmationAndTabButton) {
  ImGuiHarness ui;
  Library lib;
  const std::string c = *lib.add_collection("Mine", "", 0);
  const SnippetLink top = *lib.add_snippet(c, SnippetInput{"top", "", "RETURN 1", "", ""}, std::nullopt, 0);
  const Outbox yes = click(ui, "Delete collection", [&](Outbox& o) { delete_collection_body(lib.collections[0], o); });
  ASSERT_EQ(yes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<em::ConfirmDeleteCollection>(explore_of(yes[0])));

  QueryTab tab = QueryTab::make(3, std::nullopt, "RETURN 1");
  tab.link = top;
  // The tab was given no title, so "top" in the label has to come from the snippet its link points
  // to.
  const Outbox del = click(ui, "Delete snippet top", [&](Outbox& o) { snippet_tab_button(lib, tab, o); });
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(std::get<em::RemoveSnippet>(explore_of(del[0])).snippet, top);
  // A new-snippet tab offers "Discard"; a plain one nothing.
  tab.link.reset();
  tab.save_into = c;
  tab.title = "New snippet";
  const Outbox discard = click(ui, "Discard New snippet", [&](Outbox& o) { snippet_tab_button(lib, tab, o); });
  ASSERT_EQ(discard.size(), 1u);
  EXPECT_EQ(std::get<em::CloseTab>(explore_of(discard[0])).tab_id, 3u);
  // With neither a link nor a collection to save into, no widget at all is drawn.
  tab.save_into.reset();
  EXPECT_TRUE(drawn(ui, [&](Outbox& o) { snippet_tab_button(lib, tab, o); }).empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
