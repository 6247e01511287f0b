// statement_parser.h: the server's small statement language of durable
// subscriptions and read replicas: CREATE, ALTER and DROP SUBSCRIPTION, SHOW
// SUBSCRIPTIONS and SHOW REPLICAS, with the selectors (FOR (n:Label) ON
// CREATE, ...) and the OPTIONS map of CREATE. Word based: a name, pattern or
// value is always one word; names may stand in backticks and start values in
// quotes, nothing else is unescaped. Builds the engine's values and touches
// no engine state. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "changes/subscriptions/definition.h"
#include "changes/subscriptions/subscription_service.h"
#include "session/statement_text.h"
#include "util/error.h"

namespace qdb::subscriptions {

using session::Parsed;

using AlterAction = AlterSubscription;

struct SubscriptionStatement {
  struct Create {
    std::string name;
    std::string database;
    std::vector<Selector> selectors;
    SubscriptionOptions options;
  };
  struct Drop {
    std::string name;
    bool if_exists = false;
  };
  struct Alter {
    std::string name;
    AlterAction action;
  };
  struct ShowSubscriptions {};
  struct ShowReplicas {};
  std::variant<Create, Drop, Alter, ShowSubscriptions, ShowReplicas> statement;
};

struct SubscriptionParseError {
  enum class Kind : std::uint8_t { Syntax, InvalidSelector };
  Kind kind = Kind::Syntax;
  std::string message;
};

using SubscriptionParse = std::expected<SubscriptionStatement, SubscriptionParseError>;

// None when the text is no subscription statement, so RUN goes on.
std::optional<SubscriptionParse> parse_subscription_statement(std::string_view text);

// The selectors of the words after the database name, and the words they
// did not consume (a tail of the input); or the selector's message.
struct SelectorParse {
  std::vector<Selector> selectors;
  std::span<const std::string_view> rest;
};
Parsed<SelectorParse> parse_subscription_selector(std::span<const std::string_view> words);
// The text after OPTIONS (its words joined with single spaces).
Parsed<SubscriptionOptions> parse_subscription_options(std::string_view text);
// "changes", "keys" or "full", trimmed, in any ASCII case.
std::optional<PayloadMode> parse_payload_mode(std::string_view text);

// Every leading and trailing c removed.
std::string_view trim_char(std::string_view text, char c);
// Every trailing c removed.
std::string_view trim_end_char(std::string_view text, char c);
// Every leading and trailing single or double quote removed.
using session::trim_quotes;
// Names: backticks around removed. Start values: quotes around removed.
std::string unquote_name(std::string_view word);
std::string unquote_literal(std::string_view word);
// The display text of an engine error.
std::string error_text(const EngineError& e);
SubscriptionParseError syntax_error(std::string message);

}  // namespace qdb::subscriptions
