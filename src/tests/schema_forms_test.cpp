// The schema forms: the controller's states, and their statements run on a
// query thread against the project's own server.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixtures.h"
#include "server/bolt_server.h"
#include "shell/state.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace em = explore_msg;

std::vector<WorkerRequest> requests(const std::vector<Effect>& effects) {
  std::vector<WorkerRequest> out;
  for (const auto& e : effects) {
    if (const auto* job = std::get_if<Effect::RunJob>(&e.effect)) out.push_back(job->job.request);
  }
  return out;
}

TEST(SchemaForms, SubmitRunsTheFirstOpenIdleFormAndOutcomesLandWhereTheyBelong) {
  ExploreState ex;
  std::vector<Effect> effects;
  ex.update(em::OpenIndexForm{}, effects, 0);
  ex.update(em::AskDrop{"index :A(x)", "DROP INDEX `i`"}, effects, 0);
  // A form that gives no statement runs nothing and says why.
  ex.update(em::SubmitSchemaForm{}, effects, 0);
  EXPECT_EQ(ex.index_form->error, "Enter a label.");
  EXPECT_FALSE(ex.index_form->busy);
  EXPECT_TRUE(effects.empty());
  // Typing keeps the error until the next submit.
  IndexForm typed;
  typed.label = "Person";
  typed.properties = "name";
  typed.busy = true;  // not the view's to set
  ex.update(em::IndexFormChanged{typed}, effects, 0);
  EXPECT_EQ(ex.index_form->label, "Person");
  EXPECT_EQ(ex.index_form->error, "Enter a label.");
  EXPECT_FALSE(ex.index_form->busy);
  // Only the index form's statement runs, though the drop is open too.
  ex.update(em::SubmitSchemaForm{}, effects, 0);
  ASSERT_EQ(requests(effects).size(), 1u);
  EXPECT_EQ(std::get<worker_request::RunStatement>(requests(effects)[0]).statement,
            "CREATE INDEX IF NOT EXISTS FOR (n:`Person`) ON (n.`name`)");
  EXPECT_TRUE(ex.index_form->busy);
  EXPECT_FALSE(ex.index_form->error);
  EXPECT_FALSE(ex.pending_drop->busy);
  // A busy form is not submitted again; the idle drop is.
  effects.clear();
  ex.update(em::SubmitSchemaForm{}, effects, 0);
  ASSERT_EQ(requests(effects).size(), 1u);
  EXPECT_EQ(std::get<worker_request::RunStatement>(requests(effects)[0]).statement, "DROP INDEX `i`");
  // A refusal goes to the first open form, which becomes idle again.
  ex.update(em::SchemaStatementDone{"index exists"}, effects, 0);
  EXPECT_EQ(ex.index_form->error, "index exists");
  EXPECT_FALSE(ex.index_form->busy);
  // Success closes every form and reads the schema again.
  effects.clear();
  ex.update(em::SchemaStatementDone{std::nullopt}, effects, 0);
  EXPECT_FALSE(ex.index_form || ex.constraint_form || ex.pending_drop);
  ASSERT_EQ(requests(effects).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<worker_request::ReadSchema>(requests(effects)[0]));
  // A late failure with every form closed becomes the notice.
  ex.update(em::SchemaStatementDone{"too late"}, effects, 0);
  EXPECT_EQ(ex.error_notice, "too late");
  // A change of a closed form is dropped.
  ex.update(em::ConstraintFormChanged{ConstraintForm{}}, effects, 0);
  EXPECT_FALSE(ex.constraint_form);
}

// The index form creates an index that a second connection lists, and the
// drop confirmation removes it again.
TEST(SchemaForms, AnIndexIsCreatedAndDroppedOnTheServer) {
  auto bolt = test::start_test_server([](server::ServerSettings& s) { s.initial_user = "ann"; });
  ASSERT_TRUE(bolt);
  const std::string url = test::bolt_url(*bolt);

  test::TempDir dir;
  test::FixedClock clock{1'700'000'000'000};
  auto store = std::make_shared<test::FakeSecretStore>();
  AppState st;
  st.fs = posix_file_system();
  st.data_folder = dir.path();
  st.clock = &clock;
  st.secret_store = store;
  st.secret_cache = std::make_unique<SecretCache>(store, [] {});
  auto [tx, rx] = Channel<Message>::make();
  st.task_sender = std::move(tx);
  st.task_messages = std::move(rx);
  st.start_query_threads();
  st.explore.connections.push_back(SavedConnection{"c1", "local", url, "ann", "", std::nullopt});
  st.explore.select_server("c1");
  st.transient_passwords["c1"] = "secretpass";

  auto apply = [&](ExploreMsg m) {
    st.apply_explore(std::move(m));
    st.run_effects();
  };
  auto wait_idle = [&] {
    for (int i = 0; i < 1000; ++i) {
      st.drain_task_messages();
      st.run_effects();
      const bool busy = (st.explore.index_form && st.explore.index_form->busy) ||
                        (st.explore.pending_drop && st.explore.pending_drop->busy);
      if (!busy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // "label:property" of each index that a second connection lists.
  auto listed = [&] {
    auto c = BoltClient::connect(url, "ann", "secretpass", std::nullopt);
    EXPECT_TRUE(c) << c.error().display();
    std::vector<std::string> found;
    if (!c) return found;
    auto r = c->run("SHOW INDEXES", "", {}, 1000);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return found;
    const auto at = [&](std::string_view name) {
      const auto col = std::find(r->columns.begin(), r->columns.end(), name);
      EXPECT_NE(col, r->columns.end()) << name;
      return static_cast<std::size_t>(col - r->columns.begin());
    };
    const std::size_t label = at("label"), property = at("property");
    if (label >= r->columns.size() || property >= r->columns.size()) return found;
    for (const auto& row : r->rows) {
      if (row.at(label).is(bolt::BoltValue::Kind::String) && row.at(property).is(bolt::BoltValue::Kind::String)) {
        found.push_back(row.at(label).as_string() + ":" + row.at(property).as_string());
      }
    }
    return found;
  };
  const auto has = [](const std::vector<std::string>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };

  ASSERT_FALSE(has(listed(), "Person:name"));
  apply(em::OpenIndexForm{});
  IndexForm f;
  f.label = "Person";
  f.properties = "name";
  apply(em::IndexFormChanged{f});
  apply(em::SubmitSchemaForm{});
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(st.explore.index_form.has_value()) << st.explore.index_form->error.value_or("");
  EXPECT_TRUE(has(listed(), "Person:name"));

  // The drop the information panel offers for that index.
  IndexInfo index;
  index.kind = IndexKind::Index;
  index.label = "Person";
  index.properties = {"name"};
  apply(em::AskDrop{"index :Person(name)", drop_index_cypher(index)});
  apply(em::SubmitSchemaForm{});
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(st.explore.pending_drop.has_value()) << st.explore.pending_drop->error.value_or("");
  EXPECT_FALSE(has(listed(), "Person:name"));

  // A statement the server refuses stays in the form that sent it.
  apply(em::AskDrop{"nothing", "DROP INDEX `nothing_here`"});
  apply(em::SubmitSchemaForm{});
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(st.explore.pending_drop.has_value());
  EXPECT_TRUE(st.explore.pending_drop->error.has_value());
  st.stop_workers(std::chrono::milliseconds(3000));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
