// Subscription statements (CREATE, ALTER, DROP SUBSCRIPTION, SHOW
// SUBSCRIPTIONS), SHOW REPLICAS and the consumer procedures
// qdb.subscription.read, .ack and .nack, answered by the server itself.
#include <fmt/format.h>

#include "query/exec/yield_resolution.h"
#include "session/listing_rows.h"
#include "session/session.h"
#include "session/statement_text.h"
#include "subscriptions/statement_parser.h"
#include "text/unicode.h"
#include "value/settings.h"

namespace qdb::session {

namespace {

using subscriptions::SubscriptionParseError;
using subscriptions::SubscriptionStatement;

// The trailing dot is part of the match, so a call reaches answer_subscription_call on its prefix
// alone; a name behind the dot that no branch knows is refused there.
constexpr std::string_view kProcedurePrefix = "call qdb.subscription.";

// The value under exactly that key of a map; none otherwise.
const Value* engine_map_get(const Value& value, std::string_view key) {
  // Options of the wrong kind, such as a string where a map belongs, read as a map without keys,
  // so the readers below fall back to their defaults.
  if (!value.is(Value::Kind::Map)) return nullptr;
  return value.as_map().find(key);
}

// Accepts one id or a list of ids. A lone string gives a list of one, and a value that is neither
// string nor list gives an empty one.
std::vector<std::string> value_to_strings(const Value& value) {
  std::vector<std::string> out;
  if (value.is(Value::Kind::String)) {
    out.emplace_back(value.as_string());
  } else if (value.is(Value::Kind::List)) {
    for (const Value& item : value.as_list()) {
      // Items that are not strings are passed over without an error: ['a', 7, 'b'] gives a and b.
      if (item.is(Value::Kind::String)) out.emplace_back(item.as_string());
    }
  }
  return out;
}

// The cells of delivery_row have to follow the order of kDeliveryColumns, because a YIELD later
// picks cells by column position.
ServerRows delivery_rows(const std::vector<Delivery>& deliveries) {
  ServerRows out{kDeliveryColumns, {}};
  out.rows.reserve(deliveries.size());
  for (const Delivery& d : deliveries) out.rows.push_back(delivery_row(d));
  return out;
}

ServerRows ack_count_result(std::uint64_t n) { return ServerRows{{"acked"}, {{saturating_integer(n)}}}; }
ServerRows nack_count_result(std::uint64_t n) { return ServerRows{{"nacked"}, {{saturating_integer(n)}}}; }

// "max": 0 reads one, at most 10000; anything but a non-negative integer 100.
std::uint64_t read_count(const Value* v) {
  // The null case covers both a call without options and options without the key. Negative numbers
  // must leave here, before the cast below: -1 as an unsigned number would be huge and clamp to
  // 10000 instead of giving 100.
  if (v == nullptr || !v->is(Value::Kind::Int) || v->as_int() < 0) return 100;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v->as_int()), 1, 10000);
}

// The wait is held between 0 and 25000 ms, so one call cannot ask for more: -5 gives 0 and 60000
// gives 25000. A missing or non-integer value means no wait.
std::chrono::milliseconds wait_of(const Value* v) {
  if (v == nullptr || !v->is(Value::Kind::Int)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::clamp<std::int64_t>(v->as_int(), 0, 25000));
}

// Takes a duration string or a positive integer of milliseconds. Anything else, an unparsable
// string included, gives zero rather than an error. Unlike wait_of, it sets no upper bound.
std::chrono::milliseconds retry_of(const Value* v) {
  if (v == nullptr) return std::chrono::milliseconds(0);
  if (v->is(Value::Kind::String)) {
    const auto d = parse_duration_setting(v->as_string());
    if (!d) return std::chrono::milliseconds(0);
    // Whole milliseconds only: 1 second and 500000000 nanos give 1000 + 500 = 1500, while a rest
    // below 1000000 nanos is dropped.
    return std::chrono::milliseconds(d->seconds * 1000 + d->nanos / 1'000'000);
  }
  if (v->is(Value::Kind::Int) && v->as_int() > 0) return std::chrono::milliseconds(v->as_int());
  return std::chrono::milliseconds(0);
}

}  // namespace

// The first missing privilege ends the check and is the error returned. Execution is checked on
// "system" for the named procedure, traverse and read on the subscription's own database, so the
// caller has to look that database up first.
Result<> Session::check_subscription_privileges(std::string_view procedure, std::string_view database) {
  QDB_TRY(manager->require_privilege(*principal, server::kPrivilegeExecuteAdmin, "system", procedure));
  QDB_TRY(manager->require_privilege(*principal, server::kPrivilegeTraverse, database, "*"));
  return manager->require_privilege(*principal, server::kPrivilegeRead, database, "*");
}

// The first half of the pair tells whether the statement was one of these. With false nothing has
// been sent and no session field changed, so the caller can still treat the query as something
// else; with true the second half is the outcome of sending the answer.
std::pair<bool, IoResult<>> Session::run_subscription_statement(Transport& t, std::string_view query,
                                                                const ValueMap& params) {
  const std::string_view text = trim_white_space(query);
  const bool call = istarts_with(text, kProcedurePrefix);
  std::optional<subscriptions::SubscriptionParse> parsed;
  if (!call) {
    parsed = subscriptions::parse_subscription_statement(query);
    if (!parsed) return {false, {}};
  }
  // Set only once the statement is known to belong here, and before the first possible answer, so
  // refusals below also run with these values.
  statement_database = "system";
  result_type = "s";
  result_stats = {};
  // Checked before the parse result is looked at: a malformed statement inside an explicit
  // transaction gets this message, not its syntax error.
  if (tx_database) {
    return {true, send_failure(t, status::kSemanticError,
                               "subscription statements must run as auto-commit statements, not inside an explicit "
                               "transaction")};
  }
  if (call) return {true, answer_subscription_call(t, query, params)};
  // Two layers: the optional said whether the text is such a statement, the expected inside it
  // says whether it parsed.
  if (!*parsed) {
    const SubscriptionParseError& e = parsed->error();
    // A bad FOR clause has a status code of its own; other parse errors share the syntax error
    // code.
    const bool selector = e.kind == SubscriptionParseError::Kind::InvalidSelector;
    return {true, send_failure(t, selector ? status::subscription_code(SubscriptionErrorKind::InvalidSelector)
                                           : status::kSyntaxError,
                               e.message)};
  }
  const auto failed = [&](const EngineError& e) {
    return std::pair{true, send_failure(t, status::status_code_for_error(e), e.to_string())};
  };
  // CREATE, ALTER and DROP fail on a refusal from this check, while the two SHOW listings use it
  // as a filter.
  const auto may_alter = [&](std::string_view database) {
    return manager->require_privilege(*principal, server::kPrivilegeAlterDatabase, database, "*");
  };
  SubscriptionStatement& statement = **parsed;
  Result<ServerRows> answer = std::visit(
      [&](auto& s) -> Result<ServerRows> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SubscriptionStatement::Create>) {
          // Has to come before the create call, which moves the database name out of the
          // statement.
          QDB_TRY(may_alter(s.database));
          QDB_TRY(manager->create_subscription(std::move(s.name), std::move(s.database), std::move(s.selectors),
                                               std::move(s.options)));
          return ServerRows{};
        } else if constexpr (std::is_same_v<S, SubscriptionStatement::Drop>) {
          // The statement names only the subscription, but the privilege is held on a database, so
          // the lookup must come first.
          auto database = manager->subscription_database(s.name);
          if (!database) {
            // IF EXISTS on a missing subscription: nothing to check or do.
            if (s.if_exists && database.error().kind() == EngineError::Kind::Subscription) return ServerRows{};
            return Unexpected(std::move(database.error()));
          }
          // IF EXISTS excuses only a missing subscription. One that exists still needs the
          // privilege.
          QDB_TRY(may_alter(*database));
          QDB_TRY(manager->drop_subscription(s.name));
          return ServerRows{};
        } else if constexpr (std::is_same_v<S, SubscriptionStatement::Alter>) {
          const std::string database = QDB_TRY(manager->subscription_database(s.name));
          QDB_TRY(may_alter(database));
          QDB_TRY(manager->alter_subscription(s.name, s.action));
          return ServerRows{};
        } else if constexpr (std::is_same_v<S, SubscriptionStatement::ShowSubscriptions>) {
          ServerRows out{kSubscriptionColumns, {}};
          for (const SubscriptionListingRow& row : manager->show_subscriptions()) {
            // A subscription on a database the user may not alter is left out silently, so the
            // listing can be empty without being an error.
            if (may_alter(row.definition.database)) out.rows.push_back(subscription_row(row));
          }
          return out;
        } else {
          // Reached by elimination for SHOW REPLICAS. A further alternative of the variant would
          // compile and land here too, so it needs its own branch above.
          ServerRows out{kReplicaColumns, {}};
          for (const server::ReplicaStatus& r : manager->show_replicas()) {
            if (may_alter(r.name)) out.rows.push_back(replica_status_row(r));
          }
          return out;
        }
      },
      statement.statement);
  // Errors of every branch meet here, so a branch only returns its error and never sends anything
  // itself.
  if (!answer) return failed(answer.error());
  return {true, send_run_success(t, std::move(*answer))};
}

// Works in a fixed order: parse the call, check the name argument, find the database, check
// privileges, run the procedure, then narrow the columns to the YIELD. Exactly one answer is sent
// on each path.
IoResult<> Session::answer_subscription_call(Transport& t, std::string_view query, const ValueMap& params) {
  auto call = manager->single_procedure_call(query, params);
  if (!call) return send_failure(t, status::kSyntaxError, call.error().to_string());
  // The call parsed without error but is not a lone procedure call, for example because other
  // clauses surround it.
  if (!*call) return send_failure(t, status::kSyntaxError, "qdb.subscription procedures run as a single CALL [YIELD …]");
  const exec::SingleProcedureCall& c = **call;
  if (c.args.empty() || !c.args[0].is(Value::Kind::String)) {
    return send_failure(t, status::kSyntaxError, "the first argument is the subscription name");
  }
  const std::string name(c.args[0].as_string());
  // The lambda gives QDB_TRY a place to return to: an error ends up in rows and is sent as a
  // failure below, instead of leaving the method unanswered.
  Result<ServerRows> rows = [&]() -> Result<ServerRows> {
    const std::string database = QDB_TRY(manager->subscription_database(name));
    // Runs before the name is compared, so a user without the privileges gets the privilege error
    // even for an unknown procedure.
    QDB_TRY(check_subscription_privileges(c.name, database));
    if (c.name == "qdb.subscription.read") {
      const Value* options = c.args.size() >= 2 ? &c.args[1] : nullptr;
      const Value* consumer = options != nullptr ? engine_map_get(*options, "consumer") : nullptr;
      // The one option without a default: a read must say which consumer it is for.
      if (consumer == nullptr || !consumer->is(Value::Kind::String)) {
        return Unexpected(EngineError::query("qdb.subscription.read($name, {consumer: 'name'}) needs a consumer"));
      }
      const std::uint64_t max = read_count(options != nullptr ? engine_map_get(*options, "max") : nullptr);
      const auto wait = wait_of(options != nullptr ? engine_map_get(*options, "waitMs") : nullptr);
      return delivery_rows(QDB_TRY(manager->read_subscription(name, consumer->as_string(), max, wait)));
    }
    // A missing second argument is passed on as an empty list of ids, not refused here.
    const std::vector<std::string> ids = c.args.size() >= 2 ? value_to_strings(c.args[1]) : std::vector<std::string>{};
    if (c.name == "qdb.subscription.ack") return ack_count_result(QDB_TRY(manager->ack(name, ids)));
    if (c.name == "qdb.subscription.nack") {
      const Value* options = c.args.size() >= 3 ? &c.args[2] : nullptr;
      const auto retry = retry_of(options != nullptr ? engine_map_get(*options, "retryIn") : nullptr);
      return nack_count_result(QDB_TRY(manager->nack(name, ids, retry)));
    }
    return Unexpected(EngineError::query(fmt::format("unknown procedure `{}`", c.name)));
  }();
  if (!rows) return send_failure(t, status::status_code_for_error(rows.error()), rows.error().to_string());
  if (!c.yields) return send_run_success(t, std::move(*rows));
  auto selected = exec::resolve_yields(c.name, rows->columns, *c.yields);
  if (!selected) return send_failure(t, status::kSyntaxError, selected.error().text());
  // The positions index the full row and the names head the new columns: positions {2, 0} turn the
  // row [a, b, c] into [c, a].
  ServerRows yielded{std::move(selected->names), {}};
  yielded.rows.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    std::vector<Value> picked;
    picked.reserve(selected->positions.size());
    for (std::size_t i : selected->positions) picked.push_back(row[i]);
    yielded.rows.push_back(std::move(picked));
  }
  return send_run_success(t, std::move(yielded));
}

}  // namespace qdb::session
