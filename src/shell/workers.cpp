// The query threads' side of the shell: what each queued job does on its
// own thread and connection, and the messages its answer becomes. A job
// reaches the GUI thread only through task_sender; the frame applies it.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "client/bolt.h"
#include "client/query.h"
#include "client/threads.h"
#include "explore/values.h"
#include "shell/state.h"

namespace qdb::app {
namespace {

// What a view lists of a database: at most this many names.
constexpr std::uint64_t kListRows = 300;

// The texts of the first column; rows whose first value is no text are
// skipped.
Fallible<std::vector<std::string>> run_on_database(BoltClient& client, std::string_view database, std::string_view query) {
  auto r = client.run(query, database, {}, kListRows);
  if (!r) return std::unexpected(r.error().display());
  std::vector<std::string> out;
  for (const auto& row : r->rows) {
    if (!row.empty() && row[0].is(BoltValue::Kind::String)) out.push_back(row[0].as_string());
  }
  return out;
}

Fallible<SchemaInfo> read_schema_info(const ServerTarget& target, const std::string& database, const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  SchemaInfo schema;
  struct List {
    std::vector<std::string>* into;
    std::string_view query;
  };
  const List lists[] = {
      {&schema.labels, "MATCH (n) UNWIND labels(n) AS v RETURN DISTINCT v ORDER BY v LIMIT 300"},
      {&schema.relationship_types, "MATCH ()-[r]->() RETURN DISTINCT type(r) AS v ORDER BY v LIMIT 300"},
      {&schema.property_keys, "MATCH (n) UNWIND keys(n) AS v RETURN DISTINCT v ORDER BY v LIMIT 300"},
  };
  for (const auto& l : lists) {
    auto names = run_on_database(*client, database, l.query);
    if (!names) return std::unexpected(std::move(names.error()));
    *l.into = std::move(*names);
  }
  // A failed index or constraint listing keeps the lists and says why.
  if (auto listed = read_schema(*client, database)) {
    schema.indexes = std::move(listed->indexes);
    schema.constraints = std::move(listed->constraints);
  } else {
    schema.note = std::move(listed.error());
  }
  return schema;
}

Fallible<std::pair<std::string, std::vector<std::string>>> list_database_names(const ServerTarget& target,
                                                                                const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  std::string agent = client->server();
  auto dbs = list_databases(*client);
  if (!dbs) return std::unexpected(dbs.error().display());
  std::vector<std::string> names;
  for (auto& d : *dbs) names.push_back(std::move(d.name));
  return std::pair{std::move(agent), std::move(names)};
}

// The dashboard's reading: who answers, as whom, and how fast a trivial
// statement comes back.
Fallible<Dashboard> refresh_dashboard(const ServerTarget& target, const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  const auto start = std::chrono::steady_clock::now();
  auto r = client->run("RETURN 1", "", {}, 1);
  if (!r) return std::unexpected(r.error().display());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Dashboard{client->server(), target.user, static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0))};
}

void send_explore(Channel<Message>::Sender& sender, const std::function<void()>& repaint, ExploreMsg m) {
  // Once the GUI side is gone (quitting) the answer has nobody to go to.
  if (sender.send(msg::Explore{std::move(m)}) && repaint) repaint();
}

void run_query_job(const QueryJob& job, const ServerTarget& target, Channel<Message>::Sender& sender,
                   const std::function<void()>& repaint, SocketRegistry* sockets) {
  ClientOptions options;
  options.sockets = sockets;
  namespace em = explore_msg;
  switch (job.kind) {
    case QueryJob::Kind::RunTab: {
      auto outcome = run_script(target, job.database, job.text, job.params,
                                [&](const std::string& id) {
                                  send_explore(sender, repaint, em::ScriptConnection{job.tab_id, id});
                                },
                                options);
      send_explore(sender, repaint, em::ScriptFinished{job.tab_id, std::move(outcome)});
      break;
    }
    case QueryJob::Kind::ListDatabases:
      send_explore(sender, repaint, em::DatabasesListed{list_database_names(target, options)});
      break;
    case QueryJob::Kind::ReadSchema:
      send_explore(sender, repaint, em::SchemaRead{read_schema_info(target, job.database, options)});
      break;
    case QueryJob::Kind::AdminRefresh:
      if (sender.send(msg::Admin{admin_msg::Loaded{refresh_dashboard(target, options), job.generation}}) && repaint) {
        repaint();
      }
      break;
    case QueryJob::Kind::CancelQuery:
      send_explore(sender, repaint, em::CancelFinished{job.tab_id, cancel_query(target, job.text, options)});
      break;
    case QueryJob::Kind::Expand:
    case QueryJob::Kind::SaveProperties:
    case QueryJob::Kind::Other: break;  // their requests come with the graph view's editing
  }
}

}  // namespace

void AppState::start_query_threads() {
  spawn_query_thread = [this](QueryJob job, ServerTarget target) {
    workers.spawn(kQueryThreadName, [job = std::move(job), target = std::move(target), sender = task_sender,
                                     wake = repaint, sockets = workers.shared_sockets()]() mutable {
      run_query_job(job, target, sender, wake, sockets.get());
    });
  };
  spawn_connection_test = [this](ServerTarget target) {
    workers.spawn(kQueryThreadName, [target = std::move(target), sender = task_sender, wake = repaint,
                                     sockets = workers.shared_sockets()]() mutable {
      ClientOptions options;
      options.sockets = sockets.get();
      auto client = connect_target(target, options);
      Fallible<std::string> result = client ? Fallible<std::string>(client->server())
                                            : Fallible<std::string>(std::unexpected(client.error().display()));
      if (sender.send(msg::ConnectionChecked{std::move(result)}) && wake) wake();
    });
  };
}

void AppState::stop_workers(std::chrono::milliseconds wait) {
  if (!workers.stop(wait)) log_app(LogLevel::Warn, "a worker was still busy when the application quit");
}

}  // namespace qdb::app
