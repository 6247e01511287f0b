/*
 * Turns administration requests into statements, reads the server's state into a dashboard, and
 * advances the dashboard's state as messages arrive. The builder functions check their input and
 * return actions, each with its statement text, parameters, database and success message, but they
 * execute nothing. admin_apply calls those builders, changes the state it is given and queues jobs
 * as effects, and the answers to those jobs come back as later messages. Two flags keep one
 * refresh and one statement job in flight at a time, and a generation number lets a late dashboard
 * be told from the current one. refresh_dashboard does the blocking reads over a single
 * connection.
 */
#include "admin/admin.h"

#include <algorithm>
#include <chrono>
#include <charconv>

#include <fmt/format.h>

#include "admin/transfers.h"
#include "client/effects.h"
#include "explore/schema_statements.h"
#include "local/instances.h"
#include "platform/secrets.h"

namespace qdb::app {
namespace {

// The rows one SHOW keeps; the rest are dropped unseen.
constexpr std::uint64_t kShowRows = 10000;

std::string change_clause(bool required) { return required ? "CHANGE REQUIRED" : "CHANGE NOT REQUIRED"; }

// Quoted output goes into statement text, plain output into messages shown to the user. The
// separator depends on text already written, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator, bool quoted) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += separator;
    out += quoted ? backtick_name(i) : i;
  }
  return out;
}

// Returns a view into the argument, so the caller's text must outlive the result. Text made only
// of blanks becomes empty.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Characters counted as Unicode scalar values: every byte that does not
// continue a sequence starts one.
std::size_t scalar_count(std::string_view s) {
  // UTF-8 continuation bytes have 10 as their top two bits. For "é", stored as C3 A9, C3 masks to
  // C0 and counts while A9 masks to 80 and does not, giving 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The whole text must be a number: "+42" gives 42, while "42ms", an empty text or a value beyond
// 64 bits gives 0. from_chars does not accept a leading plus, hence the strip. Callers cannot tell
// a failed parse from a real 0.
std::int64_t parse_signed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Columns are found by name, so the order in which the server sends them does not matter. With
// duplicate names the first one wins.
std::optional<std::size_t> column_index(const ClientResult& result, std::string_view column) {
  const auto it = std::find(result.columns.begin(), result.columns.end(), column);
  if (it == result.columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - result.columns.begin());
}

// The pointer refers into the row and is valid only as long as that row. It is null when the
// column is absent or the row is shorter than the header.
const BoltValue* column_value(const ClientResult& result, const BoltValue::List& row, std::string_view column) {
  const auto i = column_index(result, column);
  if (!i || *i >= row.size()) return nullptr;
  return &row[*i];
}

// Runs one statement and converts each row through the callback, which also receives the whole
// result because cells are looked up by column name. A failed run becomes its display text, so the
// caller can keep the error in place of the rows.
template <class Row, class F>
Fallible<std::vector<Row>> read_rows(BoltClient& client, std::string_view statement, std::string_view database, F&& row) {
  auto r = client.run(statement, database, {}, kShowRows);
  if (!r) return std::unexpected(r.error().display());
  std::vector<Row> out;
  out.reserve(r->rows.size());
  for (const auto& values : r->rows) out.push_back(row(*r, values));
  return out;
}

}  // namespace

AdminAction system_action(std::string statement, std::string done_message) {
  return AdminAction{std::move(statement), {}, "system", std::move(done_message)};
}

// Accepts 1 to 64 bytes of ASCII, so "ops_1" passes while "1ops" and "_ops" do not. The empty test
// must come before front(), which has no valid result on an empty view.
Fallible<> check_admin_name(std::string_view kind, std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool ok = !name.empty() && name.size() <= 64 && letter(name.front()) &&
                  std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
  if (ok) return {};
  return std::unexpected(fmt::format("{} names use letters, digits and _, starting with a letter.", kind));
}

// Length is measured in characters, not bytes: four "é" fill 8 bytes but count as 4 and are
// refused.
Fallible<> check_admin_password(std::string_view password) {
  if (scalar_count(password) >= 8) return {};
  return std::unexpected(std::string("Passwords need at least 8 characters."));
}

// Both sides are lowered, including the table entry "PUBLIC", so "Public" and "ADMIN" match as
// well. Only ASCII letters are folded.
bool is_builtin_role(std::string_view role) {
  static constexpr std::string_view kBuiltIn[] = {"PUBLIC", "reader", "editor", "publisher", "architect", "admin"};
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  return std::any_of(std::begin(kBuiltIn), std::end(kBuiltIn), [&](std::string_view b) { return lower(b) == lower(role); });
}

// The order of the actions matters: the grant names a user that the first statement creates. The
// password travels as the $password parameter and does not appear in the statement text. With no
// roles the grant is left out, since GRANT ROLE without a role name would not be a valid
// statement.
AdminActions create_user(std::string_view name, std::string_view password, bool change_required,
                         const std::vector<std::string>& roles) {
  if (auto ok = check_admin_name("User", name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_admin_password(password); !ok) return std::unexpected(ok.error());
  std::vector<AdminAction> out;
  out.push_back(AdminAction{fmt::format("CREATE USER {} SET PASSWORD $password {}", backtick_name(name), change_clause(change_required)),
                            {{"password", BoltValue::string(std::string(password))}},
                            "system",
                            fmt::format("Created user {}", name)});
  if (!roles.empty()) out.push_back(grant_role(roles, name));
  return out;
}

// Only the password is checked. The user name skips check_admin_name, so an existing account whose
// name breaks that pattern still gets a statement.
AdminActions set_user_password(std::string_view user, std::string_view password, bool change_required) {
  if (auto ok = check_admin_password(password); !ok) return std::unexpected(ok.error());
  return std::vector{AdminAction{fmt::format("ALTER USER {} SET PASSWORD $password {}", backtick_name(user), change_clause(change_required)),
                                 {{"password", BoltValue::string(std::string(password))}},
                                 "system",
                                 fmt::format("Changed {}'s password", user)}};
}

AdminActions create_role(std::string_view name) {
  if (auto ok = check_admin_name("Role", name); !ok) return std::unexpected(ok.error());
  return std::vector{system_action(fmt::format("CREATE ROLE {} IF NOT EXISTS", backtick_name(name)), fmt::format("Created role {}", name))};
}

// Expects at least one role. For reader and editor given to ann, the message reads "Gave ann
// reader, editor", while the statement carries the same names through backtick_name.
AdminAction grant_role(const std::vector<std::string>& roles, std::string_view user) {
  return system_action(fmt::format("GRANT ROLE {} TO {}", joined(roles, ", ", true), backtick_name(user)),
                       fmt::format("Gave {} {}", user, joined(roles, ", ", false)));
}

AdminAction revoke_role(std::string_view role, std::string_view user) {
  return system_action(fmt::format("REVOKE ROLE {} FROM {}", backtick_name(role), backtick_name(user)),
                       fmt::format("Took {} from {}", role, user));
}

AdminAction set_user_status(std::string_view user, bool suspend) {
  return system_action(fmt::format("ALTER USER {} SET STATUS {}", backtick_name(user), suspend ? "SUSPENDED" : "ACTIVE"),
                       fmt::format("{} {}", suspend ? "Suspended" : "Reactivated", user));
}

// The built-in test ignores case, so "Admin" is refused before any statement is built.
AdminActions drop_role(std::string_view role) {
  if (is_builtin_role(role)) return std::unexpected(fmt::format("{} is built in and cannot be dropped.", role));
  return std::vector{system_action(fmt::format("DROP ROLE {} IF EXISTS", backtick_name(role)), fmt::format("Dropped role {}", role))};
}

AdminAction drop_user(std::string_view user) {
  return system_action(fmt::format("DROP USER {} IF EXISTS", backtick_name(user)), fmt::format("Deleted user {}", user));
}

// The name is trimmed and lowered before it is checked, and statement and message both use that
// form: " Sales " creates and reports "sales".
AdminActions create_database(std::string_view name) {
  std::string normal(trimmed(name));
  for (char& c : normal) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (auto ok = check_database_name(normal); !ok) return std::unexpected(ok.error());
  return std::vector{AdminAction{fmt::format("CREATE DATABASE {} IF NOT EXISTS", backtick_name(normal)), {}, "",
                                 fmt::format("Created database {}", normal)}};
}

AdminActions drop_database(std::string_view name) {
  if (name == "system") return std::unexpected(std::string("The system database cannot be dropped."));
  return std::vector{AdminAction{fmt::format("DROP DATABASE {} IF EXISTS", backtick_name(name)), {}, "",
                                 fmt::format("Dropped database {}", name)}};
}

// The engine is written into the statement as a keyword, so the mode is first held to the two
// known spellings, and anything but "hybrid" can then safely map to RESIDENT.
AdminActions set_database_engine(std::string_view name, std::string_view mode) {
  if (mode != "hybrid" && mode != "resident") return std::unexpected(fmt::format("{} is not an engine mode.", mode));
  if (name == "system") return std::unexpected(std::string("The system database is always resident."));
  return std::vector{AdminAction{fmt::format("ALTER DATABASE {} SET ENGINE {}", backtick_name(name), mode == "hybrid" ? "HYBRID" : "RESIDENT"),
                                 {}, "", fmt::format("{} now uses the {} engine", name, mode)}};
}

// The ids are sent as one list parameter, so a single statement covers them all. The count only
// selects the wording of the message and is not compared with the number of ids.
AdminAction stop_queries(const std::vector<std::string>& query_ids, std::size_t count) {
  BoltValue::List ids;
  for (const auto& id : query_ids) ids.push_back(BoltValue::string(id));
  return AdminAction{"TERMINATE TRANSACTIONS $ids", {{"ids", BoltValue::list(std::move(ids))}}, "",
                     count == 1 ? std::string("Stopped the query") : fmt::format("Stopped {} queries", count)};
}

// Integers become decimal text, so a column may arrive as a number or a string. A missing column,
// a null and any other kind all give an empty string.
std::string column_text(const ClientResult& result, const BoltValue::List& row, std::string_view column) {
  const BoltValue* v = column_value(result, row, column);
  if (!v) return {};
  if (v->is(BoltValue::Kind::Int)) return std::to_string(v->as_int());
  if (v->is(BoltValue::Kind::String)) return v->as_string();
  return {};
}

// A missing column or a value that is not a boolean reads as false.
bool column_bool(const ClientResult& result, const BoltValue::List& row, std::string_view column) {
  const BoltValue* v = column_value(result, row, column);
  return v && v->is(BoltValue::Kind::Bool) && v->as_bool();
}

// Failing to connect or to run the probe fails the whole call. After that, each section holds its
// own rows or error, so a user who may not read SHOW USERS can still get the databases. The
// latency covers connecting plus the first round trip, not the SHOW statements.
Fallible<Dashboard> refresh_dashboard(const ServerTarget& target, const ClientOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  auto probe = client->run("RETURN 1", "", {}, 1);
  if (!probe) return std::unexpected(probe.error().display());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Dashboard d;
  d.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
  d.server = client->server();
  d.user = target.user;

  d.databases = read_rows<DatabaseRow>(*client, "SHOW DATABASES", "", [](const ClientResult& r, const BoltValue::List& v) {
    return DatabaseRow{column_text(r, v, "name"), column_text(r, v, "currentStatus"), column_text(r, v, "engine"),
                       column_bool(r, v, "home"), column_bool(r, v, "default")};
  });
  if (d.databases) {
    std::stable_sort(d.databases->begin(), d.databases->end(), [](const DatabaseRow& a, const DatabaseRow& b) {
      // false sorts before true, so "system" comes last and the rest go by name: system, sales,
      // books becomes books, sales, system.
      return std::pair{a.name == "system", std::string_view(a.name)} < std::pair{b.name == "system", std::string_view(b.name)};
    });
  }
  d.transactions =
      read_rows<TransactionRow>(*client, "SHOW TRANSACTIONS", "", [](const ClientResult& r, const BoltValue::List& v) {
        return TransactionRow{column_text(r, v, "queryId"),      column_text(r, v, "username"),
                              column_text(r, v, "database"),     column_text(r, v, "query"),
                              column_text(r, v, "connectionId"), parse_signed(column_text(r, v, "elapsedTimeMillis"))};
      });
  if (d.transactions) {
    // The dashboard never lists its own reading statement.
    std::erase_if(*d.transactions, [&](const TransactionRow& t) { return t.connection_id == client->connection_id(); });
  }
  d.users = read_rows<UserRow>(*client, "SHOW USERS", "system", [](const ClientResult& r, const BoltValue::List& v) {
    UserRow u{column_text(r, v, "user"), {}, std::nullopt, column_bool(r, v, "suspended"),
              column_bool(r, v, "passwordChangeRequired")};
    // PUBLIC is left out of the list, and so are entries that are not strings.
    if (const BoltValue* roles = column_value(r, v, "roles"); roles && roles->is(BoltValue::Kind::List)) {
      for (const auto& role : roles->as_list()) {
        if (role.is(BoltValue::Kind::String) && role.as_string() != "PUBLIC") u.roles.push_back(role.as_string());
      }
    }
    // An empty home text leaves the optional unset.
    if (std::string home = column_text(r, v, "home"); !home.empty()) u.home = std::move(home);
    return u;
  });
  auto members = read_rows<std::pair<std::string, std::string>>(
      *client, "SHOW ROLES WITH USERS", "system",
      [](const ClientResult& r, const BoltValue::List& v) { return std::pair{column_text(r, v, "role"), column_text(r, v, "member")}; });
  if (!members) {
    d.roles = std::unexpected(std::move(members.error()));
  } else {
    // The server's rows are role and member pairs, folded here into one entry per role in order of
    // first appearance. (reader, ann), (editor, ""), (reader, bob) gives reader with ann and bob,
    // and editor with no members.
    std::vector<RoleRow> roles;
    for (auto& [role, member] : *members) {
      auto it = std::find_if(roles.begin(), roles.end(), [&](const RoleRow& x) { return x.role == role; });
      if (it == roles.end()) it = roles.insert(roles.end(), RoleRow{role, {}});
      if (!member.empty()) it->members.push_back(std::move(member));
    }
    d.roles = std::move(roles);
  }
  return d;
}

// An empty type_to_confirm means that no typing is asked for.
bool confirmation_typed(const PendingConfirmation& c) {
  return c.type_to_confirm.empty() || confirmation_matches(c.typed, c.type_to_confirm);
}

// Performs no I/O itself. The message is taken by value so that the branches can move its contents
// into the state.
void admin_apply(DashboardState& st, AdminMessage message, std::vector<Effect>& effects) {
  namespace m_ = admin_msg;
  // A request made while a refresh is running is dropped. The generation is raised before it is
  // copied into the job, so the answer carries the number that Loaded compares.
  auto refresh = [&] {
    if (st.refreshing) return;
    st.refreshing = true;
    ++st.generation;
    effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::RefreshDashboard{st.generation})}});
  };
  // Actions that arrive while another job is running are dropped, not queued. Only Finished clears
  // busy.
  auto submit = [&](std::vector<AdminAction> actions) {
    if (st.busy || actions.empty()) return;
    st.busy = true;
    st.status = AdminStatus{};
    effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::RunAdminStatements{std::move(actions)})}});
  };
  auto failed = [&](std::string text) { st.status.state = AdminStatus::Failed{std::move(text)}; };
  // If no password can be generated the form opens with an empty one, which check_admin_password
  // refuses until the user types another.
  auto password = [&]() -> std::string {
    auto p = generate_password();
    return p ? std::move(*p) : std::string();
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, m_::Refresh>) {
          refresh();
        } else if constexpr (std::is_same_v<M, m_::Reset>) {
          // Raising the generation makes the answer of a refresh still in flight stale, so it
          // cannot refill the data cleared here. busy is left as it is.
          ++st.generation;
          st.data.reset();
          st.refreshing = false;
          st.pending.reset();
          st.new_user.reset();
          st.set_password.reset();
          st.status = AdminStatus{};
        } else if constexpr (std::is_same_v<M, m_::Loaded>) {
          // An outdated answer must not clear refreshing either, because that flag may belong to a
          // newer job.
          if (m.generation != st.generation) return;
          st.refreshing = false;
          st.data = std::move(m.result);
        } else if constexpr (std::is_same_v<M, m_::Run>) {
          submit(std::move(m.actions));
        } else if constexpr (std::is_same_v<M, m_::Ask>) {
          st.pending = std::move(m.confirmation);
        } else if constexpr (std::is_same_v<M, m_::Confirm>) {
          // The typed text is checked again here, so a Confirm message alone does not run the
          // actions.
          if (!st.pending || !confirmation_typed(*st.pending)) return;
          submit(std::exchange(st.pending, std::nullopt)->actions);
        } else if constexpr (std::is_same_v<M, m_::EditConfirmTyped>) {
          if (st.pending) st.pending->typed = std::move(m.text);
        } else if constexpr (std::is_same_v<M, m_::CancelAsk>) {
          st.pending.reset();
        } else if constexpr (std::is_same_v<M, m_::Finished>) {
          st.busy = false;
          // The forms close only on success; after a failure they keep their input for another
          // try. This test has to precede the moves out of m.result below.
          if (m.result) {
            st.new_user.reset();
            st.set_password.reset();
          }
          st.status.state = m.result ? AdminStatus::State(AdminStatus::Done{std::move(*m.result)})
                                     : AdminStatus::State(AdminStatus::Failed{std::move(m.result.error())});
          // Clearing the flag forces a new refresh even if one is running, since that one may have
          // read the server before the change. With generation 4 in flight, the new job gets 5 and
          // the answer for 4 is ignored.
          st.refreshing = false;
          refresh();
        } else if constexpr (std::is_same_v<M, m_::OpenNewUser>) {
          st.new_user = NewUserForm{"", password(), {}, false};
        } else if constexpr (std::is_same_v<M, m_::EditNewUser>) {
          // An edit that arrives after the dialog was closed does not open it again.
          if (st.new_user) st.new_user = std::move(m.form);
        } else if constexpr (std::is_same_v<M, m_::SubmitNewUser>) {
          if (!st.new_user) return;
          const NewUserForm& f = *st.new_user;
          // The name is trimmed but the password is passed as typed. The form stays open until
          // Finished reports success.
          auto actions = create_user(trimmed(f.name), f.password, f.change_required, f.roles);
          if (!actions) return failed(std::move(actions.error()));
          submit(std::move(*actions));
        } else if constexpr (std::is_same_v<M, m_::OpenSetPassword>) {
          st.set_password = SetPasswordForm{std::move(m.user), password(), false};
        } else if constexpr (std::is_same_v<M, m_::EditSetPassword>) {
          if (st.set_password) st.set_password = std::move(m.form);
        } else if constexpr (std::is_same_v<M, m_::SubmitSetPassword>) {
          if (!st.set_password) return;
          const SetPasswordForm& f = *st.set_password;
          auto actions = set_user_password(f.user, f.password, f.change_required);
          if (!actions) return failed(std::move(actions.error()));
          submit(std::move(*actions));
        } else if constexpr (std::is_same_v<M, m_::CloseUserDialogs>) {
          st.new_user.reset();
          st.set_password.reset();
        } else if constexpr (std::is_same_v<M, m_::EditNewRole>) {
          st.new_role = std::move(m.text);
        } else if constexpr (std::is_same_v<M, m_::AddRole>) {
          auto actions = create_role(trimmed(st.new_role));
          if (!actions) return failed(std::move(actions.error()));
          // The trimmed view points into new_role, so clearing has to wait until create_role has
          // copied the name into its actions. A refused name stays in the field.
          st.new_role.clear();
          submit(std::move(*actions));
        } else if constexpr (std::is_same_v<M, m_::EditNewDatabase>) {
          st.new_database = std::move(m.text);
        } else if constexpr (std::is_same_v<M, m_::CreateDatabase>) {
          auto actions = create_database(st.new_database);
          if (!actions) return failed(std::move(actions.error()));
          st.new_database.clear();
          submit(std::move(*actions));
        } else if constexpr (std::is_same_v<M, m_::DismissStatus>) {
          st.status = AdminStatus{};
        }
      },
      message);
}

}  // namespace qdb::app
