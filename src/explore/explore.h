// explore.h: the Explore view's state (the query workspace) and its
// controller: the saved connections and the selected one, the connection
// form, what is known of the selected server, the history, the snippet
// library, the query tabs (text, database, parameters, run and its outcome,
// result view, snippet link), the schema shown by the information panel, and
// the forms and notices the chrome opens. Explore::update applies one
// ExploreMsg as a plain change of state; work for threads, files and the
// keyring leaves as effects, and worker answers come back as messages that
// carry the tab and run they answer.
// Owned by the application state; the GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/query.h"
#include "explore/cypher.h"
#include "explore/graph_view.h"
#include "explore/library.h"
#include "explore/list_filter.h"
#include "explore/outcome.h"
#include "explore/schema_statements.h"
#include "files/connections.h"
#include "files/history.h"
#include "files/json.h"

namespace qdb::app {

struct Effect;

// The form that creates or edits a saved connection.
struct ConnectionForm {
  std::optional<std::string> editing;  // the id of the connection being edited
  std::string name;
  std::string endpoint;
  std::string user;
  std::string database;
  std::string ca_file;
  std::string password;
  bool remember_password = true;  // "Remember the password (OS keyring)"
  bool testing = false;           // a connection test runs ("Testing…")
  std::optional<std::string> error;
};

// The checked record of a form, with the given id: the endpoint in normal
// form, trimmed fields, the name defaulting to the endpoint, no CA file when
// blank. Errors: the address's, then "Enter a user name.".
Fallible<SavedConnection> check_connection_form(const ConnectionForm& form, std::string id);
ServerTarget target_of(const SavedConnection& c, std::string password);
// A fresh form filled for a kind of server: 0 "Docker" (bolt://localhost:7687),
// 1 "Cloud" (the hosted service's address, its instance id to fill in), any
// other an empty form on "bolt+s://". The user is "qdb"; it edits nothing.
ConnectionForm connection_presets(int kind);
// The form that edits the saved connection: its fields, an empty password
// (the keyring keeps it), editing its id.
ConnectionForm connection_form_from(const SavedConnection& c);
inline constexpr std::size_t kConnectionNameChars = 120;

// What save_connection_form hands back for the password's storage.
struct SavedForm {
  SavedConnection connection;
  std::string password;
  bool remember_password = true;
};

// What a tab's last run came to; the result pane shows it.
struct TabOutcome {
  enum class State : std::uint8_t { Idle, Running, Done, Failed };
  State state = State::Idle;
  PreparedResultPtr done;  // when Done: made on the query thread, shared read only
  std::string failure;     // when Failed

  bool running() const { return state == State::Running; }
  static TabOutcome running_now() { return TabOutcome{State::Running, {}, {}}; }
  static TabOutcome failed(std::string text) { return TabOutcome{State::Failed, {}, std::move(text)}; }
};

// One query tab.
struct QueryTab {
  std::uint64_t id = 0;  // its number, from 1
  std::optional<std::string> title;  // none: query_tab_title makes one from the query
  std::string query;
  std::string database;  // empty: the server's default (home) database
  std::string params;    // the parameters text, as typed
  bool params_open = false;
  TabOutcome outcome;
  bool cancelling = false;
  std::optional<std::string> connection_id;  // the server's id for the running query's connection
  std::optional<SnippetLink> link;           // the snippet it was opened from or saved into
  std::optional<std::string> save_into;      // a collection to add it to
  // Counts the runs started here and only grows, also when the tab is reset
  // or its text set parameters: an answer carries the count it answers, so
  // one for an earlier run is dropped.
  std::uint64_t run_id = 0;
  ResultView view = ResultView::Table;
  bool view_chosen = false;  // the user picked the view; automatic choice keeps it

  static QueryTab make(std::uint64_t id, std::optional<std::string> title, std::string query) {
    QueryTab t;
    t.id = id;
    t.title = std::move(title);
    t.query = std::move(query);
    return t;
  }
};

// The tab's title, else its query's words joined by single spaces, else
// "New query"; beyond 28 characters, the first 28 and "…".
std::string query_tab_title(const QueryTab& tab);
// No snippet link, no pending collection, and a blank or starting query.
bool tab_is_untouched(const QueryTab& tab);
// A linked tab: its snippet exists and holds the same query and database;
// an unlinked one: untouched.
bool tab_is_clean(const Library& library, const QueryTab& tab);

inline constexpr std::string_view kStartingQuery = "MATCH (n)-[r]->(m) RETURN n, r, m LIMIT 50";

// The schema of the current database as the information panel lists it.
struct SchemaInfo {
  std::vector<std::string> labels;
  std::vector<std::string> relationship_types;
  std::vector<std::string> property_keys;
  std::vector<IndexInfo> indexes;
  std::vector<ConstraintInfo> constraints;
  std::optional<std::string> note;  // listing indexes and constraints failed
};

// A drop statement awaiting the confirm-drop dialog.
struct PendingDrop {
  std::string label;
  std::string statement;
  std::optional<std::string> error{};  // the server's refusal
  bool busy = false;
};

// The collection form: a new collection, or the name and
// description of the one it edits; the last failure of a save.
struct CollectionForm {
  std::string name;
  std::string description;
  std::optional<std::string> editing;  // the collection's id; none: a new one
  std::optional<std::string> error;

  bool operator==(const CollectionForm&) const = default;
};

// The snippet form: what it saves, into which collection (or a new one
// named in `new_collection` when `collection` is empty), whether it edits an
// existing snippet, and the last failure of a save.
struct SnippetForm {
  std::string name;
  std::string description;
  std::string collection;  // a collection id; empty: a new collection
  std::string new_collection;
  std::optional<SnippetLink> editing;
  std::optional<std::string> error;
  // The query, database and parameters come from the current tab (and the
  // tab is linked afterwards); otherwise from the edited snippet.
  bool from_tab = true;
  bool include_params = false;  // "Keep the tab's parameters with it"

  bool operator==(const SnippetForm&) const = default;
};

// The messages Explore::update applies (as far as built).
namespace explore_msg {
struct SelectTab { std::uint64_t tab_id; };
struct NewTab {};
struct CloseTab { std::uint64_t tab_id; };
struct SetQuery { std::string text; };
struct SetParams { std::string text; };
struct ToggleParams {};
struct SetDatabase { std::string name; };
struct Run {};
struct RunAs { std::string keyword; };  // "EXPLAIN" or "PROFILE"
struct Cancel {};
struct RunInNewTab { std::string query; std::optional<std::string> title; };
struct ChooseServer { std::optional<std::string> server; };
struct DeleteConnection { std::string connection_id; };
struct RefreshDatabases {};
struct DatabasesListed { Fallible<std::pair<std::string, std::vector<DatabaseInfo>>> result; };
struct SchemaRead { Fallible<SchemaInfo> result; };
// A tab's script has its connection (the id cancelling needs), then its end.
// Both carry the run they answer; an answer for an earlier run is dropped.
struct ScriptConnection { std::uint64_t tab_id; std::string connection_id; std::uint64_t run_id; };
struct ScriptFinished { std::uint64_t tab_id; Fallible<PreparedResultPtr> outcome; std::uint64_t run_id; };
// The server was asked to stop the tab's script: how many of its
// transactions, or why that failed.
struct CancelFinished { std::uint64_t tab_id; Fallible<std::uint64_t> result; };
struct OpenIndexForm {};
struct OpenConstraintForm {};
struct AskDrop { std::string name; std::string statement; };
struct CloseSchemaForms {};
// The typed fields of an open form (its error and busy flag stay).
struct IndexFormChanged { IndexForm form; };
struct ConstraintFormChanged { ConstraintForm form; };
// The forms' action button: the first open, idle one of the index form,
// the constraint form and the drop confirmation runs its statement.
struct SubmitSchemaForm {};
// Its end: none when it ran, else the server's text.
struct SchemaStatementDone { std::optional<std::string> error; };
// The schedule builder's window; its model is the shell's (AppState), which
// applies these two before the workspace sees them.
struct OpenScheduleBuilder {};
struct CloseScheduleBuilder {};
struct OpenHistoryEntry { std::size_t index; };
struct RemoveHistoryEntry { std::size_t index; };
struct OpenSnippetForm { std::optional<std::string> collection; };
struct NewSnippetIn { std::string collection; };
struct RenameTab { std::uint64_t tab_id; std::string name; };
struct SaveSnippet {};
struct CloseSnippetForm {};
struct OpenSnippet { SnippetLink snippet; };
struct RemoveSnippet { SnippetLink snippet; };
struct AskDeleteCollection { std::string collection; };
struct ConfirmDeleteCollection {};
struct CancelDeleteCollection {};
struct DismissError {};
struct RenameConnection { std::string connection_id; std::string name; };
struct RenameCollection { std::string collection; std::string name; };
struct RenameSnippet { SnippetLink snippet; std::string name; };
// The connection form: opened on a saved connection (by id) or on a preset
// for a new one (connection_presets), edited, tested and saved ("Test and
// save"), or closed.
struct OpenConnectionForm { std::optional<std::string> connection_id; int preset = 2; };
struct EditConnectionForm { ConnectionForm form; };
struct TestAndSave {};
struct CloseConnectionForm {};
// The snippet form: opened on a snippet, replaced whole by each edit, saved.
struct EditSnippet { SnippetLink snippet; };
struct SnippetFormChanged { SnippetForm form; };
struct SubmitSnippetForm {};
// The collection form: opened empty or on a collection, replaced whole by
// each edit, saved or closed.
struct NewCollection {};
struct EditCollection { std::string collection; };
struct CollectionFormChanged { CollectionForm form; };
struct SaveCollectionForm {};
struct CloseCollectionForm {};
// The user picked the result view of the current tab.
struct SetResultView { ResultView view; };
// Work on the drawn graph of a tab, against the effective database.
struct ExpandNode { std::uint64_t tab_id; std::int64_t node_id; };
struct SaveProperties { ElementRef element; bolt::BoltValue::Map properties; std::uint64_t tab_id; };
struct ApplyGraphEdit { GraphEdit edit; std::uint64_t tab_id; };
struct ToggleFavourite { std::size_t index; };
struct ClearHistory {};
// Moves the saved connection to a position counted before it is taken out.
struct MoveConnection { std::string connection_id; std::size_t index; };
// A collection to the gap `to` of the list (Library::move_collection).
struct MoveCollection { std::string collection; std::size_t to; };
// Folds or opens a collection.
struct ToggleCollection { std::string collection; };
// A snippet to the gap `index` of the target collection, counted before it
// is taken out (Library::move_snippet); linked tabs follow it.
struct MoveSnippet { SnippetLink snippet; std::string target; std::size_t index; };
}  // namespace explore_msg

using ExploreMsg =
    std::variant<explore_msg::SelectTab, explore_msg::NewTab, explore_msg::CloseTab, explore_msg::SetQuery,
                 explore_msg::SetParams, explore_msg::ToggleParams, explore_msg::SetDatabase, explore_msg::Run,
                 explore_msg::RunAs, explore_msg::Cancel, explore_msg::RunInNewTab, explore_msg::ChooseServer,
                 explore_msg::DeleteConnection, explore_msg::RefreshDatabases, explore_msg::DatabasesListed,
                 explore_msg::SchemaRead, explore_msg::ScriptConnection, explore_msg::ScriptFinished,
                 explore_msg::CancelFinished,
                 explore_msg::OpenIndexForm, explore_msg::OpenConstraintForm,
                 explore_msg::AskDrop, explore_msg::CloseSchemaForms, explore_msg::IndexFormChanged,
                 explore_msg::ConstraintFormChanged, explore_msg::SubmitSchemaForm,
                 explore_msg::SchemaStatementDone, explore_msg::OpenScheduleBuilder,
                 explore_msg::OpenHistoryEntry, explore_msg::RemoveHistoryEntry, explore_msg::OpenSnippetForm,
                 explore_msg::NewSnippetIn, explore_msg::RenameTab, explore_msg::SaveSnippet,
                 explore_msg::CloseSnippetForm, explore_msg::OpenSnippet, explore_msg::RemoveSnippet,
                 explore_msg::AskDeleteCollection, explore_msg::ConfirmDeleteCollection,
                 explore_msg::CancelDeleteCollection, explore_msg::DismissError, explore_msg::RenameConnection,
                 explore_msg::RenameCollection, explore_msg::RenameSnippet, explore_msg::OpenConnectionForm,
                 explore_msg::EditConnectionForm, explore_msg::TestAndSave, explore_msg::CloseConnectionForm,
                 explore_msg::EditSnippet, explore_msg::SnippetFormChanged, explore_msg::SubmitSnippetForm, explore_msg::CloseScheduleBuilder,
                 explore_msg::NewCollection, explore_msg::EditCollection, explore_msg::CollectionFormChanged,
                 explore_msg::SaveCollectionForm, explore_msg::CloseCollectionForm, explore_msg::SetResultView,
                 explore_msg::ExpandNode, explore_msg::SaveProperties, explore_msg::ApplyGraphEdit,
                 explore_msg::ToggleFavourite, explore_msg::ClearHistory, explore_msg::MoveConnection,
                 explore_msg::MoveCollection, explore_msg::ToggleCollection, explore_msg::MoveSnippet>;

// The words completion offers for a tab: the schema's labels, relationship
// types and property keys (none before a schema was read), the 65 fixed
// procedure and function names, and the names its parameters text sets
// (none while the text does not read as a map).
CompletionVocabulary completion_vocabulary(const std::optional<SchemaInfo>& schema, const QueryTab& tab);

struct ExploreState {
  std::vector<SavedConnection> connections;  // sidebar order (connections.json)
  std::optional<std::string> selected_server;  // a saved connection's id; none: the local instance
  History history;                             // history.json
  Library library;                             // snippets.json
  // Changes with every change of the library (next_library_generation), so
  // what the panels derive from it can be kept until then.
  std::uint64_t library_generation = next_library_generation();
  std::optional<ConnectionForm> connection_form;

  // What the workspace knows of the selected server; selecting another one
  // clears it so the status line starts again.
  std::optional<std::string> server_description;
  std::vector<DatabaseInfo> databases;  // as last listed, in the server's order
  std::optional<std::string> list_error;  // shown as "Could not list databases: {}"
  bool listing = false;                   // a database listing runs
  // A failed query of the current tab when no server could be reached.
  std::optional<std::string> run_error;

  std::vector<QueryTab> tabs = {QueryTab::make(1, std::nullopt, std::string(kStartingQuery))};
  std::uint64_t current_tab = 1;
  std::uint64_t next_tab = 2;

  // The drawn graphs of the tabs and their edit forms.
  GraphView graphs;

  std::optional<SchemaInfo> schema;
  std::optional<IndexForm> index_form;
  std::optional<ConstraintForm> constraint_form;
  std::optional<PendingDrop> pending_drop;
  std::optional<SnippetForm> snippet_form;
  std::optional<CollectionForm> collection_form;
  std::optional<std::string> pending_collection_delete;  // a collection id

  // Notices for the shell to show and clear.
  std::optional<std::string> info_notice;
  std::optional<std::string> error_notice;

  QueryTab& tab();  // the current tab, or the first when none matches
  const QueryTab& tab() const;
  QueryTab* find_tab(std::uint64_t id);
  // What the current tab's work runs against; empty: the server's default.
  // The tab's own choice when nothing is listed or it is listed online;
  // else the online home database; else the first online one other than
  // "system"; else the first online one; else empty.
  std::string effective_database() const;
  // Adds a tab (the current tab's database, everything else fresh) and
  // makes it current.
  QueryTab& open_tab(std::string query, std::optional<std::string> title);
  // Removes the tab (its neighbour in its place becomes current); the only
  // tab is reset in place instead, keeping its id and database.
  void close_tab(std::uint64_t id);
  void select_tab(std::uint64_t id);
  // The collection an unsaved snippet tab will go into, while it exists and
  // the tab's link finds no snippet.
  const Collection* pending_collection(const QueryTab& tab) const;

  // Selects a saved connection (or none: the local instance): nothing when
  // it already is selected; otherwise what is known of the server goes and
  // every tab takes the connection's database (empty for the local one).
  void select_server(std::optional<std::string> id);
  // Turns the open form into a record: keeps the edited id, else "c{now}"
  // (one more while taken); replaces in place or appends; closes the form;
  // selects the connection. "no connection form is open" or the check's text.
  Fallible<SavedForm> save_connection_form(std::int64_t now_ms);

  // The snippet form's save: into its collection, or a new one made from
  // `new_collection` ("Name the new collection." when blank); the texts of
  // the current tab or of the edited snippet; the parameters only when kept.
  // The saved snippet, or the library's refusal.
  Fallible<SnippetLink> save_snippet_form(const SnippetForm& form, std::int64_t now_ms);
  // The current tab edits the snippet from now on.
  void link_current_tab(const SnippetLink& link);

  // What completion offers in the current tab: the schema's labels,
  // relationship types and property keys, the procedure and function names,
  // and the tab's parameter names (none while its text does not read).
  CompletionVocabulary completion_vocabulary() const { return qdb::app::completion_vocabulary(schema, tab()); }

  // A run's answer for the tab: dropped unless the tab is there and still
  // counts that run; otherwise the result (view chosen) or the failure, then
  // a listing when databases changed and a schema read after a write.
  void apply_outcome(std::uint64_t tab_id, std::uint64_t run_id, Fallible<PreparedResultPtr> result,
                     std::vector<Effect>& effects);

  // Applies one message; work for threads, files and the keyring is
  // appended to `effects`.
  void update(ExploreMsg message, std::vector<Effect>& effects, std::int64_t now_ms);
};

}  // namespace qdb::app
