// effects.h: Effect, a piece of work that applying a message asks for and
// that touches files, the credential store or threads, queued in the
// application state and carried out on the GUI thread at the end of the
// frame by AppState::run_effects (state.h). Messages stay plain changes of
// state; all slow or failing work is in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bolt/packstream.h"

#include "files/files.h"

namespace qdb::app {

// A job for a query thread. The workspace's job kinds join it; the kind
// says where a failure without a target goes.
struct QueryJob {
  enum class Kind : std::uint8_t {
    RunTab,
    ListDatabases,
    ReadSchema,
    AdminRefresh,
    Expand,
    SaveProperties,
    CancelQuery,  // the text is the running script's connection id
    Other
  };
  Kind kind = Kind::Other;
  std::string text;  // the statement or script, when the kind has one
  std::string database;          // where it runs; empty: the server's default
  std::vector<std::pair<std::string, qdb::bolt::BoltValue>> params;  // a run's, in the tab's order
  std::uint64_t tab_id = 0;      // the tab a run answers to
  std::uint64_t generation = 0;  // the dashboard refresh it answers

  static QueryJob of(Kind kind, std::string text = {}) {
    QueryJob j;
    j.kind = kind;
    j.text = std::move(text);
    return j;
  }

  bool operator==(const QueryJob&) const = default;
};

struct Effect {
  struct RunJob {
    QueryJob job;
  };
  struct TestConnection {};
  struct SaveConnection {};
  struct SaveFile {
    StoredFile file;
  };
  struct DeleteSecret {
    std::string entry;
  };
  std::variant<RunJob, TestConnection, SaveConnection, SaveFile, DeleteSecret> effect;
};

}  // namespace qdb::app
