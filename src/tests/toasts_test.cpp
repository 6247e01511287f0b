/*
 * Follows toasts from push to expiry, undo or closing, with most attention to removals that can be
 * undone. Removing a connection takes it out of the list at once, but its stored password goes
 * only when the toast is finalised: by time, by a fourth toast, by a request to finalise all, or
 * on quitting. Messages go into a real AppState, and most checks read the effects it has queued.
 * Time comes from a fixed clock with separate wall and monotonic readings.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_fixtures.h"
#include "shell/state.h"
#include "state_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace em = explore_msg;

// The id names the stored password, as "connection:" and the id, while the name is what the toast
// shows.
SavedConnection connection(std::string id, std::string name) {
  SavedConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.endpoint = "bolt://h:7687";
  c.user = "u";
  return c;
}

// The state keeps a pointer to the clock, so state is declared last: members are destroyed in
// reverse order, and the clock outlives it.
class Toasts : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test::make_state(dir / "data", store, &clock);
    ASSERT_NE(state, nullptr);
    st().explore.connections = {connection("c1", "films"), connection("c2", "music"), connection("c3", "books")};
  }
  AppState& st() { return *state; }
  void explore(ExploreMsg m) { st().handle_message(msg::Explore{std::move(m)}); }
  // Lists the passwords queued for deletion, in order. It sees what has been queued since effects
  // was last cleared.
  std::vector<std::string> deleted_secrets() const {
    std::vector<std::string> out;
    for (const auto& e : state->effects) {
      if (const auto* d = std::get_if<Effect::DeleteSecret>(&e.effect)) out.push_back(d->entry);
    }
    return out;
  }
  std::size_t saves(StoredFile f) const {
    std::size_t n = 0;
    for (const auto& e : state->effects) {
      const auto* s = std::get_if<Effect::SaveFile>(&e.effect);
      n += s && s->file == f;
    }
    return n;
  }
  std::vector<std::string> connection_ids() const {
    std::vector<std::string> out;
    for (const auto& c : state->explore.connections) out.push_back(c.id);
    return out;
  }

  test::TempDir dir;
  test::FixedClock clock{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<AppState> state;
};

TEST_F(Toasts, EachKindLivesExactlyItsLifetime) {
  struct Case {
    std::function<void(AppState&)> push;
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {[](AppState& s) { s.push_toast("i", ToastKind::Info); }, 4000},
      {[](AppState& s) { s.push_toast("w", ToastKind::Warning); }, 9000},
      {[](AppState& s) { s.push_toast("e", ToastKind::Error); }, 9000},
      {[](AppState& s) { s.handle_message(msg::Explore{em::DeleteConnection{"c1"}}); }, 8000},
  };
  for (const auto& c : cases) {
    // Starts each case with a new state, so the toast ids begin at 1 again and nothing is left
    // from the case before.
    SetUp();
    clock.set_mono_ms(5'000);
    c.push(st());
    ASSERT_EQ(st().toasts.size(), 1u);
    EXPECT_EQ(st().toasts[0].id, 1u);
    EXPECT_EQ(st().next_toast_wait_ms(), std::min<std::int64_t>(c.lifetime, 10000));
    // The deadline itself counts as expired. An Info toast pushed at 5000 is still there at 8999
    // and gone at 9000.
    st().handle_message(msg::ExpireToasts{5'000 + c.lifetime - 1});
    EXPECT_EQ(st().toasts.size(), 1u) << c.lifetime;
    st().handle_message(msg::ExpireToasts{5'000 + c.lifetime});
    EXPECT_TRUE(st().toasts.empty()) << c.lifetime;
  }
  // Past its deadline the frame still comes back after 16 ms at least.
  st().push_toast("late", ToastKind::Info);
  // The toast was due at 9000 and nothing has expired it, so the time left is far below zero; the
  // wait is raised to 16 ms.
  clock.set_mono_ms(5'000 + 999'999);
  EXPECT_EQ(st().next_toast_wait_ms(), 16);
}

TEST_F(Toasts, AWallClockSetBackDoesNotHoldADeletionPending) {
  clock.set_mono_ms(1'000);
  explore(em::DeleteConnection{"c2"});
  clock.set_ms(1'600'000'000'000);  // a day back and more
  // The removal at 1000 ms lives 8000 ms, so 9000 is exactly its deadline on the monotonic clock.
  // Measured by the wall clock, it would have years to go.
  clock.set_mono_ms(9'000);
  st().expire_toasts();
  EXPECT_TRUE(st().toasts.empty());
  EXPECT_EQ(deleted_secrets(), std::vector<std::string>{"connection:c2"});
}

TEST_F(Toasts, TheFourthToastFinalisesTheOldestDeletion) {
  explore(em::DeleteConnection{"c1"});
  EXPECT_EQ(st().toasts.back().text, "Removed films");
  st().push_toast("a", ToastKind::Info);
  st().push_toast("b", ToastKind::Info);
  EXPECT_TRUE(deleted_secrets().empty());
  // Three toasts fit. The fourth pushes out the removal of c1, which can then no longer be undone,
  // so its password is deleted now.
  st().push_toast("c", ToastKind::Info);
  EXPECT_EQ(deleted_secrets(), std::vector<std::string>{"connection:c1"});
  EXPECT_EQ(st().toasts.front().text, "a");
}

TEST_F(Toasts, UndoPutsItemsBackWhereTheyWere) {
  // A removed connection returns to its index, or the end of a shorter list.
  explore(em::DeleteConnection{"c2"});
  st().handle_message(msg::UndoToast{st().toasts.back().id});
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"c1", "c2", "c3"}));
  explore(em::DeleteConnection{"c3"});
  // The ids are kept because later removals add toasts behind this one. Three removals are as many
  // as fit, so none is finalised before its undo.
  const std::uint64_t undo_c3 = st().toasts.back().id;
  explore(em::DeleteConnection{"c1"});
  explore(em::DeleteConnection{"c2"});
  EXPECT_EQ(st().toasts.size(), 3u);
  // c3 was at index 2, but the list is empty by now, so it goes to the end.
  st().handle_message(msg::UndoToast{undo_c3});
  EXPECT_EQ(connection_ids(), std::vector<std::string>{"c3"});
  EXPECT_GE(saves(StoredFile::ConnectionsFile), 1u);

  // The id came back meanwhile: the live one stays, the file is still saved,
  // and finalising the other removal must not delete the live password.
  st().effects.clear();
  // The undo took away the toast of c3, which leaves c1 first and c2 second.
  const std::uint64_t undo_c1 = st().toasts[0].id;
  st().explore.connections.push_back(connection("c1", "films again"));
  st().handle_message(msg::UndoToast{undo_c1});
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"c3", "c1"}));
  EXPECT_EQ(st().explore.connections[1].name, "films again");
  EXPECT_EQ(saves(StoredFile::ConnectionsFile), 1u);
  st().explore.connections.push_back(connection("c2", "music again"));
  // Only the removal of c2 is still pending. Password entries are named by id, so deleting its
  // entry would take the password of the new c2.
  st().handle_message(msg::FinalizeAllToasts{});
  EXPECT_TRUE(deleted_secrets().empty());

  // History: back at its index unless the same text is there again.
  st().explore.history.entries = {{"RETURN 1", "", 1, false}, {"RETURN 2", "", 2, false}};
  explore(em::RemoveHistoryEntry{0});
  EXPECT_EQ(st().toasts.back().text, "Removed from history");
  st().handle_message(msg::UndoToast{st().toasts.back().id});
  // Index 0 shows that the entry went back to its place and was not appended after RETURN 2.
  EXPECT_EQ(st().explore.history.entries[0].query, "RETURN 1");

  // A snippet whose collection went too.
  Collection col;
  col.id = "c9";
  col.name = "Mine";
  Snippet s;
  s.id = "s10";
  s.name = "top";
  col.snippets.push_back(s);
  st().explore.library.collections = {col};
  explore(em::RemoveSnippet{SnippetLink{"c9", "s10"}});
  EXPECT_EQ(st().toasts.back().text, "Deleted top from Mine");
  const std::uint64_t undo_snippet = st().toasts.back().id;
  // With the collection gone the undo has nowhere to put the snippet, so it must answer with a
  // warning and not restore anything.
  st().explore.library.collections.clear();
  st().handle_message(msg::UndoToast{undo_snippet});
  EXPECT_EQ(st().toasts.back().text, "Its collection has been deleted too.");
  EXPECT_EQ(st().toasts.back().kind, ToastKind::Warning);
}

TEST_F(Toasts, ClosingFinalisesWhatIsLeft) {
  explore(em::DeleteConnection{"c1"});
  st().effects.clear();
  st().handle_message(msg::RequestQuit{});
  // A true result lets the window close, and by then the pending removal has been finalised.
  ASSERT_TRUE(st().process_requests());
  EXPECT_TRUE(st().toasts.empty());
  // The window's exit waits for queued keyring writes.
  for (int i = 0; i < 500 && !st().secret_cache->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Counts calls that reached the store, not queued effects, which is why the loop above waits for
  // the secret cache, up to about 2.5 seconds.
  EXPECT_EQ(store->calls(test::FakeSecretStore::Op::Delete), 1)
      << "the removed connection's password is deleted before the window goes";
}

}  // namespace
}  // namespace qdb::app
