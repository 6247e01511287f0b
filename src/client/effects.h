// effects.h: Effect, a piece of work that applying a message asks for and
// that touches files, the credential store or threads, queued in the
// application state and carried out on the GUI thread at the end of the
// frame by AppState::run_effects (state.h). Messages stay plain changes of
// state; all slow or failing work is in one place.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client/requests.h"
#include "files/files.h"

namespace qdb::app {

// A job for a query thread: the request; the thread is given the server's
// target and the channel back with it. Requests keep their own pass-through
// numbers (a tab's id, a refresh's generation).
struct QueryJob {
  WorkerRequest request;

  static QueryJob of(WorkerRequest request) { return QueryJob{std::move(request)}; }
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
