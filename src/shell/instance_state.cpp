// The instance messages of the window and the hand-off of their requests
// to the keyring thread. Everything here runs on the GUI thread and only
// changes the state.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "local/instance_ops.h"
#include "shell/state.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

namespace im = instance_msg;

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
    if (except && same_ignoring_case(i.name, *except)) return false;
    return same_ignoring_case(i.name, name);
  });
}

std::string duplicate_text(std::string_view name) { return fmt::format("There is already an instance called {}.", name); }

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
    auto checked = Instances::check_rename(st, *form.editing, name);
    if (!checked) return fail(checked.error());
    if (!*checked) {
      st.instance_form.reset();
      return;
    }
    st.instance_request = InstanceRequest{InstanceRequest::Rename{std::move(**checked), name}};
  }
  form.error.reset();
  form.busy = true;
}

void done(AppState& st, InstanceOutcome outcome) {
  for (auto& w : outcome.warnings) st.log_app(LogLevel::Warn, std::move(w));
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, InstanceOutcome::Failed>) {
          if (st.instance_form) {
            st.instance_form->busy = false;
            st.instance_form->error = o.text;
          }
          st.notify(LogLevel::Error, std::move(o.text));
        } else if constexpr (std::is_same_v<O, InstanceOutcome::Renamed>) {
          if (Instance* in = st.instances.find(o.old_name)) in->name = o.new_name;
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
          if (was_selected && !st.instances.list.empty()) {
            Instances::switch_to(st, st.instances.list.front().name, false);
          }
        } else if constexpr (std::is_same_v<O, InstanceOutcome::Created>) {
          const std::string name = o.instance.name;
          st.instances.list.push_back(std::move(o.instance));
          st.instance_form.reset();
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

Fallible<std::optional<Instance>> Instances::check_rename(const AppState& st, std::string_view old_name,
                                                          std::string_view new_text) {
  const std::string name(trim_white_space(new_text));
  if (auto ok = check_instance_name(name); !ok) return std::unexpected(ok.error());
  if (duplicate(st.instances, name, old_name)) return std::unexpected(duplicate_text(name));
  if (name == old_name) return std::optional<Instance>{};
  if (old_name == st.instances.selected && server_busy(st.server_status)) {
    return std::unexpected(fmt::format("Stop {} before renaming it.", old_name));
  }
  if (old_name == st.instances.selected && st.instance_task_running()) return std::unexpected(std::string(kInstanceTaskRunning));
  const Instance* in = st.instances.find(old_name);
  if (!in) return std::unexpected(std::string("That instance no longer exists."));
  return std::optional<Instance>(*in);
}

Fallible<> Instances::check_delete(const AppState& st, std::string_view name) {
  if (st.instances.list.size() <= 1) {
    return std::unexpected(std::string("Corvane needs one instance; make another before deleting this one."));
  }
  if (name == st.instances.selected && server_busy(st.server_status)) {
    return std::unexpected(fmt::format("Stop {} before deleting it.", name));
  }
  if (name == st.instances.selected && st.instance_task_running()) return std::unexpected(std::string(kInstanceTaskRunning));
  return {};
}

void Instances::select(AppState& st, const std::string& name, bool start) {
  if (st.allow_close || !st.instances.find(name)) return;
  if (name == st.instances.selected) {
    st.apply_explore(explore_msg::ChooseServer{std::nullopt});
    if (start) st.handle_message(msg::StartServer{});
    return;
  }
  if (st.instance_task_running()) return st.notify(LogLevel::Warn, std::string(kInstanceTaskRunning));
  if (server_busy(st.server_status)) {
    st.pending_switch = name;
    return;
  }
  switch_to(st, name, start);
}

void Instances::switch_to(AppState& st, const std::string& name, bool start) {
  const Instance* in = st.instances.find(name);
  if (!in) return;
  st.instances.selected = name;
  st.current_instance = *in;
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

void AppState::run_instance_request(bool start_sent) {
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
      (!server_status.is_stopped_or_error() || start_sent || pending_server_command == ServerCommandKind::Start)) {
    std::string text = std::holds_alternative<InstanceRequest::Rename>(request.request)
                           ? fmt::format("Stop {} before renaming it.", *moves)
                           : fmt::format("Stop {} before deleting it.", *moves);
    handle_message(msg::InstanceMessage{instance_msg::Done{InstanceOutcome{InstanceOutcome::Failed{std::move(text)}, {}}}});
    return;
  }
  instance_work_on = std::move(moves);
  secret_cache->run_task(touched, [request = std::move(request), fs = fs, folder = data_folder, now = now_ms(),
                                   sender = task_sender](SecretStore& store) mutable {
    InstanceOutcome outcome = carry_out_instance_request(request, *fs, store, folder, now);
    sender.send(msg::InstanceMessage{instance_msg::Done{std::move(outcome)}});
  });
}

void AppState::drain_task_messages() {
  for (auto& m : task_messages.take_all().items) {
    if (const auto* i = std::get_if<msg::InstanceMessage>(&m); i && std::holds_alternative<instance_msg::Done>(i->message)) {
      instance_work_on.reset();
    }
    handle_message(std::move(m));
  }
}

}  // namespace qdb::app
