// The action rows of the schema dialogs and the instance form: which
// buttons a state enables, what they read, and what a press or Enter sends.
#include <gtest/gtest.h>

#include <map>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// The enabled flag of each control the row drew, by label.
std::map<std::string, bool> drawn(const std::function<void(Outbox&)>& row, Outbox& out) {
  ImGuiHarness ui;
  record_widgets(true);
  ui.frame([&] { row(out); });
  std::map<std::string, bool> enabled;
  for (const auto& w : take_drawn_widgets()) enabled[w.label] = w.enabled;
  record_widgets(false);
  return enabled;
}

TEST(FormRows, SchemaAndInstanceRowsEnableWhatTheirStateAllows) {
  using Enabled = std::map<std::string, bool>;
  const std::expected<std::string, std::string> statement = "CREATE INDEX IF NOT EXISTS FOR (n:`A`) ON (n.`x`)";
  const std::expected<std::string, std::string> reason = std::unexpected(std::string("Enter a label."));
  struct Case {
    std::string name;
    std::function<void(Outbox&)> row;
    Enabled expected;
  };
  InstanceForm fresh, busy, editing;
  busy.busy = true;
  editing.editing = "dev";
  const Case cases[] = {
      {"schema: a statement", [&](Outbox& o) { schema_form_buttons(false, "Create index", statement, o); },
       {{"Create index", true}, {"Cancel", true}}},
      {"schema: no statement", [&](Outbox& o) { schema_form_buttons(false, "Create index", reason, o); },
       {{"Create index", false}, {"Cancel", true}}},
      {"schema: busy", [&](Outbox& o) { schema_form_buttons(true, "Drop", statement, o); },
       {{"Working\u2026", false}, {"Cancel", true}}},
      {"instance: new", [&](Outbox& o) { instance_form_buttons(fresh, false, o); },
       {{"Create instance", true}, {"Cancel", true}}},
      {"instance: edit", [&](Outbox& o) { instance_form_buttons(editing, false, o); }, {{"Save", true}, {"Cancel", true}}},
      {"instance: busy", [&](Outbox& o) { instance_form_buttons(busy, false, o); },
       {{"Working\u2026", false}, {"Cancel", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox out;
    EXPECT_EQ(drawn(c.row, out), c.expected);
    EXPECT_TRUE(out.empty());
  }
  // Enter in the name field submits like a press, but not while busy.
  Outbox out;
  drawn([&](Outbox& o) { instance_form_buttons(fresh, true, o); }, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<instance_msg::Submit>(std::get<msg::InstanceMessage>(out[0]).message));
  out.clear();
  drawn([&](Outbox& o) { instance_form_buttons(busy, true, o); }, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
