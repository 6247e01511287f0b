/*
 * Checks the subscription parser at three levels: whole statements, the selector part as a list of
 * words, and the OPTIONS map as text. For the first two, the parsed result is flattened into one
 * short string, so that a table row can state shape and error alike as plain text. Options are
 * instead compared as a complete struct against the defaults plus the row's changes. Error
 * messages are matched word for word, so rewording one in the parser means editing its rows here.
 */
#include "subscriptions/statement_parser.h"

#include <gtest/gtest.h>

#include "session/statement_text.h"

namespace qdb::subscriptions {
namespace QDB_FILE_LOCAL {

using Kind = SelectorOperation::Kind;
using Statement = SubscriptionStatement;

// Splits text the way the selector parser expects its input. The result holds views and not
// copies, so the text behind them must outlive it; the callers here pass table literals.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  // The cursor that next_word moves forward on each call. An empty word marks the end of the text
  // and stops the loop.
  std::size_t at = 0;
  for (auto w = session::next_word(text, at); !w.empty(); w = session::next_word(text, at)) out.push_back(w);
  return out;
}

// A short text of a parse: the statement's shape, or "syntax: ..." /
// "selector: ..." with the message, or "none".
std::string outcome(std::string_view text) {
  // The result has two layers: an empty optional means the text is not a subscription statement at
  // all, and a filled one holds either the statement or an error.
  const auto parsed = parse_subscription_statement(text);
  // The outer layer has to be tested first, since dereferencing an empty optional is undefined.
  // "SHOW SUBSCRIPTION" ends here, while "SHOW SUBSCRIPTIONS now" goes on and yields a syntax
  // error.
  if (!parsed) return "none";
  if (!*parsed) {
    // Any kind other than Syntax is printed as "selector: ". Faults inside OPTIONS count as
    // syntax: payload: 'all' gives "syntax: payload must be ...".
    return std::string(parsed->error().kind == SubscriptionParseError::Kind::Syntax ? "syntax: " : "selector: ") +
           parsed->error().message;
  }
  // std::visit needs the same return type for every alternative, so the lambda states std::string,
  // and literals and joined strings both convert to it.
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // if constexpr drops the branches that do not match S. With a plain if, each branch would
        // have to compile for every alternative, and members such as selectors or if_exists are
        // not on all of them.
        if constexpr (std::is_same_v<S, Statement::Create>) {
          std::string out = "create " + s.name + " on " + s.database;
          // The bar goes before each selector, so a statement with none reads "create s on d
          // payload changes". display() writes its own variable name: (o:Order) comes back as
          // (n:Order).
          for (const Selector& sel : s.selectors) out += " | " + sel.display();
          // The payload is printed even when the statement gives none, which makes the default
          // "changes" visible. It is the one option shown; start and ackTimeout in the long CREATE
          // row leave no trace in the string.
          out += std::string(" payload ") + payload_mode_name(s.options.payload);
          return out;
        } else if constexpr (std::is_same_v<S, Statement::Drop>) {
          // The parentheses are required, because + binds tighter than ?: and would otherwise
          // become part of the condition.
          return "drop " + s.name + (s.if_exists ? " if exists" : "");
        } else if constexpr (std::is_same_v<S, Statement::Alter>) {
          // ALTER holds a second variant for its action, so a nested visit is needed. The inner
          // lambda captures by reference to reach the subscription's name in s.
          return std::visit(
              [&](const auto& a) -> std::string {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, AlterSubscription::Pause>) return "pause " + s.name;
                if constexpr (std::is_same_v<A, AlterSubscription::Resume>) return "resume " + s.name;
                if constexpr (std::is_same_v<A, AlterSubscription::DropConsumer>) {
                  return "drop consumer " + a.consumer + " of " + s.name;
                }
                if constexpr (std::is_same_v<A, AlterSubscription::Reset>) {
                  // A reset without CONSUMER leaves the optional empty and prints "*": RESET TO
                  // 'earliest' gives "reset * of s to earliest", and RESET CONSUMER c TO now gives
                  // "reset c of s to now".
                  return "reset " + a.consumer.value_or("*") + " of " + s.name + " to " + a.start.display();
                }
              },
              s.action.action);
        } else if constexpr (std::is_same_v<S, Statement::ShowSubscriptions>) {
          return "show subscriptions";
        } else {
          // Catches whatever alternative is left, so a new statement type needs its own branch
          // above this one or it will print as "show replicas".
          return "show replicas";
        }
      },
      (*parsed)->statement);
}

// The line between "none" and an error is drawn by the leading keywords: once they match, a bad
// remainder is an error, and until then the text is left to others. CREATE (n:Subscription) must
// therefore stay "none".
TEST(SubscriptionParser, Statements) {
  struct Case {
    std::string_view text;
    // The exact string that the outcome() function must return for the text.
    std::string_view outcome;
  };
  const Case cases[] = {
      {"show subscriptions", "show subscriptions"},
      {"SHOW SUBSCRIPTIONS;", "show subscriptions"},
      {"SHOW SUBSCRIPTION", "none"},
      {"SHOW SUBSCRIPTIONS now", "syntax: expected SHOW SUBSCRIPTIONS"},
      {"SHOW REPLICAS", "show replicas"},
      {"show replicas;", "show replicas"},
      {"SHOW REPLICAS ;", "syntax: expected SHOW REPLICAS"},
      {"CREATE SUBSCRIPTIONS s ON DATABASE d", "none"},
      {"DROP SUBSCRIPTIONS s", "none"},
      {"DROP SUBSCRIPTION", "syntax: expected a subscription name"},
      {"DROP SUBSCRIPTION;", "syntax: expected a subscription name"},
      {"DROP SUBSCRIPTION `orders`", "drop orders"},
      {"drop subscription orders if exists", "drop orders if exists"},
      {"DROP SUBSCRIPTION orders IF", "syntax: expected DROP SUBSCRIPTION <name> [IF EXISTS]"},
      {"CREATE SUBSCRIPTION s ON DATABASE d", "create s on d payload changes"},
      {"CREATE SUBSCRIPTION s ON DATABASE `d`; ", "create s on d payload changes"},
      {"CREATE SUBSCRIPTION s ON DATABASE d OPTIONS {payload: 'keys'}", "create s on d payload keys"},
      {"CREATE SUBSCRIPTION s ON DATABASE d junk", "syntax: expected OPTIONS {...} after the database name"},
      {"CREATE SUBSCRIPTION s ON d", "syntax: expected CREATE SUBSCRIPTION <name> ON DATABASE <database> [OPTIONS {...}]"},
      {"CREATE SUBSCRIPTION s ON DATABASE d FOR (n) ON CREATE", "selector: expected (n:Label), got (n)"},
      {"CREATE SUBSCRIPTION s ON DATABASE d OPTIONS {payload: 'all'}",
       "syntax: payload must be 'changes', 'keys' or 'full'"},
      {"CREATE SUBSCRIPTION orders ON DATABASE shop FOR (o:Order) ON CREATE, PROPERTY status UPDATE FOR "
       "()-[r:PLACED]->() ON DELETE OPTIONS {start: 'earliest', payload: 'full', ackTimeout: '1m'}",
       "create orders on shop | FOR (n:Order) ON CREATE, PROPERTY status UPDATE | FOR ()-[r:PLACED]->() ON DELETE "
       "payload full"},
      {"ALTER SUBSCRIPTION s RESET TO 'earliest'", "reset * of s to earliest"},
      {"ALTER SUBSCRIPTION s RESET CONSUMER c TO now", "reset c of s to now"},
      {"ALTER SUBSCRIPTION s RESET TO 'yesterday'", "syntax: change stream: malformed change id"},
      {"ALTER SUBSCRIPTION s PAUSE", "pause s"},
      {"alter subscription s resume;", "resume s"},
      {"ALTER SUBSCRIPTION s DROP CONSUMER `c1`", "drop consumer c1 of s"},
      {"ALTER SUBSCRIPTION s STOP",
       "syntax: expected ALTER SUBSCRIPTION <name> PAUSE | RESUME | RESET [CONSUMER <c>] TO "
       "'<now|earliest|snapshot|change id>' | DROP CONSUMER <c>"},
      // Only backticks are removed from names.
      {"DROP SUBSCRIPTION 'orders'", "drop 'orders'"},
      {"DROP SUBSCRIPTION ``", "drop "},
      {"MATCH (n) RETURN n", "none"},
      {"CREATE (n:Subscription)", "none"},
      {"SHOW", "none"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all failing rows, each with its statement
  // text.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(SubscriptionParser, Selectors) {
  struct Case {
    // Split by words_of before parsing. A pattern has to be a single word, which is why "(p
    // :Person)" fails with a message that quotes just "(p".
    std::string_view words;
    std::string_view result;  // the selectors' texts and the words left, or the message
  };
  // Operations are separated by commas and not by spaces: "CREATE , DELETE" gives two, while
  // "CREATE DELETE" is read as one unknown operation. Keywords match in any case, but words left
  // over keep theirs, as "options {}" shows.
  const Case cases[] = {
      {"FOR (p:Person) ON CREATE,DELETE", "FOR (n:Person) ON CREATE, DELETE |"},
      {"FOR (p:Person) ON CREATE , DELETE", "FOR (n:Person) ON CREATE, DELETE |"},
      {"FOR (:Person) ON UPDATE", "FOR (n:Person) ON UPDATE |"},
      {"FOR (:`Person`) ON UPDATE", "FOR (n:Person) ON UPDATE |"},
      {"FOR (p :Person) ON UPDATE", "expected a pattern such as (n:Label) or ()-[r:TYPE]->(), got (p"},
      {"FOR (p) ON CREATE", "expected (n:Label), got (p)"},
      {"FOR ()-[]->() ON CREATE", "expected ()-[r:TYPE]->(), got ()-[]->()"},
      {"FOR ()-[:]->() ON CREATE", "expected ()-[r:TYPE]->(), got ()-[:]->()"},
      {"FOR p:Person ON CREATE", "expected a pattern such as (n:Label) or ()-[r:TYPE]->(), got p:Person"},
      {"FOR ()-[r:KNOWS]->() ON LABEL ADDED",
       "unknown operation 'LABEL ADDED'; expected CREATE, DELETE, UPDATE, LABEL ADDED, LABEL REMOVED or PROPERTY "
       "<key> [CREATE|UPDATE|DELETE]"},
      {"FOR (p:Person) ON LABEL ADDED, LABEL REMOVED", "FOR (n:Person) ON LABEL ADDED, LABEL REMOVED |"},
      {"FOR (o:Order) ON PROPERTY status", "FOR (n:Order) ON PROPERTY status |"},
      {"FOR (o:Order) ON PROPERTY status SET", "expected CREATE, UPDATE or DELETE after PROPERTY status"},
      {"FOR (o:Order) ON PROPERTY `Status` UPDATE", "FOR (n:Order) ON PROPERTY Status UPDATE |"},
      {"FOR (o:Order) ON", "expected operations after FOR (o:Order) ON"},
      {"FOR (o:Order) ON OPTIONS {}", "expected operations after FOR (o:Order) ON"},
      {"FOR (o:Order) ON ,", "expected operations after FOR (o:Order) ON"},
      {"FOR (o:Order)", "expected ON after FOR (o:Order)"},
      {"FOR (o:Order) IN CREATE", "expected ON after FOR (o:Order)"},
      {"FOR", "expected a pattern after FOR"},
      {"FOR (o:Order) ON CREATE WHERE o.total > 5", "WHERE conditions on selectors are not supported yet"},
      {"FOR (o:Order) ON CREATE DELETE",
       "unknown operation 'CREATE DELETE'; expected CREATE, DELETE, UPDATE, LABEL ADDED, LABEL REMOVED or PROPERTY "
       "<key> [CREATE|UPDATE|DELETE]"},
      {"FOR (o:Order) ON CREATE FOR ()-[r:PLACED]->() ON DELETE",
       "FOR (n:Order) ON CREATE | FOR ()-[r:PLACED]->() ON DELETE |"},
      {"FOR (o:Order) ON CREATE OPTIONS {payload: 'full'}", "FOR (n:Order) ON CREATE | OPTIONS {payload: 'full'}"},
      {"for (o:Order) on create options {}", "FOR (n:Order) ON CREATE | options {}"},
      {"OPTIONS {payload: 'full'}", "| OPTIONS {payload: 'full'}"},
  };
  for (const Case& c : cases) {
    // Held in a named variable so that the words are still alive when parsed->rest is read further
    // down.
    const std::vector<std::string_view> words = words_of(c.words);
    const auto parsed = parse_subscription_selector(words);
    std::string got;
    if (!parsed) {
      // The error is the message itself, with no kind attached, so no prefix is added as in
      // outcome().
      got = parsed.error();
    } else {
      // Here the bar follows each selector and so divides the selectors from the words left over.
      // One selector and no rest gives "FOR (n:Person) ON UPDATE | ", which the trimming below
      // shortens to end in "|".
      for (const Selector& s : parsed->selectors) got += s.display() + " | ";
      // Without selectors the loop above writes nothing, so the bar is put in by hand and "OPTIONS
      // {payload: 'full'}" becomes "| OPTIONS {payload: 'full'}".
      if (parsed->selectors.empty()) got = "| ";
      for (std::string_view w : parsed->rest) got += std::string(w) + " ";
      while (got.ends_with(' ')) got.pop_back();
    }
    EXPECT_EQ(got, c.result) << c.words;
  }
}

// Numbers beyond the range are not treated alike: maxDeliveries 99999999999 is lowered to
// 4294967295, the largest 32-bit value, while maxInFlight 99999999999999999999, which exceeds 64
// bits, is an error. A repeated key takes its last value, and a bare ackTimeout of 45 means
// seconds.
TEST(SubscriptionParser, Options) {
  const SubscriptionOptions defaults;
  struct Case {
    std::string_view text;
    // Left empty when the parse must give exactly the defaults, as for "{}" and "{,,}", and also
    // in rows that expect an error.
    std::function<void(SubscriptionOptions&)> expect;  // applied to the defaults
    // Empty means the text must be accepted.
    std::string_view error;
  };
  const Case cases[] = {
      {"{}", {}, ""},
      {"{ }", {}, ""},
      {"{,,}", {}, ""},
      {"", {}, "OPTIONS must be a map such as {start: 'earliest'}"},
      {"{start: 'now'", {}, "OPTIONS must be a map such as {start: 'earliest'}"},
      {"{start}", {}, "expected key: value in OPTIONS, got 'start'"},
      {"{Start: 'now'}", {},
       "unknown subscription option 'Start'; expected start, payload, ackTimeout, maxDeliveries, maxInFlight, maxLag "
       "or consumerIdleTimeout"},
      {"{maxInFlight: 0}", {}, "maxInFlight must be a positive integer"},
      {"{maxInFlight: -1}", {}, "maxInFlight must be a positive integer"},
      {"{maxInFlight: 2.5}", {}, "maxInFlight must be a positive integer"},
      {"{maxInFlight: 99999999999999999999}", {}, "maxInFlight must be a positive integer"},
      {"{maxInFlight: '+7'}", [](SubscriptionOptions& o) { o.max_in_flight = 7; }, ""},
      {"{maxDeliveries: 99999999999}", [](SubscriptionOptions& o) { o.max_deliveries = 4294967295u; }, ""},
      {"{maxDeliveries: x}", {}, "maxDeliveries must be a positive integer"},
      {"{ackTimeout: 45}", [](SubscriptionOptions& o) { o.ack_timeout = Timeout{45, 0}; }, ""},
      {"{ackTimeout: '250ms'}", [](SubscriptionOptions& o) { o.ack_timeout = Timeout{0, 250'000'000}; }, ""},
      {"{ackTimeout: '0s'}", {}, "ackTimeout must be a duration such as '30s'"},
      {"{consumerIdleTimeout: '2h'}", [](SubscriptionOptions& o) { o.consumer_idle_timeout = Timeout{7200, 0}; }, ""},
      {"{consumerIdleTimeout: never}", {}, "consumerIdleTimeout must be a duration such as '30s'"},
      {"{maxLag: '10GiB'}", [](SubscriptionOptions& o) { o.max_lag = std::uint64_t{10} << 30; }, ""},
      {"{maxLag: 0}", {}, "maxLag must be a size such as '10GiB'"},
      {"{payload: ' FULL '}", [](SubscriptionOptions& o) { o.payload = PayloadMode::Full; }, ""},
      {"{payload: 'all'}", {}, "payload must be 'changes', 'keys' or 'full'"},
      {"{start: 'earliest', start: 'now'}",
       [](SubscriptionOptions& o) { o.start = SubscriptionStart{SubscriptionStart::Now{}}; }, ""},
      {"{start: 'yesterday'}", {}, "change stream: malformed change id"},
      {"{start: 'earliest', payload: 'keys', maxDeliveries: 3}",
       [](SubscriptionOptions& o) {
         // Three options in one map, to show that each takes effect and none resets another.
         o.start = SubscriptionStart{SubscriptionStart::Earliest{}};
         o.payload = PayloadMode::Keys;
         o.max_deliveries = 3;
       },
       ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_subscription_options(c.text);
    // Error rows are finished inside this block and leave through continue, so the code after it
    // can rely on an accepted row.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
      continue;
    }
    // Stops the test before *parsed is read, which would be undefined if the parse had failed.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    // A fresh copy for each row, so changes made for one row do not carry over to the next.
    SubscriptionOptions want = defaults;
    // The guard is needed because calling an empty std::function throws.
    if (c.expect) c.expect(want);
    // Compares the whole struct, so an option the row does not mention must still have its
    // default.
    EXPECT_TRUE(*parsed == want) << c.text;
  }
}

}  // namespace
}  // namespace qdb::subscriptions
