/*
 * Draws the dialogs, menus and buttons through which snippets and collections are created, edited,
 * exported, moved and deleted. The drawing functions read const state and append messages to the
 * outbox; the library and the stored forms are not changed here. A form is redrawn from its state
 * in each frame, so an edit is made on a copy and sent back whole, or it would be gone in the next
 * frame. The order of messages matters where one frame sends two, as with an edit and a submit.
 * Tooltips and item records refer to the item drawn last, so no other item may come in between.
 */
#include "ui/snippet_dialogs.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "platform/theme.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

void explore(Outbox& out, ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); }

void form_label(std::string_view text) { text_label(plain_text(text, 10.0f, current_palette().text_muted)); }

// Belongs straight after its item, since the hover test is about the last item submitted. Disabled
// items are included, which ImGui otherwise reports as not hovered. The length is passed with the
// text because a view need not end in a null, and the fixed format keeps a percent sign in a name
// from being read as a conversion.
void tooltip(std::string_view text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

// The label is copied because ImGui needs a null-terminated string and a view does not promise
// one. A disabled item is still drawn and recorded, but cannot return true.
bool menu_item(std::string_view label, bool enabled = true) {
  const std::string l(label);
  const bool chosen = ImGui::MenuItem(l.c_str(), nullptr, false, enabled);
  record_last_item(label, enabled);
  return chosen;
}

void wrapped_error(const std::optional<std::string>& error, float width) {
  if (!error) return;
  ImGui::Dummy(ImVec2(1, 6));
  // The wrap position is an x in the window, not a width, so the cursor's x is added to wrap at
  // the field's right edge even when the form is indented.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushStyleColor(ImGuiCol_Text, current_palette().danger);
  ImGui::TextWrapped("%s", error->c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

// The collection's id travels in the request's text field; the remaining fields keep their
// defaults.
FileRequest export_request(const std::string& id) {
  FileRequest r;
  r.kind = FileRequestKind::ExportCollection;
  r.text = id;
  return r;
}

}  // namespace

void snippets_header(Outbox& out) {
  if (plain_button("Import", true).clicked) {
    out.push_back(msg::ChooseTransferFile{FileRequest{FileRequestKind::ImportCollection, std::nullopt, "", 0}});
  }
  tooltip("Add a shared collection file");
  ImGui::SameLine();
  if (plain_button("+ New", true).clicked) explore(out, explore_msg::NewCollection{});
  tooltip("New collection");
}

// Returns an insertion gap, counted while the moved entry is still in the list, not its final
// index. For position 2 of 5, up gives 1 (before entry 1) and down gives 4 (after entry 3); gap 3
// would leave it where it is. The enabled conditions also keep position - 1 from wrapping at zero
// and the gap from exceeding count. Empty when neither entry is chosen.
std::optional<std::size_t> move_up_down_buttons(std::size_t position, std::size_t count) {
  std::optional<std::size_t> gap;
  if (menu_item("Move up", position > 0)) gap = position - 1;
  if (menu_item("Move down", position + 1 < count)) gap = position + 2;
  return gap;
}

void collection_menu(const Collection& c, std::size_t position, std::size_t count, Outbox& out) {
  if (menu_item("New snippet")) explore(out, explore_msg::NewSnippetIn{c.id});
  if (menu_item("Save the current query here\u2026")) explore(out, explore_msg::OpenSnippetForm{c.id});
  if (menu_item("Rename")) out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Collection{c.id}}});
  if (menu_item("Edit name and description\u2026")) explore(out, explore_msg::EditCollection{c.id});
  if (menu_item("Export\u2026")) out.push_back(msg::ChooseTransferFile{export_request(c.id)});
  if (auto gap = move_up_down_buttons(position, count)) explore(out, explore_msg::MoveCollection{c.id, *gap});
  ImGui::Separator();
  if (menu_item("Delete\u2026")) explore(out, explore_msg::AskDeleteCollection{c.id});
}

void collection_form_body(const CollectionForm& f, Outbox& out) {
  constexpr float kWidth = 440.0f;
  const Palette& p = current_palette();
  text_label(heading_text(f.editing ? "Edit collection" : "New collection", 14.0f));
  ImGui::Dummy(ImVec2(1, 10));
  // Any edit sends the whole form with its error cleared, so an edit
  // removes a shown error at once.
  auto changed = [&](std::string CollectionForm::*member, std::string text) {
    // The form is const, so the edit goes into a copy; the member pointer lets both fields share
    // this code.
    CollectionForm g = f;
    g.*member = std::move(text);
    g.error.reset();
    explore(out, explore_msg::CollectionFormChanged{std::move(g)});
  };
  form_label("Name");
  // Has to come before the field, as ImGui gives the focus to the next item. Asking only on the
  // form's first frame leaves the user free to move to another field.
  if (form_first_frame("collection-form")) ImGui::SetKeyboardFocusHere();
  {
    std::string text = f.name;
    ImGui::SetNextItemWidth(kWidth);
    if (ImGui::InputTextWithHint("##collection-name", "e.g. Reporting", &text)) changed(&CollectionForm::name, text);
    record_last_item("##collection-name");
  }
  ImGui::Dummy(ImVec2(1, 6));
  form_label("Description");
  {
    std::string text = f.description;
    // Room for four lines of text plus the frame padding above and below: with a line height of 13
    // and a padding of 3, 4 * 13 + 2 * 3 = 58.
    const float rows = 4.0f * ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().FramePadding.y;
    const bool edited = ImGui::InputTextMultiline("##collection-description", &text, ImVec2(kWidth, rows));
    record_last_item("##collection-description");
    // ImGui 1.86 has no hint for a multi-line field: it is drawn over an
    // empty one.
    if (text.empty()) {
      const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                      ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
      ImGui::GetWindowDrawList()->AddText(at, p.text_faint, "What these snippets are for");
    }
    if (edited) changed(&CollectionForm::description, text);
  }
  wrapped_error(f.error, kWidth);
  ImGui::Dummy(ImVec2(1, 10));
  if (accent_button("Save collection", true).clicked) explore(out, explore_msg::SaveCollectionForm{});
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) explore(out, explore_msg::CloseCollectionForm{});
  // A new collection has nothing to delete or export. The return also guarantees that the id
  // dereferenced below is present.
  if (!f.editing) return;
  ImGui::SameLine();
  if (plain_button("Delete\u2026", true).clicked) {
    // The form closes before the confirmation opens; cancelling that does
    // not bring the form back.
    explore(out, explore_msg::CloseCollectionForm{});
    explore(out, explore_msg::AskDeleteCollection{*f.editing});
  }
  ImGui::SameLine();
  if (plain_button("Export\u2026", true).clicked) out.push_back(msg::ChooseTransferFile{export_request(*f.editing)});
  tooltip("Save it to a file to share");
}

// Worded by count: 0 says there are no snippets, 1 says "its snippet", and 3 says "all 3 of its
// snippets".
std::string delete_collection_sentence(std::size_t snippets) {
  if (snippets == 0) return "The collection is deleted. It has no snippets.";
  const std::string what = snippets == 1 ? std::string("its snippet") : fmt::format("all {} of its snippets", snippets);
  return fmt::format("Your snippets will be lost. The collection is deleted with {}.", what);
}

// The collection is used only for its name and snippet count. Neither message carries its id, so
// the receiver must already know which deletion is pending.
void delete_collection_body(const Collection& c, Outbox& out) {
  const Palette& p = current_palette();
  text_label(heading_text(fmt::format("Delete {}?", c.name), 14.0f));
  ImGui::Dummy(ImVec2(1, 4));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
  text_label(plain_text(delete_collection_sentence(c.snippets.size()), 12.0f, p.danger));
  ImGui::Dummy(ImVec2(1, 4));
  text_label(plain_text("Export it first to keep a copy.", 11.0f, p.text_faint));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(1, 10));
  if (accent_button("Delete collection", true).clicked) explore(out, explore_msg::ConfirmDeleteCollection{});
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) explore(out, explore_msg::CancelDeleteCollection{});
}

// Keeps the first four lines and counts the rest: a query of seven lines gives four, then "… 3
// more lines". A line break at the very end starts no further line, and the carriage return of a
// CRLF pair is dropped. Empty input gives an empty string.
std::string snippet_preview_text(std::string_view query) {
  std::string out;
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < query.size()) {
    const std::size_t end = query.find('\n', at);
    std::string_view line = query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lines < 4) {
      if (lines > 0) out += '\n';
      out += line;
    }
    ++lines;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines > 4) out += fmt::format("\n\u2026 {} more lines", lines - 4);
  return out;
}

void snippet_preview(std::string_view query, float width) {
  const Palette& p = current_palette();
  form_label("Query");
  const ImRect box = framed(ImVec4(8, 6, 8, 6), p.background, p.border, static_cast<float>(p.corner_radius), width, [&] {
    // One line a query line, a long one cut with "…", so the dialog stays
    // as tall as the preview's five lines at most.
    const std::string text = snippet_preview_text(query);
    TextRun line = plain_text("", 11.5f, p.text);
    // The bound includes the size so that an empty text still draws one blank line and the box
    // keeps its height. For "a\nb" the starts are 0 and 2; the last end is the size, 3, so the
    // next start, 4, stops the loop.
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      line.text = text.substr(at, end - at);
      // The 16 is the frame's left and right padding, 8 each. The full line must be in the run
      // first, since the run is what gets measured.
      line.text = text_fitting(line, width - 16.0f);
      text_label(line);
      at = end + 1;
    }
  });
  (void)box;
  ImGui::Dummy(ImVec2(1, 8));
}

// The fields all edit one working copy, and at most one change message leaves per frame. The error
// and the preview are drawn from the stored form and state, so they follow an edit only once the
// message has been handled.
void snippet_form_body(const SnippetForm& f, const ExploreState& ex, Outbox& out) {
  constexpr float kWidth = 480.0f;
  const Palette& p = current_palette();
  const Library& lib = ex.library;
  const QueryTab& tab = ex.tab();
  const Snippet* edited = f.editing ? lib.find_snippet(*f.editing) : nullptr;
  // A new snippet, or an existing one being saved over from the tab, takes its query and
  // parameters from the tab. Otherwise they come from the stored snippet, and are empty if its id
  // is no longer found.
  const bool tab_text = !f.editing || f.from_tab;
  text_label(heading_text(f.editing && !f.from_tab ? "Edit snippet" : "Save snippet", 14.0f));
  ImGui::Dummy(ImVec2(1, 10));
  snippet_preview(tab_text ? std::string_view(tab.query) : edited ? std::string_view(edited->query) : std::string_view(),
                  kWidth);
  SnippetForm g = f;
  bool changed = false;
  bool submit = false;
  form_label("Name");
  if (form_first_frame("snippet-form")) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(kWidth);
  if (ImGui::InputTextWithHint("##snippet-name", "e.g. Stars by brightness", &g.name)) changed = true;
  record_last_item("##snippet-name");
  // Enter ends the editing of a one-line field, but so do Tab and a click elsewhere, so the key is
  // checked as well. Key repeat is off, so holding Enter does not count as a new press.
  if (ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false))) {
    submit = true;
  }
  ImGui::Dummy(ImVec2(1, 6));
  form_label("Collection");
  // An empty collection id stands for a collection still to be created, whose name is typed in the
  // extra field below.
  const Collection* chosen = g.collection.empty() ? nullptr : lib.find_collection(g.collection);
  const std::string shown = chosen ? chosen->name : std::string("New collection\u2026");
  ImGui::SetNextItemWidth(280.0f);
  if (ImGui::BeginCombo("##snippet-collection", shown.c_str())) {
    if (collection_picker(g.collection, lib)) changed = true;
    ImGui::EndCombo();
  }
  record_last_item("##snippet-collection");
  // Tested after the picker has run, so the name field appears or goes in the same frame as the
  // choice.
  if (g.collection.empty()) {
    ImGui::SetNextItemWidth(280.0f);
    if (ImGui::InputTextWithHint("##snippet-new-collection", "New collection's name", &g.new_collection)) changed = true;
    record_last_item("##snippet-new-collection");
  }
  ImGui::Dummy(ImVec2(1, 6));
  form_label("Description");
  {
    const float rows = 4.0f * ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().FramePadding.y;
    if (ImGui::InputTextMultiline("##snippet-description", &g.description, ImVec2(kWidth, rows))) changed = true;
    record_last_item("##snippet-description");
    if (g.description.empty()) {
      const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                      ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
      ImGui::GetWindowDrawList()->AddText(at, p.text_faint, "What it is for, what to change before running it\u2026");
    }
  }
  const std::string_view params = tab_text ? std::string_view(tab.params)
                                           : edited ? std::string_view(edited->params) : std::string_view();
  // With blank parameters there is nothing to keep, so the box is hidden; the form's stored choice
  // stays as it was.
  if (!trim_white_space(params).empty()) {
    ImGui::Dummy(ImVec2(1, 4));
    if (ImGui::Checkbox("Keep the tab's parameters with it", &g.include_params)) changed = true;
    record_last_item("Keep the tab's parameters with it");
  }
  wrapped_error(f.error, kWidth);
  // Any edit sends the whole form with its error cleared.
  if (changed) {
    g.error.reset();
    explore(out, explore_msg::SnippetFormChanged{std::move(g)});
  }
  ImGui::Dummy(ImVec2(1, 10));
  // Comes after the change message because the submit carries no form: text typed in the same
  // frame as Enter must reach the state first.
  if (accent_button("Save to collection", true).clicked || submit) explore(out, explore_msg::SubmitSnippetForm{});
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) explore(out, explore_msg::CloseSnippetForm{});
}

// Offers Delete for a tab whose linked snippet exists, and Discard for a tab without a link whose
// intended collection exists. A tab whose link no longer finds its snippet gets neither.
void snippet_tab_button(const Library& library, const QueryTab& tab, Outbox& out, bool same_line) {
  const Snippet* linked = tab.link ? library.find_snippet(*tab.link) : nullptr;
  const bool discard = !linked && !tab.link && tab.save_into && library.find_collection(*tab.save_into);
  // Called only when a button will follow; otherwise the caller's next item would be pulled up
  // onto this line.
  if ((linked || discard) && same_line) ImGui::SameLine();
  if (linked) {
    const Collection* c = library.find_collection(tab.link->collection_id);
    // ImGui hides what follows "##" but uses it for the item's identity, so the same button stays
    // distinct from tab to tab.
    const std::string label = fmt::format("Delete##tab-snippet-{}", tab.id);
    if (plain_button(label, true).clicked) explore(out, explore_msg::RemoveSnippet{*tab.link});
    record_last_item(fmt::format("Delete snippet {}", linked->name));
    tooltip(fmt::format("Delete {} from {}; the message offers Undo", linked->name, c->name));
    return;
  }
  if (discard) {
    const std::string title = query_tab_title(tab);
    if (plain_button(fmt::format("Discard##tab-snippet-{}", tab.id), true).clicked) {
      explore(out, explore_msg::CloseTab{tab.id});
    }
    record_last_item(fmt::format("Discard {}", title));
    tooltip("Close it without adding it");
  }
}

}  // namespace qdb::app
