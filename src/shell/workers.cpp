// The query threads' side of the shell: what each queued job does on its
// own thread and connection, and how its answer changes the state. An answer
// reaches the GUI thread only through task_sender; the frame applies it.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "client/bolt.h"
#include "client/query.h"
#include "client/threads.h"
#include "explore/values.h"
#include "schedule/result_views.h"
#include "shell/state.h"
#include "shell/workers.h"

namespace qdb::app {
namespace {

// What a view lists of a database: at most this many names.
constexpr std::uint64_t kListRows = 300;

// The texts of the first column; rows whose first value is no text are
// skipped.
Fallible<std::vector<std::string>> run_on_database(BoltClient& client, std::string_view database, std::string_view query) {
  // The row cap is passed to the client as well as written in the callers' statements. An answer
  // without rows gives an empty list, not an error.
  auto r = client.run(query, database, {}, kListRows);
  if (!r) return std::unexpected(r.error().display());
  std::vector<std::string> out;
  for (const auto& row : r->rows) {
    // The empty test comes first because row[0] may not be read on a row without columns.
    if (!row.empty() && row[0].is(BoltValue::Kind::String)) out.push_back(row[0].as_string());
  }
  return out;
}

// One connection serves the whole reading. The three name lists succeed or fail together, while
// the index and constraint listing may fail without losing them.
Fallible<SchemaInfo> read_schema_info(const ServerTarget& target, const std::string& database, const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  SchemaInfo schema;
  // Each entry points at a list inside the local schema, so the loop fills it in place. The
  // pointers hold as long as schema stays where it is, which it does until the return.
  struct List {
    std::vector<std::string>* into;
    std::string_view query;
  };
  // The names come from the data itself, so a label that no node carries is not listed. The 300 in
  // each text repeats kListRows: raising just one of the two leaves the smaller in force.
  const List lists[] = {
      {&schema.labels, "MATCH (n) UNWIND labels(n) AS v RETURN DISTINCT v ORDER BY v LIMIT 300"},
      {&schema.relationship_types, "MATCH ()-[r]->() RETURN DISTINCT type(r) AS v ORDER BY v LIMIT 300"},
      {&schema.property_keys, "MATCH (n) UNWIND keys(n) AS v RETURN DISTINCT v ORDER BY v LIMIT 300"},
  };
  for (const auto& l : lists) {
    auto names = run_on_database(*client, database, l.query);
    // The first failing list ends the reading, and the lists already read are dropped with schema.
    if (!names) return std::unexpected(std::move(names.error()));
    *l.into = std::move(*names);
  }
  // A failed index or constraint listing keeps the lists and says why.
  if (auto listed = read_schema(*client, database)) {
    schema.indexes = std::move(listed->indexes);
    schema.constraints = std::move(listed->constraints);
  } else {
    // The indexes and constraints stay empty here, so the note is what tells a failed listing from
    // a database that has none.
    schema.note = std::move(listed.error());
  }
  return schema;
}

// Answers with the server's own description first and its databases second. If the listing fails,
// the description is dropped too and the error alone comes back.
Fallible<std::pair<std::string, std::vector<DatabaseInfo>>> list_database_infos(const ServerTarget& target,
                                                                                  const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  std::string agent = client->server();
  auto dbs = list_databases(*client);
  if (!dbs) return std::unexpected(dbs.error().display());
  return std::pair{std::move(agent), std::move(*dbs)};
}

// Connects and runs one statement: the result, or the error's text.
Fallible<ClientResult> run_one(const ServerTarget& target, const ClientOptions& options, std::string_view database,
                               std::string_view statement, const BoltParams& params, std::uint64_t max_rows) {
  // The client is a local of this call, so consecutive calls share no session state. A failed
  // connection and a failed statement both come back as plain text, and the caller cannot tell
  // them apart by type.
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  auto r = client->run(statement, database, params, max_rows);
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

// The label or type of an edit: trimmed, without leading colons.
std::string bare_name(std::string_view text) {
  // Blanks go before colons, so a colon behind leading blanks is still found: " ::KNOWS " becomes
  // "KNOWS". Text of blanks or colons alone becomes empty, which edit_to_cypher refuses.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (text.starts_with(':')) text.remove_prefix(1);
  return std::string(text);
}

// Preparing a large result takes time; it is done here, off the GUI thread.
Fallible<PreparedResultPtr> prepared(std::expected<ScriptOutcome, std::string> outcome) {
  // An error passes through as it is. A result is shared as const, so its holders can read the
  // prepared views without copying them and none can change them under another.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::make_shared<const PreparedResult>(build_result_views(std::move(*outcome)));
}

// The answer is put in the channel before the repaint is asked for, so the frame that wakes finds
// it there. An unset repaint is allowed: the answer then waits for the next frame.
void send_event(Channel<Message>::Sender& sender, const std::function<void()>& repaint, WorkerEvent event) {
  // Once the GUI side is gone (quitting) the answer has nobody to go to.
  if (sender.send(msg::Worker{std::move(event)}) && repaint) repaint();
}

// Body of a query thread. A script can send two events, its connection id while it runs and its
// outcome at the end. The other requests send one, the event run_request returns.
void run_query_job(QueryJob job, const ServerTarget& target, Channel<Message>::Sender& sender,
                   const std::function<void()>& repaint, SocketRegistry* sockets) {
  ClientOptions options;
  options.sockets = sockets;
  if (auto* run = std::get_if<worker_request::RunScript>(&job.request)) {
    auto outcome = run_script(target, run->database, run->script, run->params,
                              [&](const std::string& id) {
                                // Sent while the script is still running, since the id is what a
                                // later CancelQuery needs to name the connection to interrupt. It
                                // carries the tab and generation of the request, as the final
                                // event does.
                                send_event(sender, repaint,
                                           worker_event::ScriptConnection{id, run->tab_id, run->generation});
                              },
                              options);
    // The views are built here before the event is sent, so the GUI thread receives a finished
    // result. run points into job.request, so job must stay unmoved on this path.
    send_event(sender, repaint, worker_event::ScriptFinished{prepared(std::move(outcome)), run->tab_id, run->generation});
    return;
  }
  send_event(sender, repaint, run_request(target, std::move(job.request), options));
}

}  // namespace

// Both spawners capture this and are called on the state's own thread. The lambdas they hand to
// the new threads capture copies instead, so a running worker does not read AppState's fields.
void AppState::start_query_threads() {
  spawn_query_thread = [this](QueryJob job, ServerTarget target) {
    // The job and target are moved in and the sender and repaint copied. The thread keeps its own
    // share of the socket registry, so the raw pointer passed on stays valid until the job ends.
    workers.spawn(kQueryThreadName, [job = std::move(job), target = std::move(target), sender = task_sender,
                                     wake = repaint, sockets = workers.shared_sockets()]() mutable {
      run_query_job(std::move(job), target, sender, wake, sockets.get());
    });
  };
  spawn_task_thread = [this](TaskJob job, std::uint64_t id) {
    // task_work is copied when the thread starts, so changing it later affects later tasks alone.
    // The clock is copied as a pointer, so the Clock itself must outlive the thread.
    workers.spawn(kTaskThreadName, [job = std::move(job), id, work = task_work, clock = clock, sender = task_sender,
                                    wake = repaint]() mutable {
      run_task(std::move(job), id, work, *clock, [&](WorkerEvent e) { send_event(sender, wake, std::move(e)); });
    });
  };
}

void AppState::stop_workers(std::chrono::milliseconds wait) {
  // A running endpoint stops on a task thread first, so its workers are
  // joined within the same bounded wait as the others.
  if (mcp_endpoint && mcp_controller) mcp_controller->stop(std::move(mcp_endpoint), workers);
  // A false answer means the wait ran out with a thread still busy. That is logged and quitting
  // goes on, so a stuck worker cannot hold the application open.
  if (!workers.stop(wait)) log_app(LogLevel::Warn, "a worker was still busy when the application quit");
}

// Turns one request into the one event that answers it. Failures travel inside the event, together
// with the ids of the request, so the requester gets an answer either way. The request is taken by
// value so that its parts can be moved into the event.
WorkerEvent run_request(const ServerTarget& target, WorkerRequest request, const ClientOptions& options) {
  namespace wr = worker_request;
  namespace we = worker_event;
  return std::visit(
      [&](auto& r) -> WorkerEvent {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wr::RunScript>) {
          // The callback is empty, so a script run through here does not report its connection id
          // and its caller has none to cancel it by. run_query_job handles scripts itself for that
          // reason.
          return we::ScriptFinished{prepared(run_script(target, r.database, r.script, r.params, [](const std::string&) {}, options)),
                                    r.tab_id, r.generation};
        } else if constexpr (std::is_same_v<R, wr::ListDatabases>) {
          return we::DatabasesListed{list_database_infos(target, options)};
        } else if constexpr (std::is_same_v<R, wr::ReadSchema>) {
          // Read into a local first, because read_schema_info borrows the database name that the
          // next line moves into the event.
          auto schema = read_schema_info(target, r.database, options);
          return we::SchemaRead{std::move(r.database), std::move(schema)};
        } else if constexpr (std::is_same_v<R, wr::RefreshDashboard>) {
          return we::DashboardRead{refresh_dashboard(target, options), r.generation};
        } else if constexpr (std::is_same_v<R, wr::RunAdminStatements>) {
          return we::AdminStatementsDone{run_admin_statements(target, r.actions, options)};
        } else if constexpr (std::is_same_v<R, wr::RunStatement>) {
          // Every row is read and dropped: a SHOW answers plain success.
          auto ran = run_one(target, options, r.database, r.statement, {}, 0);
          std::optional<std::string> error;
          if (!ran) error = std::move(ran.error());
          return we::StatementDone{std::move(r.statement), std::move(error)};
        } else if constexpr (std::is_same_v<R, wr::CheckConnection>) {
          // Connecting is the whole test: no statement is run, and success answers with the
          // server's description.
          auto client = connect_target(target, options);
          if (!client) return we::ConnectionChecked{std::unexpected(client.error().display())};
          return we::ConnectionChecked{client->server()};
        } else if constexpr (std::is_same_v<R, wr::CancelQuery>) {
          // Runs on another thread than the script it stops, which is still waiting for its own
          // answer. The connection id is the one reported by ScriptConnection.
          return we::CancelFinished{cancel_query(target, r.connection_id, options), r.tab_id};
        } else if constexpr (std::is_same_v<R, wr::ExpandNode>) {
          // At most 50 neighbours per expansion, whatever the view holds.
          const BoltParams params{{"id", BoltValue::integer(r.node_id)}, {"limit", BoltValue::integer(50)}};
          // The LIMIT counts relationships, so a neighbour joined by two of them uses two of the
          // 50 rows. The row cap of 1000 passed to run_one is therefore not reached.
          return we::NodeExpanded{r.graph_id, r.node_id,
                                  run_one(target, options, r.database,
                                          "MATCH (n)-[r]-(m) WHERE id(n) = $id RETURN r, m LIMIT $limit", params, 1000)};
        } else if constexpr (std::is_same_v<R, wr::ApplyEdit>) {
          auto made = edit_to_cypher(r.edit);
          // The statement is built before the edit is moved into the event. An edit that cannot be
          // written as a statement is answered without connecting, and goes back with the error so
          // the receiver knows which one failed.
          if (!made) return we::EditApplied{std::unexpected(std::move(made.error())), std::move(r.edit), r.tab_id};
          auto ran = run_one(target, options, r.database, made->first, made->second, 1000);
          return we::EditApplied{std::move(ran), std::move(r.edit), r.tab_id};
        } else if constexpr (std::is_same_v<R, wr::SetProperties>) {
          // Checked before connecting, so an oversized set costs no round trip. Exactly
          // kMaxElementProperties is still accepted.
          if (r.properties.size() > kMaxElementProperties) {
            return we::PropertiesSet{
                r.kind, r.id,
                std::unexpected(fmt::format("An element can have at most {} properties.", kMaxElementProperties)),
                r.tab_id};
          }
          // SET n = $properties replaces the whole map: a property left out of r.properties is
          // removed from the element. The relationship pattern is directed, so one relationship
          // matches once and not once from each end.
          const std::string_view statement =
              r.kind == ElementKind::Node
                  ? "MATCH (n) WHERE id(n) = $id SET n = $properties RETURN properties(n) AS p"
                  : "MATCH ()-[n]->() WHERE id(n) = $id SET n = $properties RETURN properties(n) AS p";
          BoltParams params;
          params.emplace_back("id", BoltValue::integer(r.id));
          params.emplace_back("properties", BoltValue::map(std::move(r.properties)));
          auto ran = run_one(target, options, r.database, statement, params, 1);
          if (!ran) return we::PropertiesSet{r.kind, r.id, std::unexpected(std::move(ran.error())), r.tab_id};
          // A statement that ran but gave no map matched no element with this id. It would
          // otherwise look like a successful save.
          if (ran->rows.empty() || ran->rows[0].empty() || !ran->rows[0][0].is(BoltValue::Kind::Map)) {
            return we::PropertiesSet{r.kind, r.id, std::unexpected(std::string(kElementGone)), r.tab_id};
          }
          // The properties returned are those the server now holds, not the ones that were sent.
          return we::PropertiesSet{r.kind, r.id, ran->rows[0][0].as_map(), r.tab_id};
        }
      },
      request);
}

// The answer for a request that was not run: the same event type run_request would give, with the
// text as its error. The ids and generation are copied, since the caller keeps the request.
WorkerEvent failed_event(const WorkerRequest& request, const std::string& text) {
  namespace wr = worker_request;
  namespace we = worker_event;
  // Makes a fresh error at each use, which converts to whichever Fallible the event holds.
  const auto no = [&] { return std::unexpected(text); };
  return std::visit(
      [&](const auto& r) -> WorkerEvent {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wr::RunScript>) {
          return we::ScriptFinished{no(), r.tab_id, r.generation};
        } else if constexpr (std::is_same_v<R, wr::ListDatabases>) {
          return we::DatabasesListed{no()};
        } else if constexpr (std::is_same_v<R, wr::ReadSchema>) {
          return we::SchemaRead{r.database, no()};
        } else if constexpr (std::is_same_v<R, wr::RefreshDashboard>) {
          return we::DashboardRead{no(), r.generation};
        } else if constexpr (std::is_same_v<R, wr::RunAdminStatements>) {
          return we::AdminStatementsDone{no()};
        } else if constexpr (std::is_same_v<R, wr::RunStatement>) {
          // StatementDone carries an optional error and not a Fallible, so the text is given
          // directly. An empty optional here would mean success.
          return we::StatementDone{r.statement, text};
        } else if constexpr (std::is_same_v<R, wr::CheckConnection>) {
          return we::ConnectionChecked{no()};
        } else if constexpr (std::is_same_v<R, wr::CancelQuery>) {
          return we::CancelFinished{no(), r.tab_id};
        } else if constexpr (std::is_same_v<R, wr::ExpandNode>) {
          return we::NodeExpanded{r.graph_id, r.node_id, no()};
        } else if constexpr (std::is_same_v<R, wr::ApplyEdit>) {
          return we::EditApplied{no(), r.edit, r.tab_id};
        } else {
          // SetProperties is the request left for this last branch. A request type added later
          // would land here too, and needs a branch of its own above.
          return we::PropertiesSet{r.kind, r.id, no(), r.tab_id};
        }
      },
      request);
}

// Writes a graph edit as one statement and its parameters. Values and ids travel as parameters.
// Cypher takes no parameter for a label or type in these places, so those are put into the text
// through backtick_name.
Fallible<std::pair<std::string, BoltParams>> edit_to_cypher(const GraphEdit& edit) {
  using K = GraphEdit::Kind;
  const auto id = [](std::int64_t v) { return BoltValue::integer(v); };
  switch (edit.kind) {
    case K::CreateNode: {
      std::string labels;
      // Labels follow each other, each behind its colon. With none the text stays empty and the
      // statement begins "CREATE (n) SET".
      for (const auto& l : edit.labels) labels += ":" + backtick_name(l);
      return std::pair{fmt::format("CREATE (n{}) SET n = $properties RETURN n", labels),
                       BoltParams{{"properties", BoltValue::map(edit.properties)}}};
    }
    case K::CreateRelationship: {
      const std::string type = bare_name(edit.text);
      if (type.empty()) return std::unexpected(std::string("Give the relationship a type, e.g. KNOWS."));
      return std::pair{fmt::format("MATCH (a), (b) WHERE id(a) = $from AND id(b) = $to CREATE (a)-[r:{}]->(b) "
                                   "SET r = $properties RETURN a, r, b",
                                   backtick_name(type)),
                       BoltParams{{"from", id(edit.from)}, {"to", id(edit.to)}, {"properties", BoltValue::map(edit.properties)}}};
    }
    case K::Delete:
      // A relationship is deleted by itself. A node needs DETACH, which removes its relationships
      // with it, because a plain DELETE is refused while the node still has some.
      if (edit.target.kind == ElementKind::Relationship) {
        return std::pair{std::string("MATCH ()-[r]->() WHERE id(r) = $id DELETE r RETURN count(*) AS deleted"),
                         BoltParams{{"id", id(edit.target.id)}}};
      }
      return std::pair{std::string("MATCH (n) WHERE id(n) = $id DETACH DELETE n RETURN count(*) AS deleted"),
                       BoltParams{{"id", id(edit.target.id)}}};
    // Both kinds share one statement and differ in its verb: SET adds the label, REMOVE takes it
    // away.
    case K::AddLabel:
    case K::RemoveLabel: {
      const std::string label = bare_name(edit.text);
      if (label.empty()) return std::unexpected(std::string("Enter a label."));
      return std::pair{fmt::format("MATCH (n) WHERE id(n) = $id {} n:{} RETURN labels(n) AS labels",
                                   edit.kind == K::AddLabel ? "SET" : "REMOVE", backtick_name(label)),
                       BoltParams{{"id", id(edit.target.id)}}};
    }
  }
  // Reached when kind holds none of the values above; the caller gets an error and sends nothing.
  return std::unexpected(std::string("unknown graph edit"));
}

// Runs the actions in order over one connection and stops at the first failure. Nothing is rolled
// back here, so the error text must say what was already carried out. An empty list still
// connects, and then succeeds with an empty text.
Fallible<std::string> run_admin_statements(const ServerTarget& target, const std::vector<AdminAction>& actions,
                                           const ClientOptions& options) {
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  std::string done;
  for (const auto& a : actions) {
    auto r = client->run(a.statement, a.database, a.parameters, 100);
    if (!r) {
      if (done.empty()) return std::unexpected(r.error().display());
      // With done messages "A" and "B" and a failing third action, the text reads "A; B done,
      // then: " followed by the error.
      return std::unexpected(fmt::format("{} done, then: {}", done, r.error().display()));
    }
    if (!done.empty()) done += "; ";
    done += a.done_message;
  }
  return done;
}

Fallible<worker_event::TaskSuccess> run_transfer(const TransferJob& job, const ProgressFn& progress) {
  auto done = transfer_worker(job, progress);
  if (!done) return std::unexpected(std::move(done.error()));
  return worker_event::TaskSuccess{std::move(done->message), std::move(done->details)};
}

// Does one task's work on the calling thread and ends by sending TaskFinished, whether it
// succeeded or not. The id goes into each event so that the answer finds its transfer.
void run_task(TaskJob job, std::uint64_t task_id, const TaskWork& work, const Clock& clock,
              const std::function<void(WorkerEvent)>& send) {
  namespace we = worker_event;
  Fallible<we::TaskSuccess> outcome = std::visit(
      [&](auto& j) -> Fallible<we::TaskSuccess> {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, task_job::Transfer>) {
          // The throttle and the callback using it live in this call, so work.transfer must not
          // keep the callback after it returns. Reports the throttle holds back are dropped, not
          // queued.
          ProgressThrottle throttle(clock);
          return work.transfer(j.job, [&](std::uint64_t done, std::uint64_t total) {
            if (throttle.should_report(done, total)) send(we::TaskProgress{task_id, done, total});
          });
        } else if constexpr (std::is_same_v<J, task_job::Archive>) {
          auto size = work.archive(j.data_folder, j.archive);
          if (!size) return std::unexpected(std::move(size.error()));
          return we::TaskSuccess{fmt::format("Archived the instance ({}) to {}", size_text(*size), j.archive), {}};
        } else {
          auto aside = work.restore(j.archive, j.data_folder);
          if (!aside) return std::unexpected(std::move(aside.error()));
          // The outer Fallible was checked above, and the inner optional tells whether earlier
          // data was set aside. Only then does the message name its folder, hence the two
          // dereferences.
          const std::string kept = *aside ? fmt::format("; the previous data is in {}", **aside) : std::string();
          return we::TaskSuccess{fmt::format("Restored the instance from {}{}", j.archive, kept), {}};
        }
      },
      job);
  send(we::TaskFinished{std::move(outcome), task_id});
}

void AppState::start_tasks() {
  if (pending_transfers.empty()) return;
  std::vector<std::uint64_t> waiting;
  // The ids are taken out of the state before the walk, because fail runs handle_message on that
  // same state from inside the loop.
  for (std::uint64_t id : std::exchange(pending_transfers, {})) {
    const Transfer* t = transfers.find(id);
    if (!t || !t->running()) continue;  // removed meanwhile
    // Ends the transfer with the message that a finished task also leads to, so a transfer refused
    // here does not stay listed as running.
    const auto fail = [&](std::string text) { handle_message(msg::TransferDone{id, std::unexpected(std::move(text)), {}}); };
    const TransferRequest& request = t->request;
    // Archive and restore need the server stopped or failed, while a local database job needs it
    // running. These are separate tests, so a status that is neither is refused by both.
    const bool server_down = server_status.is_stopped_or_error();
    TaskJob job;
    if (const auto* a = std::get_if<TransferRequest::ArchiveInstance>(&request.request)) {
      // The data folder must not change while it is packed or replaced.
      if (!server_down) {
        fail("Stop the server before archiving the instance.");
        continue;
      }
      job = task_job::Archive{current_instance.data_folder(data_folder), a->path};
    } else if (const auto* r = std::get_if<TransferRequest::RestoreArchive>(&request.request)) {
      if (!server_down) {
        fail("Stop the server before restoring an archive.");
        continue;
      }
      job = task_job::Restore{r->path, current_instance.data_folder(data_folder)};
    } else {
      const auto* db_job = std::get_if<TransferRequest::DatabaseJob>(&request.request);
      // A database job without a database name means the local instance. Requests of other kinds
      // have no db_job and go to the selected server.
      const bool local = db_job && !db_job->database;
      if (local && !server_status.is_running()) {
        fail("Start the local server first.");
        continue;
      }
      auto target = local ? connect_target_for(*this) : current_target();
      if (!target) {
        // A pending refusal is no failure: the transfer stays running and its id is kept for the
        // next call. Other refusals end it with their text.
        if (target.error().pending) {
          waiting.push_back(id);
        } else {
          fail(std::move(target.error().text));
        }
        continue;
      }
      // Without a selected connection current_target can answer with the running local instance.
      // This keeps a job meant for a remote database from running there.
      if (db_job && db_job->database && !explore.selected_server) {
        fail("Choose the remote instance first.");
        continue;
      }
      // Every target is reached as a remote one, the local instance too:
      // its server reads and writes files only inside its own folders, so
      // the bytes travel over Bolt.
      const std::string database = db_job ? transfer_database(request) : explore.effective_database();
      TransferJob transfer{std::move(*target), database, true, request};
      // Set for the local instance alone, whose data folder is on this machine.
      if (local) transfer.local_folder = current_instance.data_folder(data_folder);
      transfer.connections = workers.connections();
      job = task_job::Transfer{std::move(transfer)};
    }
    // Without a spawner nothing would ever answer for the transfer, so it is ended here.
    if (!spawn_task_thread) {
      fail("No task thread can be started.");
      continue;
    }
    spawn_task_thread(std::move(job), id);
  }
  // The waiting ids keep their order for the next call.
  pending_transfers = std::move(waiting);
}

// Hands a worker's answer to the part of the state that asked, by event type. It runs on the GUI
// thread, and the tab ids and generations pass through as the request gave them.
void AppState::apply_worker_event(WorkerEvent event) {
  namespace we = worker_event;
  namespace em = explore_msg;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, we::ScriptConnection>) {
          apply_explore(em::ScriptConnection{e.tab_id, std::move(e.connection_id), e.generation});
        } else if constexpr (std::is_same_v<E, we::ScriptFinished>) {
          apply_explore(em::ScriptFinished{e.tab_id, std::move(e.outcome), e.generation});
        } else if constexpr (std::is_same_v<E, we::DatabasesListed>) {
          apply_explore(em::DatabasesListed{std::move(e.result)});
        } else if constexpr (std::is_same_v<E, we::SchemaRead>) {
          apply_explore(em::SchemaRead{std::move(e.result)});
        } else if constexpr (std::is_same_v<E, we::DashboardRead>) {
          handle_message(msg::Admin{admin_msg::Loaded{std::move(e.result), e.generation}});
        } else if constexpr (std::is_same_v<E, we::AdminStatementsDone>) {
          handle_message(msg::Admin{admin_msg::Finished{std::move(e.result)}});
        } else if constexpr (std::is_same_v<E, we::StatementDone>) {
          // A schema statement: its failure goes to the form that sent it,
          // its success closes the forms and reads the schema again.
          if (e.error) log_app(LogLevel::Error, *e.error);
          // The error is logged before this call because its text is moved away here.
          apply_explore(em::SchemaStatementDone{std::move(e.error)});
        } else if constexpr (std::is_same_v<E, we::ConnectionChecked>) {
          handle_message(msg::ConnectionChecked{std::move(e.result)});
        } else if constexpr (std::is_same_v<E, we::CancelFinished>) {
          apply_explore(em::CancelFinished{e.tab_id, std::move(e.result)});
        } else if constexpr (std::is_same_v<E, we::NodeExpanded>) {
          explore.graphs.apply_expansion(e.graph_id, e.node_id, e.result);
        } else if constexpr (std::is_same_v<E, we::EditApplied>) {
          // Starts as an error because a Fallible must hold something; both branches below replace
          // it. apply_edit is called for a failed edit as well, so that the graph learns of it.
          Fallible<ResultRows> rows = std::unexpected(std::string());
          if (e.result) {
            rows = std::move(e.result->rows);
          } else {
            rows = std::unexpected(std::move(e.result.error()));
          }
          // A change that went through changes the schema the panel lists.
          if (explore.graphs.apply_edit(e.tab_id, e.edit, rows)) {
            // Queued as an effect and not started here; run_effects carries it out with the rest
            // of the queue.
            effects.push_back(
                Effect{Effect::RunJob{QueryJob::of(worker_request::ReadSchema{explore.effective_database()})}});
          }
        } else if constexpr (std::is_same_v<E, we::PropertiesSet>) {
          explore.graphs.apply_property_save(e.tab_id, ElementRef{e.kind, e.id}, e.result);
        } else if constexpr (std::is_same_v<E, we::TaskProgress>) {
          handle_message(msg::TransferProgress{e.task_id, e.done, e.total});
        } else if constexpr (std::is_same_v<E, we::TaskFinished>) {
          // Both outcomes become TransferDone. The details exist for a success alone, so a failure
          // passes an empty value.
          if (e.outcome) {
            handle_message(msg::TransferDone{e.task_id, std::move(e.outcome->text), std::move(e.outcome->details)});
          } else {
            handle_message(msg::TransferDone{e.task_id, std::unexpected(std::move(e.outcome.error())), {}});
          }
        }
      },
      event);
  // Expansions, edits and property saves change the graphs without going through handle_message.
  // Counting here makes the frame loop draw again for them too.
  ++changes;
}

}  // namespace qdb::app
