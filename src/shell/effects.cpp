#include <fmt/format.h>

#include "client/effects.h"
#include "shell/state.h"
#include "shell/workers.h"

namespace qdb::app {
namespace {

// A job that found no server is answered as if its thread had failed to
// connect, so the requester's own handling shows the text.
void job_failed(AppState& state, const QueryJob& job, const std::string& text) {
  if (std::holds_alternative<worker_request::RunScript>(job.request)) state.explore.run_error = text;
  state.apply_worker_event(failed_event(job.request, text));
}

// Returns false when the job must wait for the keyring's answer.
bool run_job(AppState& state, const QueryJob& job) {
  auto target = state.current_target();
  if (!target) {
    if (target.error().pending) return false;
    // The user types the password into the connection's form.
    if (target.error().ask_password_for) {
      state.explore.update(explore_msg::OpenConnectionForm{*target.error().ask_password_for}, state.effects,
                           state.now_ms());
    }
    job_failed(state, job, target.error().text);
    return true;
  }
  if (!state.spawn_query_thread) return true;  // a state without workers (tests of the views)
  if (std::holds_alternative<worker_request::ListDatabases>(job.request)) {
    state.explore.listing = true;
    state.explore.list_error.reset();
  }
  state.spawn_query_thread(job, std::move(*target));
  return true;
}

void test_connection(AppState& state) {
  if (!state.explore.connection_form) return;
  const ConnectionForm form = *state.explore.connection_form;
  auto checked = check_connection_form(form, form.editing.value_or(""));
  if (!checked) {
    // Refused before any thread: shown in the form like a failed test.
    state.explore.connection_form->testing = false;
    state.explore.connection_form->error = std::move(checked.error());
    return;
  }
  if (!state.spawn_query_thread) return;
  state.spawn_query_thread(QueryJob::of(worker_request::CheckConnection{}), target_of(*checked, form.password));
}

void save_connection(AppState& state) {
  if (!state.explore.connection_form) return;
  auto saved = state.explore.save_connection_form(state.now_ms());
  if (!saved) return state.log_app(LogLevel::Error, saved.error());
  const std::string& id = saved->connection.id;
  const std::string entry = connection_entry(id);
  if (saved->remember_password) {
    state.secret_cache->set(entry, saved->password, "Could not save the password in the keyring: ");
    state.transient_passwords.erase(id);
  } else {
    state.secret_cache->delete_(entry);
    state.transient_passwords[id] = saved->password;
  }
  state.save_files(StoredFile::ConnectionsFile);
  state.push_toast(fmt::format("Saved the connection {}", saved->connection.name), ToastKind::Info);
  state.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
  state.run_effects();
}

}  // namespace

void AppState::connection_tested(Fallible<std::string> outcome) {
  // A form closed (or closed and opened again) since the test began is not
  // the one tested: the answer is dropped.
  if (!explore.connection_form || !explore.connection_form->testing) return;
  explore.connection_form->testing = false;
  if (!outcome) {
    explore.connection_form->error = std::move(outcome.error());
    return;
  }
  explore.connection_form->error.reset();
  effects.push_back(Effect{Effect::SaveConnection{}});
}

void AppState::run_effects() {
  std::vector<Effect> taken;
  taken.swap(effects);
  std::vector<Effect> waiting;  // jobs whose password is still being read
  for (auto& e : taken) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Effect::RunJob>) {
            if (!run_job(*this, v.job)) waiting.push_back(Effect{v});
          } else if constexpr (std::is_same_v<V, Effect::TestConnection>) {
            test_connection(*this);
          } else if constexpr (std::is_same_v<V, Effect::SaveConnection>) {
            save_connection(*this);
          } else if constexpr (std::is_same_v<V, Effect::SaveFile>) {
            save_files(v.file);
          } else if constexpr (std::is_same_v<V, Effect::DeleteSecret>) {
            delete_secret(v.entry);
          }
        },
        e.effect);
  }
  // What was carried out shows at once (a job without a server fails in its
  // view); a job still waiting for the keyring is no change.
  if (waiting.size() < taken.size()) ++changes;
  // A job waiting for the keyring goes first next time, keeping its order.
  effects.insert(effects.begin(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
}

}  // namespace qdb::app
