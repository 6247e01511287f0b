// The choice boxes of the log pane, the schema dialogs and the snippet form,
// opened and chosen from as a user does: each box offers its picker's
// entries, and a choice sends the form or filter with the picker's value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"
#include "widget_clicks.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::click_control;
using test::ImGuiHarness;
namespace em = explore_msg;

// One row of the table: arrange puts the state in place so that the box is drawn, box and entry
// are the labels clicked in turn, and check looks at what the second click sent.
struct ChoiceCase {
  const char* name;
  std::function<void(AppState&)> arrange;
  std::string box;
  std::string entry;
  std::function<void(const Outbox&)> check;
};

// Draws all the parts that hold a box, so one function serves every row; the arranged state
// decides which of them appear. end_modals comes after the dialogs, as the last call of the frame.
void shell_parts(const AppState& st, Outbox& out) {
  log_pane(st, out);
  app_dialogs(st, out);
  end_modals();
}

// Returns the single message in the outbox as an M. It uses EXPECT because gtest's ASSERT macros
// can't be used in a function that returns a value. On a mismatch the failure is recorded and the
// caller reads a default M, so it must be default constructible.
template <class M>
const M& only_explore(const Outbox& out) {
  // Static, so that the reference returned outlives the call.
  static const M none{};
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1) return none;
  const auto* e = std::get_if<msg::Explore>(&out[0]);
  const M* m = e ? std::get_if<M>(&e->message) : nullptr;
  EXPECT_NE(m, nullptr);
  return m ? *m : none;
}

TEST(DialogChoices, EachBoxSendsItsPickersValue) {
  using CK = ConstraintInfo::Kind;
  const std::vector<ChoiceCase> cases = {
      {"log level", [](AppState& s) { s.prefs.layout.log_open = true; }, "##log-level", "WARN",
       [](const Outbox& out) {
         ASSERT_EQ(out.size(), 1u);
         const auto* m = std::get_if<msg::SetLogLevel>(&out[0]);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->level, LogLevel::Warn);
       }},
      {"the current log level sends nothing",
       [](AppState& s) {
         s.prefs.layout.log_open = true;
         // The entry picked is the level already set, so the choice must send nothing.
         s.log_filter.min_level = LogLevel::Info;
       },
       "##log-level", "INFO", [](const Outbox& out) { EXPECT_TRUE(out.empty()); }},
      {"index kind", [](AppState& s) { s.explore.index_form = IndexForm{}; }, "##index-kind", "Vector",
       [](const Outbox& out) { EXPECT_EQ(only_explore<em::IndexFormChanged>(out).form.kind, IndexKind::Vector); }},
      {"similarity",
       [](AppState& s) {
         s.explore.index_form = IndexForm{};
         s.explore.index_form->kind = IndexKind::Vector;
       },
       "##similarity", "euclidean",
       [](const Outbox& out) {
         const auto& f = only_explore<em::IndexFormChanged>(out).form;
         EXPECT_EQ(f.similarity, "euclidean");
         // The message carries the whole form, so a field that was not touched must come back as
         // it was.
         EXPECT_EQ(f.kind, IndexKind::Vector);
       }},
      {"constraint kind offers each unique", [](AppState& s) { s.explore.constraint_form = ConstraintForm{}; },
       "##constraint-kind", "Each unique",
       [](const Outbox& out) { EXPECT_EQ(only_explore<em::ConstraintFormChanged>(out).form.kind, CK::EachUnique); }},
      {"property type starts at STRING", [](AppState& s) { s.explore.constraint_form = ConstraintForm{}; },
       "##constraint-kind", "Property type",
       [](const Outbox& out) {
         const auto& f = only_explore<em::ConstraintFormChanged>(out).form;
         EXPECT_EQ(f.kind, CK::Type);
         // The kind and its first type arrive in one message, without a second choice by the user.
         EXPECT_EQ(f.type_text, "STRING");
       }},
      {"property type's type",
       [](AppState& s) {
         s.explore.constraint_form = ConstraintForm{};
         s.explore.constraint_form->kind = CK::Type;
         s.explore.constraint_form->type_text = "STRING";
         s.explore.constraint_form->label = "P";
       },
       "##constraint-type", "ZONED DATETIME",
       [](const Outbox& out) {
         const auto& f = only_explore<em::ConstraintFormChanged>(out).form;
         EXPECT_EQ(f.type_text, "ZONED DATETIME");
         EXPECT_EQ(f.label, "P");
       }},
      {"snippet collection",
       [](AppState& s) {
         // The box lists the collection by its name, Mine, but the form must receive its id, c1.
         s.explore.library.collections = {Collection{"c1", "Mine", "", {}, false, 0}};
         s.explore.snippet_form = SnippetForm{};
         s.explore.snippet_form->name = "x";
       },
       "##snippet-collection", "Mine",
       [](const Outbox& out) {
         const auto& f = only_explore<em::SnippetFormChanged>(out).form;
         EXPECT_EQ(f.collection, "c1");
         EXPECT_EQ(f.name, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context and state for each row, so no open box or earlier form reaches the next one.
    ImGuiHarness ui;
    AppState st;
    c.arrange(st);
    const auto draw = [&](Outbox& out) { shell_parts(st, out); };
    // The first click only opens the box and must send nothing. The second picks the entry.
    // Messages are not applied to the state, so check sees the choice against the form as
    // arranged.
    EXPECT_TRUE(click_control(ui, c.box, draw).empty());
    c.check(click_control(ui, c.entry, draw));
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
