// The rows the new-index dialog shows for each kind, and that a frame
// without an edit sends nothing back.
#include <gtest/gtest.h>

#include "drawn_widgets.h"
#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::drawn;
using test::find_widget;
using test::ImGuiHarness;

// Both tests draw through this pair, so end_modals follows app_dialogs within the same frame,
// whether the frame is run by the harness directly or through drawn.
void dialogs(const AppState& st, Outbox& out) {
  app_dialogs(st, out);
  end_modals();
}

TEST(SchemaDialogRows, EachIndexKindShowsItsOwnFields) {
  struct Case {
    IndexKind kind;
    // Compared with the presence of each row, so an extra row fails the test just as a missing one
    // does.
    bool option, similarity;
  };
  // Full-text has the option row without the similarity row, so one shared condition could not
  // produce both; of these four kinds only the vector one shows the two together.
  const Case cases[] = {{IndexKind::Range, false, false},
                        {IndexKind::Vector, true, true},
                        {IndexKind::FullText, true, false},
                        {IndexKind::Relationship, false, false}};
  for (const auto& c : cases) {
    ImGuiHarness ui;
    AppState st;
    st.explore.index_form = IndexForm{};
    st.explore.index_form->kind = c.kind;
    const auto widgets = drawn(ui, [&](Outbox& o) { dialogs(st, o); });
    const int kind = static_cast<int>(c.kind);
    EXPECT_TRUE(find_widget(widgets, "##index-label")) << kind;
    EXPECT_EQ(find_widget(widgets, "##index-option").has_value(), c.option) << kind;
    EXPECT_EQ(find_widget(widgets, "##similarity").has_value(), c.similarity) << kind;
    // Without a label and a property there is no statement, and the button
    // stays off.
    bool reason = false;
    // Only the prefix is matched, so the wording after the colon can change without touching this
    // test.
    for (const auto& w : widgets) reason |= w.label.starts_with("no statement:");
    EXPECT_TRUE(reason) << kind;
    const auto create = find_widget(widgets, "Create index");
    // Stops here if the button was not drawn, because the next check dereferences the result.
    ASSERT_TRUE(create) << kind;
    EXPECT_FALSE(create->enabled) << kind;
  }
}

TEST(SchemaDialogRows, AFrameWithoutAnEditSendsNothing) {
  ImGuiHarness ui;
  AppState st;
  st.explore.index_form = IndexForm{};
  st.explore.index_form->label = "Person";
  st.explore.index_form->properties = "name";
  st.explore.index_form->error = std::string("refused");
  Outbox out;
  // The three frames share one outbox, so a message sent by any of them, the first included, is
  // caught by the check after the loop.
  for (int i = 0; i < 3; ++i) ui.frame([&] { dialogs(st, out); });
  EXPECT_TRUE(out.empty());
  const auto widgets = drawn(ui, [&](Outbox& o) { dialogs(st, o); });
  // The form holds a complete statement and an earlier refusal at once, and both must be shown:
  // the error does not replace the statement.
  EXPECT_TRUE(find_widget(widgets, "statement:CREATE INDEX IF NOT EXISTS FOR (n:`Person`) ON (n.`name`)"));
  EXPECT_TRUE(find_widget(widgets, "error:refused"));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
