// The administration sections of the Server page (what the last dashboard
// refresh read: the server's status, its databases, running queries, users
// and roles) and their dialogs: the confirmation that shows the exact
// statements, the new-user and set-password forms. Stateless views: they
// draw from the dashboard state and send admin messages.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "platform/theme.h"
#include "shell/state.h"
#include "ui/text_fields.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

namespace am = admin_msg;

void send(Outbox& out, AdminMessage m) { out.push_back(msg::Admin{std::move(m)}); }

std::string statements_text(const std::vector<AdminAction>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += "\n";
    out += a.statement;
  }
  return out;
}

// A destructive batch goes through the confirmation, which lists the
// statements exactly as they will run.
void ask(Outbox& out, std::string title, std::vector<AdminAction> actions) {
  std::string detail = statements_text(actions);
  send(out, am::Ask{PendingConfirmation{std::move(title), std::move(detail), std::move(actions)}});
}

// The next item on this line, ending at the right edge.
void right_aligned(float width) {
  const float x = ImGui::GetWindowContentRegionMax().x - width;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), x));
}

void muted(std::string_view text) { text_label(plain_text(text, 11.0f, current_palette().text_muted)); }
void danger(std::string_view text) { text_label(plain_text(text, 11.0f, current_palette().danger)); }

template <class T>
const std::vector<T>* section_rows(const Fallible<std::vector<T>>& rows) {
  if (!rows) {
    danger(fmt::format("Could not read this section: {}", rows.error()));
    return nullptr;
  }
  return &*rows;
}

void databases_part(const DashboardState& st, const Dashboard& d, Outbox& out) {
  const auto* rows = section_rows(d.databases);
  if (!rows) return;
  for (const auto& r : *rows) {
    ImGui::PushID(r.name.c_str());
    text_label(plain_text(fmt::format("{}{}  {}  {}", r.name, r.is_default ? " (default)" : "", r.status, r.engine), 11.5f,
                          current_palette().text));
    if (r.name != "system") {
      ImGui::SameLine();
      if (plain_button("Drop", !st.busy).clicked) {
        if (auto a = drop_database(r.name)) ask(out, fmt::format("Drop database {}?", r.name), std::move(*a));
      }
    }
    ImGui::PopID();
  }
  std::string text = st.new_database;
  if (line_text_field("##new-database", text, "new database name", 220.0f).changed) send(out, am::EditNewDatabase{text});
  ImGui::SameLine();
  if (plain_button("Create database", !st.busy && !st.new_database.empty()).clicked) send(out, am::CreateDatabase{});
}

void activity_part(const DashboardState& st, const Dashboard& d, Outbox& out) {
  const auto* rows = section_rows(d.transactions);
  if (!rows) return;
  if (rows->empty()) muted("No other queries are running.");
  for (const auto& t : *rows) {
    ImGui::PushID(t.query_id.c_str());
    text_label(plain_text(fmt::format("{}  {}  {}  {} ms", t.query_id, t.username, t.database, t.elapsed_ms), 11.0f,
                          current_palette().text));
    muted(t.query);
    ImGui::SameLine();
    if (plain_button("Stop", !st.busy).clicked) {
      ask(out, fmt::format("Stop query {}?", t.query_id), {stop_queries({t.query_id}, 1)});
    }
    ImGui::PopID();
  }
}

void users_part(const DashboardState& st, const Dashboard& d, Outbox& out) {
  if (const auto* users = section_rows(d.users)) {
    for (const auto& u : *users) {
      ImGui::PushID(u.user.c_str());
      std::string roles;
      for (const auto& r : u.roles) roles += (roles.empty() ? "" : ", ") + r;
      text_label(plain_text(fmt::format("{}{}  {}", u.user, u.suspended ? " (suspended)" : "", roles), 11.5f,
                            current_palette().text));
      for (const auto& r : u.roles) {
        ImGui::SameLine();
        if (icon_button(fmt::format("\u00d7##take-{}", r), fmt::format("Take {} from {}", r, u.user)).clicked && !st.busy) {
          ask(out, fmt::format("Take {} from {}?", r, u.user), {revoke_role(r, u.user)});
        }
      }
      ImGui::SameLine();
      if (plain_button("Give role\u2026", !st.busy).clicked) ImGui::OpenPopup("give-role");
      if (ImGui::BeginPopup("give-role")) {
        if (d.roles) {
          for (const auto& r : *d.roles) {
            const bool held = r.role == "PUBLIC" || std::find(u.roles.begin(), u.roles.end(), r.role) != u.roles.end();
            if (!held && ImGui::MenuItem(r.role.c_str())) send(out, am::Run{{grant_role({r.role}, u.user)}});
          }
        }
        ImGui::EndPopup();
      }
      ImGui::SameLine();
      if (plain_button("Password\u2026", !st.busy).clicked) send(out, am::OpenSetPassword{u.user});
      ImGui::SameLine();
      if (plain_button(u.suspended ? "Reactivate" : "Suspend", !st.busy).clicked) {
        if (u.suspended) {
          send(out, am::Run{{set_user_status(u.user, false)}});
        } else {
          ask(out, fmt::format("Suspend {}?", u.user), {set_user_status(u.user, true)});
        }
      }
      ImGui::SameLine();
      if (plain_button("Delete", !st.busy && u.user != d.user).clicked) {
        ask(out, fmt::format("Delete user {}?", u.user), {drop_user(u.user)});
      }
      ImGui::PopID();
    }
    if (plain_button("New user\u2026", !st.busy).clicked) send(out, am::OpenNewUser{});
  }
  ImGui::Dummy(ImVec2(1, 8));
  if (const auto* roles = section_rows(d.roles)) {
    for (const auto& r : *roles) {
      ImGui::PushID(r.role.c_str());
      std::string members;
      for (const auto& m : r.members) members += (members.empty() ? "" : ", ") + m;
      text_label(plain_text(fmt::format("{}  {}", r.role, members), 11.5f, current_palette().text));
      if (!is_builtin_role(r.role)) {
        ImGui::SameLine();
        if (plain_button("Drop", !st.busy).clicked) {
          if (auto a = drop_role(r.role)) ask(out, fmt::format("Drop role {}?", r.role), std::move(*a));
        }
      }
      ImGui::PopID();
    }
    std::string text = st.new_role;
    if (line_text_field("##new-role", text, "new role name", 220.0f).changed) send(out, am::EditNewRole{text});
    ImGui::SameLine();
    if (plain_button("Add role", !st.busy && !st.new_role.empty()).clicked) send(out, am::AddRole{});
  }
}

// Opens the dialog while shown and ends it at once; one of these is open at
// a time.
void dialog(const char* id, bool shown, const std::function<void()>& body) {
  if (shown && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  ImGui::SetNextWindowSize(ImVec2(440.0f, 0.0f));
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(id, nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                  ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    return;
  }
  if (shown) {
    body();
  } else {
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void status_line(const DashboardState& st) {
  if (const auto* f = std::get_if<AdminStatus::Failed>(&st.status.state)) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, current_palette().danger);
    ImGui::TextWrapped("%s", f->text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
  }
}

}  // namespace

std::string_view connection_security_text(std::string_view endpoint) {
  if (endpoint.starts_with("bolt+s://")) return "TLS, verified";
  if (endpoint.starts_with("bolt+ssc://")) return "TLS, self-signed accepted";
  return "not encrypted";
}

static void dashboard_status_line(const DashboardState& a, Outbox& out) {
  const Palette& p = current_palette();
  if (!a.data) {
    muted("Reading the instance\u2026");
  } else if (!*a.data) {
    danger(fmt::format("Could not read the instance: {}", a.data->error()));
  } else {
    const Dashboard& d = **a.data;
    muted(fmt::format("{} \u00b7 signed in as {} \u00b7 {} ms", d.server, d.user, d.latency_ms));
  }
  right_aligned(18.0f + (a.refreshing ? 22.0f : 0.0f));
  if (a.refreshing) {
    // The spinner: an arc turning with the GUI clock.
    const ImVec2 c(ImGui::GetCursorScreenPos().x + 8.0f, ImGui::GetCursorScreenPos().y + 9.0f);
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, 6.0f, t, t + 4.5f, 16);
    dl->PathStroke(p.accent_text, 0, 2.0f);
    ImGui::Dummy(ImVec2(16.0f, 18.0f));
    ImGui::SameLine();
  }
  if (icon_button("\u21bb##refresh-dashboard", "Refresh the dashboard").clicked) send(out, am::Refresh{});
  // The outcome of the last batch, until dismissed.
  if (const auto* done = std::get_if<AdminStatus::Done>(&a.status.state)) {
    text_label(plain_text(done->text, 11.0f, p.accent_text));
  } else if (const auto* f = std::get_if<AdminStatus::Failed>(&a.status.state)) {
    danger(f->text);
  }
  if (!std::holds_alternative<std::monostate>(a.status.state)) {
    ImGui::SameLine();
    if (icon_button("\u00d7##dismiss-admin", "Dismiss").clicked) send(out, am::DismissStatus{});
  }
}

void admin_sections(const AppState& st, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  const auto gap = [] { ImGui::Dummy(ImVec2(1, 14)); };
  const SavedConnection* remote = nullptr;
  if (st.explore.selected_server) {
    for (const auto& c : st.explore.connections) {
      if (c.id == *st.explore.selected_server) remote = &c;
    }
  }
  const Dashboard* d = a.data && *a.data ? &**a.data : nullptr;
  if (st.explore.selected_server) {
    section_header("01", "Status", "a Quarvel instance elsewhere", [&] {
      dashboard_status_line(a, out);
      if (!remote) return;
      ImGui::Dummy(ImVec2(1, 6));
      const float width = std::clamp(ImGui::GetContentRegionAvail().x - 140.0f, 160.0f, 640.0f);
      if (ImGui::BeginTable("remote-status", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(0, 0))) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 96.0f);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, width);
        const auto row = [&](std::string_view label, const std::string& value) {
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          text_label(caption_text(label).sized(10.0f).coloured(p.text_muted));
          ImGui::TableNextColumn();
          text_label(plain_text(value, 11.5f, p.text));
          if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", value.c_str());
        };
        row("Connection", remote->name);
        row("Endpoint", remote->endpoint);
        row("Security", std::string(connection_security_text(remote->endpoint)));
        if (d) {
          row("Server", d->server);
          row("Latency", fmt::format("{} ms", d->latency_ms));
          row("User", d->user);
        }
        ImGui::EndTable();
      }
    });
  } else {
    dashboard_status_line(a, out);
  }
  if (!d) return;
  const bool local = !st.explore.selected_server;
  gap();
  section_header(local ? "04" : "02", "Databases", "on this server", [&] { databases_part(a, *d, out); });
  gap();
  section_header(local ? "05" : "03", "Running queries", "other connections' statements", [&] { activity_part(a, *d, out); });
  gap();
  section_header(local ? "06" : "04", "Users & roles", "accounts in the system database", [&] { users_part(a, *d, out); });
}

void admin_dialogs(const AppState& st, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  dialog("confirm-admin", a.pending.has_value(), [&] {
    const PendingConfirmation& c = *a.pending;
    text_label(caption_text(c.title).coloured(p.text));
    ImGui::Dummy(ImVec2(1, 6));
    text_label(plain_text(c.detail, 11.0f, p.text_muted, FontFamily::Monospace));
    ImGui::Dummy(ImVec2(1, 10));
    // Pressed while a batch runs, the batch would be dropped unseen.
    if (accent_button("Yes, go ahead", !a.busy).clicked) send(out, am::Confirm{});
    ImGui::SameLine();
    if (plain_button("Cancel", true).clicked) send(out, am::CancelAsk{});
  });
  dialog("new-user", a.new_user.has_value() && !a.pending, [&] {
    NewUserForm f = *a.new_user;
    text_label(caption_text("New user").coloured(p.text));
    bool changed = line_text_field("##new-user-name", f.name, "user name", 420.0f).changed;
    changed |= line_text_field("##new-user-password", f.password, "password", 420.0f).changed;
    changed |= ImGui::Checkbox("Must change the password at first sign-in", &f.change_required);
    if (const Dashboard* d = a.data && *a.data ? &**a.data : nullptr; d && d->roles) {
      for (const auto& r : *d->roles) {
        if (r.role == "PUBLIC") continue;
        bool on = std::find(f.roles.begin(), f.roles.end(), r.role) != f.roles.end();
        if (ImGui::Checkbox(r.role.c_str(), &on)) {
          changed = true;
          if (on) {
            f.roles.push_back(r.role);
          } else {
            std::erase(f.roles, r.role);
          }
        }
      }
    }
    if (changed) send(out, am::EditNewUser{f});
    status_line(a);
    if (accent_button(a.busy ? "Working\u2026" : "Create user", !a.busy).clicked) send(out, am::SubmitNewUser{});
    ImGui::SameLine();
    if (plain_button("Cancel", !a.busy).clicked) send(out, am::CloseUserDialogs{});
  });
  dialog("set-password", a.set_password.has_value() && !a.pending, [&] {
    SetPasswordForm f = *a.set_password;
    text_label(caption_text(fmt::format("New password for {}", f.user)).coloured(p.text));
    bool changed = line_text_field("##set-password", f.password, "password", 420.0f).changed;
    changed |= ImGui::Checkbox("Must change the password at next sign-in", &f.change_required);
    if (changed) send(out, am::EditSetPassword{f});
    status_line(a);
    if (accent_button(a.busy ? "Working\u2026" : "Set password", !a.busy).clicked) send(out, am::SubmitSetPassword{});
    ImGui::SameLine();
    if (plain_button("Cancel", !a.busy).clicked) send(out, am::CloseUserDialogs{});
  });
}

}  // namespace qdb::app
