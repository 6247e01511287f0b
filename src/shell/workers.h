// workers.h: WorkerEvent, what query threads send back to the GUI thread,
// and run_request, the body that carries out one WorkerRequest on a
// connection of its own. Every request comes back as exactly one outcome,
// failures as text; a running script also reports its connection first.
// run_request blocks and runs on a query thread, never on the GUI thread;
// AppState::apply_worker_event (state.h) applies an event on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/admin.h"
#include "admin/archives.h"
#include "admin/transfer_tasks.h"
#include "admin/transfers.h"
#include "client/bolt.h"
#include "client/query.h"
#include "client/requests.h"
#include "explore/explore.h"
#include "files/json.h"
#include "util/clock.h"

namespace qdb::app {

namespace worker_event {
// A script's connection is open: what cancelling it needs.
struct ScriptConnection {
  std::string connection_id{};
  std::uint64_t tab_id = 0;
  std::uint64_t generation = 0;
};
// The result comes prepared for its views: the query thread does the work.
struct ScriptFinished {
  Fallible<PreparedResultPtr> outcome{};
  std::uint64_t tab_id = 0;
  std::uint64_t generation = 0;
};
// The server's agent text and its databases.
struct DatabasesListed {
  Fallible<std::pair<std::string, std::vector<DatabaseInfo>>> result{};
};
struct SchemaRead {
  std::string database{};
  Fallible<SchemaInfo> result{};
};
struct DashboardRead {
  Fallible<Dashboard> result{};
  std::uint64_t generation = 0;
};
struct AdminStatementsDone {
  Fallible<std::string> result{};  // the summary of the batch
};
struct StatementDone {
  std::string statement{};
  std::optional<std::string> error{};  // none: it ran
};
struct ConnectionChecked {
  Fallible<std::string> result{};  // the server's agent text
};
struct CancelFinished {
  Fallible<std::uint64_t> result{};  // the transactions stopped
  std::uint64_t tab_id = 0;
};
struct NodeExpanded {
  std::uint64_t graph_id = 0;
  std::int64_t node_id = 0;
  Fallible<ClientResult> result{};
};
struct EditApplied {
  Fallible<ClientResult> result{};
  GraphEdit edit{};
  std::uint64_t tab_id = 0;
};
struct PropertiesSet {
  ElementKind kind = ElementKind::Node;
  std::int64_t id = 0;
  Fallible<bolt::BoltValue::Map> result{};  // the properties as the server stored them
  std::uint64_t tab_id = 0;
};
// A task's report on the way, and its end: a success text with detail
// lines, or why it failed.
struct TaskProgress {
  std::uint64_t task_id = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct TaskSuccess {
  std::string text{};
  std::vector<std::string> details{};
};
struct TaskFinished {
  Fallible<TaskSuccess> outcome{};
  std::uint64_t task_id = 0;
};
}  // namespace worker_event

using WorkerEvent =
    std::variant<worker_event::ScriptConnection, worker_event::ScriptFinished, worker_event::DatabasesListed,
                 worker_event::SchemaRead, worker_event::DashboardRead, worker_event::AdminStatementsDone,
                 worker_event::StatementDone, worker_event::ConnectionChecked, worker_event::CancelFinished,
                 worker_event::NodeExpanded, worker_event::EditApplied, worker_event::PropertiesSet,
                 worker_event::TaskProgress, worker_event::TaskFinished>;

inline constexpr std::string_view kElementGone = "The element no longer exists.";

// Carries out one request on its own connection (opened and closed here)
// and returns its outcome. A RunScript reports nothing of its connection
// here; run_query_job gives it a reporter.
WorkerEvent run_request(const ServerTarget& target, WorkerRequest request, const ClientOptions& options = {});

// The outcome of the request had it failed with the text before connecting.
WorkerEvent failed_event(const WorkerRequest& request, const std::string& text);

// The statement and parameters of a graph edit, or why it cannot be made:
// "Enter a label.", "Give the relationship a type, e.g. KNOWS.".
Fallible<std::pair<std::string, BoltParams>> edit_to_cypher(const GraphEdit& edit);

// The batch on one connection, in order, each on its own database keeping
// at most 100 rows: the done messages joined with "; ", or at the first
// failure "{} done, then: {}" (the error alone when none had completed).
Fallible<std::string> run_admin_statements(const ServerTarget& target, const std::vector<AdminAction>& actions,
                                           const ClientOptions& options = {});

// The long file work of tasks, given to the shell so tests can put fakes
// in: the transfers, the instance archives and their restore. transfer
// reports progress as (done, total); archive gives the archive's size;
// restore where the previous data was moved, if any.
Fallible<worker_event::TaskSuccess> run_transfer(const TransferJob& job, const ProgressFn& progress);
struct TaskWork {
  std::function<Fallible<worker_event::TaskSuccess>(const TransferJob&, const ProgressFn&)> transfer = run_transfer;
  std::function<Fallible<std::uint64_t>(const std::string& data_folder, const std::string& archive)> archive =
      archive_instance;
  std::function<Fallible<std::optional<std::string>>(const std::string& archive, const std::string& data_folder)> restore =
      restore_instance;
};

namespace task_job {
struct Transfer {
  TransferJob job;
};
struct Archive {
  std::string data_folder{};
  std::string archive{};
};
struct Restore {
  std::string archive{};
  std::string data_folder{};
};
}  // namespace task_job
using TaskJob = std::variant<task_job::Archive, task_job::Restore, task_job::Transfer>;

// The body of a task thread: runs the job with the work, reporting progress
// at most once per 100 ms of the clock (the first and the final report
// always), and ends with exactly one TaskFinished. Archives finish as
// "Archived the instance ({size}) to {path}", restores as "Restored the
// instance from {path}" and "; the previous data is in {}" when data was
// moved aside.
void run_task(TaskJob job, std::uint64_t task_id, const TaskWork& work, const Clock& clock,
              const std::function<void(WorkerEvent)>& send);

}  // namespace qdb::app
