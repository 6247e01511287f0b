// explore.h: the Explore view's state (the query workspace), as far as the
// application's files and server targets read it: the saved connections,
// the selected one, the history and the snippet library. The query tabs,
// forms and results join it with the workspace.
// Owned by the application state; the GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connections.h"
#include "history.h"
#include "library.h"

namespace qdb::app {

struct ExploreState {
  std::vector<SavedConnection> connections;  // sidebar order (connections.json)
  std::optional<std::string> selected_server;  // a saved connection's id; none: the local instance
  History history;                             // history.json
  Library library;                             // snippets.json
};

}  // namespace qdb::app
