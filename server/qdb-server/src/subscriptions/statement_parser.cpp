/*
 * Turns the text of a subscription statement into a SubscriptionStatement, or tells the caller
 * that the text is something else. parse_subscription_statement decides that from the first two
 * words, and full_parse then works on the list of words by position and count. For CREATE the
 * words after the database go to the selector parser, which hands what it did not read to the
 * options parser. The words are views into the statement's text, which must stay alive while they
 * are in use.
 */
#include "subscriptions/statement_parser.h"

#include <fmt/format.h>

#include "text/unicode.h"
#include "value/settings.h"

namespace qdb::subscriptions {

namespace {

using session::iequals;
using session::next_word;

constexpr std::string_view kAlterForm =
    "expected ALTER SUBSCRIPTION <name> PAUSE | RESUME | RESET [CONSUMER <c>] TO "
    "'<now|earliest|snapshot|change id>' | DROP CONSUMER <c>";

// An empty word marks the end of the text. The views returned point into text, so it must outlive
// them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::string_view w = next_word(text, at); !w.empty(); w = next_word(text, at)) out.push_back(w);
  return out;
}

// Puts exactly one space between words, whatever stood there before, so that a part cut into words
// can be parsed as one text again.
std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A decimal u64 with an optional "+", nothing else.
std::optional<std::uint64_t> positive_decimal(std::string_view v) {
  // Only one sign is taken off: "+5" gives 5, "+" is left empty and fails, and "++5" fails at the
  // second sign.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, so 18446744073709551615 still passes and 18446744073709551616 gives
    // none instead of wrapping to 0.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  // Zero is refused however it is written, "+000" included.
  if (n == 0) return std::nullopt;
  return n;
}

Timeout timeout_of(const DurationSetting& d) { return Timeout{d.seconds, d.nanos}; }

// The operations of one selector from its joined words; node selectors
// alone know label changes.
Parsed<std::vector<SelectorOperation>> selector_operations(std::string_view text, bool relationships) {
  using Kind = SelectorOperation::Kind;
  std::vector<SelectorOperation> out;
  // Each turn handles the text up to the next comma: "CREATE, PROPERTY name UPDATE" gives a Create
  // and then a Property with key name and change Update.
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos, which takes the whole rest, so the last piece needs no
    // case of its own.
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    // Empty pieces are skipped, so "CREATE,,DELETE" gives two operations. Text with nothing but
    // commas gives an empty list, which parse_subscription_selector refuses.
    if (!piece.empty()) {
      const std::vector<std::string_view> w = split_words(piece);
      const auto unknown = [&] {
        return std::unexpected(fmt::format(
            "unknown operation '{}'; expected CREATE, DELETE, UPDATE, LABEL ADDED, LABEL REMOVED or PROPERTY <key> "
            "[CREATE|UPDATE|DELETE]",
            piece));
      };
      // The word count is tested first in each case, which keeps w[1] and w[2] within the list and
      // sends extra words to the unknown operation error.
      if (w.size() == 1 && iequals(w[0], "create")) {
        out.push_back({Kind::Create, {}, {}});
      } else if (w.size() == 1 && iequals(w[0], "delete")) {
        out.push_back({Kind::Delete, {}, {}});
      } else if (w.size() == 1 && iequals(w[0], "update")) {
        out.push_back({Kind::Update, {}, {}});
      } else if (w.size() == 2 && !relationships && iequals(w[0], "label") && iequals(w[1], "added")) {
        // For a relationship selector this case and the next do not match, so LABEL ADDED ends as
        // an unknown operation.
        out.push_back({Kind::LabelAdded, {}, {}});
      } else if (w.size() == 2 && !relationships && iequals(w[0], "label") && iequals(w[1], "removed")) {
        out.push_back({Kind::LabelRemoved, {}, {}});
      } else if (w.size() == 2 && iequals(w[0], "property")) {
        // No change was named, so the field stays empty. Backticks around the key are not part of
        // it.
        out.push_back({Kind::Property, std::string(trim_char(w[1], '`')), std::nullopt});
      } else if (w.size() == 3 && iequals(w[0], "property")) {
        std::optional<PropertyChange> change;
        if (iequals(w[2], "create")) change = PropertyChange::Create;
        if (iequals(w[2], "update")) change = PropertyChange::Update;
        if (iequals(w[2], "delete")) change = PropertyChange::Delete;
        if (!change) return std::unexpected(fmt::format("expected CREATE, UPDATE or DELETE after PROPERTY {}", w[1]));
        out.push_back({Kind::Property, std::string(trim_char(w[1], '`')), change});
      } else {
        return unknown();
      }
    }
    if (comma == std::string_view::npos) break;
    // The comma lies inside the text, so this is valid even when it is the last character; the
    // next turn then sees an empty piece and ends.
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The label or type after the first ':' of a pattern's inside.
std::optional<std::string> pattern_name(std::string_view inside) {
  // What stands before the colon is ignored: "n:Person" and ":Person" both give Person. No colon
  // or nothing behind it gives none, and the caller words the error.
  const std::size_t colon = inside.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_char(trim_white_space(inside.substr(colon + 1)), '`');
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Parsed<Selector> selector_pattern(std::string_view pattern) {
  Selector s;
  // This form must be tried before the node form, since it also starts with '(' and ends with ')'.
  // The length of 9 is the 4 characters in front plus the 5 behind, so the two cannot overlap and
  // size - 9 cannot wrap: "()-[r:KNOWS]->()" has 16 characters and leaves the 7 of "r:KNOWS".
  if (pattern.size() >= 9 && pattern.starts_with("()-[") && pattern.ends_with("]->()")) {
    auto name = pattern_name(pattern.substr(4, pattern.size() - 9));
    if (!name) return std::unexpected(fmt::format("expected ()-[r:TYPE]->(), got {}", pattern));
    s.relationships = true;
    s.name = std::move(*name);
    return s;
  }
  if (pattern.size() >= 2 && pattern.starts_with('(') && pattern.ends_with(')')) {
    auto name = pattern_name(pattern.substr(1, pattern.size() - 2));
    if (!name) return std::unexpected(fmt::format("expected (n:Label), got {}", pattern));
    s.name = std::move(*name);
    return s;
  }
  return std::unexpected(fmt::format("expected a pattern such as (n:Label) or ()-[r:TYPE]->(), got {}", pattern));
}

// Expects a statement that parse_subscription_statement has already recognized: apart from SHOW,
// there must be at least three words, because t[2] is read without a check.
SubscriptionParse full_parse(std::string_view text) {
  const std::vector<std::string_view> t = split_words(session::trim_statement(text));
  const std::size_t n = t.size();
  // False beyond the last word, so the forms below can test any position.
  const auto kw = [&](std::size_t i, std::string_view k) { return i < n && iequals(t[i], k); };
  const auto fail = [](std::string m) { return std::unexpected(syntax_error(std::move(m))); };
  // Stands before the name is read, because SHOW SUBSCRIPTIONS has only two words.
  if (kw(0, "show")) return SubscriptionStatement{SubscriptionStatement::ShowSubscriptions{}};
  const std::string name = unquote_name(t[2]);
  if (kw(0, "drop")) {
    // The exact word count rejects anything left over after the name.
    if (n == 3) return SubscriptionStatement{SubscriptionStatement::Drop{name, false}};
    if (n == 5 && kw(3, "if") && kw(4, "exists")) return SubscriptionStatement{SubscriptionStatement::Drop{name, true}};
    return fail("expected DROP SUBSCRIPTION <name> [IF EXISTS]");
  }
  if (kw(0, "create")) {
    // The count also guards the read of t[5], the database name, below.
    if (n < 6 || !kw(3, "on") || !kw(4, "database")) {
      return fail("expected CREATE SUBSCRIPTION <name> ON DATABASE <database> [OPTIONS {...}]");
    }
    SubscriptionStatement::Create create{name, unquote_name(t[5]), {}, {}};
    // Word 6 is the first after the database name. Without a FOR clause the selectors stay empty
    // and all the words come back in rest.
    auto selected = parse_subscription_selector(std::span(t).subspan(6));
    if (!selected) {
      // The one place that uses this kind; the session turns it into a status code of its own.
      return std::unexpected(SubscriptionParseError{SubscriptionParseError::Kind::InvalidSelector, selected.error()});
    }
    create.selectors = std::move(selected->selectors);
    const std::span<const std::string_view> rest = selected->rest;
    if (!rest.empty()) {
      if (!iequals(rest[0], "options")) return fail("expected OPTIONS {...} after the database name");
      // The map was cut apart with the rest of the statement, so its words are put together again
      // before the options are read.
      auto options = parse_subscription_options(joined(rest.subspan(1)));
      if (!options) return fail(std::move(options.error()));
      create.options = std::move(*options);
    }
    return SubscriptionStatement{std::move(create)};
  }
  // ALTER
  const auto start_of = [&](std::string_view word) -> std::expected<SubscriptionStart, SubscriptionParseError> {
    auto start = SubscriptionStart::parse(unquote_literal(word));
    if (!start) return std::unexpected(syntax_error(error_text(start.error())));
    return *start;
  };
  const auto alter = [&](AlterAction action) { return SubscriptionStatement{SubscriptionStatement::Alter{name, std::move(action)}}; };
  if (n == 4 && kw(3, "pause")) return alter({AlterSubscription::Pause{}});
  if (n == 4 && kw(3, "resume")) return alter({AlterSubscription::Resume{}});
  if (n == 6 && kw(3, "reset") && kw(4, "to")) {
    auto start = start_of(t[5]);
    if (!start) return std::unexpected(std::move(start.error()));
    // No consumer was named, which is what tells this form from the one with CONSUMER below.
    return alter({AlterSubscription::Reset{*start, std::nullopt}});
  }
  if (n == 6 && kw(3, "drop") && kw(4, "consumer")) return alter({AlterSubscription::DropConsumer{unquote_name(t[5])}});
  // In ALTER SUBSCRIPTION s RESET CONSUMER c TO 'now' the eight words put the consumer at t[5] and
  // the start at t[7].
  if (n == 8 && kw(3, "reset") && kw(4, "consumer") && kw(6, "to")) {
    auto start = start_of(t[7]);
    if (!start) return std::unexpected(std::move(start.error()));
    return alter({AlterSubscription::Reset{*start, unquote_name(t[5])}});
  }
  return fail(std::string(kAlterForm));
}

}  // namespace

// Has three outcomes: none for text that is not such a statement, an error for one that is but is
// malformed, and the statement itself. Text that belongs to others must give none, since an error
// here is sent to the client as the answer.
std::optional<SubscriptionParse> parse_subscription_statement(std::string_view text) {
  std::size_t at = 0;
  const std::string_view w1 = next_word(text, at);
  // A semicolon may be attached to the second word, as in "SHOW REPLICAS;", and would otherwise
  // hide the keyword.
  const std::string_view w2 = trim_end_char(next_word(text, at), ';');
  if (w1.empty() || w2.empty()) return std::nullopt;
  if (iequals(w1, "show") && iequals(w2, "replicas")) {
    if (!next_word(text, at).empty()) return std::unexpected(syntax_error("expected SHOW REPLICAS"));
    return SubscriptionStatement{SubscriptionStatement::ShowReplicas{}};
  }
  const bool plural = iequals(w2, "subscriptions");
  if (!plural && !iequals(w2, "subscription")) return std::nullopt;
  const bool show = iequals(w1, "show");
  // Other verbs in front of the word subscription are left to the caller.
  if (!show && !iequals(w1, "drop") && !iequals(w1, "alter") && !iequals(w1, "create")) return std::nullopt;
  // The full parse sees the statement without its trailing semicolons.
  const std::string_view trimmed = session::trim_statement(text);
  std::size_t pos = 0;
  (void)next_word(trimmed, pos);
  // The second word is read again from the trimmed text, because the singular and the plural fit
  // different verbs.
  const std::string_view t1 = next_word(trimmed, pos);
  if (show) {
    // SHOW SUBSCRIPTION in the singular is not claimed, just as DROP SUBSCRIPTIONS in the plural
    // is not claimed below.
    if (!iequals(t1, "subscriptions")) return std::nullopt;
    if (!next_word(trimmed, pos).empty()) return std::unexpected(syntax_error("expected SHOW SUBSCRIPTIONS"));
    return full_parse(trimmed);
  }
  if (!iequals(t1, "subscription")) return std::nullopt;
  // Makes sure of the third word that full_parse reads as the name.
  if (next_word(trimmed, pos).empty()) return std::unexpected(syntax_error("expected a subscription name"));
  return full_parse(trimmed);
}

// Reads FOR clauses as long as the next word is FOR and returns the unread words in rest. For FOR
// (n:Person) ON CREATE, DELETE OPTIONS {...} the operations are words 3 and 4, stop ends at 5, and
// rest begins with OPTIONS.
Parsed<SelectorParse> parse_subscription_selector(std::span<const std::string_view> words) {
  SelectorParse out;
  std::size_t i = 0;
  while (i < words.size() && iequals(words[i], "for")) {
    if (i + 1 >= words.size()) return std::unexpected("expected a pattern after FOR");
    // The pattern is taken as a single word, and the word after it has to be ON.
    const std::string_view pattern = words[i + 1];
    Selector selector = QDB_PARSED(selector_pattern(pattern));
    if (i + 2 >= words.size() || !iequals(words[i + 2], "on")) {
      return std::unexpected(fmt::format("expected ON after FOR {}", pattern));
    }
    std::size_t stop = i + 3;
    while (stop < words.size() && !iequals(words[stop], "for") && !iequals(words[stop], "options")) {
      // Named here so that the user learns what is unsupported, instead of getting the unknown
      // operation error.
      if (iequals(words[stop], "where")) return std::unexpected("WHERE conditions on selectors are not supported yet");
      ++stop;
    }
    selector.operations =
        QDB_PARSED(selector_operations(joined(words.subspan(i + 3, stop - (i + 3))), selector.relationships));
    // Catches an ON that is followed directly by the end, by OPTIONS or by another FOR.
    if (selector.operations.empty()) return std::unexpected(fmt::format("expected operations after FOR {} ON", pattern));
    out.selectors.push_back(std::move(selector));
    // The word at stop is either another FOR, which starts the next turn, or OPTIONS or the end,
    // which finishes the loop.
    i = stop;
  }
  out.rest = words.subspan(i);
  return out;
}

// Options that are not named keep the defaults of SubscriptionOptions. The first bad entry ends
// the parse with its message, and if the entries hold a key twice, the later value wins.
Parsed<SubscriptionOptions> parse_subscription_options(std::string_view text) {
  const auto entries = QDB_PARSED(session::option_entries(text, "OPTIONS must be a map such as {start: 'earliest'}"));
  SubscriptionOptions out;
  for (const session::OptionEntry& e : entries) {
    const std::string_view key = e.key;
    const std::string_view value = e.value;
    // Keys are compared exactly, unlike the statement's keywords, so "Start" is an unknown option.
    if (key == "start") {
      auto start = SubscriptionStart::parse(value);
      if (!start) return std::unexpected(error_text(start.error()));
      out.start = *start;
    } else if (key == "payload") {
      const auto mode = parse_payload_mode(value);
      if (!mode) return std::unexpected("payload must be 'changes', 'keys' or 'full'");
      out.payload = *mode;
    } else if (key == "ackTimeout" || key == "consumerIdleTimeout") {
      const auto d = parse_duration_setting(value);
      if (!d) return std::unexpected(fmt::format("{} must be a duration such as '30s'", key));
      if (key == "ackTimeout") {
        out.ack_timeout = timeout_of(*d);
      } else {
        out.consumer_idle_timeout = timeout_of(*d);
      }
    } else if (key == "maxInFlight" || key == "maxDeliveries") {
      const auto count = positive_decimal(value);
      if (!count) return std::unexpected(fmt::format("{} must be a positive integer", key));
      if (key == "maxInFlight") {
        out.max_in_flight = *count;
      } else {
        // The field has 32 bits, so larger counts are held at its maximum: 5000000000 becomes
        // 4294967295, where a plain cast would give 705032704.
        out.max_deliveries = static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, 4294967295u));
      }
    } else if (key == "maxLag") {
      const auto bytes = parse_byte_size(value);
      if (!bytes) return std::unexpected("maxLag must be a size such as '10GiB'");
      out.max_lag = *bytes;
    } else {
      // A misspelled key is an error, so it cannot quietly leave the default in force.
      return std::unexpected(fmt::format(
          "unknown subscription option '{}'; expected start, payload, ackTimeout, maxDeliveries, maxInFlight, "
          "maxLag or consumerIdleTimeout",
          key));
    }
  }
  return out;
}

// Ignores case and surrounding white space. None means an unknown mode, and the caller words the
// error.
std::optional<PayloadMode> parse_payload_mode(std::string_view text) {
  text = trim_white_space(text);
  if (iequals(text, "changes")) return PayloadMode::Changes;
  if (iequals(text, "keys")) return PayloadMode::Keys;
  if (iequals(text, "full")) return PayloadMode::Full;
  return std::nullopt;
}

// Takes off every c at both ends without asking for a matching pair, and text made only of c
// becomes empty. The result is a view into the same text.
std::string_view trim_char(std::string_view text, char c) {
  while (text.starts_with(c)) text.remove_prefix(1);
  return trim_end_char(text, c);
}

std::string_view trim_end_char(std::string_view text, char c) {
  while (text.ends_with(c)) text.remove_suffix(1);
  return text;
}

// Backticks inside the name stay; only those at its ends go.
std::string unquote_name(std::string_view word) { return std::string(trim_char(word, '`')); }
std::string unquote_literal(std::string_view word) { return std::string(trim_quotes(word)); }
std::string error_text(const EngineError& e) { return e.to_string(); }
SubscriptionParseError syntax_error(std::string message) {
  return SubscriptionParseError{SubscriptionParseError::Kind::Syntax, std::move(message)};
}

}  // namespace qdb::subscriptions
