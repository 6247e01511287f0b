// The log pane, the toasts and the window's modal dialogs.

#include <time.h>

#include <algorithm>
#include <climits>
#include <span>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "platform/fonts.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/snippet_dialogs.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

// Indexed by the enum values of LogSource and LogLevel. log_pane casts a checkbox's index back to
// LogSource, so the order here must follow the enum.
constexpr const char* kSourceNames[] = {"server", "mcp", "app"};
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Full Unicode lower case; bytes that are not UTF-8 are kept as they are,
// ASCII letters lowered.
std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Plain ASCII skips the Unicode mapping. A line with one invalid byte takes this path as a
  // whole, so its other non-ASCII letters keep their case and match a needle only if they already
  // equal its lowered form.
  if (ascii || !utf8_valid(text)) {
    for (unsigned char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }
  append_lowercase_text(text, out);
  return out;
}

bool source_and_level_match(const LogFilter& f, const LogLine& line) {
  const auto s = static_cast<std::size_t>(line.source);
  // The size check comes before the lookup, so a source beyond the switches counts as hidden
  // instead of reading past the array.
  return s < f.show.size() && f.show[s] && line.level >= f.min_level;
}

// The indices of the matching lines, kept per filter and brought up to date
// with only the lines pushed since the last frame: under a flood the pane
// tests each line once, not the whole store every frame.
struct MatchCache {
  // Compared by address only and never read through, so it need not outlive the buffer it names.
  const LogBuffer* owner = nullptr;
  // text is the filter as typed, kept to notice a change; needle is its lowered form, made once
  // per change instead of once per line.
  std::string text, needle;
  std::array<bool, 3> show{};
  LogLevel min_level = LogLevel::Info;
  std::uint64_t generation = UINT64_MAX;
  std::uint64_t pushed = 0;        // LogBuffer::pushed when last brought up to date
  std::vector<std::uint64_t> seq;  // push numbers of the matching lines (0-based since the clear)

  const std::vector<std::uint64_t>& update(const LogBuffer& log, const LogFilter& f) {
    // A changed filter, another buffer, a new generation or a push count that went backwards makes
    // the kept matches worthless; new lines alone do not.
    const bool same = &log == owner && f.text == text && f.show == show && f.min_level == min_level &&
                      log.generation == generation && log.pushed >= pushed;
    // Push numbers stay fixed while positions in lines shift as old lines leave. With 1200 pushed
    // and 1000 stored, lines[0] is push number 200, and push number 250 is found at lines[50].
    const std::uint64_t first = log.pushed - log.lines.size();  // push number of lines[0]
    if (!same) {
      owner = &log;
      text = f.text;
      needle = lowered(f.text);
      show = f.show;
      min_level = f.min_level;
      generation = log.generation;
      seq.clear();
      // Winding back to the oldest stored line makes the loop below test the whole store again.
      pushed = first;
    }
    // Lines that fell out of the store.
    seq.erase(seq.begin(), std::lower_bound(seq.begin(), seq.end(), first));
    // The later of the two starts is taken because more lines may have come than the store keeps:
    // if the last update ended at 1200 and the store now begins at 1500, testing starts at 1500
    // and the subtraction below cannot wrap. Numbers are appended in rising order, which the
    // binary search above depends on.
    for (std::uint64_t n = std::max(pushed, first); n < log.pushed; ++n) {
      const LogLine& line = log.lines[static_cast<std::size_t>(n - first)];
      if (!source_and_level_match(f, line)) continue;
      // Lowering builds a new string, so it comes after the cheap source and level test, and an
      // empty needle skips it altogether.
      if (!needle.empty() && lowered(line.text).find(needle) == std::string::npos) continue;
      seq.push_back(n);
    }
    pushed = log.pushed;
    return seq;
  }
};

// One cache per thread, shared by log_matching_lines and log_list. It remembers a single filter,
// so callers that alternate between two filters rebuild it on each call. The reference update()
// returns shows the contents of the latest call, not of the one that obtained it.
MatchCache& match_cache() {
  static thread_local MatchCache cache;
  return cache;
}

// One row of the list, laid out as one item: the time, the source and the
// level in the monospace face (their names padded to 6 and 5 characters),
// then the text. The list draws thousands of these per second while the
// log scrolls, so nothing is formatted or copied per row but the time.
void log_line_row(const LogLine& line) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const Palette& p = current_palette();
  static constexpr std::string_view kSources[] = {"server", "mcp   ", "app   "};
  static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};
  const ImU32 level_colours[] = {p.info, p.info, p.text, p.warning, p.danger};
  // The remainder keeps an unexpected level inside the five-entry tables; the source gets the same
  // treatment with 3 below.
  const auto lv = static_cast<std::size_t>(line.level) % 5;
  // Lines come in bursts within one second: its text is made once.
  static thread_local std::int64_t time_secs = INT64_MIN;
  static thread_local std::string time_text;
  // Rounds down for times before the epoch as well: -1 ms gives (-1 - 999) / 1000 = -1, where
  // plain division would give 0 and merge it with the second after. log_time_text uses the same
  // formula, so one cached text stands for exactly one second.
  const std::int64_t secs = line.time_ms >= 0 ? line.time_ms / 1000 : (line.time_ms - 999) / 1000;
  if (secs != time_secs) {
    time_text = log_time_text(line.time_ms);
    time_secs = secs;
  }
  const FontBook* book = current_fonts();
  ImFont* mono = book ? book->font(FontFamily::Monospace, 11.0f) : nullptr;
  ImFont* body = book ? book->font(FontFamily::Proportional, 11.5f) : nullptr;
  // A row can be drawn without the font book: each missing face falls back to ImGui's current
  // font, so neither pointer is null below.
  if (!mono) mono = ImGui::GetFont();
  if (!body) body = ImGui::GetFont();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 pos = window->DC.CursorPos;
  float x = pos.x;
  // The three fields are ASCII in the monospace face: as wide as their
  // characters times one cell.
  const float cell = mono->GetCharAdvance('0') * (11.0f / mono->FontSize);
  auto field = [&](std::string_view text, ImU32 colour) {
    window->DrawList->AddText(mono, 11.0f, ImVec2(x, pos.y), ImGui::GetColorU32(colour), text.data(),
                              text.data() + text.size());
    x += cell * static_cast<float>(text.size()) + gap;
  };
  field(time_text, p.text_faint);
  field(kSources[static_cast<std::size_t>(line.source) % 3], p.text_muted);
  field(kLevels[lv], level_colours[lv]);
  float right = x;
  // AddText would start a new line at a line break and spill into the row beneath, so only text
  // without one takes this direct path, which also avoids building a TextRun.
  if (line.text.find('\n') == std::string::npos) {
    const char* b = line.text.data();
    const char* e = b + line.text.size();
    window->DrawList->AddText(body, 11.5f, ImVec2(x, pos.y), ImGui::GetColorU32(p.text), b, e);
    right = x + body->CalcTextSizeA(11.5f, FLT_MAX, 0.0f, b, e).x;
  } else {
    // A line break in the text stays on the row, drawn as its glyph.
    const TextRun run = plain_text(line.text, 11.5f, p.text);
    draw_text_run(window->DrawList, ImVec2(x, pos.y), run, p.text);
    right = x + text_run_size(run).x;
  }
  // The height is 11.5 whichever branch drew the text. log_list's clipper works out positions from
  // one row height, so a row that reported a taller box would put the scrolling out of step.
  const ImRect bb(pos, ImVec2(right, pos.y + 11.5f));
  ImGui::ItemSize(bb);
  ImGui::ItemAdd(bb, 0);
}

// Modals begun this frame and still open. They are ended together after the
// last dialog host (end_modals), so a modal shown while another is open is
// begun inside it and nests one popup level up: ImGui keeps one modal per
// level, and a second one opened on the same level closes the first, the two
// then taking turns frame by frame.
int& open_modals() {
  // Raised by modal() for each dialog it leaves begun and counted back to zero by end_modals().
  static thread_local int depth = 0;
  return depth;
}

// Opens the modal `id` while `shown` and draws `content` inside it; the
// dialog closes only when the state stops asking for it (no close button,
// and neither Escape nor a click on the backdrop closes it). Returns whether
// it is open this frame; an open one stays begun until end_modals.
bool modal(const char* id, bool shown, float width, const std::function<void()>& content) {
  // Tested on every call, so a popup that got closed while the state still asks for it is opened
  // again.
  if (shown && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  // The given width is that of the content, so the padding of both sides is added: 380 with a
  // padding of 8 makes a 396 wide window. The zero height leaves that axis to fit the content, and
  // a width of 0 or less leaves both to it.
  if (width > 0.0f) ImGui::SetNextWindowSize(ImVec2(width + 2 * ImGui::GetStyle().WindowPadding.x, 0.0f));
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot of one half puts the window's middle, not its corner, on the middle of the work
  // area. It is set on every frame because the dialog's size changes with its content.
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(id, nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                  ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    // ImGui wants EndPopup only after a begin that returned true, so this path neither ends nor
    // counts the popup.
    return false;
  }
  // The popup is still open from an earlier frame although the state has dropped it. It is closed
  // without running content: the callers' bodies dereference optionals that are empty by now.
  if (!shown) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  content();
  ++open_modals();
  return true;
}

// A single-line field showing `value`; the whole new text when edited.
std::optional<std::string> text_field(const char* id, const std::string& value, float width,
                                      ImGuiInputTextFlags flags = 0) {
  // Editing works on a copy, so the state is never written from here; the caller turns the
  // returned text into a message. An edit that empties the field returns an empty string, which is
  // not the same as nullopt.
  std::string text = value;
  ImGui::SetNextItemWidth(width);
  const bool edited = ImGui::InputText(id, &text, flags);
  record_last_item(id);
  if (edited) return text;
  return std::nullopt;
}

constexpr float kSchemaDialogWidth = 460.0f;
constexpr float kSchemaFieldWidth = 280.0f;

}  // namespace

// Adds one row to a two-column table the caller has already begun. The text is changed in place,
// so the schema dialogs pass fields of their working copy and compare it with the state
// afterwards.
void form_text_row(std::string_view label, const char* id, std::string& text, const char* hint) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  text_label(caption_text(label).sized(10.0f).coloured(current_palette().text_muted));
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(kSchemaFieldWidth);
  ImGui::InputTextWithHint(id, hint, &text);
  record_last_item(id);
}

void schema_form_buttons(bool busy, std::string_view action, const std::expected<std::string, std::string>& preview,
                         Outbox& out) {
  const std::string label = busy ? std::string("Working\u2026") : std::string(action);
  // Submitting needs a statement to run: an error in preview disables the button just as a running
  // request does.
  if (accent_button(label, !busy && preview.has_value()).clicked) {
    out.push_back(msg::Explore{explore_msg::SubmitSchemaForm{}});
  }
  // The button is disabled exactly when there is a reason to show, and ImGui reports no hover on
  // disabled items without this flag. The test refers to the last item, so it has to stay directly
  // behind the button.
  if (!preview && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", preview.error().c_str());
  }
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) out.push_back(msg::Explore{explore_msg::CloseSchemaForms{}});
}

// The uncached test of a single line. It has to agree with MatchCache::update, which applies the
// same two steps with a needle lowered beforehand.
bool log_filter_matches(const LogFilter& f, const LogLine& line) {
  if (!source_and_level_match(f, line)) return false;
  return f.text.empty() || lowered(line.text).find(lowered(f.text)) != std::string::npos;
}

std::string log_time_text(std::int64_t time_ms) {
  const std::int64_t secs = time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000;
  const time_t t = static_cast<time_t>(secs);
  struct tm local{};
  // Converting back catches a time_t too narrow for the value. That and a time localtime_r cannot
  // express both give a dash instead of a wrong clock time.
  if (static_cast<std::int64_t>(t) != secs || ::localtime_r(&t, &local) == nullptr) return "\u2014";
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

void log_pane(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const bool open = st.prefs.layout.log_open;
  const TextRun toggle = caption_text(fmt::format("{} Log", open ? "\u25be" : "\u25b4")).sized(10.5f);
  ImGui::PushID("log-toggle");
  // The button is laid out first and painted afterwards, because its background depends on whether
  // it is hovered. The extra 16 points are the 8 on each side of the caption. Its rectangle and
  // hover state must be read before another item is added.
  const bool toggled = ImGui::InvisibleButton("##toggle", ImVec2(text_run_size(toggle).x + 16.0f, 20.0f));
  record_last_item("Log");
  if (toggled) out.push_back(msg::ToggleLog{});
  const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool hovered = ImGui::IsItemHovered();
  dl->AddRectFilled(bmin, bmax, hovered ? p.hover : p.raised, ImGui::GetStyle().FrameRounding);
  draw_text_run(dl, ImVec2(bmin.x + 8.0f, bmin.y + 5.0f), toggle, p.text);
  if (hovered) ImGui::SetTooltip("Show or hide the log");
  ImGui::PopID();
  if (!open) {
    // back() on an empty store would be undefined, so a closed pane without lines shows the toggle
    // alone.
    if (!st.log.lines.empty()) {
      ImGui::SameLine();
      text_label(plain_text(st.log.lines.back().text, 11.0f, p.text_muted));
    }
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      ImGui::SameLine();
      // The widgets of the open pane change local copies and report through out. The filter in the
      // state stays as it is for the rest of this frame.
      bool shown = st.log_filter.show[i];
      if (ImGui::Checkbox(kSourceNames[i], &shown)) out.push_back(msg::SetLogSource{static_cast<LogSource>(i), shown});
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f);
    auto level = static_cast<std::uint8_t>(st.log_filter.min_level);
    if (ImGui::BeginCombo("##log-level", kLevelNames[level % 5])) {
      if (log_level_picker(level)) out.push_back(msg::SetLogLevel{static_cast<LogLevel>(level)});
      ImGui::EndCombo();
    }
    record_last_item("##log-level");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(180.0f);
    std::string filter = st.log_filter.text;
    if (ImGui::InputTextWithHint("##log-filter", "filter", &filter)) out.push_back(msg::SetLogFilter{std::move(filter)});
    ImGui::SameLine();
    if (ImGui::Button("Clear log")) out.push_back(msg::ClearLog{});
  }
  if (st.log.dropped > 0) {
    const TextRun note = plain_text(fmt::format("{} older lines dropped", st.log.dropped), 10.5f, p.text_muted);
    // Aligns the note with the right edge of the content; the lower bound of 0 keeps its start
    // inside a window narrower than the note.
    same_line_at(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - text_run_size(note).x));
    text_label(note);
  }
}

std::vector<std::size_t> log_matching_lines(const LogBuffer& log, const LogFilter& filter) {
  const auto& seq = match_cache().update(log, filter);
  const std::uint64_t first = log.pushed - log.lines.size();
  std::vector<std::size_t> out;
  out.reserve(seq.size());
  // Turns push numbers into positions in lines: with first at 200, matches 210 and 260 become 10
  // and 60. The positions go stale as soon as the store drops a line.
  for (auto n : seq) out.push_back(static_cast<std::size_t>(n - first));
  return out;
}

void log_list(const AppState& st) {
  // The update has to precede the drawing: it removes the numbers of lines that have left the
  // store, for which the subtraction below would wrap round.
  const auto& seq = match_cache().update(st.log, st.log_filter);
  if (seq.empty()) {
    text_label(plain_text("Nothing matches the filter.", 11.5f, current_palette().text_faint));
    return;
  }
  const std::uint64_t first = st.log.pushed - st.log.lines.size();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(seq.size()));
  // Only the rows in view are drawn, so the cost of a frame does not grow with the number of
  // matches. i counts matches, seq maps it to a push number, and first maps that to a place in the
  // store.
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      log_line_row(st.log.lines[static_cast<std::size_t>(seq[static_cast<std::size_t>(i)] - first)]);
    }
  }
  clipper.End();
}

void toasts_area(const AppState& st, Outbox& out) {
  if (st.toasts.empty()) return;
  const Palette& p = current_palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot (1, 1) pins the window's lower right corner, 16 points from the right edge and 40
  // above the bottom, so the stack grows upward as toasts are added.
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - 16.0f, vp->WorkPos.y + vp->WorkSize.y - 40.0f),
                          ImGuiCond_Always, ImVec2(1.0f, 1.0f));
  // Begin takes the padding over for its window, so the style is restored straight after it and
  // does not reach what the cards contain.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar();
  // Repeated on each frame with toasts, since a window opened or focused in the meantime may have
  // come in front of them.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  for (const auto& t : st.toasts) {
    // Every card has the same button captions, and the toast's id keeps their ImGui ids apart.
    // Unlike a position in the list, it stays with the toast when an earlier one is dismissed.
    ImGui::PushID(static_cast<int>(t.id));
    const ImRect card = framed(ImVec4(12, 7, 6, 7), p.raised, p.border, p.corner_radius, 0.0f, [&] { toast_card(t, out); });
    ImGui::SetCursorScreenPos(ImVec2(card.Min.x, card.Max.y));
    ImGui::Dummy(ImVec2(card.GetWidth(), 6.0f));
    ImGui::PopID();
  }
  ImGui::End();
}

void toast_card(const Toast& t, Outbox& out) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  toast_row(t, out);
  // The row is as wide as the card, whatever its text.
  const float right = ImGui::GetItemRectMax().x;
  // A row that ends short is filled up with an empty item: one ending 300 points from the start
  // gets 40 more. The group then measures 340 as a whole, which is what the frame around it is
  // fitted to.
  if (right < at.x + 340.0f) {
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::Dummy(ImVec2(at.x + 340.0f - right, 1.0f));
  }
  ImGui::EndGroup();
}

void toast_row(const Toast& t, Outbox& out) {
  const Palette& p = current_palette();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float left = ImGui::GetCursorPosX();
  ImGui::Dummy(ImVec2(3.0f, 1.0f));  // the stripe's place
  ImGui::SameLine();
  // The text wraps before the buttons, which end at the card's inner width
  // of 340.
  const float buttons = icon_button_width("\u00d7") + (t.undo ? 56.0f + spacing : 0.0f);
  // Takes the stripe, the buttons and three gaps from the card's 340. With a spacing of 8 and a 22
  // wide dismiss button, the text gets 340 - 3 - 22 - 24 = 291, or 227 when Undo takes another 56
  // + 8.
  const float wrap = 340.0f - 3.0f - buttons - 3.0f * spacing;
  const ImVec2 text_at = ImGui::GetCursorScreenPos();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text);
  // The text goes in as an argument, not as the format, so a percent sign in a message is printed
  // as it is.
  ImGui::TextWrapped("%s", t.text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  const ImVec2 text_max = ImGui::GetItemRectMax();
  const ImU32 stripe = t.kind == ToastKind::Info ? p.accent_text : t.kind == ToastKind::Warning ? p.warning : p.danger;
  // Drawn after the text because its height follows from the number of wrapped lines. It lands in
  // the place kept free by the empty item at the start of the row.
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(text_at.x - spacing - 3.0f, text_at.y + 1.0f),
                                            ImVec2(text_at.x - spacing, text_max.y - 1.0f), stripe);
  // Measured from the row's left edge, not from the end of the text, so the buttons line up from
  // card to card however short the message is.
  same_line_at(left + 340.0f - buttons);
  if (t.undo) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.accent_text);
    if (ImGui::Button("Undo", ImVec2(56.0f, 22.0f))) out.push_back(msg::UndoToast{t.id});
    record_last_item("Undo");
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Put it back");
    ImGui::SameLine();
  }
  if (icon_button("\u00d7", fmt::format("Dismiss: {}", t.text)).clicked) out.push_back(msg::DismissToast{t.id});
}

void stopping_notice() {
  const Palette& p = current_palette();
  const TextRun title = heading_text("Stopping server", 14.0f);
  const float w = ImGui::GetContentRegionAvail().x;
  // Each line is centred in the width available, which the caller must have set; the bound of 0
  // stops a line wider than that from starting left of the content.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - text_run_size(title).x) / 2));
  text_label(title);
  const TextRun line = plain_text("Finishing open connections and syncing to disk.", 13.0f, p.text_muted);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - text_run_size(line).x) / 2));
  text_label(line);
}

void confirm_quit_dialog(const AppState& st, Outbox& out) {
  const bool quit = st.confirm_quit;
  modal("confirm-quit", quit, 380.0f, [&] { quit_prompt(st, out); });
  // Takes over once the question is gone and closing is allowed, for as long as the server is
  // starting, running or stopping. Requiring !quit keeps the two dialogs from showing together.
  // Both modal() calls run on every pass, shown or not, since that call is also what closes a
  // dialog no longer wanted.
  const bool stopping = !quit && st.allow_close &&
                        (st.server_status.is_starting_or_running() ||
                         std::holds_alternative<ServerStatus::Stopping>(st.server_status.state));
  modal("stopping", stopping, 320.0f, [] { stopping_window_body(); });
}

void stopping_window_body() {
  // An empty item as wide as the dialog's content, which gives the auto-sized window a width for
  // the notice to be centred in.
  ImGui::Dummy(ImVec2(320.0f, 0.0f));
  ImGui::BeginGroup();
  stopping_notice();
  ImGui::EndGroup();
}

void instance_form_buttons(const InstanceForm& form, bool submit_now, Outbox& out) {
  const std::string_view action = form.busy ? "Working\u2026" : form.editing ? "Save" : "Create instance";
  const bool pressed = accent_button(action, !form.busy).clicked;
  // submit_now lets the caller submit without a click. It passes the same busy test as the button,
  // so a second request cannot be sent while one is running.
  if (!form.busy && (pressed || submit_now)) out.push_back(msg::InstanceMessage{instance_msg::Submit{}});
  ImGui::SameLine();
  // A running create or rename cannot be walked away from halfway.
  if (plain_button("Cancel", !form.busy).clicked) out.push_back(msg::InstanceMessage{instance_msg::CloseForm{}});
}

void instance_dialogs(const AppState& st, Outbox& out) {
  // The bodies run only while their optional holds a value, as modal() skips the content
  // otherwise.
  modal("instance-form", st.instance_form.has_value(), 380.0f, [&] { instance_form_body(st, out); });
  modal("switch-instance", st.pending_switch.has_value(), 380.0f, [&] { switch_instance_body(st, out); });
  modal("delete-instance", st.delete_dialog.has_value(), 380.0f, [&] { delete_instance_body(st, out); });
}

void app_dialogs(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  auto explore = [&](ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); };
  modal("connect", ex.connection_form.has_value(), 400.0f, [&] { connection_dialog_body(ex, out); });
  modal("snippet-form", ex.snippet_form.has_value(), 480.0f, [&] { snippet_form_body(*ex.snippet_form, ex, out); });
  modal("collection-form", ex.collection_form.has_value(), 440.0f,
        [&] { collection_form_body(*ex.collection_form, out); });
  const Collection* pending = nullptr;
  // A pending delete whose collection is no longer in the library leaves the pointer null. That
  // closes the dialog, so the body never dereferences it.
  if (ex.pending_collection_delete) pending = ex.library.find_collection(*ex.pending_collection_delete);
  modal("delete-collection", pending != nullptr, 420.0f, [&] { delete_collection_body(*pending, out); });
  // The footer of each schema dialog: the statement it would run, or why
  // there is none; the server's refusal; the action row.
  auto schema_footer = [&](const std::expected<std::string, std::string>& preview, const std::optional<std::string>& error,
                           bool busy, std::string_view action) {
    ImGui::Dummy(ImVec2(1, 8));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSchemaDialogWidth);
    if (preview) {
      text_label(plain_text(*preview, 11.0f, p.text_muted, FontFamily::Monospace));
      record_last_item(fmt::format("statement:{}", *preview));
    } else {
      text_label(plain_text(preview.error(), 11.0f, p.text_muted));
      record_last_item(fmt::format("no statement:{}", preview.error()));
    }
    ImGui::PopTextWrapPos();
    if (error) {
      ImGui::Dummy(ImVec2(1, 4));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSchemaDialogWidth);
      ImGui::PushStyleColor(ImGuiCol_Text, p.danger);
      ImGui::TextWrapped("%s", error->c_str());
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
      record_last_item(fmt::format("error:{}", *error));
    }
    ImGui::Dummy(ImVec2(1, 10));
    schema_form_buttons(busy, action, preview, out);
  };
  // A choice box showing `shown` whose open list is `list`; true when the
  // list changed its bound value.
  auto choice = [&](const char* id, std::string_view shown, auto&& list) {
    bool changed = false;
    ImGui::SetNextItemWidth(kSchemaFieldWidth);
    // The list runs only while the box is open, so a closed one reports no change. The copy
    // supplies the terminating zero that a string_view does not promise.
    if (ImGui::BeginCombo(id, std::string(shown).c_str())) {
      changed = list();
      ImGui::EndCombo();
    }
    record_last_item(id);
    return changed;
  };
  // The two-column grid of a schema form, 14 by 8 points apart.
  auto grid = [&](const char* id, const std::function<void()>& rows) {
    ImGui::Dummy(ImVec2(1, 10));
    // Cell padding counts on both sides of a cell, so 7 and 4 give the 14 and 8 between
    // neighbours. The push and pop stand outside the table test to stay balanced when the table is
    // clipped away.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 4.0f));
    if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
      rows();
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  };
  // Leaves the cursor in the second column, so the control belonging to the label must be the next
  // thing drawn. form_text_row does the same for rows with a text field.
  auto grid_label = [&](std::string_view text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    text_label(caption_text(text).sized(10.0f).coloured(p.text_muted));
    ImGui::TableNextColumn();
  };
  modal("new-index", ex.index_form.has_value(), kSchemaDialogWidth, [&] {
    const IndexForm& f = *ex.index_form;
    text_label(caption_text("New index").coloured(p.text));
    // The form is edited as a copy and sent whole if it differs from the state. The rows and the
    // preview below read the copy, so a kind picked in this frame already decides which fields and
    // which statement appear.
    IndexForm g = f;
    if (form_first_frame("new-index")) ImGui::SetKeyboardFocusHere(1);
    grid("new-index-grid", [&] {
      grid_label("Kind");
      // The picker's numbers are the kinds' own, Index 0 to Point 6.
      auto kind = static_cast<std::uint8_t>(g.kind);
      if (choice("##index-kind", index_kind_name(g.kind), [&] { return index_kind_picker(kind); })) {
        g.kind = static_cast<IndexKind>(kind);
      }
      const auto row = [&](const char* label, const char* id, std::string& text, const char* hint) {
        form_text_row(label, id, text, hint);
      };
      row(g.kind == IndexKind::Relationship ? "Type" : "Label", "##index-label", g.label,
          g.kind == IndexKind::Relationship ? "KNOWS" : "Person");
      row("Properties", "##index-properties", g.properties, "name, or first, last");
      row("Name", "##index-name", g.name,
          g.kind == IndexKind::Vector || g.kind == IndexKind::Point ? "needed" : "optional");
      // Dimensions and Language share g.option and the same widget id. A form has one kind at a
      // time, so the two rows never meet in one frame, and text typed for one kind shows up under
      // the other unless the state clears it.
      if (g.kind == IndexKind::Vector) {
        row("Dimensions", "##index-option", g.option, "e.g. 384");
        grid_label("Similarity");
        choice("##similarity", g.similarity, [&] { return similarity_picker(g.similarity); });
      }
      if (g.kind == IndexKind::FullText) row("Language", "##index-option", g.option, "optional, e.g. english");
    });
    if (g != f) explore(explore_msg::IndexFormChanged{g});
    schema_footer(create_index_cypher(g), f.error, f.busy, "Create index");
  });
  modal("new-constraint", ex.constraint_form.has_value(), kSchemaDialogWidth, [&] {
    const ConstraintForm& f = *ex.constraint_form;
    using CK = ConstraintInfo::Kind;
    text_label(caption_text("New constraint").coloured(p.text));
    ConstraintForm g = f;
    grid("new-constraint-grid", [&] {
      grid_label("Kind");
      // The picker gets the whole form rather than the kind alone, so the rows after it must read
      // g again and not a value saved earlier.
      choice("##constraint-kind", constraint_kind_label(g.kind), [&] { return constraint_kind_picker(g); });
      if (g.kind == CK::Type) {
        grid_label("Type");
        choice("##constraint-type", g.type_text, [&] { return property_type_picker(g.type_text); });
      }
      form_text_row("Label", "##constraint-label", g.label, "User, or User|Admin");
      form_text_row("Properties", "##constraint-properties", g.properties, g.kind == CK::NodeKey ? "a, b" : "email");
    });
    if (g != f) explore(explore_msg::ConstraintFormChanged{g});
    schema_footer(create_constraint_cypher(g), f.error, f.busy, "Create constraint");
  });
  modal("confirm-drop", ex.pending_drop.has_value(), kSchemaDialogWidth, [&] {
    const PendingDrop& d = *ex.pending_drop;
    text_label(caption_text(fmt::format("Drop {}?", d.label)).coloured(p.text));
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSchemaDialogWidth);
    text_label(plain_text("Queries that relied on it get slower or stop being checked. Data is not deleted.", 11.5f,
                          p.text_muted));
    ImGui::PopTextWrapPos();
    // The statement is already known, so the preview always holds a value and only a running
    // request disables the button. Drop and Cancel send the same messages as in the two forms
    // above.
    schema_footer(std::expected<std::string, std::string>(d.statement), d.error, d.busy, "Drop");
  });
}

void end_modals() {
  // Has to run once per frame after the last modal() call, in the window where the first was
  // begun. depth is a reference to the shared count, so the loop also leaves it at zero for the
  // next frame.
  for (int& depth = open_modals(); depth > 0; --depth) ImGui::EndPopup();
}

void confirm_work_dialog(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  modal("confirm-work", st.pending_replace.has_value(), 420.0f, [&] {
        const auto& r = *st.pending_replace;
        text_label(caption_text(transfer_title(r.request)).coloured(p.text));
        ImGui::Dummy(ImVec2(1, 6));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
        ImGui::TextWrapped("%s", fmt::format("This replaces everything in {}. It cannot be undone. Type the database "
                                             "name to continue.",
                                             r.database)
                                     .c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(1, 8));
        // The typed name lives in the state, so the button below judges the text as it was before
        // this frame's edit and follows once the message has been handled.
        if (auto v = text_field("##replace-typed", r.typed, 420.0f)) out.push_back(msg::SetReplaceConfirmation{std::move(*v)});
        ImGui::Dummy(ImVec2(1, 10));
        if (accent_button("Replace", confirmation_matches(r.typed, r.database)).clicked) out.push_back(msg::ConfirmReplace{});
        ImGui::SameLine();
        if (plain_button("Cancel", true).clicked) out.push_back(msg::CancelReplace{});
      });
}

void file_chooser_dialog(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  constexpr float kWidth = 560.0f;
  auto send = [&](ChooserMsg m) { out.push_back(msg::Chooser{std::move(m)}); };
  modal("file-chooser", st.file_chooser.has_value(), kWidth, [&] {
    const FileChooser& c = *st.file_chooser;
    const bool first = form_first_frame("file-chooser");
    std::string filter = c.spec.filter_name;
    // Builds a caption such as "Text (*.txt, *.md)" from the name "Text" and the extensions txt
    // and md; without extensions the name stands alone.
    for (std::size_t i = 0; i < c.spec.extensions.size(); ++i) {
      filter += fmt::format("{}*.{}", i == 0 ? " (" : ", ", c.spec.extensions[i]);
    }
    if (!c.spec.extensions.empty()) filter += ")";
    text_label(caption_text(c.spec.save ? "Save file" : "Open file").coloured(p.text));
    ImGui::Dummy(ImVec2(1, 2));
    text_label(plain_text(filter, 11.5f, p.text_muted));
    ImGui::Dummy(ImVec2(1, 6));
    if (plain_button("Parent", c.folder != "/").clicked) send(chooser_msg::OpenFolder{parent_path(c.folder)});
    ImGui::SameLine();
    if (plain_button("Home", true).clicked) send(chooser_msg::OpenFolder{c.home});
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
    ImGui::TextUnformatted(c.folder.c_str());
    ImGui::PopStyleColor();
    record_last_item("Chooser folder");
    ImGui::Dummy(ImVec2(1, 4));
    const float row_h = ImGui::GetTextLineHeightWithSpacing();
    if (ImGui::BeginChild("chooser-entries", ImVec2(kWidth, row_h * 14), true)) {
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(c.entries.size()));
      while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
          const ChooserEntry& e = c.entries[static_cast<std::size_t>(i)];
          ImGui::PushID(i);
          // Compares with the bare name, so a path typed with its folder marks no row, and a
          // folder is never marked.
          const bool picked = !e.folder && c.path == e.name;
          ImGui::PushStyleColor(ImGuiCol_Text, e.folder ? p.accent_text : p.text);
          const std::string shown = e.folder ? e.name + "/" : e.name;
          const bool clicked = ImGui::Selectable(shown.c_str(), picked, ImGuiSelectableFlags_AllowDoubleClick);
          ImGui::PopStyleColor();
          record_last_item(shown);
          if (clicked) {
            if (e.folder) {
              send(chooser_msg::OpenFolder{path_join(c.folder, e.name)});
            } else {
              send(chooser_msg::Pick{e.name});
              // Pick goes out before Accept because the messages are handled in order and Accept
              // works on the path that Pick sets. The flag on Selectable is what lets the second
              // click of a double click report here.
              if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) send(chooser_msg::Accept{});
            }
          }
          ImGui::PopID();
        }
      }
      if (c.entries.empty() && !c.error) text_label(plain_text("Nothing here to choose.", 11.5f, p.text_faint));
      if (c.left_out > 0) {
        text_label(plain_text(fmt::format("{} more not shown: type the name.", c.left_out), 11.5f, p.text_faint));
      }
    }
    // Called whatever BeginChild returned, which ImGui demands for child windows, in contrast to
    // popups and tables.
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(1, 6));
    text_label(plain_text(c.spec.save ? "Name" : "Path", 11.5f, p.text_muted));
    if (first) ImGui::SetKeyboardFocusHere();
    std::string path = c.path;
    ImGui::SetNextItemWidth(kWidth);
    const bool edited = ImGui::InputText("##chooser-path", &path);
    record_last_item("Chooser path");
    // Leaving the field by a click elsewhere deactivates it too, so the key test singles out
    // Enter. It must be read here, while the field is still the last item.
    const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    // Sent before any Accept below, so an edit and an Enter in the same frame accept the new text.
    if (edited) send(chooser_msg::SetPath{path});
    if (c.error) {
      ImGui::Dummy(ImVec2(1, 4));
      wrapped_label(plain_text(*c.error, 11.5f, p.danger), kWidth);
    }
    ImGui::Dummy(ImVec2(1, 10));
    // An open question about an existing file takes the place of the usual buttons, so
    // ConfirmReplace is sent only by a click on its own button; Enter still sends a plain Accept.
    if (c.replace) {
      wrapped_label(plain_text(fmt::format("{} already exists. Replace it?", *c.replace), 11.5f, p.warning), kWidth);
      ImGui::Dummy(ImVec2(1, 6));
      if (accent_button("Replace file", true).clicked) send(chooser_msg::ConfirmReplace{});
      ImGui::SameLine();
      if (plain_button("Keep it", true).clicked) send(chooser_msg::KeepFile{});
    } else {
      if (accent_button(c.spec.save ? "Save" : "Open", !c.path.empty()).clicked) send(chooser_msg::Accept{});
      ImGui::SameLine();
      if (plain_button("Cancel", true).clicked) send(chooser_msg::Cancel{});
    }
    // Enter takes the path (the field's own Enter, or one pressed while no
    // field is being typed in); Escape ends the request as cancelled.
    const bool typing = ImGui::IsAnyItemActive();
    if (entered || (!typing && !edited && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false))) {
      send(chooser_msg::Accept{});
    } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
      // While the replace question stands, Escape answers it with keeping the file; only without
      // it does Escape cancel the request.
      send(c.replace ? ChooserMsg{chooser_msg::KeepFile{}} : ChooserMsg{chooser_msg::Cancel{}});
    }
  });
}

}  // namespace qdb::app
