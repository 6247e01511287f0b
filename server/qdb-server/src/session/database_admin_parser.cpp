/*
 * Turns the text of a database administration statement into a typed AdminCommand or an error
 * message. Recognition reads just the first two words; after that parse_database_command cuts the
 * whole text into tokens, drops one trailing semicolon and picks the parser for the first word.
 * The parsers match keywords by position, with the database name at w[2], and join the words of an
 * OPTIONS map again for the option parsers. No state is kept and no database is looked up, so
 * whether a name exists is left to whoever carries the command out.
 */
#include "session/database_admin_parser.h"

#include <fmt/format.h>

#include <vector>

#include "session/statement_text.h"
#include "text/unicode.h"

namespace qdb::session {

namespace {

constexpr std::string_view kCreateForm = "expected CREATE DATABASE <name> [IF NOT EXISTS]";
constexpr std::string_view kReplicaForm =
    "expected CREATE DATABASE <name> AS REPLICA OF DATABASE <source> [OPTIONS {...}]";
constexpr std::string_view kDropForm = "expected DROP DATABASE <name> [IF EXISTS]";
constexpr std::string_view kAlterForm =
    "expected ALTER DATABASE <name> SET ENGINE RESIDENT|HYBRID|PAGED or SET CHANGE STREAM ON|OFF";
constexpr std::string_view kStreamForm = "expected SET CHANGE STREAM ON [OPTIONS {...}] or SET CHANGE STREAM OFF";
constexpr std::string_view kAddressForm = "expected a quoted source address such as 'bolt+s://host:7687/<database>'";

// The flag tells the separator from a database named by a backtick-quoted semicolon, since both
// have the same text.
struct Token {
  std::string text;
  bool semicolon = false;
};

// Splits at white space, semicolons and backticks, and takes the quoting off names. For example,
// DROP DATABASE `a b``c`; gives DROP, DATABASE, a b`c and a semicolon token. Single and double
// quotes mean nothing here and stay part of the word.
Parsed<std::vector<Token>> split_tokens(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Decodes a whole character, so `at` must be inside the text and at the start of one. `after`,
  // when given, receives the position behind it.
  const auto white_at = [&](std::size_t at, std::size_t* after) {
    std::size_t next = at;
    const bool white = is_white_space(decode_utf8(text, next));
    if (after != nullptr) *after = next;
    return white;
  };
  while (i < text.size()) {
    std::size_t next = i;
    if (white_at(i, &next)) {
      i = next;
      continue;
    }
    if (text[i] == ';') {
      out.push_back({";", true});
      ++i;
      continue;
    }
    if (text[i] == '`') {
      std::string word;
      std::size_t at = i + 1;
      for (;;) {
        if (at >= text.size()) return std::unexpected("unterminated backtick-quoted database name");
        if (text[at] == '`') {
          // A doubled backtick stands for one backtick in the name; a single one closes it.
          if (at + 1 < text.size() && text[at + 1] == '`') {
            word += '`';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        // Copying byte by byte keeps UTF-8 names whole, because no byte of a multi-byte character
        // equals a backtick.
        word += text[at++];
      }
      // Without this check, `a`b would be read as two words, and the b could be taken for a
      // keyword.
      if (at < text.size() && text[at] != ';' && !white_at(at, nullptr)) {
        return std::unexpected("expected whitespace after backtick-quoted database name");
      }
      out.push_back({std::move(word), false});
      i = at;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ';' && text[end] != '`' && !white_at(end, nullptr)) {
      // Steps over a whole character, so that white_at is not asked about the middle of one.
      std::size_t step = end;
      (void)decode_utf8(text, step);
      end = step;
    }
    out.push_back({std::string(text.substr(i, end - i)), false});
    i = end;
  }
  return out;
}

// The words from `from` on, joined with single spaces.
std::string joined_from(const std::vector<std::string>& w, std::size_t from) {
  // The result is empty when `from` is the word count, as when OPTIONS ends the statement; the
  // option parser then gets an empty map text. Runs of white space between words come back as one
  // space.
  std::string out;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

bool unlimited_word(std::string_view v) { return iequals(v, "off") || iequals(v, "none") || iequals(v, "unlimited"); }

std::optional<StorageEngine> engine_word(std::string_view w) {
  if (iequals(w, "resident")) return StorageEngine::Resident;
  if (iequals(w, "hybrid")) return StorageEngine::Hybrid;
  // The second word is accepted as well, though the error text in alter_command does not list it.
  if (iequals(w, "paged") || iequals(w, "nimbrel")) return StorageEngine::Paged;
  return std::nullopt;
}

// The address after AS REPLICA OF without its quotes.
Parsed<std::string> source_address(std::string_view w) {
  // The length check comes first because a lone quote is its own front and back, and size() - 2
  // would wrap for it.
  if (w.size() < 2 || (w.front() != '\'' && w.front() != '"') || w.back() != w.front()) {
    return std::unexpected(std::string(kAddressForm));
  }
  const std::string_view inside = w.substr(1, w.size() - 2);
  // A plain database name in quotes is turned down here; a source on this instance is written with
  // the DATABASE keyword instead.
  if (inside.find("://") == std::string_view::npos) return std::unexpected(std::string(kAddressForm));
  return std::string(inside);
}

AdminParse create_command(const std::vector<std::string>& w) {
  const std::size_t n = w.size();
  // False past the last word, so a statement that is too short simply fails to match instead of
  // reading beyond the vector.
  const auto kw = [&](std::size_t i, std::string_view k) { return i < n && iequals(w[i], k); };
  if (n == 3) {
    return CreateDatabase{QDB_PARSED(database_name_word(w[2])), false};
  }
  if (n == 6 && kw(3, "if") && kw(4, "not") && kw(5, "exists")) {
    return CreateDatabase{QDB_PARSED(database_name_word(w[2])), true};
  }
  if (n < 6 || !kw(3, "as") || !kw(4, "replica") || !kw(5, "of")) return std::unexpected(std::string(kCreateForm));
  if (n == 6) return std::unexpected(std::string(kReplicaForm));
  // In this form the source is w[7], OPTIONS is w[8] and the map starts at w[9]. With nothing
  // after DATABASE there are only 7 words, so the statement goes on to the address form below and
  // is refused there as unquoted.
  if (n >= 8 && kw(6, "database")) {
    ReplicaOptions options;
    if (n >= 9) {
      if (!kw(8, "options")) return std::unexpected("expected OPTIONS {...} after the source database");
      options = QDB_PARSED(parse_replica_options(joined_from(w, 9)));
    }
    std::string name = QDB_PARSED(database_name_word(w[2]));
    std::string source = QDB_PARSED(database_name_word(w[7]));
    return CreateReplica{std::move(name), std::move(source), options};
  }
  // A word can be empty only when it was written as a pair of backticks.
  if (w[6].empty()) return std::unexpected(std::string(kReplicaForm));
  std::string source = QDB_PARSED(source_address(w[6]));
  ReplicaOptions options;
  // Without the DATABASE keyword everything sits one word earlier: the address is w[6], OPTIONS is
  // w[7] and the map starts at w[8].
  if (n >= 8) {
    if (!kw(7, "options")) return std::unexpected("expected OPTIONS {...} after the source address");
    options = QDB_PARSED(parse_replica_options(joined_from(w, 8)));
  }
  return CreateReplica{QDB_PARSED(database_name_word(w[2])), std::move(source), options};
}

AdminParse alter_command(const std::vector<std::string>& w) {
  const std::size_t n = w.size();
  const auto kw = [&](std::size_t i, std::string_view k) { return i < n && iequals(w[i], k); };
  // The count must match exactly, so extra words after the engine fall through to the general
  // ALTER message.
  if (n == 6 && kw(3, "set") && kw(4, "engine")) {
    const auto engine = engine_word(w[5]);
    if (!engine) {
      return std::unexpected(
          fmt::format("unknown database engine '{}'; expected RESIDENT, HYBRID or PAGED", w[5]));
    }
    return SetEngine{QDB_PARSED(database_name_word(w[2])), *engine};
  }
  if (n >= 7 && kw(3, "set") && kw(4, "change") && kw(5, "stream")) {
    if (kw(6, "on")) {
      // Left as it is when there is no OPTIONS, which marks no option as given, so the instance's
      // defaults apply.
      ChangeStreamOptions options;
      if (n > 7) {
        if (!kw(7, "options")) return std::unexpected(std::string(kStreamForm));
        options = QDB_PARSED(parse_change_stream_options(joined_from(w, 8)));
      }
      return SetChangeStream{QDB_PARSED(database_name_word(w[2])), true, options};
    }
    if (kw(6, "off")) {
      if (n > 7) return std::unexpected(std::string(kStreamForm));
      return SetChangeStream{QDB_PARSED(database_name_word(w[2])), false, {}};
    }
    return std::unexpected("expected SET CHANGE STREAM ON or OFF");
  }
  // Still empty after both branches if the keyword is unknown or the word count is wrong, and the
  // one check below refuses either case.
  std::optional<ReplicaAction> action;
  if (n == 5 && kw(4, "replication")) {
    if (kw(3, "pause")) action = ReplicaAction::Pause;
    if (kw(3, "resume")) action = ReplicaAction::Resume;
  } else if (n == 4) {
    if (kw(3, "resync")) action = ReplicaAction::Resync;
    if (kw(3, "promote")) action = ReplicaAction::Promote;
  }
  if (!action) return std::unexpected(std::string(kAlterForm));
  return AlterReplica{QDB_PARSED(database_name_word(w[2])), *action};
}

}  // namespace

// Every alternative of AdminCommand needs a `name` member for this to compile. The reference
// points into the command and must not outlive it.
const std::string& admin_command_name(const AdminCommand& command) {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, command);
}

// No value means the text is some other kind of statement. Once both words match, a mistake
// further on comes back as an error inside the value, so the text is not tried as anything else.
std::optional<AdminParse> parse_admin_statement(std::string_view text) {
  std::size_t at = 0;
  const std::string_view first = next_word(text, at);
  if (!iequals(first, "create") && !iequals(first, "alter") && !iequals(first, "drop")) return std::nullopt;
  if (!iequals(next_word(text, at), "database")) return std::nullopt;
  return parse_database_command(text);
}

AdminParse parse_database_command(std::string_view text) {
  std::vector<Token> tokens = QDB_PARSED(split_tokens(text));
  // Only one semicolon is taken off, so a statement ending in two still has one left and is
  // refused in the loop.
  if (!tokens.empty() && tokens.back().semicolon) tokens.pop_back();
  std::vector<std::string> w;
  w.reserve(tokens.size());
  for (Token& t : tokens) {
    if (t.semicolon) return std::unexpected("database administration command accepts only one optional trailing semicolon");
    w.push_back(std::move(t.text));
  }
  // Recognition guaranteed w0 and w1; a quoted first word still reads as it.
  if (w.size() < 2) return std::unexpected(std::string(kCreateForm));
  if (iequals(w[0], "create")) return create_command(w);
  if (iequals(w[0], "drop")) {
    const bool plain = w.size() == 3;
    const bool guarded = w.size() == 5 && iequals(w[3], "if") && iequals(w[4], "exists");
    if (!plain && !guarded) return std::unexpected(std::string(kDropForm));
    // The guarded flag becomes if_exists. Both accepted lengths, 3 and 5 words, guarantee that
    // w[2] is there.
    return DropDatabase{QDB_PARSED(database_name_word(w[2])), guarded};
  }
  if (w.size() < 3) return std::unexpected(std::string(kAlterForm));
  return alter_command(w);
}

// Keys must match exactly, while word values such as NONE or True match in any case. The first bad
// entry ends the parse, so no half-filled options are returned.
Parsed<ChangeStreamOptions> parse_change_stream_options(std::string_view map_text) {
  const auto entries = QDB_PARSED(option_entries(map_text, "OPTIONS must be a map such as {retention: '7d'}"));
  ChangeStreamOptions out;
  for (const OptionEntry& e : entries) {
    if (e.key == "maxBytes") {
      if (unlimited_word(e.value)) {
        // Recorded as given but without a limit, which is how 'none' can lift an instance default
        // that leaving the option out would keep.
        out.max_bytes = OptionLimit<std::uint64_t>::unlimited();
      } else if (auto bytes = parse_byte_size(e.value)) {
        out.max_bytes = OptionLimit<std::uint64_t>::of(*bytes);
      } else {
        return std::unexpected("maxBytes must be a size such as '10GiB', or 'none'");
      }
    } else if (e.key == "retention") {
      if (unlimited_word(e.value)) {
        out.retention = OptionLimit<DurationSetting>::unlimited();
      } else if (auto d = parse_duration_setting(e.value)) {
        out.retention = OptionLimit<DurationSetting>::of(*d);
      } else {
        return std::unexpected("retention must be a duration such as '24h' or '7d', or 'none'");
      }
    } else if (e.key == "beforeValues") {
      if (iequals(e.value, "true")) {
        out.before_values = true;
      } else if (iequals(e.value, "false")) {
        out.before_values = false;
      } else {
        return std::unexpected("beforeValues must be true or false");
      }
    } else {
      return std::unexpected(
          fmt::format("unknown change stream option '{}'; expected retention, maxBytes or beforeValues", e.key));
    }
  }
  return out;
}

// An option left out keeps the default of ReplicaOptions. There is no word for "no delay" here:
// applyDelay has to parse as a duration.
Parsed<ReplicaOptions> parse_replica_options(std::string_view map_text) {
  const auto entries = QDB_PARSED(option_entries(map_text, "OPTIONS must be a map such as {mode: 'readonly'}"));
  ReplicaOptions out;
  for (const OptionEntry& e : entries) {
    if (e.key == "mode") {
      const auto mode = parse_replica_mode(e.value);
      if (!mode) return std::unexpected("mode must be 'readonly' or 'backup'");
      out.mode = *mode;
    } else if (e.key == "applyDelay") {
      const auto d = parse_duration_setting(e.value);
      if (!d) return std::unexpected("applyDelay must be a duration such as '1h'");
      out.apply_delay = *d;
    } else {
      return std::unexpected(fmt::format("unknown replica option '{}'; expected mode or applyDelay", e.key));
    }
  }
  return out;
}

std::optional<ReplicaMode> parse_replica_mode(std::string_view text) {
  text = trim_white_space(text);
  if (iequals(text, "readonly")) return ReplicaMode::ReadOnly;
  if (iequals(text, "backup")) return ReplicaMode::Backup;
  return std::nullopt;
}

// Emptiness is the only thing checked here, and the name keeps the case it was written in.
Parsed<std::string> database_name_word(std::string_view word) {
  if (word.empty()) return std::unexpected("database name must not be empty");
  return std::string(word);
}

}  // namespace qdb::session
