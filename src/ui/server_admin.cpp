// The administration sections of the Server page (what the last dashboard
// refresh read: the server's status, its databases, running queries, users
// and roles, backups of its databases) and their dialogs: the confirmation
// that shows the exact statements, the new-user and set-password forms.
// Stateless views: they draw from the dashboard state and send admin
// messages.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "platform/theme.h"
#include "shell/state.h"
#include "ui/text_fields.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

namespace am = admin_msg;

// Nothing is carried out here: the message joins the outbox, and this frame goes on drawing the
// state it was given. Callers rely on push order, queuing an edit before the submit that follows
// it.
void send(Outbox& out, AdminMessage m) { out.push_back(msg::Admin{std::move(m)}); }

// With a name to type, the batch waits until it has been typed.
void ask(Outbox& out, std::string title, std::string detail, std::vector<AdminAction> actions,
         std::string type_to_confirm = {}) {
  // The actions travel inside the pending confirmation, and no Run message is sent from here.
  // user_dialogs later shows their statements and sends Confirm once they are accepted. The last
  // member, the typed text, starts empty, so a name to type has to be entered anew for this
  // question.
  send(out, am::Ask{PendingConfirmation{std::move(title), std::move(detail), std::move(actions),
                                        std::move(type_to_confirm), {}}});
}

void text_in(std::string_view text, float size, ImU32 colour) { text_label(plain_text(text, size, colour)); }

// Every "not yet" and "could not" line of the page looks the same.
void notice(std::string_view text) {
  text_label(plain_text(text, 11.5f, current_palette().info));
  record_last_item(fmt::format("notice:{}", text));
}

void gap(float points) { ImGui::Dummy(ImVec2(1, points)); }

// Null both before the first read has finished and after a read that failed. A caller that must
// tell the two apart looks at `data` itself, as status_section does. The pointer borrows from the
// state, so it is for use within the frame.
const Dashboard* read_dashboard(const DashboardState& st) { return st.data && *st.data ? &**st.data : nullptr; }

// The separator goes in once something has been written, so an empty first item leaves no stray
// separator: {"online", "home"} with " · " gives "online · home", and {"", "home"} gives "home".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += separator;
    out += i;
  }
  return out;
}

// True for an empty string as well, so an untouched field and one holding just spaces both keep
// their button disabled.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The query on one line: every run of white space one space, at most 160
// characters.
std::string one_line_query(std::string_view query) {
  std::string out;
  // White space is remembered rather than written, and becomes one space when the next visible
  // character arrives. Leading and trailing runs therefore vanish: "  MATCH (n)\n  RETURN n "
  // becomes "MATCH (n) RETURN n".
  bool space = false;
  for (char c : query) {
    const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (ws) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  // Counts characters, not bytes: after each lead byte the inner loop steps over the UTF-8
  // continuation bytes (those of the form 10xxxxxx), so the cut never splits a character. A text
  // of 200 two-byte characters is cut at byte 320, after 160 of them. A shorter text ends the loop
  // at its own size and stays whole.
  std::size_t chars = 0, cut = 0;
  while (cut < out.size() && chars < 160) {
    ++cut;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  out.resize(cut);
  return out;
}

void status_section(const AppState& st, const SavedConnection& remote, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  const Dashboard* d = read_dashboard(a);
  std::string line;
  ImU32 colour = p.text_muted;
  // Three cases: no result yet, a result holding an error, and a result holding a dashboard. Only
  // in the last is `d` non-null, which is why the final branch may use it unchecked.
  if (!a.data) {
    line = "Reading the instance\u2026";
  } else if (!*a.data) {
    line = fmt::format("Could not read the instance: {}", a.data->error());
    colour = p.danger;
  } else {
    line = fmt::format("{} \u00b7 signed in as {} \u00b7 {} ms", d->server, d->user, d->latency_ms);
  }
  text_in(line, 11.0f, colour);
  record_last_item(fmt::format("status-line:{}", line));
  // Laid out from the right end: the spinner, while a refresh is out, left
  // of the refresh button.
  const float button = icon_button_width("\u21bb"), spinner = a.refreshing ? 16.0f + ImGui::GetStyle().ItemSpacing.x : 0.0f;
  // The max keeps the buttons from going left of the line's start when the window is too narrow
  // for them.
  same_line_at(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - button - spinner));
  if (a.refreshing) {
    // An arc turning with the GUI clock, as high as a button row.
    const ImVec2 c(ImGui::GetCursorScreenPos().x + 8.0f, ImGui::GetCursorScreenPos().y + kInteractHeight / 2);
    // The angle grows by 6 radians a second, a little over one second a turn. The arc spans 4.5 of
    // the circle's roughly 6.28 radians, and the gap left over is what makes the turning visible.
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, 6.0f, t, t + 4.5f, 16);
    dl->PathStroke(p.accent_text, 0, 2.0f);
    // Draw list calls do not move the layout cursor. This item takes up the 16 points counted in
    // `spinner` above, and gives the recording and the SameLine below something to refer to.
    ImGui::Dummy(ImVec2(16.0f, kInteractHeight));
    record_last_item("refresh-spinner");
    ImGui::SameLine();
  }
  if (icon_button("\u21bb##refresh-dashboard", "Refresh the dashboard").clicked) send(out, am::Refresh{});
  admin_outcome_line(a, out);
  // What is left after the label column and some slack, held between 160 and 640: 500 available
  // gives 360, 1000 gives 640, and 250 gives 160 rather than 110.
  const float value_width = std::clamp(ImGui::GetContentRegionAvail().x - 140.0f, 160.0f, 640.0f);
  // Pushed and popped outside the `if`, so the style stack stays balanced when BeginTable returns
  // false. EndTable, by contrast, may be called only after it returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12.0f, 3.0f));
  if (ImGui::BeginTable("remote-status", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 96.0f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, value_width);
    const auto row = [&](std::string_view label, const std::string& value) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text_label(caption_text(label).sized(10.0f).coloured(p.text_muted));
      ImGui::TableNextColumn();
      text_in(value, 11.5f, p.text);
      // The value goes through "%s" because it is data: a percent sign in a name or endpoint would
      // otherwise be read as a format directive. The tooltip also shows in full a value too long
      // for its column.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", value.c_str());
    };
    row("Connection", remote.name);
    row("Endpoint", remote.endpoint);
    row("Security", std::string(connection_security_text(remote.endpoint)));
    // The rows above come from the saved connection and show even when the instance cannot be
    // read; these need a dashboard.
    if (d) {
      row("Server", d->server);
      row("Latency", fmt::format("{} ms", d->latency_ms));
      row("User", d->user);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void databases_section(const DashboardState& a, Outbox& out) {
  const Dashboard* d = read_dashboard(a);
  if (!d) return notice("Reading the instance\u2026");
  // The list carries its own error, apart from the dashboard's: the instance may have been read
  // while listing its databases failed.
  if (!d->databases) return notice(fmt::format("Could not list databases: {}", d->databases.error()));
  // Ten rows show at once; more scroll inside.
  const float rows_height = 30.0f * static_cast<float>(std::min<std::size_t>(d->databases->size(), 10));
  // The extra 72 points leave room under the rows for the gap, the new-database row and the hint.
  // With 3 databases the child is 90 + 72 = 162 high; with 25 it stops at 300 + 72 = 372.
  ImGui::BeginChild("remote-databases", ImVec2(0, rows_height + 72.0f), false);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 3.0f));
  if (ImGui::BeginTable("database-rows", 4, ImGuiTableFlags_SizingFixedFit)) {
    // Fills a table the caller has already opened, and counts on its four columns.
    database_list_rows(*d->databases, a.busy, out);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  gap(8);
  new_database_row(a.new_database, a.busy, out);
  text_in("Hybrid keeps property values on disk with a cache; resident keeps everything in memory.", 10.5f,
          current_palette().text_muted);
  ImGui::EndChild();
}

void backups_section(const AppState& st, Outbox& out) {
  const Dashboard* d = read_dashboard(st.admin);
  if (!d) return notice("Reading the instance\u2026");
  // Returns without a word because databases_section, drawn on the same page, already gives the
  // reason.
  if (!d->databases) return;
  // One running transfer disables the buttons of all databases, not just those of the database it
  // belongs to.
  const bool idle = !st.transfers.any_running();
  for (const auto& db : *d->databases) {
    if (db.name == "system") continue;
    ImGui::PushID(db.name.c_str());
    text_in(db.name, 11.0f, current_palette().text);
    if (plain_button(fmt::format("Restore {}\u2026", db.name), idle).clicked) {
      // Neither button starts a transfer itself. Both ask for a file first, and the request
      // carries the kind and the database name so that the choice can be matched to what was
      // asked.
      out.push_back(msg::ChooseTransferFile{FileRequest{FileRequestKind::RestoreRemote, db.name, "", 0}});
    }
    ImGui::SameLine();
    if (accent_button(fmt::format("Back up {}", db.name), idle).clicked) {
      out.push_back(msg::ChooseTransferFile{FileRequest{FileRequestKind::BackupRemote, db.name, "", 0}});
    }
    gap(4);
    ImGui::PopID();
  }
  transfers_list(st);
}

// Opens the dialog while shown and ends it at once; the content is `width`
// wide.
void dialog(const char* id, bool shown, float width, const std::function<void()>& body) {
  // ImGui keeps its own record of open popups, and this brings it in line with `shown`. OpenPopup
  // is called on the change alone, not again on the frames where the popup is already open.
  if (shown && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  // Size and position apply to the next window begun, so both calls must come before
  // BeginPopupModal. A window's size includes its padding, hence the padding added twice to get a
  // content area of `width`; a height of 0 fits the content.
  ImGui::SetNextWindowSize(ImVec2(width + 2 * ImGui::GetStyle().WindowPadding.x, 0.0f));
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(id, nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                  ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    return;
  }
  // The body runs only while `shown` is true. The callers depend on this: their bodies dereference
  // the optional whose presence they passed as `shown`. When the state has dropped the dialog but
  // ImGui still has it open, the popup is closed here instead, which must happen between
  // BeginPopupModal and EndPopup.
  if (shown) {
    ImGui::Dummy(ImVec2(width, 0.0f));
    body();
  } else {
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void wrapped(std::string_view text, float size, ImU32 colour, float width,
             FontFamily family = FontFamily::Proportional) {
  // The wrap position is measured from the window's left edge, not from the cursor, so the
  // cursor's own offset is added to get lines `width` wide.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_label(plain_text(text, size, colour, family));
  ImGui::PopTextWrapPos();
}

void failure_line(const DashboardState& st, float width) {
  if (const auto* f = std::get_if<AdminStatus::Failed>(&st.status.state)) {
    gap(6);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushStyleColor(ImGuiCol_Text, current_palette().danger);
    ImGui::TextWrapped("%s", f->text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    record_last_item(fmt::format("error:{}", f->text));
  }
}

// A read-only field holding the password, then "Copy".
void password_row(const char* id, const std::string& password, float width, Outbox& out) {
  // InputText wants a string it could write to, so it gets a copy. The field is read-only, and
  // Copy sends the original.
  std::string shown = password;
  ImGui::SetNextItemWidth(width);
  ImGui::InputText(id, &shown, ImGuiInputTextFlags_ReadOnly);
  record_last_item(id);
  ImGui::SameLine();
  // The text after ## is not displayed but counts towards the widget's id, so the Copy buttons of
  // different fields stay distinct.
  if (plain_button(fmt::format("Copy##{}", id), true).clicked) out.push_back(msg::CopyToClipboard{password});
}

void form_label(std::string_view text) { text_label(caption_text(text).sized(10.0f).coloured(current_palette().text_muted)); }

}  // namespace

void database_admin_section(const DashboardState& a, Outbox& out) { databases_section(a, out); }

std::string_view connection_security_text(std::string_view endpoint) {
  if (endpoint.starts_with("bolt+s://")) return "TLS, verified";
  if (endpoint.starts_with("bolt+ssc://")) return "TLS, self-signed accepted";
  return "not encrypted";
}

std::string running_query_text(std::string_view query) { return one_line_query(query); }

// Empty when the roles could not be read. The users page then offers no "+ Role" and the new-user
// form no role boxes, but both still work otherwise. PUBLIC is left out and so is never offered.
std::vector<std::string> assignable_roles(const Dashboard& d) {
  std::vector<std::string> out;
  if (!d.roles) return out;
  for (const auto& r : *d.roles) {
    if (r.role != "PUBLIC") out.push_back(r.role);
  }
  return out;
}

// Empty when nothing applies, which users_page takes as a sign to leave the line out. A suspended
// user with the home database sales gives "suspended · home sales".
std::string user_detail_text(const UserRow& u) {
  std::vector<std::string> parts;
  if (u.suspended) parts.emplace_back("suspended");
  if (u.password_change_required) parts.emplace_back("must change password");
  if (u.home) parts.push_back(fmt::format("home {}", *u.home));
  return joined(parts, " \u00b7 ");
}

// Draws nothing, not even the dismiss button, unless the last action ended as done or failed.
void admin_outcome_line(const DashboardState& a, Outbox& out) {
  const Palette& p = current_palette();
  if (const auto* done = std::get_if<AdminStatus::Done>(&a.status.state)) {
    text_in(done->text, 11.5f, p.accent_text);
  } else if (const auto* f = std::get_if<AdminStatus::Failed>(&a.status.state)) {
    text_in(f->text, 11.5f, p.danger);
  } else {
    return;
  }
  ImGui::SameLine();
  if (icon_button("\u00d7##dismiss-admin", "Dismiss the result").clicked) send(out, am::DismissStatus{});
}

void database_list_rows(const std::vector<DatabaseRow>& rows, bool busy, Outbox& out) {
  const Palette& p = current_palette();
  for (const auto& r : rows) {
    ImGui::PushID(r.name.c_str());
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    text_label(plain_text(r.name, 12.0f, r.status == "online" ? p.text : p.text_faint, FontFamily::Monospace));
    record_last_item(fmt::format("database:{}", r.name));
    ImGui::TableNextColumn();
    std::vector<std::string> words{r.status};
    if (r.home) words.emplace_back("home");
    if (r.is_default) words.emplace_back("default");
    text_in(joined(words, " \u00b7 "), 11.0f, p.text_muted);
    ImGui::TableNextColumn();
    // The system database gets fixed text in place of the engine picker and an empty last cell, so
    // it can be neither switched nor dropped from here.
    if (r.name == "system") {
      text_in("resident", 11.0f, p.text_muted);
      ImGui::TableNextColumn();
    } else {
      // The picker changes this copy while r.engine keeps what the server reported, and the
      // difference between them is the user's choice. Picking the current engine sends nothing. A
      // choice made while busy is discarded, and the next frame shows the reported engine again.
      std::string mode = r.engine;
      ImGui::SetNextItemWidth(110.0f);
      const std::string id = fmt::format("##engine-{}", r.name);
      if (ImGui::BeginCombo(id.c_str(), r.engine.c_str())) {
        engine_mode_picker(mode);
        ImGui::EndCombo();
      }
      record_last_item(fmt::format("engine {}", r.name));
      if (mode != r.engine && !busy) {
        // Runs without a question, unlike the drop below. The builder may return nothing for this
        // name and mode, in which case nothing is sent.
        if (auto a = set_database_engine(r.name, mode)) send(out, am::Run{std::move(*a)});
      }
      ImGui::TableNextColumn();
      if (icon_button("\u00d7##drop-database", fmt::format("Drop database {}", r.name)).clicked && !busy) {
        if (auto a = drop_database(r.name)) {
          // The database name is passed as the text to type, so the confirmation stays disabled
          // until it has been entered.
          ask(out, fmt::format("Drop database {}?", r.name),
              "Everything in it is deleted. Back it up first if you might need it.", std::move(*a), r.name);
        }
      }
    }
    ImGui::PopID();
  }
}

void new_database_row(const std::string& text, bool busy, Outbox& out) {
  std::string copy = text;
  const FieldResult field = line_text_field("##new-database", copy, "new database", 180.0f);
  record_last_item("##new-database");
  // The edit must be queued before CreateDatabase below, which carries no name: when the last
  // keystroke and the press fall in one frame, this order puts the new text first.
  if (copy != text) send(out, am::EditNewDatabase{copy});
  ImGui::SameLine();
  const bool filled = !blank(copy) && !busy;
  const bool clicked = plain_button("Create database", filled).clicked;
  // Enter bypasses the button and its disabled state, so `filled` is checked again for both ways
  // in.
  if ((clicked || field.enter_ended) && filled) send(out, am::CreateDatabase{});
}

void activity_page(const AppState& st, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  const Dashboard* d = read_dashboard(a);
  if (!d) return notice("Reading the instance\u2026");
  if (!d->transactions) return notice(fmt::format("Running queries are not visible: {}", d->transactions.error()));
  if (d->transactions->empty()) return notice("Quiet: no queries running.");
  text_in(fmt::format("{} running \u00b7 refreshes every few seconds", d->transactions->size()), 11.0f, p.text_muted);
  for (const auto& t : *d->transactions) {
    ImGui::PushID(t.query_id.c_str());
    text_in(t.query_id, 11.0f, p.text_muted);
    // A negative elapsed time is raised to 0 before the cast; converted to unsigned as it is, -5
    // would become an enormous duration.
    text_in(fmt::format("{} \u00b7 {} \u00b7 {}", t.username, t.database,
                        duration_ms_text(static_cast<std::uint64_t>(std::max<std::int64_t>(t.elapsed_ms, 0)))),
            11.0f, p.text_muted);
    ImGui::SameLine();
    if (icon_button("\u25a0##stop", fmt::format("Stop {}", t.query_id)).clicked && !a.busy) {
      ask(out, fmt::format("Stop {}?", t.query_id),
          fmt::format("{}'s statement is stopped and its changes rolled back.", t.username),
          {stop_queries({t.query_id}, 1)});
    }
    text_in(one_line_query(t.query), 11.0f, p.text);
    gap(4);
    ImGui::PopID();
  }
}

void users_page(const AppState& st, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  const Dashboard* d = read_dashboard(a);
  if (!d) return notice("Reading the instance\u2026");
  if (!d->users) {
    return notice(fmt::format("Managing users needs the admin role. The server said: {}", d->users.error()));
  }
  const std::vector<std::string> assignable = assignable_roles(*d);
  const float full = ImGui::GetContentRegionAvail().x;
  for (const auto& u : *d->users) {
    ImGui::PushID(u.user.c_str());
    // One's own account can be neither deleted nor suspended from its row; roles and password stay
    // open to change.
    const bool self = u.user == d->user;
    framed(ImVec4(8, 6, 8, 6), p.surface, p.border, p.corner_radius, full, [&] {
      const float inner = full - 16.0f;
      // The frame's padding takes 8 points on either side, and the other two columns and a gap
      // take 150, 290 and 12. At a full width of 900 the inner width is 884 and the roles get 432;
      // with the gap back in their column, 150 + 444 + 290 is 884 again. Below 568 the roles keep
      // their minimum of 100.
      const float roles_width = std::max(inner - 290.0f - 12.0f - 150.0f, 100.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0.0f, 0.0f));
      if (!ImGui::BeginTable("user-row", 3, ImGuiTableFlags_SizingFixedFit)) {
        // This return leaves the lambda early, so it has to undo the push itself; the normal path
        // pops after EndTable.
        ImGui::PopStyleVar();
        return;
      }
      ImGui::TableSetupColumn("identity", ImGuiTableColumnFlags_WidthFixed, 150.0f);
      ImGui::TableSetupColumn("roles", ImGuiTableColumnFlags_WidthFixed, roles_width + 12.0f);
      ImGui::TableSetupColumn("actions", ImGuiTableColumnFlags_WidthFixed, 290.0f);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text_in(u.user, ImGui::GetFontSize(), p.text);
      record_last_item(fmt::format("user:{}", u.user));
      if (const std::string detail = user_detail_text(u); !detail.empty()) {
        text_in(detail, 10.5f, p.text_muted);
        record_last_item(fmt::format("user-detail:{}:{}", u.user, detail));
      }
      ImGui::TableNextColumn();
      bool first = true;
      for (const auto& r : u.roles) {
        if (!first) ImGui::SameLine();
        first = false;
        if (plain_button(fmt::format("{} \u00d7##take-{}", r, r), !a.busy).clicked) {
          send(out, am::Run{{revoke_role(r, u.user)}});
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Take %s from %s", r.c_str(), u.user.c_str());
      }
      // The assignable roles the user does not hold yet. With reader and editor assignable and
      // reader held, the menu offers editor; when nothing is left, the "+ Role" button is not
      // drawn.
      std::vector<std::string> givable;
      for (const auto& r : assignable) {
        if (std::find(u.roles.begin(), u.roles.end(), r) == u.roles.end()) givable.push_back(r);
      }
      if (!givable.empty()) {
        // Without a role button before it in this cell there is no item to continue from, so
        // SameLine is left out.
        if (!first) ImGui::SameLine();
        // OpenPopup and BeginPopup below resolve the same name under this user's pushed id, so the
        // menu opens in the row that was clicked and not in the others.
        if (plain_button("+ Role", !a.busy).clicked) ImGui::OpenPopup("give-role");
        record_last_item(fmt::format("give-role:{}", u.user), !a.busy);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Give %s a role", u.user.c_str());
        if (ImGui::BeginPopup("give-role")) {
          for (const auto& r : givable) {
            if (ImGui::MenuItem(r.c_str())) send(out, am::Run{{grant_role({r}, u.user)}});
            record_last_item(fmt::format("give {}", r));
          }
          ImGui::EndPopup();
        }
      }
      ImGui::TableNextColumn();
      if (icon_button("\u00d7##delete-user", fmt::format("Delete user {}", u.user)).clicked && !self && !a.busy) {
        ask(out, fmt::format("Delete user {}?", u.user), "They can no longer sign in. Their data is not touched.",
            {drop_user(u.user)});
      }
      ImGui::SameLine();
      const char* word = u.suspended ? "Reactivate" : "Suspend";
      // Suspending goes through the confirmation, since it locks someone out; reactivating runs at
      // once.
      if (plain_button(word, !self && !a.busy).clicked) {
        if (u.suspended) {
          send(out, am::Run{{set_user_status(u.user, false)}});
        } else {
          ask(out, fmt::format("Suspend {}?", u.user), "They cannot sign in until reactivated.",
              {set_user_status(u.user, true)});
        }
      }
      // ImGui does not report a disabled item as hovered by default. The flag keeps the tooltip on
      // the user's own row and while busy.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s %s", word, u.user.c_str());
      ImGui::SameLine();
      if (plain_button("Password\u2026", !a.busy).clicked) send(out, am::OpenSetPassword{u.user});
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Set %s's password", u.user.c_str());
      ImGui::EndTable();
      ImGui::PopStyleVar();
    });
    gap(4);
    ImGui::PopID();
  }
  gap(8);
  if (accent_button("+ New user", !a.busy).clicked) send(out, am::OpenNewUser{});
  gap(14);
  text_label(caption_text("Roles").sized(10.0f).coloured(p.text_muted));
  if (d->roles) {
    // In screen coordinates, like the cursor it is compared with below. Taken once, before the
    // first chip moves the cursor.
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    for (const auto& r : *d->roles) {
      ImGui::PushID(r.role.c_str());
      const std::string count =
          r.members.size() == 1 ? std::string("1 member") : fmt::format("{} members", r.members.size());
      const std::string chip = fmt::format("{}  {}", r.role, count);
      const bool builtin = is_builtin_role(r.role);
      // For a role that is not built in, this run serves just to measure the chip; what is drawn
      // is the button further down.
      const TextRun chip_run = builtin ? plain_text(chip, 11.0f, p.text_muted) : caption_text(fmt::format("{} \u00d7", chip));
      const float width = text_run_size(chip_run).x + 20.0f;
      if (!first) {
        ImGui::SameLine();
        // SameLine has moved the cursor to where the chip would start, so its right end can be
        // tested before drawing. With the edge at 800, a chip 120 wide starting at 700 would reach
        // 820 and goes to a new line.
        if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
      }
      first = false;
      if (builtin) {
        const std::string members = r.members.empty() ? std::string("No members") : joined(r.members, ", ");
        // The group turns the frame and its text into a single item, so that the recording and the
        // hover test after it cover the whole chip.
        ImGui::BeginGroup();
        framed(ImVec4(8, 4, 8, 4), p.raised, p.border, p.corner_radius, 0.0f, [&] { text_label(chip_run); });
        ImGui::EndGroup();
        record_last_item(fmt::format("role:{}", chip));
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Built in \u00b7 %s", members.c_str());
      } else {
        if (plain_button(fmt::format("{} \u00d7", chip), !a.busy).clicked) {
          if (auto action = drop_role(r.role)) {
            ask(out, fmt::format("Drop role {}?", r.role), fmt::format("{} member(s) lose what it granted.", r.members.size()),
                std::move(*action));
          }
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Drop role %s", r.role.c_str());
      }
      ImGui::PopID();
    }
  }
  std::string text = a.new_role;
  const FieldResult field = line_text_field("##new-role", text, "new role", 160.0f);
  record_last_item("##new-role");
  // As with the new database, the edit is queued ahead of AddRole, which carries no name.
  if (text != a.new_role) send(out, am::EditNewRole{text});
  ImGui::SameLine();
  const bool filled = !blank(text) && !a.busy;
  const bool clicked = plain_button("Add role", filled).clicked;
  if ((clicked || field.enter_ended) && filled) send(out, am::AddRole{});
}

void server_page_sections(const AppState& st, Outbox& out) {
  // Draws nothing without a selected server, or when the selected id matches none of the saved
  // connections. The pointer found below refers into the state and is used within this call.
  if (!st.explore.selected_server) return;
  const SavedConnection* remote = nullptr;
  for (const auto& c : st.explore.connections) {
    if (c.id == *st.explore.selected_server) remote = &c;
  }
  if (!remote) return;
  const DashboardState& a = st.admin;
  section_header("01", "Status", "a Quarvel instance elsewhere", [&] { status_section(st, *remote, out); });
  gap(12);
  section_header("02", "Databases", "status, engine mode, create and drop", [&] { databases_section(a, out); });
  gap(12);
  section_header("03", "Activity", "running queries", [&] { activity_page(st, out); });
  gap(12);
  section_header("04", "Users & roles", "accounts in the system database", [&] { users_page(st, out); });
  gap(12);
  section_header("05", "Backups", "snapshots streamed over Bolt, where the server allows it",
                 [&] { backups_section(st, out); });
}

void user_dialogs(const AppState& st, Outbox& out) {
  const DashboardState& a = st.admin;
  const Palette& p = current_palette();
  // A pending confirmation takes precedence: the two form dialogs below are shown only while there
  // is none. Their contents live in the state rather than in the popup, so a form hidden this way
  // can return as it was.
  dialog("dash-ask", a.pending.has_value(), 420.0f, [&] {
    const PendingConfirmation& c = *a.pending;
    text_label(caption_text(c.title).coloured(p.text));
    gap(4);
    wrapped(c.detail, 11.5f, p.text, 420.0f);
    for (const auto& action : c.actions) {
      wrapped(action.statement, 11.0f, p.text_muted, 420.0f, FontFamily::Monospace);
      record_last_item(fmt::format("statement:{}", action.statement));
    }
    // Tested against the text in the state, not the copy edited below, so a keystroke that
    // completes the name counts from the frame after its edit has been applied.
    const bool typed = confirmation_typed(c);
    bool entered = false;
    if (!c.type_to_confirm.empty()) {
      gap(8);
      form_label(fmt::format("Type {} to confirm", c.type_to_confirm));
      // Focus is requested on the first frame alone; asking again on each frame would keep pulling
      // it back from whatever else the user selects.
      if (form_first_frame("dash-ask")) ImGui::SetKeyboardFocusHere();
      std::string text = c.typed;
      entered = line_text_field("##dash-typed", text, "", 420.0f).enter_ended;
      record_last_item("##dash-typed");
      if (text != c.typed) send(out, am::EditConfirmTyped{std::move(text)});
    }
    gap(10);
    // Pressed while a batch runs, the batch would be dropped unseen.
    if ((accent_button("Yes, go ahead", !a.busy && typed).clicked || (entered && typed && !a.busy))) {
      send(out, am::Confirm{});
    }
    ImGui::SameLine();
    if (plain_button("Cancel", true).clicked) send(out, am::CancelAsk{});
  });
  const Dashboard* d = read_dashboard(a);
  dialog("new-user", a.new_user.has_value() && !a.pending, 440.0f, [&] {
    const NewUserForm& form = *a.new_user;
    // The widgets edit this copy. Comparing it with the original at the end yields one EditNewUser
    // message holding the whole form, and none on a frame without changes.
    NewUserForm f = form;
    text_label(caption_text("New user").coloured(p.text));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 4.0f));
    if (ImGui::BeginTable("new-user-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      form_label("Name");
      ImGui::TableNextColumn();
      line_text_field("##new-user-name", f.name, "ada_lovelace", 260.0f);
      record_last_item("##new-user-name");
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      form_label("Password");
      ImGui::TableNextColumn();
      // The field cannot be typed into, so the password is whatever the form state already holds.
      password_row("##new-user-password", f.password, 200.0f, out);
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::Checkbox("Ask them to change it when they first sign in", &f.change_required);
    record_last_item("Ask them to change it when they first sign in");
    form_label("Roles");
    if (d) {
      for (const auto& r : assignable_roles(*d)) {
        // Derived afresh from the role list, which is the one record of what is ticked. A role is
        // appended only when it was absent, so ticking cannot add it twice.
        bool on = std::find(f.roles.begin(), f.roles.end(), r) != f.roles.end();
        const std::string id = fmt::format("{}##new-user-role", r);
        if (ImGui::Checkbox(id.c_str(), &on)) {
          if (on) {
            f.roles.push_back(r);
          } else {
            std::erase(f.roles, r);
          }
        }
        record_last_item(fmt::format("role {}", r));
      }
    }
    wrapped("The password is shown once; copy it before creating the user.", 10.5f, p.text_muted, 440.0f);
    // A failed submit is reported inside the dialog, where it can be read while the form is still
    // open.
    failure_line(a, 440.0f);
    // Queued before SubmitNewUser, which carries no form: a box ticked in the same frame is
    // thereby sent first.
    if (f != form) send(out, am::EditNewUser{f});
    gap(10);
    if (accent_button(a.busy ? "Creating\u2026" : "Create user", !a.busy).clicked) send(out, am::SubmitNewUser{});
    ImGui::SameLine();
    if (plain_button("Cancel", true).clicked) send(out, am::CloseUserDialogs{});
  });
  dialog("set-password", a.set_password.has_value() && !a.pending, 420.0f, [&] {
    const SetPasswordForm& form = *a.set_password;
    SetPasswordForm f = form;
    text_label(caption_text(fmt::format("New password for {}", f.user)).coloured(p.text));
    password_row("##set-password", f.password, 240.0f, out);
    ImGui::Checkbox("Ask them to change it when they next sign in", &f.change_required);
    record_last_item("Ask them to change it when they next sign in");
    failure_line(a, 420.0f);
    // The same order as in the new-user form: the changed copy goes out ahead of
    // SubmitSetPassword, which has no fields of its own here.
    if (f != form) send(out, am::EditSetPassword{f});
    gap(10);
    if (accent_button("Set password", !a.busy).clicked) send(out, am::SubmitSetPassword{});
    ImGui::SameLine();
    if (plain_button("Cancel", true).clicked) send(out, am::CloseUserDialogs{});
  });
}

}  // namespace qdb::app
