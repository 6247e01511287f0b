// The central page area: numbered sections, the Server, MCP and Settings
// pages, the pieces they share, and the information panel.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <nlohmann/json.hpp>

#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/graph_view.h"
#include "ui/result_pane.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

// One drawn status pill. The label is a bare pointer, filled only with string literals by
// server_badge and mcp_badge, so nothing has to own or free it.
struct Badge {
  const char* label;
  ImU32 fill;
  ImU32 text;
};

// The switch goes by the position of the alternative in the state variant, not by its type, so
// reordering those alternatives would silently change the badges. server_status_section uses the
// same numbering for its detail text and has to be changed together with this. Whatever is not 0
// to 3 is shown as an error.
Badge server_badge(const ServerStatus& s, const Palette& p) {
  switch (s.state.index()) {
    case 0: return {"STOPPED", p.raised, p.text_muted};
    case 1: return {"STARTING", p.info, p.background};
    case 2: return {"RUNNING", p.accent, p.on_accent};
    case 3: return {"STOPPING", p.info, p.background};
    default: return {"ERROR", p.danger, IM_COL32(255, 255, 255, 255)};
  }
}

// Bound to the order of the alternatives in McpStatus in the same way; mcp_server_section repeats
// the numbering and reads the failure text in its default case.
Badge mcp_badge(const McpStatus& s, const Palette& p) {
  switch (s.state.index()) {
    case 0: return {"OFF", p.raised, p.text_muted};
    case 1: return {"STARTING", p.info, p.background};
    case 2: return {"ON", p.accent, p.on_accent};
    case 3: return {"STOPPING", p.info, p.background};
    default: return {"ERROR", p.danger, IM_COL32(255, 255, 255, 255)};
  }
}

// Paints the pill by hand in the order fill, then text, since later draw calls cover earlier ones.
// The padding is 6 at each side and 1 above and below, so a text of 40 by 12 gives a pill of 52 by
// 14.
void badge(const Badge& b) {
  const TextRun run{b.label, FontFamily::Bold, 10.5f, 0.0f, b.text};
  const ImVec2 size = text_run_size(run);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 max(at.x + size.x + 12.0f, at.y + size.y + 2.0f);
  ImGui::GetWindowDrawList()->AddRectFilled(at, max, b.fill, 2.0f);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 6.0f, at.y + 1.0f));
  status_value_label(b.label, b.text);
  // Going back and reserving the whole pill makes it the last item for ImGui. Without this a
  // following SameLine would continue from the end of the text, inside the right padding.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(max.x - at.x, max.y - at.y));
}

// Puts the cursor so that an item of the given width ends at the right edge.
void align_right(float width) {
  // The larger x wins, so controls too wide for the line start at the cursor and run over the
  // right edge instead of moving left of it. Right after an item that cursor is at the start of
  // the next line, not at the item's end, so a caller with text on the line has to limit that text
  // first, as text_width_before does.
  const float x = ImGui::GetWindowContentRegionMax().x - width;
  same_line_at(std::max(ImGui::GetCursorPosX(), x));
}

// Computes the width before the button exists, because text has to be wrapped and the cursor
// placed first. The font size and the 24 of padding have to agree with what the button helpers
// draw, or right-aligned buttons miss the edge.
float button_width(std::string_view label) { return text_run_size(caption_text(label).sized(10.5f)).x + 24.0f; }

// The width a text at the cursor may take when controls `controls_width`
// wide follow it on the line, at the right edge.
float text_width_before(float controls_width) {
  // Two spacings are held back as a gap between text and controls. With the edge at 800, the
  // cursor at 10, controls of 180 and a spacing of 8, the text gets 800 - 10 - 180 - 16 = 594. The
  // floor of 60 keeps a narrow window from giving a zero or negative wrap width.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  return std::max(60.0f, ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorPosX() - controls_width - 2 * spacing);
}

std::string host_of(std::string_view address) {
  // Brackets are handled before the search for a colon, because an IPv6 host contains colons
  // itself.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return std::string(close == std::string_view::npos ? address : address.substr(1, close - 1));
  }
  const auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

// Standard Base64 with padding, used for the Basic credentials in mcp_client_config. "mcp:"
// becomes "bWNwOg==": the first three bytes give "bWNw", the single byte left over gives "Og" and
// two padding signs.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition on the left because size() is unsigned: size() - 2 would wrap to a huge
  // number for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a UTF-8 byte of 0x80 or more would
    // be sign-extended and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // After the loop i is a multiple of three with zero, one or two bytes left. Zero matches neither
  // branch, so empty input gives empty output and full groups get no padding.
  if (i + 1 == in.size()) {
    // Eight bits fill one character and two bits of the next; the remaining four bits are zero
    // from the shift.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A value that cannot be printed turns into an empty string, so callers need no error path of
// their own.
std::string pretty(const nlohmann::ordered_json& v) {
  auto t = pretty_json(v);
  return t ? *t : std::string();
}

// A one-line shell command broken before its options into lines ended by
// a backslash where it is wider than the field, so it reads whole and still
// pastes as one command.
std::string shell_lines_fitting(const std::string& command) {
  // The field's own padding is taken off both sides, as the text can only use what lies between.
  // The measurement uses the current font, so this has to run where the box is about to be drawn.
  const float room = ImGui::GetContentRegionAvail().x - 2 * ImGui::GetStyle().FramePadding.x;
  if (ImGui::CalcTextSize(command.c_str()).x <= room) return command;
  std::string out;
  for (std::size_t pos = 0; pos < command.size();) {
    // The search starts one past pos because, from the second piece on, pos stands on the space of
    // the " --" just found. Starting at pos would find the same option again and the loop would
    // never advance.
    const std::size_t next = command.find(" --", pos + 1);
    const std::size_t end = next == std::string::npos ? command.size() : next;
    // Each piece after the first keeps its own leading space, so "add --transport http x --header
    // y" becomes "add", "--transport http x" and "--header y" on three lines. The backslash must
    // be the last character before the newline for a shell to join the lines.
    if (!out.empty()) out += " \\\n ";
    out.append(command, pos, end - pos);
    pos = end;
  }
  return out;
}

// ImGui wants a writable, null-terminated buffer even for a field that cannot be edited, so the
// text is copied into one that lives for this call only. The box stays selectable. Boxes sharing
// an id need a PushID around them, as in mcp_page.
void read_only_box(const char* id, const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  // One line more than there are newlines, so three newlines give a box four lines high. Lines
  // wider than the box are not counted, since the field does not wrap.
  const float lines = static_cast<float>(std::count(text.begin(), text.end(), '\n') + 1);
  ImGui::InputTextMultiline(id, buf.data(), buf.size(), ImVec2(-1.0f, lines * ImGui::GetTextLineHeight() + 12.0f),
                            ImGuiInputTextFlags_ReadOnly);
}

}  // namespace

void muted_note(std::string_view text) { text_label(plain_text(text, 10.5f, current_palette().text_muted)); }

void card_frame(const std::function<void()>& contents) {
  const Palette& p = current_palette();
  framed(ImVec4(10, 10, 10, 10), p.surface, p.border_strong, p.corner_radius, 0.0f, contents);
}

// Takes exactly the given width and at least 18 in height, however short the text is, so items
// following on the line start at the same x in each row. Longer text wraps within the width and
// makes the item taller.
void fixed_width_label(std::string_view text, float width) {
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // Begin and end are both passed because a string_view need not be null-terminated. The same wrap
  // width is used for measuring and drawing, or the reserved area would not match the text.
  const ImVec2 laid = font->CalcTextSizeA(size, FLT_MAX, width, text.data(), text.data() + text.size());
  const ImVec2 area(width, std::max(18.0f, laid.y));
  // Reserving the space moves the cursor, which is why the position was saved before and the text
  // is drawn at that saved point.
  ImGui::Dummy(area);
  ImGui::GetWindowDrawList()->AddText(font, size, at, p.text, text.data(), text.data() + text.size(), width);
}

void drag_ghost_label(std::string_view text, ImVec2 row_min, ImVec2 row_max) {
  // The ghost wraps at four fifths of the row it was dragged from: a row from x 200 to 700 gives
  // 400. Being measured first, a short text still gets a small ghost.
  const float wrap = 0.8f * (row_max.x - row_min.x);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const ImVec2 laid = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Whole 1/32 points, so the ghost does not shimmer as it follows the
  // pointer.
  ImGui::Dummy(ImVec2(std::ceil(laid.x * 32.0f) / 32.0f, std::ceil(laid.y * 32.0f) / 32.0f));
  ImGui::GetWindowDrawList()->AddText(font, size, at, current_palette().text, text.data(), text.data() + text.size(),
                                      wrap);
}

// Edits the caller's string in place and returns true only in frames where it changed. The widget
// id is fixed, so several fields in one window need different ids pushed around them.
bool entry_field(std::string& text, std::string_view hint) {
  const Palette& p = current_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6.0f, 3.0f));
  // ImGui draws the hint of an empty field in its disabled text colour, so changing that colour
  // restyles the hint and leaves typed text alone.
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, p.text_faint);
  ImGui::SetNextItemWidth(-FLT_MIN);
  // The copy provides the null terminator that ImGui expects and a string_view does not promise.
  const std::string hint_text(hint);
  const bool edited = ImGui::InputTextWithHint("##entry", hint_text.c_str(), &text);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return edited;
}

// Has to be called inside an open table with at least two columns. It leaves the cursor in the
// second one, ready for the picker that belongs to the caption.
void picker_caption(std::string_view caption) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  text_label(caption_text(caption).sized(9.5f).coloured(current_palette().text_muted));
  ImGui::TableNextColumn();
}

// Returns whether the list is open. As with BeginCombo itself, the entries and picker_end belong
// only in the branch where this returned true; calling picker_end for a closed picker breaks
// ImGui's window stack.
bool picker_begin(std::string_view id, std::string_view shown) {
  ImGui::SetNextItemWidth(300.0f);
  const std::string label = fmt::format("##{}", id);
  const std::string preview(shown);
  return ImGui::BeginCombo(label.c_str(), preview.c_str());
}

void picker_end() { ImGui::EndCombo(); }

// Draws nothing while the panel is open, since the panel has its own button to hide it. Like the
// other functions here it only reads the state: a click goes into the outbox as a message and
// shows once the state has been changed.
void info_panel_reopen(const AppState& st, Outbox& out) {
  if (st.prefs.layout.info_open) return;
  if (icon_button("\u2039", "Show information panel").clicked) out.push_back(msg::ToggleInfo{});
}

// Centres a title and a line of text in the available width. With 400 available and a text of 100,
// the text is moved right by 150; a text wider than the area gets no offset and starts at the left
// edge instead of before it.
void empty_state(std::string_view title, std::string_view text) {
  const Palette& p = current_palette();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(1, 18));
  TextRun head = heading_text(title, 15.0f);
  head.colour = p.text_faint;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - text_run_size(head).x) / 2));
  text_label(head);
  ImGui::Dummy(ImVec2(1, 4));
  const TextRun line = plain_text(text, 11.5f, p.text_muted);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - text_run_size(line).x) / 2));
  text_label(line);
  ImGui::Dummy(ImVec2(1, 18));
}

// Draws the numbered header, runs the content callback in an inset area, and only then paints the
// card around both, because the height is not known before the content has been laid out.
void section_card(std::string_view number, std::string_view title, std::string_view subtitle,
                  const std::function<void()>& content) {
  const Palette& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter split;
  // Two channels let the background be drawn last and still lie underneath: channel 0 takes the
  // fill, channel 1 the header, content and border. Every Split needs its Merge, so content must
  // not leave this function early, for example by an exception.
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // No spacing while the header is laid out; the normal spacing is back before the content runs,
  // so sections inside keep their usual gaps.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // The number badge.
  const TextRun num{std::string(number), FontFamily::Bold, 12.0f, 0.0f, p.background};
  const ImVec2 ns = text_run_size(num);
  const ImVec2 badge_max(top_left.x + ns.x + 28.0f, top_left.y + ns.y + 18.0f);
  // Only the top left corner is rounded, as that is the only corner the badge shares with the
  // card.
  dl->AddRectFilled(top_left, badge_max, p.text, p.corner_radius, ImDrawFlags_RoundCornersTopLeft);
  draw_text_run(dl, ImVec2(top_left.x + 14.0f, top_left.y + 9.0f), num, p.background);
  const float row_h = badge_max.y - top_left.y;
  const TextRun t{std::string(title), FontFamily::Bold, 12.5f, 1.6f, p.text};
  const ImVec2 ts = text_run_size(t);
  draw_text_run(dl, ImVec2(badge_max.x + 14.0f, top_left.y + std::floor((row_h - ts.y) / 2)), t, p.text);
  if (!subtitle.empty()) {
    const TextRun sub = plain_text(subtitle, 13.0f, p.text_muted);
    draw_text_run(dl, ImVec2(badge_max.x + 28.0f + ts.x, top_left.y + std::floor((row_h - sub.size) / 2)), sub,
                  p.text_muted);
  }
  ImGui::Dummy(ImVec2(width, row_h));
  dl->AddLine(ImVec2(top_left.x, top_left.y + row_h - 0.5f), ImVec2(top_left.x + width, top_left.y + row_h - 0.5f),
              p.border, 1.0f);
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(ImVec2(top_left.x + 14.0f, top_left.y + row_h + 14.0f));
  // The group turns the whole content into one item, whose rectangle then tells where the content
  // ends.
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 28.0f);
  // Limits drawing at the sides only; the vertical bounds are far outside any page. The last
  // argument intersects with the clip already in force, so content scrolled out of the page stays
  // hidden.
  ImGui::PushClipRect(ImVec2(top_left.x + 14.0f, -1e6f), ImVec2(top_left.x + width - 14.0f, 1e6f), true);
  // Content laid out within the card's inner width.
  with_right_edge(top_left.x + width - 14.0f, content);
  ImGui::PopClipRect();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 14.0f;
  // The fill goes behind everything drawn so far. The border returns to the upper channel, so it
  // stays visible over the fill and the header badge.
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(top_left, ImVec2(top_left.x + width, bottom), p.surface, p.corner_radius);
  split.SetCurrentChannel(dl, 1);
  dl->AddRect(top_left, ImVec2(top_left.x + width, bottom), p.border, p.corner_radius, 0, 1.0f);
  split.Merge(dl);
  // The cursor was left somewhere after the inset content. Moving it to the card's bottom and
  // adding an item of full width and no height makes the enclosing layout count the whole card and
  // put the next item below it.
  ImGui::SetCursorScreenPos(ImVec2(top_left.x, bottom));
  ImGui::Dummy(ImVec2(width, 0.0f));
}

// Lays the local instances and the saved connections out as one run of tabs that breaks into
// further rows where the window is too narrow.
void target_strip(const AppState& st, Outbox& out) {
  // Tabs in a row touch each other, while the vertical spacing is kept for strips that need more
  // than one row.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  const float right = ImGui::GetWindowContentRegionMax().x;
  bool first = true;
  // Has to run right before each tab, with the text the tab will show, as it decides between the
  // current row and a new one. With the edge at 600, a tab of 100 that would start at 520 ends at
  // 620 and so moves down.
  auto place = [&](const std::string& label) {
    const float w = text_run_size(caption_text(label)).x + 24.0f;
    if (!first) {
      // The cursor has to be put on the current row first, since only then does its x say where
      // the tab would begin.
      ImGui::SameLine();
      if (ImGui::GetCursorPosX() + w > right) ImGui::NewLine();
    }
    first = false;
  };
  for (const auto& in : st.instances.list) {
    const std::string label = fmt::format("{} \u00b7 this computer", in.name);
    place(label);
    // A chosen connection takes precedence, so the local instance keeps its selection in the state
    // but is not lit meanwhile. Clicking its tab still sends Select.
    const bool selected = in.name == st.instances.selected && !st.explore.selected_server;
    // The part after ## is not displayed but keeps ids apart, so an instance and a connection with
    // equal names remain separate tabs.
    if (tab_label(fmt::format("{}##instance-{}", label, in.name), selected).clicked) {
      out.push_back(msg::InstanceMessage{instance_msg::Select{in.name}});
    }
  }
  for (const auto& c : st.explore.connections) {
    place(c.name);
    const bool selected = st.explore.selected_server == c.id;
    // Clicking the connection already chosen sends nothing.
    if (tab_label(fmt::format("{}##connection-{}", c.name, c.id), selected).clicked && !selected) {
      out.push_back(msg::Explore{explore_msg::ChooseServer{c.id}});
    }
  }
  ImGui::PopStyleVar();
}

// Text at the left, controls at the right, centred on each other vertically. controls_width has to
// be the width the callback really uses, because the text is wrapped against it before the
// controls are drawn.
void action_row(std::string_view title, std::string_view description, std::optional<std::string_view> note,
                float controls_width, const std::function<void()>& controls) {
  const Palette& p = current_palette();
  const float top = ImGui::GetCursorPosY();
  // Read before the labels move the cursor, so title, description and note all share one wrap
  // width.
  const float width = text_width_before(controls_width);
  ImGui::BeginGroup();
  wrapped_label(caption_text(title).sized(10.5f).coloured(p.text), width);
  wrapped_label(plain_text(description, 11.0f, p.text_muted), width);
  if (note) wrapped_label(plain_text(*note, 11.0f, p.warning), width);
  ImGui::EndGroup();
  const float h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  // Half the height left over goes above the controls: text 30 taller than a control moves it down
  // by 15. Text lower than a control gives no offset, so the controls do not rise above the row.
  ImGui::SetCursorPosY(top + std::max(0.0f, (h - kInteractHeight) / 2));
  controls();
  // Continues below whichever reaches further down, the text or the controls. Without it the next
  // row would start under the controls and overlap a tall text.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + h + ImGui::GetStyle().ItemSpacing.y));
}

// Says why a row's buttons are disabled, or nothing when they may be used. The row number is the
// index into the table in backup_restore_section: rows 0 and 1 need a running server, row 2 a
// stopped one, so reordering that table means changing this too.
std::optional<std::string> backup_row_reason(const AppState& st, int row) {
  if (st.transfers.any_running()) return "Another backup or import is running.";
  // Checked before the rows' own conditions, since a server that is starting or stopping needs
  // waiting, not another click on start or stop.
  const bool waiting = std::holds_alternative<ServerStatus::Starting>(st.server_status.state) ||
                       std::holds_alternative<ServerStatus::Stopping>(st.server_status.state);
  if (waiting) return "Waiting for the server\u2026";
  if (row < 2) return st.server_status.is_running() ? std::nullopt : std::optional<std::string>("Start the server first.");
  return st.server_status.is_running() ? std::optional<std::string>("Stop the server first.") : std::nullopt;
}

namespace {

using BackupButton = std::pair<const char*, FileRequestKind>;

// One pair of the Backup & restore section, left then right, laid out from
// the row's right edge. A reason disables both and shows when either is
// hovered.
float backup_pair_width(BackupButton left, BackupButton right, bool accent_right) {
  // Has to add up to what backup_pair draws, as the same number both wraps the row's text and
  // places the buttons. The accent button counts as at least 64 wide even with a short label.
  return button_width(left.first) + std::max(button_width(right.first), accent_right ? 64.0f : 0.0f) +
         ImGui::GetStyle().ItemSpacing.x;
}

void backup_pair(BackupButton left, BackupButton right, bool accent_right, const std::optional<std::string>& reason,
                 Outbox& out) {
  align_right(backup_pair_width(left, right, accent_right));
  const bool enabled = !reason;
  // The button is drawn while the arguments are evaluated, so inside this lambda it is still
  // ImGui's last item and the hover test applies to it. A disabled item normally reports no hover,
  // hence the flag; without it the reason could never be read.
  auto press = [&](const BackupButton& b, bool clicked) {
    if (clicked) out.push_back(msg::ChooseTransferFile{FileRequest{b.second, std::nullopt, "", 0}});
    if (reason && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", reason->c_str());
  };
  press(left, plain_button(left.first, enabled).clicked);
  ImGui::SameLine();
  press(right, (accent_right ? accent_button(right.first, enabled) : plain_button(right.first, enabled)).clicked);
}

}  // namespace

void backup_restore_section(const AppState& st, Outbox& out) {
  struct Row {
    const char* title;
    const char* description;
    BackupButton left, right;
    bool accent_right;
  };
  // The order is significant: backup_row_reason decides by position. Each row lists its left
  // button first.
  const Row rows[] = {
      {"Database snapshot", "A .qdb file of the database, taken while it runs.",
       {"Restore\u2026", FileRequestKind::RestoreLocal}, {"Back up now", FileRequestKind::BackupLocal}, true},
      {"Import", "A Neo4j 4.x/5.x .dump (into an empty database), or a Cypher script.",
       {"Run script\u2026", FileRequestKind::RunScript}, {"Neo4j dump\u2026", FileRequestKind::ImportDump}, false},
      {"Instance archive", "The whole instance, users included, as .tar.gz.",
       {"Restore archive\u2026", FileRequestKind::RestoreArchive}, {"Archive\u2026", FileRequestKind::ArchiveInstance},
       false},
  };
  for (int i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    // Kept as a local for the whole pass, because the note is only a view into this string and the
    // callback refers to it. Both are used up before action_row returns.
    const auto reason = backup_row_reason(st, i);
    // Separates the widget ids of the three rows, which are otherwise built by the same code.
    ImGui::PushID(i);
    action_row(r.title, r.description, reason ? std::optional<std::string_view>(*reason) : std::nullopt,
               backup_pair_width(r.left, r.right, r.accent_right),
               [&] { backup_pair(r.left, r.right, r.accent_right, reason, out); });
    ImGui::PopID();
    ImGui::Dummy(ImVec2(1, 8));
  }
  transfers_list(st);
}

// Shows one line per transfer with its state at the right, and an error, result or notes below.
// Without transfers for this page it draws nothing, not even the separator.
void transfers_list(const AppState& st) {
  const std::vector<const Transfer*> shown = page_transfers(st.transfers.list, st.page_place(), 6);
  if (shown.empty()) return;
  const Palette& p = current_palette();
  ImGui::Separator();
  for (const Transfer* each : shown) {
    const Transfer& t = *each;
    ImGui::PushID(static_cast<int>(t.id));
    const auto* failed = std::get_if<Transfer::Failed>(&t.state);
    const auto* running = std::get_if<Transfer::Running>(&t.state);
    const auto* done = std::get_if<Transfer::Done>(&t.state);
    const TextRun word = failed ? plain_text("failed", 11.0f, p.danger) : plain_text("done", 11.0f, p.accent_text);
    // The width of what will stand at the right has to be known before the title is wrapped. A
    // running transfer with a total of 0 has no known size and gets a spinner of 16, otherwise a
    // bar of 120; finished ones take the width of their word.
    const float marker = running ? (running->total == 0 ? 16.0f : 120.0f) : text_run_size(word).x;
    // The title wraps before the state at the right, which stays whole;
    // the lines below take the row's width.
    wrapped_label(plain_text(transfer_title(t.request), 11.5f, p.text), text_width_before(marker));
    align_right(marker);
    // Called after the state marker, when the cursor is back at the start of a new line, so these
    // texts can use the full width.
    const auto below = [&](const std::string& text, ImU32 colour) {
      wrapped_label(plain_text(text, 11.0f, colour), ImGui::GetContentRegionAvail().x);
    };
    if (failed) {
      text_label(word);
      below(failed->error, p.danger);
    } else if (running && running->total == 0) {
      // The spinner: an arc turning with the GUI clock.
      const ImVec2 c(ImGui::GetCursorScreenPos().x + 8.0f, ImGui::GetCursorScreenPos().y + 8.0f);
      // Six radians a second is a little under one turn a second. The arc covers 4.5 of about 6.28
      // radians, and the gap is what makes the turning visible.
      const float a = static_cast<float>(ImGui::GetTime()) * 6.0f;
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->PathArcTo(c, 6.0f, a, a + 4.5f, 16);
      dl->PathStroke(p.accent_text, 0, 2.0f);
      ImGui::Dummy(ImVec2(16.0f, 16.0f));
    } else if (running) {
      // A total of 0 was handled by the branch above, so the division is defined. Dividing as
      // double keeps large byte counts precise, and the cap holds the bar at full if more is done
      // than announced: 150 of 600 gives 0.25, 700 of 600 gives 1.
      progress_bar(ImVec2(120.0f, 8.0f),
                   std::min(1.0f, static_cast<float>(static_cast<double>(running->done) /
                                                     static_cast<double>(running->total))),
                   p.accent_text);
    } else if (done) {
      text_label(word);
      below(done->result, p.text_muted);
      for (const auto& n : done->notes) below(n, p.warning);
    }
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PopID();
  }
}

// Badge, detail and start or stop button on one line, then help for a taken port when the failure
// text speaks of one, then a table of the instance's values with their copy buttons.
void server_status_section(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ServerStatus& s = st.server_status;
  // Remembered so the large button can be set back to the height of the badge after the detail
  // text has moved the cursor.
  const float top = ImGui::GetCursorPosY();
  badge(server_badge(s, p));
  ImGui::SameLine(0.0f, 8.0f);
  std::string detail;
  switch (s.state.index()) {
    case 0: detail = "not running"; break;
    case 1: detail = "opening the database\u2026"; break;
    case 2: {
      const std::int64_t since = std::get<ServerStatus::Running>(s.state).since_ms;
      const std::int64_t now = st.now_ms();
      // The wall clock can be set back while the server runs. Clamping to 0 keeps a negative
      // difference from turning into an enormous unsigned uptime.
      const std::uint64_t up = now > since ? static_cast<std::uint64_t>(now - since) : 0;
      detail = fmt::format("up {} \u00b7 {} connection{}", duration_ms_text(up), st.server_connections,
                           st.server_connections == 1 ? "" : "s");
      break;
    }
    case 3: detail = "finishing open connections and syncing\u2026"; break;
    default: detail = std::get<ServerStatus::Error>(s.state).message;
  }
  text_label(plain_text(detail, 11.5f, p.text_muted));
  align_right(180.0f);
  ImGui::SetCursorPosY(top);
  // A server still starting counts as busy, so the button already offers to stop it. While it is
  // stopping the button stays disabled, and neither message can be sent twice.
  const bool busy = s.is_starting_or_running();
  const bool stopping = std::holds_alternative<ServerStatus::Stopping>(s.state);
  if (large_accent_button(busy ? "Stop server" : "Start server", !stopping).clicked) {
    out.push_back(busy ? Message(msg::StopServer{}) : Message(msg::StartServer{}));
  }
  // The conflict help: the probe result is kept per failure, so the ports
  // are tried once when the failure arrives, not on every frame.
  if (const auto* e = std::get_if<ServerStatus::Error>(&s.state); e && e->message.find("already in use") != std::string::npos) {
    // Without a suggestion there is nothing to offer, and only the error text above is shown.
    if (st.suggested_port) {
      ImGui::Dummy(ImVec2(1, 8));
      text_label(plain_text(fmt::format("Port {} is taken.", st.current_instance.bolt_port), 11.5f, p.text_muted));
      ImGui::SameLine();
      if (outline_button(fmt::format("Use port {} and start", *st.suggested_port), true).clicked) {
        // The port change is queued ahead of the start, as a start taken first would try the
        // occupied port again.
        out.push_back(msg::UsePort{*st.suggested_port});
        out.push_back(msg::StartServer{});
      }
    }
  }
  ImGui::Dummy(ImVec2(1, 10));
  // Leaves 260 for the label and button columns and keeps the value column within limits: 1000
  // available gives 740, cut to 640; 600 gives 340; 300 gives 40, raised to 160.
  const float value_width = std::clamp(ImGui::GetContentRegionAvail().x - 260.0f, 160.0f, 640.0f);
  const Instance& in = st.current_instance;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12.0f, 3.0f));
  if (ImGui::BeginTable("status-grid", 3, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 0.0f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, value_width);
    ImGui::TableSetupColumn("button", ImGuiTableColumnFlags_WidthFixed, 0.0f);
    // A null button ends the row after the value, so the callback may then be empty. Callbacks run
    // inside this call, which is why they can capture the local strings by reference.
    auto row = [&](const char* name, const std::string& value, const char* button, bool enabled,
                   std::function<void()> click) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text_label(caption_text(name).sized(10.0f).coloured(p.text_muted));
      ImGui::TableNextColumn();
      // One line, cut by the column; the whole value on hover.
      text_label(plain_text(value, ImGui::GetFontSize(), p.text));
      record_last_item(fmt::format("status:{}:{}", name, value));
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", value.c_str());
      ImGui::TableNextColumn();
      if (!button) return;
      if (copy_button(button, enabled).clicked) click();
      if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Created when the server first starts");
      }
    };
    const std::string url = fmt::format("bolt://127.0.0.1:{}", in.bolt_port);
    row("Instance", in.name, nullptr, true, {});
    row("Database", in.database, nullptr, true, {});
    row("Bolt", url, "Copy URL", true, [&] { out.push_back(msg::CopyToClipboard{url}); });
    // Only a request is queued; the password itself is not read or shown here.
    row("User", in.user, "Copy password", true, [&] { out.push_back(msg::CopyInstancePassword{}); });
    const std::string folder = in.data_folder(st.data_folder);
    // Looked up again each time the section is drawn, so the button becomes usable soon after the
    // folder appears. No file system object, a failed lookup and a path that is not a directory
    // all count as not made.
    const bool made = st.fs && st.fs->entry_kind(folder).value_or(EntryKind::Missing) == EntryKind::Directory;
    row("Data", folder, "Show in folder", made, [&] { out.push_back(msg::OpenWithSystem{folder}); });
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Builds three ready-made client configurations for the same instance: a shell command, a JSON
// block for HTTP, and one for the separate stdio program. Without a password each contains a
// readable placeholder in its place. Base64 is an encoding, not encryption, so a text built with a
// password discloses it.
McpClientConfig mcp_client_config(std::string_view endpoint, std::string_view bolt,
                                  const std::optional<std::string>& password) {
  const std::string auth = password ? fmt::format("Basic {}", base64(fmt::format("mcp:{}", *password)))
                                    : std::string("Basic <base64 of mcp:password>");
  McpClientConfig c;
  // The header is quoted because it contains spaces and has to reach the program as one argument.
  c.command = fmt::format("claude mcp add --transport http quarvel {} --header \"Authorization: {}\"", endpoint, auth);
  using J = nlohmann::ordered_json;
  // The ordered JSON type keeps keys as inserted, so the block reads type, url, headers; the plain
  // type would sort them by name. Indexing a missing key creates it, so the nested objects need no
  // setup.
  J http = J::object();
  http["mcpServers"]["quarvel"]["type"] = "http";
  http["mcpServers"]["quarvel"]["url"] = std::string(endpoint);
  http["mcpServers"]["quarvel"]["headers"]["Authorization"] = auth;
  c.http = pretty(http);
  // This variant talks to the database over Bolt and takes user and password from the environment,
  // so it does not use the HTTP endpoint at all.
  J standalone = J::object();
  standalone["mcpServers"]["quarvel"]["command"] = "quarvel-db-mcp";
  standalone["mcpServers"]["quarvel"]["env"]["QDB_URI"] = std::string(bolt);
  standalone["mcpServers"]["quarvel"]["env"]["QDB_USER"] = "mcp";
  standalone["mcpServers"]["quarvel"]["env"]["QDB_PASSWORD"] = password.value_or("<password>");
  c.standalone = pretty(standalone);
  return c;
}

// Shows the MCP state with its button, then the two options and the port. The cases follow the
// same order of alternatives as mcp_badge.
void mcp_server_section(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const McpStatus& s = st.mcp_status;
  const float top = ImGui::GetCursorPosY();
  badge(mcp_badge(s, p));
  ImGui::SameLine(0.0f, 8.0f);
  std::string detail;
  switch (s.state.index()) {
    case 0: detail = st.server_status.is_running() ? "off" : "starts once the local server is running"; break;
    case 1: detail = "setting up the mcp user and listening\u2026"; break;
    case 2:
      detail = fmt::format("http://{}/mcp \u00b7 agents connect as the mcp user", std::get<McpStatus::Running>(s.state).address);
      break;
    case 3: detail = "stopping\u2026"; break;
    default: detail = std::get<McpStatus::Failed>(s.state).text;
  }
  const bool running = std::holds_alternative<McpStatus::Running>(s.state);
  const bool starting = std::holds_alternative<McpStatus::Starting>(s.state);
  // Fixed before anything is placed, because both the wrap width of the detail and the position of
  // the button depend on how wide this label is.
  const std::string label = running || starting ? "Stop MCP" : "Start MCP";
  // The detail wraps before the button, which stays whole at the right.
  wrapped_label(plain_text(detail, 11.5f, p.text_muted), text_width_before(button_width(label)));
  align_right(button_width(label));
  ImGui::SetCursorPosY(top);
  // Starting needs the local server to be running, while a running MCP can be stopped whatever the
  // server does. During a start the label already says stop, but the button is disabled.
  const bool enabled = running || (!starting && st.server_status.is_running());
  if (accent_button(label, enabled).clicked) {
    out.push_back(running ? Message(msg::StopMcp{}) : Message(msg::StartMcp{}));
  }
  ImGui::Dummy(ImVec2(1, 8));
  // ImGui writes the toggled value into a bool, so a local copy is used and the state stays
  // untouched. The new value travels in the message, and the next frame draws whatever the state
  // then says.
  bool with = st.current_instance.mcp_with_server;
  if (ImGui::Checkbox("Start the MCP with the local server", &with)) out.push_back(msg::SetMcpWithServer{with});
  bool writes = st.current_instance.mcp_writes;
  if (ImGui::Checkbox("Agents may write (the mcp user gets the editor role instead of reader)", &writes)) {
    out.push_back(msg::SetMcpWrites{writes});
  }
  text_label(plain_text(
      fmt::format("Port {} \u00b7 the MCP follows the server's network access setting.", st.current_instance.mcp_port),
      11.0f, p.text_muted));
  if (st.current_instance.access == InstanceAccess::Network) {
    // The endpoint speaks plain HTTP: on the network its Basic credentials
    // can be read by anyone on the way.
    text_label(plain_text("Open to the network: agents' Basic credentials cross it unencrypted.", 11.0f, p.warning));
  }
}

// Works out which addresses a client should use, then shows each configuration in a box with its
// own copy button. The loopback address and the configured port serve as long as no better address
// is known.
void mcp_page(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  std::string endpoint = fmt::format("http://127.0.0.1:{}/mcp", st.current_instance.mcp_port);
  if (const auto* r = std::get_if<McpStatus::Running>(&st.mcp_status.state)) {
    const std::string host = host_of(r->address);
    if (host != "0.0.0.0" && host != "::") endpoint = fmt::format("http://{}/mcp", r->address);
  }
  const std::string bolt = fmt::format("bolt://127.0.0.1:{}", st.current_instance.bolt_port);
  // The password is handed on only with the box ticked. If it is ticked but no password is known,
  // the placeholders appear all the same.
  const auto config = mcp_client_config(endpoint, bolt, st.include_password ? st.mcp_password : std::nullopt);
  bool include = st.include_password;
  if (ImGui::Checkbox("Include the password in the config (otherwise a placeholder)", &include)) {
    out.push_back(msg::SetMcpIncludePassword{include});
  }
  record_last_item("Include the password in the config");
  // The pointers lead into config, which has to outlive the loop below. They also serve as
  // identity: comparing with the address of the command tells the one text that may be broken over
  // lines.
  const std::tuple<const char*, const char*, const std::string*> blocks[] = {
      {"Claude Code", "Run in a terminal.", &config.command},
      {"MCP clients (HTTP)", "Clients that take an mcpServers block.", &config.http},
      {"Standalone (stdio)", "Runs the separate quarvel-db-mcp binary against this instance.", &config.standalone},
  };
  for (const auto& [title, description, text] : blocks) {
    ImGui::Dummy(ImVec2(1, 6));
    // All boxes use the same widget id, so the title keeps them apart; titles therefore have to
    // differ.
    ImGui::PushID(title);
    const std::string copy = fmt::format("Copy {}", title);
    const TextRun heading = caption_text(title).sized(10.5f).coloured(p.text);
    text_label(heading);
    ImGui::SameLine();
    wrapped_label(plain_text(description, 11.0f, p.text_muted), text_width_before(button_width(copy)));
    align_right(button_width(copy));
    if (plain_button(copy, true).clicked) out.push_back(msg::CopyToClipboard{*text});
    // The box shows a long command over lines a shell reads as one; the
    // copy is the one line.
    read_only_box("##config", text == &config.command ? shell_lines_fitting(*text) : *text);
    ImGui::PopID();
  }
}

// Draws one of three things by what the state holds: the list of tools, the failure text, or a
// hint when neither is there. A refresh can only be asked for while the MCP runs.
void mcp_tools_section(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const bool running = std::holds_alternative<McpStatus::Running>(st.mcp_status.state);
  // Starts a line for align_right to continue; as the first thing in the section the button would
  // otherwise have no item to stand beside.
  ImGui::Dummy(ImVec2(1, 1));
  align_right(button_width("Refresh tools"));
  if (plain_button("Refresh tools", running).clicked) out.push_back(msg::RefreshMcpTools{});
  if (const auto* list = std::get_if<std::vector<McpTool>>(&st.mcp_tools.tools)) {
    for (const auto& tool : *list) {
      text_label(plain_text(tool.name, 12.0f, p.accent_text, FontFamily::Monospace));
      ImGui::SameLine();
      std::string_view first = tool.description;
      // Only the first line of a description is shown. Without a newline find returns npos and
      // substr keeps the whole text; with Windows line ends the carriage return left behind is
      // dropped, so "Lists labels\r\nMore" gives "Lists labels".
      first = first.substr(0, first.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      wrapped_label(plain_text(first, 11.5f, p.text_muted), text_width_before(0.0f));
    }
  } else if (const auto* f = std::get_if<McpTools::Failed>(&st.mcp_tools.tools)) {
    text_label(plain_text(f->text, 12.0f, p.danger));
  } else {
    empty_state("Off", "Start the MCP to see its tools.");
  }
}

// A table of recorded tool calls, walked from the back of the log because new entries are at its
// end.
void mcp_audit_list(const AppState& st) {
  const Palette& p = current_palette();
  if (st.mcp_audit.empty()) return empty_state("Quiet", "Tool calls appear here.");
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 2.0f));
  // EndTable may only follow a BeginTable that returned true, but the pushed style has to be
  // popped on both paths, hence the separate exit.
  if (!ImGui::BeginTable("mcp-audit", 7, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  ImGui::TableNextRow();
  for (const char* h : {"When", "User", "Tool", "Database", "Outcome", "Rows", "ms"}) {
    ImGui::TableNextColumn();
    text_label(plain_text(h, 9.5f, p.text_muted));
  }
  // The newest first, at most kMcpAuditShown a frame; the rest stay kept.
  std::size_t drawn = 0;
  for (auto it = st.mcp_audit.rbegin(); it != st.mcp_audit.rend() && drawn < kMcpAuditShown; ++it, ++drawn) {
    if (it->unreadable || it->message) continue;
    ImGui::TableNextRow();
    const float plain = ImGui::GetFontSize();
    // One cell per column, in the order of the headings above. A new column has to be added here,
    // in the headings and in the column count of the table. An outcome other than "ok" takes the
    // warning colour.
    const std::pair<std::string, std::pair<float, ImU32>> cells[] = {
        {log_time_text(it->time_ms), {11.0f, p.text_faint}},
        {it->user, {plain, p.text}},
        {it->tool, {11.5f, p.accent_text}},
        {it->database, {plain, p.text}},
        {it->outcome, {11.5f, it->outcome == "ok" ? p.text : p.warning}},
        {std::to_string(it->rows), {plain, p.text}},
        {std::to_string(it->duration_ms), {plain, p.text}},
    };
    for (const auto& [text, style] : cells) {
      ImGui::TableNextColumn();
      text_label(plain_text(text, style.first, style.second));
    }
    if (recording_widgets()) record_last_item(fmt::format("audit:{}", it->tool));
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Both tabs are drawn from the stored preference, so the lit one changes only after the message
// has been handled, not at the click.
void look_choices(const AppState& st, Outbox& out) {
  if (tab_label("Quarvel##look", st.prefs.look == Look::Quarvel).clicked) out.push_back(msg::SetLook{Look::Quarvel});
  ImGui::SameLine();
  if (tab_label("Classic##look", st.prefs.look == Look::Classic).clicked) out.push_back(msg::SetLook{Look::Classic});
}

// The hidden ## suffix gives these tabs ids of their own; the visible part is the label before it.
void theme_choices(const AppState& st, Outbox& out) {
  const std::pair<const char*, ThemeChoice> themes[] = {
      {"System##theme", ThemeChoice::System}, {"Light##theme", ThemeChoice::Light}, {"Dark##theme", ThemeChoice::Dark}};
  bool first = true;
  for (const auto& [label, choice] : themes) {
    if (!first) ImGui::SameLine();
    first = false;
    if (tab_label(label, st.prefs.theme == choice).clicked) out.push_back(msg::SetTheme{choice});
  }
}

// Two columns, names at the left and values or controls at the right. The style is popped on the
// early exit too, as a leftover push would affect whatever is drawn next.
void settings_grid(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12.0f, 4.0f));
  if (!ImGui::BeginTable("settings-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  // Opens a new row and stops in its second column, so it has to be called before each value; two
  // values without it would share a cell.
  auto name = [&](const char* n) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    text_label(caption_text(n).sized(10.0f).coloured(p.text_muted));
    ImGui::TableNextColumn();
  };
  name("Look");
  look_choices(st, out);
  name("Theme");
  theme_choices(st, out);
  name("App data");
  text_label(plain_text(st.data_folder, ImGui::GetFontSize(), p.text));
  name("Version");
  text_label(plain_text(QDB_VERSION, ImGui::GetFontSize(), p.text));
  name("Help");
  {
    const TextRun link = plain_text("Corvane documentation", ImGui::GetFontSize(), p.accent_text);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size = text_run_size(link);
    // The invisible button supplies the click and hover area, and the text is painted over it at
    // the saved position. The hover state has to be asked while the button is still the last item.
    if (ImGui::InvisibleButton("##docs-link", size)) out.push_back(msg::OpenWithSystem{std::string(kDocumentationUrl)});
    record_last_item("Corvane documentation");
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    draw_text_run(dl, at, link, p.accent_text);
    if (hovered) dl->AddLine(ImVec2(at.x, at.y + size.y), ImVec2(at.x + size.x, at.y + size.y), p.accent_text);
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Lists the shortcuts from the shared table of rows, so a chord added there appears here without
// further change.
void keyboard_grid() {
  const Palette& p = current_palette();
  // A gap between the columns, or the longest chord runs into its text.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8.0f, 2.0f));
  if (!ImGui::BeginTable("keyboard-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  for (const auto& [chord, description] : keyboard_rows_list()) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    text_label(plain_text(chord, 12.0f, p.text, FontFamily::Monospace));
    if (recording_widgets()) record_last_item(fmt::format("chord:{}", chord));
    ImGui::TableNextColumn();
    text_label(plain_text(description, 12.0f, p.text_muted));
    if (recording_widgets()) record_last_item(fmt::format("does:{}", chord));
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Picks the sections for the current view. Three views finish inside the switch; only the Server
// view leaves it, and everything after the switch belongs to that page.
void pages_sections(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  auto gap = [] { ImGui::Dummy(ImVec2(1, 12)); };
  switch (st.prefs.view) {
    case View::Explore: {
      query_tabs_strip(st, out);
      return;
    }
    case View::Mcp:
      section_header("01", "Server", "MCP over HTTP for Claude and other agents", [&] { mcp_server_section(st, out); });
      gap();
      section_header("02", "Connect a client", "copy-ready config", [&] { mcp_page(st, out); });
      gap();
      section_header("03", "Tools", "what agents connected as mcp can call", [&] { mcp_tools_section(st, out); });
      gap();
      section_header("04", "Audit", "every tool call, newest first; query text is never recorded",
                     [&] { mcp_audit_list(st); });
      return;
    case View::Settings:
      section_header("01", "Settings", "Corvane", [&] { settings_grid(st, out); });
      gap();
      section_header("02", "Keyboard", "shortcuts", [] { keyboard_grid(); });
      return;
    case View::Server: break;
  }
  // With no connections and at most one instance there is nothing to choose between, so the strip
  // is left out.
  if (!st.explore.connections.empty() || st.instances.list.size() > 1) {
    target_strip(st, out);
    ImGui::Dummy(ImVec2(1, 10));
  }
  // A chosen connection replaces all the local sections below, which describe and control only the
  // instance on this computer.
  if (st.explore.selected_server) return server_page_sections(st, out);
  section_header("01", "Status", "the instance on this computer", [&] { server_status_section(st, out); });
  gap();
  section_header("02", "Backup & restore", "snapshots of the database, archives of the instance",
                 [&] { backup_restore_section(st, out); });
  gap();
  // From here on the sections show or change things inside the running database. Otherwise one
  // line says what would appear, and status and backup remain usable above.
  if (!st.server_status.is_running()) {
    text_label(plain_text("Running queries, connections, users and roles appear here while the server runs.", 11.5f,
                          p.text_muted));
    return;
  }
  // An empty alternative means no administrative action has an outcome to report, so neither the
  // line nor its gap is drawn.
  if (!std::holds_alternative<std::monostate>(st.admin.status.state)) {
    admin_outcome_line(st.admin, out);
    gap();
  }
  section_header("03", "Activity", "running queries and connections", [&] {
    text_label(plain_text(fmt::format("{} connection{} open", st.server_connections, st.server_connections == 1 ? "" : "s"),
                          11.5f, p.text_muted));
    activity_page(st, out);
  });
  gap();
  section_header("04", "Users & roles", "accounts in the system database", [&] { users_page(st, out); });
  gap();
  section_header("05", "Databases", "status, engine mode, create and drop",
                 [&] { database_admin_section(st.admin, out); });
}

// The panel needs three things: it is switched on, there is a server to describe, and its
// description has arrived. page_area tests the last two in the same words for its reopen button,
// so the two conditions have to stay in step.
bool info_panel_shown(const AppState& st) {
  if (!st.prefs.layout.info_open) return false;
  return (st.explore.selected_server || st.server_status.is_running()) && st.explore.server_description.has_value();
}

// Offers the button to reopen the panel only where the panel would really appear; otherwise a
// click would change the setting with nothing to see.
void page_area(const AppState& st, Outbox& out) {
  const bool could_show = (st.explore.selected_server || st.server_status.is_running()) &&
                          st.explore.server_description.has_value();
  if (!st.prefs.layout.info_open && could_show) {
    ImGui::Dummy(ImVec2(1, 1));
    align_right(icon_button_width("\u2039"));
    info_panel_reopen(st, out);
  }
  // A size of 0, 0 takes all the space left, so the sections scroll on their own while the reopen
  // button stays in place. EndChild is due whatever BeginChild returns, unlike the end of a table
  // or combo.
  ImGui::BeginChild("page", ImVec2(0, 0), false);
  pages_sections(st, out);
  ImGui::EndChild();
}

// The element panel goes first and takes the whole panel when it reports true. Otherwise the
// database information is drawn: fixed buttons at the top, then a scrolling part with names,
// indexes and constraints taken from the schema.
void info_panel(const AppState& st, Outbox& out) {
  if (element_panel(st, out)) return;
  const Palette& p = current_palette();
  auto explore = [&](ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); };
  text_label(caption_text("Database information").sized(11.0f).coloured(p.text));
  // Both icons and the spacing between them are counted, as they are placed as one block from the
  // right edge.
  align_right(icon_button_width("\u21bb") + icon_button_width("\u203a") + ImGui::GetStyle().ItemSpacing.x);
  if (icon_button("\u21bb", "Refresh schema").clicked) explore(explore_msg::RefreshDatabases{});
  ImGui::SameLine();
  if (icon_button("\u203a", "Hide information panel").clicked) out.push_back(msg::ToggleInfo{});
  ImGui::Dummy(ImVec2(1, 8));
  if (ImGui::Button("\u25c8 Visualise schema")) {
    explore(explore_msg::RunInNewTab{"CALL db.schema.visualization()", std::string("Schema graph")});
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Labels and relationship types as a graph");
  ImGui::SameLine();
  if (ImGui::Button("\u25a6 Browse data")) explore(explore_msg::RunInNewTab{"MATCH (n) RETURN n LIMIT 100", std::string("Browse data")});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("The first 100 nodes, as a graph");
  ImGui::Dummy(ImVec2(1, 10));
  // A child window of its own lets long lists scroll while the heading and the two query buttons
  // stay visible.
  ImGui::BeginChild("database-info");
  const std::optional<SchemaInfo>& schema = st.explore.schema;
  // Title at the left, count and an optional plus button at the right. A missing count, used while
  // no schema is loaded, is drawn as empty text and so differs from a real 0. An empty callback
  // leaves out both the button and its width.
  auto header = [&](const char* title, std::optional<std::size_t> count, const char* add_tip, std::function<void()> add) {
    text_label(caption_text(title).sized(10.0f).coloured(p.text_muted));
    const TextRun n = plain_text(count ? std::to_string(*count) : std::string(), 10.5f, p.text_muted);
    align_right(text_run_size(n).x + (add ? icon_button_width("+") + ImGui::GetStyle().ItemSpacing.x : 0.0f));
    text_label(n);
    if (add) {
      ImGui::SameLine();
      if (icon_button(fmt::format("+##{}", title), add_tip).clicked) add();
    }
  };
  auto faint = [&](const std::string& t) { text_label(plain_text(t, 11.5f, p.text_faint)); };
  // Describes one group of name buttons. A null names pointer means no schema is loaded, which
  // shows another text than a loaded but empty list.
  struct ChipSection {
    const char* title;
    const std::vector<std::string>* names;
    const char* tab;
    const char* query;
    bool labels;
  };
  // Both patterns are filled in when a button is pressed: for the label Person the tab is named
  // ":Person", and for the type KNOWS "[:KNOWS]". They are format strings, so literal braces in a
  // query would have to be doubled.
  const ChipSection chips[] = {
      {"Node labels", schema ? &schema->labels : nullptr, ":{}", "MATCH (n:{}) RETURN n LIMIT 25", true},
      {"Relationship types", schema ? &schema->relationship_types : nullptr, "[:{}]",
       "MATCH p=()-[:{}]->() RETURN p LIMIT 25", false},
      {"Property keys", schema ? &schema->property_keys : nullptr, ".{}",
       "MATCH (n) WHERE n.{} IS NOT NULL RETURN n LIMIT 25", false},
  };
  for (const auto& c : chips) {
    header(c.title, c.names ? std::optional<std::size_t>(c.names->size()) : std::nullopt, nullptr, {});
    if (!c.names) {
      faint("Connect to see them.");
    } else if (c.names->empty()) {
      faint("None yet");
    } else {
      bool first = true;
      for (const auto& name : *c.names) {
        // The 24 stands for the frame around the text and decides whether the button still fits on
        // the row, in the same way as the tabs of target_strip.
        const float w = text_run_size(plain_text(name, 11.5f, p.text, FontFamily::Monospace)).x + 24.0f;
        if (!first) {
          ImGui::SameLine();
          if (ImGui::GetCursorPosX() + w > ImGui::GetWindowContentRegionMax().x) ImGui::NewLine();
        }
        first = false;
        ImGui::PushStyleColor(ImGuiCol_Button, p.raised);
        // A label's pill wears its colour in the graph; types and keys the accent.
        const Rgba label = label_colour(name);
        ImGui::PushStyleColor(ImGuiCol_Border, c.labels ? IM_COL32(label.r, label.g, label.b, label.a) : p.accent_text);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, std::max<float>(p.corner_radius, 10.0f));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
        // The section title in the hidden part keeps ids unique, since one word can be both a
        // label and a property key.
        const std::string id = fmt::format("{}##{}", name, c.title);
        const bool pressed = ImGui::Button(id.c_str());
        record_last_item(name);
        if (pressed) {
          // The query gets the name through backtick_name, because it becomes part of Cypher text,
          // while the tab title shows it as it is. The patterns come from a table, so fmt has to
          // be told that they are checked at run time.
          explore(explore_msg::RunInNewTab{fmt::format(fmt::runtime(c.query), backtick_name(name)),
                                            fmt::format(fmt::runtime(c.tab), name)});
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Show %s", name.c_str());
        // The counts have to match the two styles and two colours pushed for this button, or the
        // stack grows with each name.
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor(2);
      }
    }
    ImGui::Dummy(ImVec2(1, 12));
  }
  // One index or constraint in two lines with a button to drop it. Without a drop statement a
  // click sends nothing; with one, label and statement go out together in AskDrop and nothing is
  // executed here.
  auto row = [&](const std::string& first, const std::string& second, const std::string& label,
                 std::optional<std::string> drop) {
    // The drop buttons all show the same sign, so the label, which names the kind and the target,
    // makes their ids differ.
    ImGui::PushID(label.c_str());
    ImGui::BeginGroup();
    text_label(plain_text(first, 11.5f, p.text, FontFamily::Monospace));
    text_label(plain_text(second, 10.5f, p.text_muted));
    ImGui::EndGroup();
    align_right(icon_button_width("\u00d7"));
    if (icon_button("\u00d7", fmt::format("Drop {}", label)).clicked && drop) {
      explore(explore_msg::AskDrop{label, *drop});
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(1, 3));
  };
  header("Indexes", schema ? std::optional<std::size_t>(schema->indexes.size()) : std::nullopt, "New index",
         [&] { explore(explore_msg::OpenIndexForm{}); });
  if (!schema) {
    faint("Connect to see them.");
  } else if (schema->note) {
    faint(fmt::format("Could not list them: {}", *schema->note));
  } else if (schema->indexes.empty()) {
    faint("None yet");
  } else {
    for (const auto& ix : schema->indexes) {
      std::string second(index_kind_name(ix.kind));
      if (!ix.name.empty()) second += fmt::format(" \u00b7 {}", ix.name);
      // The detail is put in front of what was built before, giving detail, kind and name in that
      // order. An index without a name or detail shows just the remaining parts, with no stray
      // separator.
      if (ix.detail) second = fmt::format("{} \u00b7 {}", *ix.detail, second);
      const std::string target = index_target_text(ix);
      row(target, second, fmt::format("index {}", target), drop_index_cypher(ix));
    }
  }
  ImGui::Dummy(ImVec2(1, 12));
  header("Constraints", schema ? std::optional<std::size_t>(schema->constraints.size()) : std::nullopt,
         "New constraint", [&] { explore(explore_msg::OpenConstraintForm{}); });
  // With no schema, or with a note that listing failed, only the heading is drawn; the index part
  // above has already given the reason.
  if (schema && !schema->note) {
    if (schema->constraints.empty()) faint("None yet");
    for (const auto& c : schema->constraints) {
      const std::string target = constraint_target_text(c);
      const std::string type = constraint_type_text(c);
      // A constraint that cannot be written as Cypher gives no pattern, and so no drop statement
      // is passed on for its row.
      auto pattern = schema_constraint_cypher(c);
      row(target, type, fmt::format("constraint {} ({})", target, type),
          pattern ? std::optional<std::string>(fmt::format("DROP CONSTRAINT {}", *pattern)) : std::nullopt);
    }
  }
  ImGui::EndChild();
}

}  // namespace qdb::app
