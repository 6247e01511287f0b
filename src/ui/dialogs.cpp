// The bodies of the local-instance dialogs, the quit prompt and the
// connection dialog. They draw what the state holds and send what the user
// did; the hosts in overlays.cpp open them as modals.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/theme.h"
#include "shell/state.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

// Shared by the text fields and the wrapped paragraphs, so both end at the same right edge.
constexpr float kFieldWidth = 380.0f;

void title(std::string_view text) { text_label(caption_text(text).coloured(current_palette().text)); }

void space(float h) { ImGui::Dummy(ImVec2(1, h)); }

// Wrapped text at the dialog's width in the colour.
void wrapped(std::string_view text, ImU32 colour) {
  // The wrap position is measured from the window's left side, so the cursor's x is added to keep
  // the paragraph kFieldWidth wide wherever it starts.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kFieldWidth);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // A string_view need not end in a null, so the length goes in as the precision. The fixed format
  // also prints a percent sign in the text as it is.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

// A single-line field bound to a copy of `value`; true when edited. Enter
// counts when the field lets go of the keyboard in the frame Enter was
// pressed.
struct FieldResult {
  bool edited = false;
  bool entered = false;
};
// The caller keeps the copy and compares it with the state to decide whether to send a message;
// nothing here writes to the state.
FieldResult bound_field(const char* id, std::string& value, float width, const char* hint = nullptr,
                        ImGuiInputTextFlags flags = 0) {
  ImGui::SetNextItemWidth(width);
  FieldResult r;
  r.edited = hint ? ImGui::InputTextWithHint(id, hint, &value, flags) : ImGui::InputText(id, &value, flags);
  record_last_item(id);
  // Both item queries refer to the last item submitted, so no other widget may be drawn between
  // the field and this line.
  r.entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  return r;
}

// Puts the next item of the given width at the right edge of the row.
void right_aligned(float width) {
  // An item wider than the row starts at the cursor's x instead of being pushed out past the left
  // side.
  const float x = ImGui::GetWindowContentRegionMax().x - width;
  same_line_at(std::max(ImGui::GetCursorPosX(), x));
}

// Works out a button's width before it is drawn, because right_aligned needs the number first. The
// sum is the caption's width, the frame padding on both sides and a fixed 24.
float plain_button_width(std::string_view label) {
  return text_run_size(caption_text(label)).x + 2 * ImGui::GetStyle().FramePadding.x + 24.0f;
}

void send_instance(Outbox& out, InstanceMsg m) { out.push_back(msg::InstanceMessage{std::move(m)}); }

void value_text(std::string_view text, float size) {
  text_label(plain_text(text, size, current_palette().text_muted));
}

}  // namespace

// A server that is still stopping counts as busy too, so an instance cannot be deleted between the
// stop request and the actual end.
bool local_server_busy(const ServerStatus& s) {
  return s.is_starting_or_running() || std::holds_alternative<ServerStatus::Stopping>(s.state);
}

// With 0 clients the second sentence is left out; 1 gives " 1 client is connected to it." and 3
// gives " 3 clients are connected to it.". The leading space belongs to that sentence, so the text
// has no trailing blank without it.
std::string switch_instance_text(std::string_view current, std::uint64_t clients) {
  std::string connected;
  if (clients == 1) {
    connected = " 1 client is connected to it.";
  } else if (clients >= 2) {
    connected = fmt::format(" {} clients are connected to it.", clients);
  }
  return fmt::format("One instance runs at a time, so {} stops first.{}", current, connected);
}

// The verb goes with the plural ending: 1 reads "1 client is connected", while 0 and 2 read "0
// clients are" and "2 clients are".
std::string quit_prompt_text(std::uint64_t clients, std::uint16_t bolt_port) {
  return fmt::format("{} client{} connected to bolt://127.0.0.1:{}. Closing Corvane stops the server.", clients,
                     clients == 1 ? " is" : "s are", bolt_port);
}

// One instance runs at a time, so the server's status concerns the selected one alone; the others
// can be deleted while it runs.
bool instance_delete_blocked(const AppState& st, const DeleteDialog& d) {
  return d.name == st.instances.selected && local_server_busy(st.server_status);
}

// The typed name must match exactly, including case and spaces. delete_instance_body uses this
// result both for the button and for Enter, so neither way gets round the check.
bool instance_delete_allowed(const AppState& st, const DeleteDialog& d) {
  return !instance_delete_blocked(st, d) && d.typed == d.name;
}

void form_field_label(std::string_view text) {
  text_label(caption_text(text).sized(10.0f).coloured(current_palette().text_muted));
}

// Requires st.instance_form to hold a value. The fields edit the copy `f`, while `held` stays as
// the state has it; the difference between the two is what gets sent.
void instance_form_body(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const InstanceForm& held = *st.instance_form;
  InstanceForm f = held;
  title(f.editing ? "Edit instance" : "New instance");
  space(4);
  wrapped("An instance is its own data folder with one database. One runs at a time, on the same port, so clients "
          "always connect to the same address.",
          p.text_muted);
  space(10);
  ImGui::BeginDisabled(f.busy);
  form_field_label("Name");
  // Focus goes to the next item submitted, so this must stay directly before the name field.
  // Asking on every frame would pull the keyboard back from the other field.
  if (form_first_frame("instance-form")) ImGui::SetKeyboardFocusHere();
  const bool entered = bound_field("##instance-name", f.name, kFieldWidth, "e.g. movies").entered;
  space(6);
  if (!f.editing) {
    form_field_label("Database");
    bound_field("##instance-database", f.database, kFieldWidth, "quarvel");
    text_label(plain_text("Created on its first start.", 11.0f, p.text_faint));
  } else if (const Instance* in = st.instances.find(*f.editing)) {
    form_field_label("Database");
    value_text(in->database, 11.5f);
    space(4);
    form_field_label("Data folder");
    value_text(in->data_folder(st.data_folder), 11.0f);
  }
  ImGui::EndDisabled();
  if (f.error) {
    space(6);
    wrapped(*f.error, p.danger);
  }
  // Sent before the buttons are drawn, so in the outbox an edit comes ahead of whatever the
  // buttons add in the same frame.
  if (f != held) send_instance(out, instance_msg::FormChanged{f});
  space(10);
  instance_form_buttons(held, entered, out);
  if (held.editing) {
    const bool several = st.instances.list.size() > 1;
    right_aligned(plain_button_width("Delete\u2026"));
    // The last remaining instance cannot be deleted, so the button needs at least two in the list
    // as well as a form that is not busy.
    const Response del = plain_button("Delete\u2026", several && !held.busy);
    // The button's rectangle is tested directly so that the tooltip, which gives the reason, also
    // appears while the button is disabled.
    if (ImGui::IsMouseHoveringRect(del.min, del.max)) {
      ImGui::SetTooltip("%s", several ? "Delete this instance and its data"
                                      : "Corvane needs one instance; make another first");
    }
    if (del.clicked) send_instance(out, instance_msg::AskDelete{*held.editing});
  }
}

// Requires st.pending_switch to hold the name of the instance to start. Nothing is stopped here:
// the two buttons only send the answer.
void switch_instance_body(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const std::string& target = *st.pending_switch;
  const std::string& current = st.current_instance.name;
  title(fmt::format("Start {}?", target));
  space(4);
  wrapped(switch_instance_text(current, st.server_connections), p.text_muted);
  space(12);
  if (accent_button(fmt::format("Stop {} and start {}", current, target), true).clicked) {
    send_instance(out, instance_msg::ConfirmSwitch{});
  }
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) send_instance(out, instance_msg::CancelSwitch{});
}

// Requires st.delete_dialog to hold a value. The instance itself may be missing from the list, so
// `in` is tested for null before each use and the text falls back to a default database name.
void delete_instance_body(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const DeleteDialog& d = *st.delete_dialog;
  const Instance* in = st.instances.find(d.name);
  title(fmt::format("Delete {}?", d.name));
  space(6);
  wrapped(fmt::format("Your data will be lost. Deleting {} removes its {} database, with every node, relationship, "
                      "user and setting in it.",
                      d.name, in ? in->database : std::string("quarvel")),
          p.danger);
  space(4);
  // A set data_dir marks a folder the user picked, which stays in place; otherwise the text names
  // the "deleted" folder under the application's data folder.
  if (in && in->data_dir) {
    wrapped("Its data folder is one you chose, so Corvane leaves it where it is.", p.text_faint);
  } else {
    wrapped(fmt::format("Corvane moves its data folder to {}; anything cleared from there is gone for good.",
                        (std::filesystem::path(st.data_folder) / "deleted").string()),
            p.text_faint);
  }
  // While the instance's server is busy the dialog offers to stop it. The dialog stays open, and
  // the delete button becomes available once the status changes and the name matches.
  if (instance_delete_blocked(st, d)) {
    space(8);
    text_label(plain_text(fmt::format("{} is running. Stop it to delete it.", d.name), 11.5f, p.text_muted));
    right_aligned(plain_button_width("Stop server"));
    if (plain_button("Stop server", true).clicked) out.push_back(msg::StopServer{});
  }
  space(8);
  form_field_label(fmt::format("Type {} to confirm", d.name));
  if (form_first_frame("delete-instance")) ImGui::SetKeyboardFocusHere();
  std::string typed = d.typed;
  const FieldResult typed_field = bound_field("##delete-instance-name", typed, kFieldWidth);
  if (typed != d.typed) send_instance(out, instance_msg::DeleteTyped{typed});
  // Judged on the name the state holds, not on `typed` from this frame, so the button becomes
  // active only after DeleteTyped has been carried out.
  const bool allowed = instance_delete_allowed(st, d);
  space(10);
  const bool pressed = accent_button("Delete instance and data", allowed).clicked;
  // Enter in the name field does the same as the button, but the field reports Enter whatever was
  // typed, so `allowed` has to be tested here again.
  if (allowed && (pressed || typed_field.entered)) send_instance(out, instance_msg::ConfirmDelete{});
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) send_instance(out, instance_msg::CancelDelete{});
}

void quit_prompt(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  // An archive or restore cut short must be done again: say so instead.
  const bool task = st.instance_task_running();
  title(task ? "Quit during the instance's archive or restore?" : "Stop the server and quit?");
  space(6);
  wrapped(task ? std::string("It is still running; quitting now cuts it short and it has to be done again.")
               : quit_prompt_text(st.server_connections, st.current_instance.bolt_port),
          p.text_muted);
  space(12);
  if (accent_button("Stop and quit", true).clicked) out.push_back(msg::StopAndQuit{});
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) out.push_back(msg::CancelQuit{});
}

// The edited flag of the field is dropped: connection_dialog_body finds changes by comparing the
// whole form afterwards. An id starting with "##" keeps ImGui from drawing it as a second label.
void form_grid_row(std::string_view label, const char* id, std::string& text, bool password, const char* hint) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  form_field_label(label);
  ImGui::TableNextColumn();
  bound_field(id, text, 300.0f, hint, password ? ImGuiInputTextFlags_Password : 0);
}

// Requires ex.connection_form to hold a value. As in the instance form, widgets change a copy and
// the state changes only through messages.
void connection_dialog_body(const ExploreState& ex, Outbox& out) {
  const Palette& p = current_palette();
  const ConnectionForm& held = *ex.connection_form;
  ConnectionForm f = held;
  title(f.editing ? "Edit connection" : "Add a connection");
  space(4);
  text_label(plain_text("Any Quarvel instance: local Docker, a remote server or Quarvel Cloud.", 11.5f, p.text_muted));
  space(10);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 4.0f));
  if (ImGui::BeginTable("connect-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    form_grid_row("Name", "##connection-name", f.name, false, "e.g. Production");
    form_grid_row("URL", "##connection-endpoint", f.endpoint, false, "bolt+s://host:7687");
    form_grid_row("User", "##connection-user", f.user, false, "qdb");
    form_grid_row("Password", "##connection-password", f.password, true, nullptr);
    form_grid_row("Database", "##connection-database", f.database, false, "home database");
    form_grid_row("CA file", "##connection-ca", f.ca_file, false, "optional PEM for a private CA");
    // EndTable may be called only when BeginTable returned true, whereas the style pop below must
    // run in both cases.
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::Checkbox("Remember the password (OS keyring)", &f.remember_password);
  record_last_item("Remember the password (OS keyring)");
  if (f.error) {
    space(6);
    wrapped(*f.error, p.danger);
  }
  space(10);
  if (accent_button(f.testing ? "Testing\u2026" : "Test and save", !f.testing).clicked) {
    out.push_back(msg::Explore{explore_msg::TestAndSave{}});
  }
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) out.push_back(msg::Explore{explore_msg::CloseConnectionForm{}});
  // Compares just the values the user can edit here. It comes last because the form is moved into
  // the message and must not be read afterwards.
  if (f.name != held.name || f.endpoint != held.endpoint || f.user != held.user || f.password != held.password ||
      f.database != held.database || f.ca_file != held.ca_file || f.remember_password != held.remember_password) {
    out.push_back(msg::Explore{explore_msg::EditConnectionForm{std::move(f)}});
  }
}

}  // namespace qdb::app
