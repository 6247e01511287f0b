/*
 * Holds the explorer's state changes: connections, query tabs, schema forms, snippets and history
 * are changed in memory here, and work outside the state is asked for by appending to a list of
 * effects. Messages enter through ExploreState::update, which picks one branch by message type;
 * the answers to queued jobs come back later as further messages. A run is matched to its answer
 * by tab id and run id, so raising a tab's run id is how an older answer is made to miss. The
 * tabs, the library and the list of databases are shared by nearly all branches, and
 * effective_database decides from them where a statement goes. Saving a connection is the
 * exception: save_connection_form is a call of its own and returns its result directly.
 */
#include "explore/explore.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "client/bolt_url.h"
#include "client/effects.h"
#include "explore/params.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

// The hosted service's address; the user puts the instance's id in.
constexpr std::string_view kCloudEndpoint = "bolt+s://<instance-id>.quarvel.cloud:7687";

// Strips ASCII blanks from both ends and returns a copy that owns its text. Working on bytes is
// fine for UTF-8, as no byte of a longer sequence equals one of these characters; a no-break
// space, however, is kept. Text made only of blanks becomes empty, which callers use as their test
// for "nothing entered".
std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Turns the typed form into a record, or into the message to show. The endpoint is judged first,
// so with both a bad address and no user name it is the address that is reported. The password is
// not looked at and does not enter the record.
Fallible<SavedConnection> check_connection_form(const ConnectionForm& form, std::string id) {
  auto endpoint = check_bolt_url(form.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  SavedConnection c;
  c.id = std::move(id);
  c.user = trimmed(form.user);
  if (c.user.empty()) return std::unexpected(std::string("Enter a user name."));
  c.name = trimmed(form.name);
  // Must come before the endpoint is moved into the record below, or the fallback name would be
  // read from a moved-from string. The name takes the checked form of the address, not the text as
  // typed.
  if (c.name.empty()) c.name = *endpoint;
  c.endpoint = std::move(*endpoint);
  c.database = trimmed(form.database);
  // A blank path leaves ca_file unset rather than set to an empty string; connection_form_from
  // maps unset back to an empty field.
  if (auto ca = trimmed(form.ca_file); !ca.empty()) c.ca_file = std::move(ca);
  return c;
}

// The reverse of check_connection_form, for editing. Setting `editing` to the record's id is what
// makes save_connection_form replace that record instead of adding one. No password is filled in,
// since the record has none to give.
ConnectionForm connection_form_from(const SavedConnection& c) {
  ConnectionForm form;
  form.editing = c.id;
  form.name = c.name;
  form.endpoint = c.endpoint;
  form.user = c.user;
  form.database = c.database;
  form.ca_file = c.ca_file.value_or("");
  form.remember_password = false;
  return form;
}

// Joins the stored record with a password supplied by the caller, because the two are kept apart:
// SavedForm likewise carries the password beside the connection, not in it.
ServerTarget target_of(const SavedConnection& c, std::string password) {
  return ServerTarget{c.endpoint, c.user, std::move(password), c.ca_file};
}

// Starts a new connection's form. `editing` stays unset, so saving it makes a new id. Any kind
// other than 0 or 1 gets just the scheme, with the name left blank; a name still blank on saving
// becomes the endpoint.
ConnectionForm connection_presets(int kind) {
  ConnectionForm form;
  form.user = "qdb";
  form.remember_password = false;
  switch (kind) {
    case 0:
      form.name = "Docker";
      form.endpoint = "bolt://localhost:7687";
      break;
    case 1:
      form.name = "Cloud";
      form.endpoint = std::string(kCloudEndpoint);
      break;
    default: form.endpoint = "bolt+s://"; break;
  }
  return form;
}

// Drops what was learned from the previous server, so its databases, schema and errors are not
// shown for the new one. It queues no work itself; the ChooseServer branch asks for the new
// listing afterwards.
void ExploreState::select_server(std::optional<std::string> id) {
  // Choosing the same server again keeps the loaded lists and the tabs' databases. A caller that
  // needs the full reset must clear selected_server first, as save_connection_form does.
  if (id == selected_server) return;
  selected_server = std::move(id);
  server_description.reset();
  databases.clear();
  list_error.reset();
  listing = false;
  schema.reset();
  // Stays empty when no server is selected or the id matches no connection; an empty name in a tab
  // leaves the choice to effective_database.
  std::string database;
  if (selected_server) {
    for (const auto& c : connections) {
      if (c.id == *selected_server) {
        database = c.database;
        break;
      }
    }
  }
  // Database names belong to one server, so the tabs' earlier choices are all replaced by the new
  // connection's default.
  for (auto& t : tabs) t.database = database;
}

// Stores the open form as a new or replaced connection, closes it and selects the result. On a
// failed check nothing has changed yet: the form stays open and the list is as it was. It queues
// no effects, so the caller gets the record and the password choice back to act on.
Fallible<SavedForm> ExploreState::save_connection_form(std::int64_t now_ms) {
  if (!connection_form) return std::unexpected(std::string("no connection form is open"));
  const ConnectionForm& form = *connection_form;
  std::string id;
  if (form.editing) {
    id = *form.editing;
  } else {
    const auto taken = [&](const std::string& candidate) {
      return std::any_of(connections.begin(), connections.end(),
                         [&](const SavedConnection& c) { return c.id == candidate; });
    };
    // New ids are "c" plus the time in milliseconds, counted up until free: at 5000, with "c5000"
    // and "c5001" taken, the result is "c5002". Two connections made in the same millisecond
    // therefore still differ.
    std::int64_t n = now_ms;
    do {
      id = fmt::format("c{}", n++);
    } while (taken(id));
  }
  auto checked = check_connection_form(form, id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Copied now, because `form` refers into connection_form, which is reset below, and *checked is
  // moved into the list.
  SavedForm out{*checked, form.password, form.remember_password};
  auto it = std::find_if(connections.begin(), connections.end(), [&](const SavedConnection& c) { return c.id == id; });
  if (it != connections.end()) {
    *it = std::move(*checked);
  } else {
    // Also reached when editing a connection that was deleted while its form was open: it is added
    // again under its old id.
    connections.push_back(std::move(*checked));
  }
  connection_form.reset();
  // Selected anew even when it was: its databases and the tabs' choices
  // follow the saved record.
  selected_server.reset();
  select_server(id);
  return out;
}

}  // namespace qdb::app

namespace qdb::app {
namespace {

// The effect names which file is to be written and carries no content, so a branch changes the
// state and queues this, without serialising anything.
Effect save(StoredFile f) { return Effect{Effect::SaveFile{f}}; }

// Moves list[from] to the position `drop`, counted before it is taken out.
template <class T>
void move_to(std::vector<T>& list, std::size_t from, std::size_t drop) {
  // A `from` past the end changes nothing, while a `drop` past the end is cut to the list's length
  // and means "last".
  if (from >= list.size()) return;
  std::size_t to = std::min(drop, list.size());
  // Taking the item out shifts all that follows it down by one. For A B C D with from 0 and drop
  // 3, `to` becomes 2; without A the list is B C D, and inserting at 2 gives B C A D. Dropping an
  // item at its own place or just behind it leaves the order as it was.
  if (to > from) --to;
  T item = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(to, list.size())), std::move(item));
}

}  // namespace

// Gives a tab in any case: the current one, else the first, else a new empty one. current_tab is
// not corrected by the fallback. The reference points into `tabs`, so it must not be used after a
// call that adds or removes tabs, such as open_tab or close_tab.
QueryTab& ExploreState::tab() {
  if (QueryTab* t = find_tab(current_tab)) return *t;
  if (tabs.empty()) tabs.push_back(QueryTab::make(next_tab++, std::nullopt, ""));
  return tabs.front();
}

const QueryTab& ExploreState::tab() const { return const_cast<ExploreState*>(this)->tab(); }

// Null means the tab has been closed, which is an ordinary case for answers that arrive late;
// callers test for it. The pointer lasts only until `tabs` gains or loses an element.
QueryTab* ExploreState::find_tab(std::uint64_t id) {
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const QueryTab& t) { return t.id == id; });
  return it == tabs.end() ? nullptr : &*it;
}

// Picks the database a statement is sent to. The tab's own choice wins if it is listed as online;
// otherwise it falls to the online home database, then to the first online one that is not
// "system", then to any online one. With a tab set to "sales" that is offline and "main" as online
// home, the answer is "main". Empty means that nothing was chosen and nothing online is known.
std::string ExploreState::effective_database() const {
  const QueryTab& t = tab();
  if (!t.database.empty()) {
    // Unlisted (or the listing failed): the server is the judge of the name.
    if (databases.empty()) return t.database;
    for (const auto& d : databases) {
      if (d.name == t.database && d.online) return t.database;
    }
  }
  for (const auto& d : databases) {
    if (d.home && d.online) return d.name;
  }
  for (const auto& d : databases) {
    if (d.online && d.name != "system") return d.name;
  }
  for (const auto& d : databases) {
    if (d.online) return d.name;
  }
  return {};
}

// Closing never leaves the list empty. With several tabs an unknown id leaves the tabs as they
// are.
void ExploreState::close_tab(std::uint64_t id) {
  // Its drawing goes too, so a late expansion answer finds nothing.
  graphs.tabs.erase(tabs.size() == 1 ? tabs.front().id : id);
  if (tabs.size() == 1) {
    // The only tab is emptied in place, whatever the id; its run count goes
    // on so a run still in flight stays unanswered.
    QueryTab& only = tabs.front();
    QueryTab fresh = QueryTab::make(only.id, std::nullopt, "");
    fresh.database = std::move(only.database);
    // apply_outcome compares run ids, and the emptied tab keeps its id; without the increase, the
    // old run's answer would match and fill the new tab.
    fresh.run_id = only.run_id + 1;
    only = std::move(fresh);
    return;
  }
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const QueryTab& t) { return t.id == id; });
  if (it == tabs.end()) return;
  // Asked before the erase, since tab() would otherwise fall back to another tab and the
  // comparison would fail.
  const bool was_current = tab().id == id;
  const auto at = static_cast<std::size_t>(it - tabs.begin());
  tabs.erase(it);
  // The tab that moves into the gap becomes current, or the last one if the closed tab was at the
  // end. With tabs 1 2 3, closing 2 selects 3, and closing 3 selects 2.
  if (was_current) current_tab = tabs[std::min(at, tabs.size() - 1)].id;
}

// An id that is no longer open is ignored, so current_tab is not pointed at a closed tab.
void ExploreState::select_tab(std::uint64_t id) {
  if (find_tab(id)) current_tab = id;
}

// The collection a tab's first save will go into, or null if there is none. A link to a living
// snippet takes precedence over save_into; a link whose snippet is gone does not count.
const Collection* ExploreState::pending_collection(const QueryTab& t) const {
  if (!t.save_into) return nullptr;
  if (t.link && library.find_snippet(*t.link)) return nullptr;
  return library.find_collection(*t.save_into);
}

// Tells whether the tab can be reused for something else without losing a query. A tab tied to a
// snippet, or waiting to become one, does not qualify even when its text is blank.
bool tab_is_untouched(const QueryTab& tab) {
  if (tab.link || tab.save_into) return false;
  const std::string q = trimmed(tab.query);
  return q.empty() || q == kStartingQuery;
}

// For a linked tab, compares its query and database with the stored snippet. If the snippet has
// been removed, the tab is not clean, as it may hold the last copy of the text; OpenSnippet then
// opens a new tab instead of overwriting it.
bool tab_is_clean(const Library& library, const QueryTab& tab) {
  if (!tab.link) return tab_is_untouched(tab);
  const Snippet* s = library.find_snippet(*tab.link);
  return s && s->query == tab.query && s->database == tab.database;
}

// Gathers the words offered while typing. The procedure and function names are a fixed list, so
// they are there before any schema has been read. Parameter names come from the tab's PARAMS text
// and are left out while that text does not parse.
CompletionVocabulary completion_vocabulary(const std::optional<SchemaInfo>& schema, const QueryTab& tab) {
  static const char* const kProcedures[] = {
      "db.labels", "db.relationshipTypes", "db.propertyKeys", "db.schema.visualization", "db.indexes",
      "db.constraints", "db.awaitIndexes", "dbms.components", "dbms.info", "dbms.showCurrentUser",
      "dbms.listQueries", "dbms.killQuery", "dbms.killQueries", "qdb.dump", "qdb.restore", "qdb.neo4j.import",
      "count", "collect", "sum", "avg", "min", "max", "size", "length", "labels", "type", "keys", "properties", "id",
      "elementId", "nodes", "relationships", "startNode", "endNode", "coalesce", "head", "last", "tail", "range",
      "reverse", "toString", "toInteger", "toFloat", "toBoolean", "toLower", "toUpper", "trim", "split",
      "substring", "replace", "date", "datetime", "localdatetime", "time", "duration", "timestamp", "point",
      "point.distance", "exists", "spatial.fromWKT", "spatial.asWKT", "spatial.fromGeoJSON", "spatial.srid",
      "geometry.fromWKT", "geography.fromWKT"};
  CompletionVocabulary out;
  if (schema) {
    out.labels = schema->labels;
    out.rel_types = schema->relationship_types;
    out.property_keys = schema->property_keys;
  }
  out.procedures.assign(std::begin(kProcedures), std::end(kProcedures));
  if (auto params = parse_params_text(tab.params)) {
    for (const auto& e : *params) out.param_names.push_back(e.key);
  }
  return out;
}

// An explicit title wins; otherwise the title is made from the start of the query, with each run
// of white space shown as one space: "MATCH (n)\n  RETURN n" becomes "MATCH (n) RETURN n".
// SaveSnippet also uses it as the name of a new snippet.
std::string query_tab_title(const QueryTab& tab) {
  if (tab.title) return *tab.title;
  constexpr std::size_t kTitleChars = 28;
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  // The loop has no step of its own: decode_utf8 moves `i` past one character, and the bytes from
  // `at` to `i` are that character.
  const std::string_view q = tab.query;
  // Only as much of the query is read as the title can show.
  for (std::size_t i = 0; i < q.size() && chars <= kTitleChars;) {
    const std::size_t at = i;
    if (is_white_space(decode_utf8(q, i))) {
      // A gap is only noted here and written when a further character follows, so white space at
      // either end of the query adds nothing to the title.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(' ');
      ++chars;
      gap = false;
    }
    out.append(q.substr(at, i - at));
    ++chars;
  }
  if (out.empty()) return "New query";
  // The loop runs until the count exceeds 28, which is how a title of exactly 28 characters is
  // told from one that must be shortened.
  if (chars <= kTitleChars) return out;
  std::size_t cut = 0;
  // Walks 28 characters to find the byte at which to cut, so that a multi-byte character is not
  // split. A pending space and the character after it are added together, so `out` may hold 30
  // characters here and not just 29.
  for (std::size_t n = 0; n < kTitleChars; ++n) (void)decode_utf8(out, cut);
  return out.substr(0, cut) + "\u2026";
}

QueryTab& ExploreState::open_tab(std::string query, std::optional<std::string> title) {
  // The id is taken before tab() is called below, because tab() takes an id of its own when no tab
  // exists.
  const std::uint64_t id = next_tab++;
  QueryTab t = QueryTab::make(id, std::move(title), std::move(query));
  // The new tab inherits the database of the tab that was current. This has to be read before
  // current_tab changes.
  t.database = tab().database;
  tabs.push_back(std::move(t));
  current_tab = id;
  return tabs.back();
}

// Lands a finished run in its tab. Once the answer is accepted, the cancel state and the
// connection id are cleared for success and failure alike, so that a later Cancel cannot aim at a
// connection this run no longer uses.
void ExploreState::apply_outcome(std::uint64_t tab_id, std::uint64_t run_id, Fallible<PreparedResultPtr> result,
                                 std::vector<Effect>& effects) {
  QueryTab* t = find_tab(tab_id);
  if (!t || t->run_id != run_id) return;  // closed, reset or run again since
  const std::string query = t->query;
  const bool cancelled = t->cancelling;
  t->cancelling = false;
  t->connection_id.reset();
  // Two failures meet here: an error from the run, and a success that holds a null result. The
  // second has no text of its own and gets one.
  if (!result || !*result) {
    std::string text = result ? std::string("the query thread returned nothing") : std::move(result.error());
    // The text is replaced only if a cancel was asked for and the server reports a termination. A
    // run that failed for another reason while being cancelled keeps its real error, and one that
    // finished first is shown as a normal result.
    if (cancelled && text.find("Terminated") != std::string::npos) {
      text = "Cancelled. The statement was stopped and its changes rolled back.";
    }
    t->outcome = TabOutcome::failed(std::move(text));
    return;
  }
  const PreparedResult& r = **result;
  t->view = choose_result_view(r, t->view, t->view_chosen);
  // Read out before the result is handed to the outcome on the next line.
  const bool databases_changed = r.databases_changed;
  t->outcome = TabOutcome{TabOutcome::State::Done, std::move(*result), {}};
  if (databases_changed) effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
  // A write may have brought in new labels, types or keys, so the schema shown and used for
  // completion is read again.
  if (looks_like_write(query)) {
    effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ReadSchema{effective_database()})}});
  }
}

// Applies one message. Slow work is never waited for: it is appended to `effects`. A `return`
// inside the visitor or its helper lambdas ends only that branch, and the pass over the effects
// after the visit still runs.
void ExploreState::update(ExploreMsg message, std::vector<Effect>& effects, std::int64_t now_ms) {
  namespace em = explore_msg;
  // The caller's list may already hold effects from earlier messages; the check at the end must
  // look only at those added by this call.
  const std::size_t effects_before = effects.size();
  // Runs the current tab's text. Of the ways out, a blank query is the only one that leaves the
  // tab alone, including a run in flight; parameter commands, refused parameters and a real run
  // all call begin() and so detach the earlier run.
  auto run_current = [&] {
    QueryTab& t = tab();
    // A new run (or a reset) makes every answer of the one before stale.
    auto begin = [&] {
      t.connection_id.reset();
      t.cancelling = false;
      ++t.run_id;
    };
    // A text of :param commands changes the parameters; nothing is sent.
    if (auto script = parse_param_script(t.query)) {
      auto applied = *script ? apply_param_commands(t.params, **script)
                             : std::expected<std::string, std::string>(std::unexpect, std::move(script->error()));
      begin();
      if (applied) {
        t.params = std::move(*applied);
        t.params_open = true;
        t.outcome = TabOutcome{};
      } else {
        t.outcome = TabOutcome::failed(std::move(applied.error()));
      }
      return;
    }
    const std::string database = effective_database();
    // Tested before begin(), so running an empty text does not invalidate the answer to a run
    // still under way.
    if (trimmed(t.query).empty()) return;
    // Parameters the tab cannot give are the run's failure; nothing is sent.
    std::optional<std::string> refused;
    auto params = parse_params_text(t.params);
    if (!params) {
      // The names come without their dollar sign. If `a` and `b` are missing, the message lists
      // "$a, $b", says "Add them to PARAMS" and gives ":param a => value" as the example.
      refused = std::move(params.error());
    } else if (const auto missing = query_parameter_names(t.query, *params); !missing.empty()) {
      std::string names;
      for (const auto& n : missing) names += (names.empty() ? "$" : ", $") + n;
      refused = fmt::format("The query uses {}, which PARAMS does not set. Add {} to PARAMS, or run :param {} => value.",
                            names, missing.size() == 1 ? "it" : "them", missing.front());
    }
    begin();
    if (refused) {
      t.params_open = true;
      t.outcome = TabOutcome::failed(std::move(*refused));
      return;
    }
    t.outcome = TabOutcome::running_now();
    // Recorded when the run is sent, not when it succeeds, so failing queries are in the history
    // too. Parameter scripts and refused runs have returned before this and are not.
    history.record(t.query, database, now_ms);
    effects.push_back(save(StoredFile::HistoryFile));
    // The tab id and the run id, already raised by begin(), travel with the job; ScriptConnection
    // and ScriptFinished must bring the same pair back to be accepted.
    worker_request::RunScript run{database, t.query, {}, t.id, t.run_id};
    // `params` holds a value here: a failed parse set `refused`, and that path has returned.
    for (auto& entry : *params) run.params.emplace_back(std::move(entry.key), std::move(entry.value));
    effects.push_back(Effect{Effect::RunJob{QueryJob::of(std::move(run))}});
  };
  auto list_databases = [&] { effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}}); };
  auto rename_snippet = [&](const SnippetLink& key, std::string_view name) {
    if (auto renamed = library.rename_snippet(key, name); !renamed) {
      error_notice = std::move(renamed.error());
      return;
    }
    const std::string title(trim_white_space(name));
    // Tabs show their own copy of the snippet's name, so those linked to it must be given the new
    // one.
    for (auto& t : tabs) {
      if (t.link == key) t.title = title;
    }
    effects.push_back(save(StoredFile::SnippetsFile));
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, em::SelectTab>) {
          select_tab(m.tab_id);
        } else if constexpr (std::is_same_v<M, em::NewTab>) {
          open_tab("", std::nullopt);
        } else if constexpr (std::is_same_v<M, em::CloseTab>) {
          close_tab(m.tab_id);
        } else if constexpr (std::is_same_v<M, em::SetQuery>) {
          tab().query = std::move(m.text);
        } else if constexpr (std::is_same_v<M, em::SetParams>) {
          tab().params = std::move(m.text);
        } else if constexpr (std::is_same_v<M, em::ToggleParams>) {
          tab().params_open = !tab().params_open;
        } else if constexpr (std::is_same_v<M, em::SetDatabase>) {
          // The name is copied into the tab first, since the next line moves it into the schema
          // request.
          tab().database = m.name;
          effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ReadSchema{std::move(m.name)})}});
        } else if constexpr (std::is_same_v<M, em::Run>) {
          run_current();
        } else if constexpr (std::is_same_v<M, em::RunAs>) {
          // The prefix is written into the tab's text, so it stays visible there after the run and
          // is also what the history records.
          tab().query = with_plan_prefix(tab().query, m.keyword);
          run_current();
        } else if constexpr (std::is_same_v<M, em::Cancel>) {
          QueryTab& t = tab();
          // Pressing cancel again while one is on its way is ignored. The flag is cleared by the
          // run's end, by a cancel that did not work, or by a new run.
          if (!t.outcome.running() || t.cancelling) return;
          // The server-side id needed for cancelling arrives in ScriptConnection, some time after
          // the run starts. Before that there is nothing to name in the request.
          if (!t.connection_id) {
            error_notice = "The query is still connecting; try again in a moment.";
            return;
          }
          t.cancelling = true;
          effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::CancelQuery{*t.connection_id, t.id})}});
        } else if constexpr (std::is_same_v<M, em::RunInNewTab>) {
          open_tab(std::move(m.query), std::move(m.title));
          run_current();
        } else if constexpr (std::is_same_v<M, em::ChooseServer>) {
          // Asks for the list even when the server was already selected; in that case
          // select_server changes nothing and the message acts as a refresh.
          select_server(std::move(m.server));
          list_databases();
        } else if constexpr (std::is_same_v<M, em::DeleteConnection>) {
          std::erase_if(connections, [&](const SavedConnection& c) { return c.id == m.connection_id; });
          if (selected_server == m.connection_id) select_server(std::nullopt);
          effects.push_back(save(StoredFile::ConnectionsFile));
        } else if constexpr (std::is_same_v<M, em::RefreshDatabases>) {
          list_databases();
        } else if constexpr (std::is_same_v<M, em::DatabasesListed>) {
          listing = false;
          if (m.result) {
            server_description = std::move(m.result->first);
            // Must be stored before the schema is requested, because effective_database reads this
            // list to decide which database to ask about.
            databases = std::move(m.result->second);
            list_error.reset();
            effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ReadSchema{effective_database()})}});
          } else {
            // With the list empty, effective_database passes the tab's chosen name on unchecked,
            // so queries can still be tried after a failed listing.
            databases.clear();
            list_error = std::move(m.result.error());
          }
        } else if constexpr (std::is_same_v<M, em::SchemaRead>) {
          if (m.result) {
            schema = std::move(*m.result);
          } else {
            // A failed read is kept as a schema with only a note, replacing the earlier one, so
            // the reason can be shown in its place.
            SchemaInfo failed;
            failed.note = std::move(m.result.error());
            schema = std::move(failed);
          }
        } else if constexpr (std::is_same_v<M, em::ScriptConnection>) {
          QueryTab* t = find_tab(m.tab_id);
          // An id from an earlier run of the same tab is dropped; keeping it would make Cancel aim
          // at the wrong connection.
          if (t && t->run_id == m.run_id && t->outcome.running()) t->connection_id = std::move(m.connection_id);
        } else if constexpr (std::is_same_v<M, em::ScriptFinished>) {
          apply_outcome(m.tab_id, m.run_id, std::move(m.outcome), effects);
        } else if constexpr (std::is_same_v<M, em::CancelFinished>) {
          QueryTab* t = find_tab(m.tab_id);
          // Separates the two meanings of a count of zero. If the run is still waiting, the cancel
          // came too early and the user is told; if the run is already over, there was nothing
          // left to stop and nothing is said. A count above zero leaves `cancelling` set for
          // apply_outcome to read.
          const bool waiting = t && t->outcome.running() && t->cancelling;
          // A stopped statement ends the run with its own failure; a cancel
          // that failed or found nothing yet leaves it running and lets the
          // user try again.
          std::optional<std::string> notice;
          if (!m.result) {
            notice = fmt::format("Could not cancel the query: {}", m.result.error());
          } else if (*m.result == 0 && waiting) {
            notice = "Nothing to cancel yet: the server has not listed the query. Try again.";
          }
          if (!notice) return;
          if (t) t->cancelling = false;
          error_notice = std::move(notice);
        } else if constexpr (std::is_same_v<M, em::OpenIndexForm>) {
          index_form = IndexForm{};
        } else if constexpr (std::is_same_v<M, em::OpenConstraintForm>) {
          constraint_form = ConstraintForm{};
        } else if constexpr (std::is_same_v<M, em::AskDrop>) {
          pending_drop = PendingDrop{std::move(m.name), std::move(m.statement), std::nullopt, false};
        } else if constexpr (std::is_same_v<M, em::CloseSchemaForms>) {
          index_form.reset();
          constraint_form.reset();
          pending_drop.reset();
        } else if constexpr (std::is_same_v<M, em::IndexFormChanged>) {
          if (!index_form) return;
          // The incoming form replaces what the user typed but not the error and the busy mark,
          // which belong to the submission and are kept from the state. A change that arrives
          // after the form was closed is dropped.
          m.form.error = std::move(index_form->error);
          m.form.busy = index_form->busy;
          index_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, em::ConstraintFormChanged>) {
          if (!constraint_form) return;
          m.form.error = std::move(constraint_form->error);
          m.form.busy = constraint_form->busy;
          constraint_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, em::SubmitSchemaForm>) {
          std::optional<std::string> statement;
          // The first open form that is idle decides; a refused one runs
          // nothing and shows why.
          auto take = [&](auto& form, const std::expected<std::string, std::string>& made) {
            if (!made) {
              form.error = made.error();
              return;
            }
            form.error.reset();
            // Keeps a second submit from sending the same statement while the first is unanswered.
            // SchemaStatementDone ends it, by closing the forms or by putting the error in and
            // clearing the mark.
            form.busy = true;
            statement = *made;
          };
          if (index_form && !index_form->busy) {
            take(*index_form, create_index_cypher(*index_form));
          } else if (constraint_form && !constraint_form->busy) {
            take(*constraint_form, create_constraint_cypher(*constraint_form));
          } else if (pending_drop && !pending_drop->busy) {
            // A drop already has its statement from AskDrop, so it is wrapped as a success to go
            // through the same path as the two built ones.
            take(*pending_drop, std::expected<std::string, std::string>(pending_drop->statement));
          }
          if (statement) {
            effects.push_back(
                Effect{Effect::RunJob{QueryJob::of(worker_request::RunStatement{effective_database(), *statement})}});
          }
        } else if constexpr (std::is_same_v<M, em::SchemaStatementDone>) {
          if (!m.error) {
            index_form.reset();
            constraint_form.reset();
            pending_drop.reset();
            effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ReadSchema{effective_database()})}});
            return;
          }
          // Puts the failure in the open form and makes it usable again, with the entries still
          // there to correct. If the forms were closed in the meantime, the error goes to the
          // general notice instead of being lost.
          auto land = [&](auto& form) {
            form.error = std::move(m.error);
            form.busy = false;
          };
          if (index_form) {
            land(*index_form);
          } else if (constraint_form) {
            land(*constraint_form);
          } else if (pending_drop) {
            land(*pending_drop);
          } else {
            error_notice = std::move(m.error);
          }
        } else if constexpr (std::is_same_v<M, em::OpenScheduleBuilder> ||
                             std::is_same_v<M, em::CloseScheduleBuilder>) {
          // the builder's model is kept by the shell
        } else if constexpr (std::is_same_v<M, em::OpenHistoryEntry>) {
          if (m.index >= history.entries.size()) return;
          const HistoryEntry& e = history.entries[m.index];
          QueryTab& t = tab();
          t.query = e.query;
          t.database = e.database;
          // The tab no longer edits the snippet it was opened from.
          if (t.link) {
            t.link.reset();
            t.title.reset();
          }
        } else if constexpr (std::is_same_v<M, em::RemoveHistoryEntry>) {
          history.remove(m.index);
          effects.push_back(save(StoredFile::HistoryFile));
        } else if constexpr (std::is_same_v<M, em::OpenSnippetForm>) {
          const QueryTab& t = tab();
          SnippetForm f;
          f.collection = default_collection(m.collection, library.collections).value_or("");
          // With no collection to choose, the form offers to make one under the default name; an
          // empty `collection` is what tells save_snippet_form to create it.
          if (f.collection.empty()) f.new_collection = std::string(kDefaultCollectionName);
          // Only a linked tab's title is offered as the name.
          if (t.title && t.link) f.name = *t.title;
          f.from_tab = true;
          f.include_params = !trimmed(t.params).empty();
          snippet_form = std::move(f);
        } else if constexpr (std::is_same_v<M, em::EditSnippet>) {
          const Snippet* s = library.find_snippet(m.snippet);
          if (!s) return;
          SnippetForm f;
          f.name = s->name;
          f.description = s->description;
          f.collection = m.snippet.collection_id;
          f.editing = m.snippet;
          // Tells save_snippet_form to keep the stored query, database and parameters; only the
          // form's own fields change, whatever the current tab contains.
          f.from_tab = false;
          f.include_params = !trimmed(s->params).empty();
          snippet_form = std::move(f);
        } else if constexpr (std::is_same_v<M, em::SnippetFormChanged>) {
          if (snippet_form) snippet_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, em::NewSnippetIn>) {
          // The snippet is added when the tab is first saved, into the
          // collection it remembers; until then nothing is stored.
          if (!library.find_collection(m.collection)) return;
          // A tab with content is left alone and a new one is opened. After this line tab() is one
          // that can be reset without losing a query.
          if (!tab_is_untouched(tab())) open_tab("", std::nullopt);
          QueryTab& t = tab();
          // The reset keeps the id, the database and the growing run count,
          // so an answer to a run still in flight finds nothing to land on.
          QueryTab fresh = QueryTab::make(t.id, library.new_snippet_name(m.collection), "");
          fresh.database = std::move(t.database);
          fresh.run_id = t.run_id + 1;
          fresh.params_open = t.params_open;
          fresh.save_into = m.collection;
          t = std::move(fresh);
        } else if constexpr (std::is_same_v<M, em::RenameTab>) {
          const std::string name = trimmed(m.name);
          if (name.empty()) {
            error_notice = "A snippet needs a name.";
            return;
          }
          if (QueryTab* t = find_tab(m.tab_id)) t->title = name;
        } else if constexpr (std::is_same_v<M, em::SaveSnippet>) {
          QueryTab& t = tab();
          // Three outcomes follow: an unlinked tab with a remembered, still existing collection
          // adds a new snippet there; a linked tab updates its snippet; any other tab gets the
          // form, where the user chooses name and collection.
          auto link = Library::snippet_for(t.link, library.collections);
          if (!link && t.save_into && library.find_collection(*t.save_into)) {
            SnippetInput in{query_tab_title(t), "", t.query, t.database, t.params};
            auto saved = library.add_snippet(*t.save_into, in, std::nullopt, now_ms);
            if (!saved) {
              error_notice = std::move(saved.error());
              return;
            }
            const Snippet& s = *library.find_snippet(*saved);
            // From here on the tab edits a stored snippet. Dropping save_into together with
            // setting the link makes the next save an update rather than a second copy.
            t.link = *saved;
            t.save_into.reset();
            t.title = s.name;
            info_notice = fmt::format("Saved {} to {}", s.name, library.find_collection(saved->collection_id)->name);
            effects.push_back(save(StoredFile::SnippetsFile));
          } else if (link) {
            if (auto ok = library.update_snippet(*link, t.query, t.database, t.params, now_ms); !ok) {
              error_notice = std::move(ok.error());
              return;
            }
            info_notice = fmt::format("Saved {} in {}", library.find_snippet(*link)->name,
                                      library.find_collection(link->collection_id)->name);
            effects.push_back(save(StoredFile::SnippetsFile));
          } else {
            // Handled by a nested call with the same effects list, so the form is filled in just
            // as if the user had opened it.
            update(em::OpenSnippetForm{}, effects, now_ms);
          }
        } else if constexpr (std::is_same_v<M, em::CloseSnippetForm>) {
          snippet_form.reset();
        } else if constexpr (std::is_same_v<M, em::NewCollection>) {
          collection_form = CollectionForm{};
        } else if constexpr (std::is_same_v<M, em::EditCollection>) {
          const Collection* c = library.find_collection(m.collection);
          // The collection has gone since the request, so a form still open is closed rather than
          // left showing another collection.
          if (!c) {
            collection_form.reset();
            return;
          }
          collection_form = CollectionForm{c->name, c->description, c->id, std::nullopt};
        } else if constexpr (std::is_same_v<M, em::CollectionFormChanged>) {
          if (collection_form) collection_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, em::SaveCollectionForm>) {
          if (!collection_form) return;
          CollectionForm& f = *collection_form;
          std::optional<std::string> failed;
          if (f.editing) {
            if (auto saved = library.edit_collection(*f.editing, f.name, f.description); !saved) failed = saved.error();
          } else if (auto added = library.add_collection(f.name, f.description, now_ms); !added) {
            failed = added.error();
          }
          // `f` refers into collection_form, so the form is kept until the error has been stored
          // in it; it is reset only on success.
          if (failed) {
            f.error = std::move(failed);
            return;
          }
          collection_form.reset();
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::CloseCollectionForm>) {
          collection_form.reset();
        } else if constexpr (std::is_same_v<M, em::SetResultView>) {
          tab().view = m.view;
          tab().view_chosen = true;
        } else if constexpr (std::is_same_v<M, em::ExpandNode>) {
          // The answer is matched to the build it was asked for.
          const auto g = graphs.tabs.find(m.tab_id);
          // A tab with no drawing yet uses serial 0.
          const std::uint32_t serial = g == graphs.tabs.end() ? 0 : g->second.serial;
          effects.push_back(Effect{Effect::RunJob{QueryJob::of(
              worker_request::ExpandNode{effective_database(), expansion_graph_id(m.tab_id, serial), m.node_id})}});
        } else if constexpr (std::is_same_v<M, em::SaveProperties>) {
          effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::SetProperties{
              m.element.kind, m.element.id, effective_database(), std::move(m.properties), m.tab_id})}});
        } else if constexpr (std::is_same_v<M, em::ApplyGraphEdit>) {
          effects.push_back(
              Effect{Effect::RunJob{QueryJob::of(worker_request::ApplyEdit{std::move(m.edit), effective_database(), m.tab_id})}});
        } else if constexpr (std::is_same_v<M, em::ToggleFavourite>) {
          history.toggle_favourite(m.index);
          effects.push_back(save(StoredFile::HistoryFile));
        } else if constexpr (std::is_same_v<M, em::ClearHistory>) {
          // Favourites survive clearing; to get rid of one it must be removed by itself or
          // unmarked first.
          std::erase_if(history.entries, [](const HistoryEntry& e) { return !e.favourite; });
          effects.push_back(save(StoredFile::HistoryFile));
        } else if constexpr (std::is_same_v<M, em::MoveConnection>) {
          auto it = std::find_if(connections.begin(), connections.end(),
                                 [&](const SavedConnection& c) { return c.id == m.connection_id; });
          if (it == connections.end()) return;
          // The index is a drop position counted with the connection still in the list; move_to
          // corrects for its removal.
          move_to(connections, static_cast<std::size_t>(it - connections.begin()), m.index);
          effects.push_back(save(StoredFile::ConnectionsFile));
        } else if constexpr (std::is_same_v<M, em::MoveCollection>) {
          if (!library.find_collection(m.collection)) return;
          library.move_collection(m.collection, m.to);
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::ToggleCollection>) {
          if (!library.find_collection(m.collection)) return;
          library.toggle_collapsed(m.collection);
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::MoveSnippet>) {
          if (!library.find_snippet(m.snippet)) return;
          auto moved = library.move_snippet(m.snippet, m.target, m.index);
          if (!moved) {
            error_notice = std::move(moved.error());
            return;
          }
          // Moving gives the snippet a new link. Tabs holding the old one must follow, or they
          // would lose their snippet and OpenSnippet would no longer recognise them as already
          // open.
          for (auto& t : tabs) {
            if (t.link == m.snippet) t.link = *moved;
          }
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::OpenSnippet>) {
          // Already open in a tab: only that tab comes forward.
          for (const QueryTab& open : tabs) {
            if (open.link == m.snippet) {
              current_tab = open.id;
              return;
            }
          }
          const Snippet* s = library.find_snippet(m.snippet);
          if (!s) return;
          const Snippet copy = *s;
          if (!tab_is_clean(library, tab())) open_tab("", std::nullopt);
          // Only a warning: the snippet opens all the same, and effective_database picks another
          // database when it runs. While no databases are listed there is nothing to compare with,
          // so no warning is given.
          if (!copy.database.empty() && !databases.empty() &&
              std::none_of(databases.begin(), databases.end(),
                           [&](const DatabaseInfo& d) { return d.online && d.name == copy.database; })) {
            error_notice = fmt::format("\"{}\" was saved for database {}, which is not available here.", copy.name,
                                       copy.database);
          }
          QueryTab& t = tab();
          t.query = copy.query;
          t.database = copy.database;
          // A snippet without parameters leaves the tab's PARAMS text as it is.
          if (!trimmed(copy.params).empty()) t.params = copy.params;
          t.title = copy.name;
          t.link = m.snippet;
          t.save_into.reset();
        } else if constexpr (std::is_same_v<M, em::RemoveSnippet>) {
          if (!library.find_snippet(m.snippet)) return;
          library.delete_snippet(m.snippet);
          // Linked tabs keep their link, which an undo makes good again.
          for (auto& t : tabs) {
            // Without a title of its own, the tab is named after its query again.
            if (t.link == m.snippet) t.title.reset();
          }
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::AskDeleteCollection>) {
          if (library.find_collection(m.collection)) pending_collection_delete = std::move(m.collection);
        } else if constexpr (std::is_same_v<M, em::ConfirmDeleteCollection>) {
          if (!pending_collection_delete) return;
          // Takes the id and clears the pending question in one step, so a second confirmation
          // finds nothing to delete.
          const std::string id = *std::exchange(pending_collection_delete, std::nullopt);
          if (!library.find_collection(id)) return;
          remove_collection_by_id(library, id);
          for (auto& t : tabs) {
            // Unlike the removal of a single snippet, the links are cut here. The tabs keep their
            // text and become ordinary unsaved ones.
            if (t.link && t.link->collection_id == id) {
              t.link.reset();
              t.title.reset();
            }
          }
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::CancelDeleteCollection>) {
          pending_collection_delete.reset();
        } else if constexpr (std::is_same_v<M, em::DismissError>) {
          error_notice.reset();
        } else if constexpr (std::is_same_v<M, em::RenameConnection>) {
          std::string name = trimmed(m.name);
          if (name.empty()) {
            error_notice = "Give the connection a name.";
            return;
          }
          // Counts characters rather than bytes, so a name in a non-Latin script gets the same
          // room.
          if (utf8_length(name) > kConnectionNameChars) {
            error_notice = "Connection names can be up to 120 characters.";
            return;
          }
          for (auto& c : connections) {
            if (c.id != m.connection_id) continue;
            c.name = std::move(name);
            effects.push_back(save(StoredFile::ConnectionsFile));
            break;
          }
        } else if constexpr (std::is_same_v<M, em::RenameCollection>) {
          // The inline rename is the collection's edit with its current
          // description.
          const Collection* c = library.find_collection(m.collection);
          if (!c) return;
          // The description is passed as a copy because `c` points into the library that the call
          // is about to change.
          if (auto renamed = library.edit_collection(m.collection, m.name, std::string(c->description)); !renamed) {
            error_notice = std::move(renamed.error());
            return;
          }
          effects.push_back(save(StoredFile::SnippetsFile));
        } else if constexpr (std::is_same_v<M, em::RenameSnippet>) {
          rename_snippet(m.snippet, m.name);
        } else if constexpr (std::is_same_v<M, em::OpenConnectionForm>) {
          if (!m.connection_id) {
            connection_form = connection_presets(m.preset);
            return;
          }
          auto it = std::find_if(connections.begin(), connections.end(),
                                 [&](const SavedConnection& c) { return c.id == *m.connection_id; });
          if (it == connections.end()) {
            connection_form.reset();
            return;
          }
          connection_form = connection_form_from(*it);
        } else if constexpr (std::is_same_v<M, em::EditConnectionForm>) {
          // A form under test keeps what is being tested.
          if (!connection_form || connection_form->testing) return;
          // The id being edited is taken from the open form, not from the message, so a change of
          // fields cannot redirect the save to a different connection.
          m.form.editing = connection_form->editing;
          m.form.testing = false;
          connection_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, em::TestAndSave>) {
          if (!connection_form || connection_form->testing) return;
          // Checked here only to show mistakes before a connection is tried; the record made is
          // discarded. That is why an empty id will do for a new connection: the real one is
          // chosen in save_connection_form.
          if (auto checked = check_connection_form(*connection_form, connection_form->editing.value_or("")); !checked) {
            connection_form->error = std::move(checked.error());
            return;
          }
          connection_form->testing = true;
          connection_form->error.reset();
          effects.push_back(Effect{Effect::TestConnection{}});
        } else if constexpr (std::is_same_v<M, em::CloseConnectionForm>) {
          connection_form.reset();
        } else if constexpr (std::is_same_v<M, em::SubmitSnippetForm>) {
          if (!snippet_form) return;
          auto saved = save_snippet_form(*snippet_form, now_ms);
          if (!saved) {
            if (snippet_form) snippet_form->error = std::move(saved.error());
            return;
          }
          const bool from_tab = snippet_form->from_tab;
          if (const Snippet* s = library.find_snippet(*saved)) {
            info_notice = fmt::format("Saved {} to {}", s->name, library.find_collection(saved->collection_id)->name);
            // Only a form opened from the tab ties the tab to the snippet. After an edit from the
            // library the current tab may hold something unrelated.
            if (from_tab) {
              link_current_tab(*saved);
              tab().title = s->name;
            }
          }
          snippet_form.reset();
          effects.push_back(save(StoredFile::SnippetsFile));
        }
      },
      message);
  // Every change of the library queues its save: that is when what was
  // derived from it goes stale.
  for (std::size_t i = effects_before; i < effects.size(); ++i) {
    const auto* f = std::get_if<Effect::SaveFile>(&effects[i].effect);
    if (f && f->file == StoredFile::SnippetsFile) {
      // One new generation per message is enough however many saves it queued, hence the break. A
      // branch that changes the library without queuing a SnippetsFile save would leave holders of
      // the old generation unaware of it.
      library_generation = next_library_generation();
      break;
    }
  }
}

// Creates or updates a snippet from the form, making its collection first if none was chosen. The
// form itself is neither changed nor closed; the caller puts in the error or resets it, and queues
// the save.
Fallible<SnippetLink> ExploreState::save_snippet_form(const SnippetForm& form, std::int64_t now_ms) {
  std::string into = form.collection;
  std::optional<std::string> made_here;
  if (into.empty()) {
    if (trimmed(form.new_collection).empty()) return std::unexpected(std::string("Name the new collection."));
    auto made = library.add_collection(form.new_collection, "", now_ms);
    if (!made) return std::unexpected(std::move(made.error()));
    into = *made;
    // Remembered so that a failure further down removes only a collection made by this call, never
    // one that was there before.
    made_here = std::move(*made);
  }
  // If the snippet being edited has been deleted meanwhile, this is null: the content then comes
  // from the current tab and the result is added as a new snippet.
  const Snippet* existing = form.editing ? library.find_snippet(*form.editing) : nullptr;
  const QueryTab& t = tab();
  SnippetInput in;
  in.name = form.name;
  in.description = form.description;
  if (!existing || form.from_tab) {
    in.query = t.query;
    in.database = t.database;
    in.params = t.params;
  } else {
    in.query = existing->query;
    in.database = existing->database;
    in.params = existing->params;
  }
  // Leaving the box unticked while editing also removes parameters that were stored with the
  // snippet before.
  if (!form.include_params) in.params.clear();
  auto saved = library.add_snippet(into, in, existing ? form.editing : std::nullopt, now_ms);
  // A refused snippet leaves no empty collection behind, or the next try
  // would find its name taken.
  if (!saved && made_here) remove_collection_by_id(library, *made_here);
  return saved;
}

// Ties the current tab to a stored snippet, so later saves update it. The remembered collection is
// cleared because it applied only until a first save.
void ExploreState::link_current_tab(const SnippetLink& link) {
  QueryTab& t = tab();
  t.link = link;
  t.save_into.reset();
}

}  // namespace qdb::app
