// explore.h: the Explore view's state (the query workspace), as far as the
// application's files, server targets and the connection form read it: the
// saved connections, the selected one, the connection form, what is known of
// the selected server, the history and the snippet library. The query tabs
// and results join it with the workspace.
// Owned by the application state; the GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connections.h"
#include "history.h"
#include "json.h"
#include "library.h"
#include "query.h"

namespace qdb::app {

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

// What save_connection_form hands back for the password's storage.
struct SavedForm {
  SavedConnection connection;
  std::string password;
  bool remember_password = true;
};

struct ExploreState {
  std::vector<SavedConnection> connections;  // sidebar order (connections.json)
  std::optional<std::string> selected_server;  // a saved connection's id; none: the local instance
  History history;                             // history.json
  Library library;                             // snippets.json
  std::optional<ConnectionForm> connection_form;

  // What the workspace knows of the selected server; selecting another one
  // clears it so the status line starts again.
  std::optional<std::string> server_description;
  std::vector<std::string> databases;
  std::optional<std::string> list_error;  // shown as "Could not list databases: {}"
  bool listing = false;                   // a database listing runs
  // A failed query of the current tab when no server could be reached.
  std::optional<std::string> run_error;

  // Selects a saved connection (or none: the local instance).
  void select_server(std::optional<std::string> id);
  // Turns the open form into a record: keeps the edited id, else "c{now}"
  // (one more while taken); replaces in place or appends; closes the form;
  // selects the connection. "no connection form is open" or the check's text.
  Fallible<SavedForm> save_connection_form(std::int64_t now_ms);
};

}  // namespace qdb::app
