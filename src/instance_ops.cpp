// The instance messages of the window and the carrying out of their
// requests. Everything here but carry_out_instance_request runs on the GUI
// thread and only changes the state.

#include "instance_ops.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "files.h"
#include "state.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

namespace im = instance_msg;

// A server that is still stopping counts as busy, since its data folder may be in use until it has
// stopped.
bool server_busy(const ServerStatus& s) {
  return std::holds_alternative<ServerStatus::Starting>(s.state) ||
         std::holds_alternative<ServerStatus::Running>(s.state) ||
         std::holds_alternative<ServerStatus::Stopping>(s.state);
}

std::optional<std::size_t> position_of(const Instances& in, std::string_view name) {
  for (std::size_t i = 0; i < in.list.size(); ++i) {
    if (in.list[i].name == name) return i;
  }
  return std::nullopt;
}

// Another instance (not `except`) with the name, ignoring case.
bool duplicate(const Instances& in, std::string_view name, std::optional<std::string_view> except) {
  return std::any_of(in.list.begin(), in.list.end(), [&](const Instance& i) {
    // The instance being renamed is left out of the comparison, so changing only the case, local
    // to Local, is no clash.
    if (except && same_ignoring_case(i.name, *except)) return false;
    return same_ignoring_case(i.name, name);
  });
}

std::string duplicate_text(std::string_view name) { return fmt::format("There is already an instance called {}.", name); }

// Turns the open form into an instance_request, or leaves an error text in the form; the list
// itself changes only in done(). The caller must have checked that a form is open and not busy, as
// it is dereferenced at once.
void submit(AppState& st) {
  InstanceForm& form = *st.instance_form;
  const std::string name(trim_white_space(form.name));
  auto fail = [&](std::string text) { form.error = std::move(text); };
  if (auto ok = check_instance_name(name); !ok) return fail(ok.error());
  const std::optional<std::string_view> except =
      form.editing ? std::optional<std::string_view>(*form.editing) : std::nullopt;
  if (duplicate(st.instances, name, except)) return fail(duplicate_text(name));
  if (!form.editing) {
    const std::string database(trim_white_space(form.database));
    if (auto ok = check_database_name(database); !ok) return fail(ok.error());
    Instance made;
    made.name = name;
    made.database = database;
    made.bolt_port = st.current_instance.bolt_port;
    made.mcp_port = st.current_instance.mcp_port;
    st.instance_request = InstanceRequest{InstanceRequest::Create{std::move(made)}};
  } else {
    // check_rename has three answers: an error, shown in the form; an empty optional when the
    // trimmed name equals the old one, which closes the form with no request; or a copy of the
    // instance, which goes into the Rename request.
    auto checked = Instances::check_rename(st, *form.editing, name);
    if (!checked) return fail(checked.error());
    if (!*checked) {
      st.instance_form.reset();
      return;
    }
    st.instance_request = InstanceRequest{InstanceRequest::Rename{std::move(**checked), name}};
  }
  form.error.reset();
  // While busy, FormChanged and Submit are ignored, so the same form cannot make a second request.
  // In done() a failure clears the mark and a success closes the form.
  form.busy = true;
}

// Applies the result of finished work to the list, the selection and the dialogs. Warnings are
// logged whatever the result, as a rename can succeed and still leave an old password entry
// behind.
void done(AppState& st, InstanceOutcome outcome) {
  for (auto& w : outcome.warnings) st.log_app(LogLevel::Warn, std::move(w));
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, InstanceOutcome::Failed>) {
          // The form may be gone, since CloseForm works even while the request runs, and a
          // deletion has no form. The text is copied into the form first because notify takes it
          // over by move.
          if (st.instance_form) {
            st.instance_form->busy = false;
            st.instance_form->error = o.text;
          }
          st.notify(LogLevel::Error, std::move(o.text));
        } else if constexpr (std::is_same_v<O, InstanceOutcome::Renamed>) {
          if (Instance* in = st.instances.find(o.old_name)) in->name = o.new_name;
          // The selected name and current_instance hold copies of the list entry's name, so all
          // three must change together or the selection would name an instance that is no longer
          // in the list.
          if (st.instances.selected == o.old_name) {
            st.instances.selected = o.new_name;
            st.current_instance.name = o.new_name;
          }
          st.instance_form.reset();
          st.notify(LogLevel::Info, fmt::format("Renamed instance {} to {}.", o.old_name, o.new_name));
        } else if constexpr (std::is_same_v<O, InstanceOutcome::Deleted>) {
          const bool was_selected = st.instances.selected == o.name;
          std::erase_if(st.instances.list, [&](const Instance& i) { return i.name == o.name; });
          st.delete_dialog.reset();
          st.notify(LogLevel::Info, fmt::format("Deleted instance {}.{}", o.name,
                                                o.moved_to ? moved_folder_note(*o.moved_to) : std::string()));
          // Deleting the selected instance leaves the selection naming nothing, so the first one
          // left takes over, without being started.
          if (was_selected && !st.instances.list.empty()) {
            Instances::switch_to(st, st.instances.list.front().name, false);
          }
        } else if constexpr (std::is_same_v<O, InstanceOutcome::Created>) {
          const std::string name = o.instance.name;
          st.instances.list.push_back(std::move(o.instance));
          st.instance_form.reset();
          // With the server stopped or failed the new instance is selected at once but not
          // started. Otherwise the selection stays, as switching now would put current_instance
          // out of step with the server that is up.
          if (st.server_status.is_stopped_or_error()) {
            st.notify(LogLevel::Info, fmt::format("Created instance {}.", name));
            Instances::switch_to(st, name, false);
          } else {
            st.notify(LogLevel::Info,
                      fmt::format("Created instance {}. Select it to stop the running one and start it.", name));
          }
        }
      },
      outcome.outcome);
}

}  // namespace

std::string moved_folder_note(std::string_view path) { return fmt::format(" Its data folder was moved to {}.", path); }

// Both positions count in the list as it is before the move, and drop names a gap, from 0 up to
// the size. Taking the item out shifts later gaps down by one: in A B C, moving 0 to gap 2 removes
// A, lowers the gap to 1 and gives B A C. A drop at from or from + 1 keeps the order; positions
// out of range change nothing.
void move_item(std::vector<Instance>& list, std::size_t from, std::size_t drop) {
  if (from >= list.size() || drop > list.size()) return;
  Instance item = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  if (drop > from) --drop;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(drop), std::move(item));
}

Fallible<std::optional<Instance>> Instances::check_rename(const AppState& st, std::string_view old_name,
                                                          std::string_view new_text) {
  const std::string name(trim_white_space(new_text));
  if (auto ok = check_instance_name(name); !ok) return std::unexpected(ok.error());
  if (duplicate(st.instances, name, old_name)) return std::unexpected(duplicate_text(name));
  // An unchanged name is answered before the server is looked at, so an edit form submitted
  // without changes closes even while the instance runs. The comparison is exact: a change of case
  // is still a rename.
  if (name == old_name) return std::optional<Instance>{};
  if (old_name == st.instances.selected && server_busy(st.server_status)) {
    return std::unexpected(fmt::format("Stop {} before renaming it.", old_name));
  }
  const Instance* in = st.instances.find(old_name);
  if (!in) return std::unexpected(std::string("That instance no longer exists."));
  return std::optional<Instance>(*in);
}

// Refuses to empty the list, so that done() has an instance to fall back on, and refuses to delete
// the selected instance while the server is busy.
Fallible<> Instances::check_delete(const AppState& st, std::string_view name) {
  if (st.instances.list.size() <= 1) {
    return std::unexpected(std::string("Corvane needs one instance; make another before deleting this one."));
  }
  if (name == st.instances.selected && server_busy(st.server_status)) {
    return std::unexpected(fmt::format("Stop {} before deleting it.", name));
  }
  return {};
}

// The instance already selected skips switch_to, which would reload current_instance and reset the
// admin state. With a busy server the switch is only noted in pending_switch, until ConfirmSwitch
// or CancelSwitch; a confirmed one asks for a start whatever the flag was here. An unknown name,
// or a window about to close, changes nothing.
void Instances::select(AppState& st, const std::string& name, bool start) {
  if (st.allow_close || !st.instances.find(name)) return;
  if (name == st.instances.selected) {
    st.apply_explore(explore_msg::ChooseServer{std::nullopt});
    if (start) st.handle_message(msg::StartServer{});
    return;
  }
  if (server_busy(st.server_status)) {
    st.pending_switch = name;
    return;
  }
  switch_to(st, name, start);
}

// Does not look for a busy server itself, so callers must do that first. The selected name and
// current_instance change together, and an unknown name changes nothing.
void Instances::switch_to(AppState& st, const std::string& name, bool start) {
  const Instance* in = st.instances.find(name);
  if (!in) return;
  st.instances.selected = name;
  st.current_instance = *in;
  // The error belonged to the instance being left, so the new one begins as stopped.
  if (std::holds_alternative<ServerStatus::Error>(st.server_status.state)) st.server_status.state = ServerStatus::Stopped{};
  admin_apply(st.admin, admin_msg::Reset{}, st.effects);
  st.apply_explore(explore_msg::ChooseServer{std::nullopt});
  if (start) st.handle_message(msg::StartServer{});
}

void Instances::switch_after_stop(AppState& st) {
  if (!st.switch_after_stop) return;
  const std::string name = *std::exchange(st.switch_after_stop, std::nullopt);
  switch_to(st, name, true);
}

void Instances::apply(AppState& st, InstanceMsg message) {
  st.instances.ensure_default(st.current_instance);
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, im::OpenNew>) {
          st.instance_form = InstanceForm{"", "quarvel", std::nullopt, std::nullopt, false};
        } else if constexpr (std::is_same_v<M, im::OpenEdit>) {
          if (const Instance* in = st.instances.find(m.name)) {
            st.instance_form = InstanceForm{in->name, in->database, m.name, std::nullopt, false};
          }
        } else if constexpr (std::is_same_v<M, im::FormChanged>) {
          if (st.instance_form && !st.instance_form->busy) st.instance_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, im::Submit>) {
          if (st.instance_form && !st.instance_form->busy) submit(st);
        } else if constexpr (std::is_same_v<M, im::CloseForm>) {
          st.instance_form.reset();
        } else if constexpr (std::is_same_v<M, im::Select>) {
          select(st, m.name, false);
        } else if constexpr (std::is_same_v<M, im::SelectAndStart>) {
          select(st, m.name, true);
        } else if constexpr (std::is_same_v<M, im::ConfirmSwitch>) {
          if (!st.pending_switch) return;
          const std::string name = *std::exchange(st.pending_switch, std::nullopt);
          if (st.server_status.is_stopped_or_error()) {
            switch_to(st, name, true);
          } else {
            // The wish is set before the stop is asked for; apply_phase picks it up when the
            // server reports Stopped. A server already stopping needs no second stop command.
            st.switch_after_stop = name;
            if (st.server_status.is_starting_or_running()) st.handle_message(msg::StopServer{});
          }
        } else if constexpr (std::is_same_v<M, im::CancelSwitch>) {
          st.pending_switch.reset();
        } else if constexpr (std::is_same_v<M, im::AskDelete>) {
          if (!st.instances.find(m.name)) return;
          st.instance_form.reset();
          st.delete_dialog = DeleteDialog{m.name, ""};
        } else if constexpr (std::is_same_v<M, im::DeleteTyped>) {
          if (st.delete_dialog) st.delete_dialog->typed = std::move(m.text);
        } else if constexpr (std::is_same_v<M, im::ConfirmDelete>) {
          // The typed text must equal the name exactly, case and spaces included. The dialog
          // closes before check_delete runs, so a refusal appears as a notice. The check is made
          // now because the server may have been started while the dialog was open.
          if (!st.delete_dialog || st.delete_dialog->typed != st.delete_dialog->name) return;
          const std::string name = std::exchange(st.delete_dialog, std::nullopt)->name;
          if (auto ok = check_delete(st, name); !ok) return st.notify(LogLevel::Warn, ok.error());
          if (const Instance* in = st.instances.find(name)) {
            st.instance_request = InstanceRequest{InstanceRequest::Delete{*in}};
          }
        } else if constexpr (std::is_same_v<M, im::CancelDelete>) {
          st.delete_dialog.reset();
        } else if constexpr (std::is_same_v<M, im::Done>) {
          done(st, std::move(m.outcome));
        } else if constexpr (std::is_same_v<M, im::Move>) {
          if (auto at = position_of(st.instances, m.name)) move_item(st.instances.list, *at, m.drop);
        }
      },
      message);
}

namespace {

// The store's entries of an instance: its server password and its MCP
// password.
std::array<std::string, 2> instance_entries(const Instance& in, std::string_view name) {
  // The order is fixed, as rename pairs the old and new keys by index. The name is passed
  // separately so that keys for a new name can be built from the unchanged instance.
  return {instance_entry(name, in.user), instance_mcp_entry(name)};
}

InstanceOutcome failed(std::string text) { return InstanceOutcome{InstanceOutcome::Failed{std::move(text)}, {}}; }

bool exists(FileSystem& fs, const std::string& path) {
  auto kind = fs.entry_kind(path);
  return kind && *kind != EntryKind::Missing;
}

// Only checks and makes no folder. A folder with entries is refused, so that a new instance does
// not start on data already there; an empty one is accepted.
InstanceOutcome create(const Instance& in, FileSystem& fs, const std::string& app_folder) {
  const std::string folder = in.data_folder(app_folder);
  if (auto listed = fs.list(folder); listed && !listed->empty()) {
    return failed(fmt::format("{} already holds data; choose another name.", folder));
  }
  return InstanceOutcome{InstanceOutcome::Created{in}, {}};
}

// Keeps to an order that can be undone until the last step: check the target folder, copy the
// passwords to the new keys, move the folder, then drop the old keys. An instance with data_dir
// set keeps its folder, as that does not follow the name.
InstanceOutcome rename(const Instance& in, const std::string& new_name, FileSystem& fs, SecretStore& store,
                       const std::string& app_folder) {
  Instance renamed = in;
  renamed.name = new_name;
  const std::string old_folder = in.data_folder(app_folder);
  const std::string new_folder = renamed.data_folder(app_folder);
  const bool own_folder = in.data_dir.has_value();
  if (!own_folder && exists(fs, new_folder)) {
    return failed(fmt::format("{} already exists; choose another name.", new_folder));
  }
  const auto old_keys = instance_entries(in, in.name);
  const auto new_keys = instance_entries(in, new_name);
  // The copies made so far are removed again when a later step fails, so a
  // failed rename leaves the store as it was.
  std::vector<std::string> copied;
  auto undo_copies = [&] {
    for (const auto& k : copied) (void)store.delete_(k);
  };
  std::vector<std::string> had;  // old keys that held a password
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    auto got = store.get(old_keys[i]);
    if (!got) {
      undo_copies();
      return failed(std::move(got.error()));
    }
    // A key without a password is no failure. It joins neither list, so neither the undo nor the
    // final clean-up touches it.
    if (!*got) continue;
    if (auto ok = store.set(new_keys[i], **got); !ok) {
      undo_copies();
      return failed(std::move(ok.error()));
    }
    copied.push_back(new_keys[i]);
    had.push_back(old_keys[i]);
  }
  if (!own_folder && exists(fs, old_folder)) {
    if (auto moved = fs.rename_no_replace(old_folder, new_folder); !moved) {
      undo_copies();
      return failed(fmt::format("Could not move {}: {}", old_folder, os_error_text(moved.error())));
    }
  }
  InstanceOutcome out{InstanceOutcome::Renamed{in.name, new_name}, {}};
  // By now the passwords and the folder are under the new name, so an old key that cannot be
  // removed gives a warning instead of a failure.
  for (const auto& k : had) {
    if (auto ok = store.delete_(k); !ok) {
      out.warnings.push_back(fmt::format("Could not remove the old password entry {}: {}", k, ok.error()));
    }
  }
  return out;
}

// Moves the data into the deleted folder under the application folder instead of erasing it. A
// folder given by data_dir stays where it is; then, as when no folder exists, the outcome carries
// no path and the notice leaves out the note on the move.
InstanceOutcome remove(const Instance& in, FileSystem& fs, const std::string& app_folder, std::int64_t now_ms) {
  const std::string folder = in.data_folder(app_folder);
  if (in.data_dir || !exists(fs, folder)) return InstanceOutcome{InstanceOutcome::Deleted{in.name, std::nullopt}, {}};
  const std::string deleted = path_join(app_folder, "deleted");
  if (auto made = fs.create_dirs(deleted, 0777); !made) {
    return failed(fmt::format("Could not create {}: {}", deleted, os_error_text(made.error())));
  }
  // Two deletions in one millisecond still get folders of their own.
  std::string target = path_join(deleted, fmt::format("{}-{}", in.name, now_ms));
  // For local at 1000 the names tried are local-1000, local-1000-1, local-1000-2 and so on until
  // one is free.
  for (int n = 1; exists(fs, target); ++n) target = path_join(deleted, fmt::format("{}-{}-{}", in.name, now_ms, n));
  if (auto moved = fs.rename_no_replace(folder, target); !moved) {
    return failed(fmt::format("Could not move {}: {}", folder, os_error_text(moved.error())));
  }
  return InstanceOutcome{InstanceOutcome::Deleted{in.name, target}, {}};
}

}  // namespace

InstanceOutcome carry_out_instance_request(const InstanceRequest& request, FileSystem& fs, SecretStore& store,
                                           const std::string& app_data_folder, std::int64_t now_ms) {
  // The closing else stands for Delete, so a new kind of request needs a branch before it, or it
  // could be carried out as a deletion.
  return std::visit(
      [&](const auto& r) -> InstanceOutcome {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InstanceRequest::Create>) {
          return create(r.instance, fs, app_data_folder);
        } else if constexpr (std::is_same_v<R, InstanceRequest::Rename>) {
          return rename(r.instance, r.new_name, fs, store, app_data_folder);
        } else {
          return remove(r.instance, fs, app_data_folder, now_ms);
        }
      },
      request.request);
}

// Takes the request out first, so it is worked on once. A rename lists its old and new password
// keys for run_task; the other kinds leave the list empty, as their work does not use the store.
void AppState::run_instance_request() {
  if (!instance_request) return;
  InstanceRequest request = *std::exchange(instance_request, std::nullopt);
  std::vector<std::string> touched;
  std::optional<std::string> moves;  // the instance whose folder may move
  if (const auto* r = std::get_if<InstanceRequest::Rename>(&request.request)) {
    for (const auto& k : instance_entries(r->instance, r->instance.name)) touched.push_back(k);
    for (const auto& k : instance_entries(r->instance, r->new_name)) touched.push_back(k);
    moves = r->instance.name;
  } else if (const auto* d = std::get_if<InstanceRequest::Delete>(&request.request)) {
    moves = d->instance.name;
  }
  // The request was checked when it was made; a start asked for since, in
  // the same frame or while it waited, is checked here, so no folder moves
  // under a starting server.
  if (moves && *moves == instances.selected &&
      (!server_status.is_stopped_or_error() || pending_server_command == ServerCommandKind::Start)) {
    std::string text = std::holds_alternative<InstanceRequest::Rename>(request.request)
                           ? fmt::format("Stop {} before renaming it.", *moves)
                           : fmt::format("Stop {} before deleting it.", *moves);
    handle_message(msg::InstanceMessage{instance_msg::Done{InstanceOutcome{InstanceOutcome::Failed{std::move(text)}, {}}}});
    return;
  }
  // Set only when the request goes ahead, and empty for a new instance, which moves no folder.
  // drain_task_messages clears it.
  instance_work_on = std::move(moves);
  // The task holds what it needs by value and sends the outcome as a message instead of changing
  // the state, which belongs to the GUI thread.
  secret_cache->run_task(touched, [request = std::move(request), fs = fs, folder = data_folder, now = now_ms(),
                                   sender = task_sender](SecretStore& store) mutable {
    InstanceOutcome outcome = carry_out_instance_request(request, *fs, store, folder, now);
    sender.send(msg::InstanceMessage{instance_msg::Done{std::move(outcome)}});
  });
}

void AppState::drain_task_messages() {
  for (auto& m : task_messages.take_all().items) {
    // The mark is cleared before the message is handled, so code run from handle_message no longer
    // sees the work as in progress. The message must also be looked at before the move below hands
    // its contents on.
    if (const auto* i = std::get_if<msg::InstanceMessage>(&m); i && std::holds_alternative<instance_msg::Done>(i->message)) {
      instance_work_on.reset();
    }
    handle_message(std::move(m));
  }
}

}  // namespace qdb::app
