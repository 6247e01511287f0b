// snippet_dialogs.h: the parts of the window through which the user manages
// the snippet library: the Snippets panel's header buttons, the context menu
// of a collection row, the bodies of the collection form and of the
// collection's delete confirmation, the query preview of the snippet form,
// and the Delete or Discard button on the active query tab's label.
// Each draws from what it is given and appends a Message per action.
// GUI thread only, between NewFrame and Render.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "explore/explore.h"
#include "ui/window.h"

namespace qdb::app {

// "Import" (a shared collection file) and "+ New" (a collection).
void snippets_header(Outbox& out);

// "Move up" (enabled above the first place) and "Move down" (enabled above
// the last); the gap a click asks for: position − 1 or position + 2.
std::optional<std::size_t> move_up_down_buttons(std::size_t position, std::size_t count);

// The content of a collection row's context menu.
void collection_menu(const Collection& collection, std::size_t position, std::size_t count, Outbox& out);

// The body of the "collection-form" window.
void collection_form_body(const CollectionForm& form, Outbox& out);

// "The collection is deleted. It has no snippets." or "Your snippets will be
// lost. The collection is deleted with {its snippet | all n of its
// snippets}."
std::string delete_collection_sentence(std::size_t snippets);
// The body of the "delete-collection" window, for the collection found.
void delete_collection_body(const Collection& collection, Outbox& out);

// The first four lines of the query (a carriage return before a line feed
// dropped, a final line feed starting no line), and "\n… {} more lines"
// when there are more.
std::string snippet_preview_text(std::string_view query);
// The preview in its box: the label "Query", the text at 11.5 points on the
// palette's background with its border and corner radius.
void snippet_preview(std::string_view query, float width);

// The body of the "snippet-form" window: the query preview, the name (Enter
// saves), the collection drop-down with "New collection…" and its name
// field, the description, the box that keeps the parameters, the error.
void snippet_form_body(const SnippetForm& form, const ExploreState& explore, Outbox& out);

// On the active tab's label: "Delete" for a tab linked to a snippet that
// exists, "Discard" for a new-snippet tab whose collection exists, else
// nothing. With `same_line`, a button that is drawn stands on the row of the
// item before it.
void snippet_tab_button(const Library& library, const QueryTab& tab, Outbox& out, bool same_line = false);

}  // namespace qdb::app
