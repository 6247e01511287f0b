/*
 * Splits a script into statements, runs them in order on one connection, and ends a running query
 * from a second connection. split_statements is a state machine over the bytes that finds the
 * semicolons outside strings, backticks and comments; run_script splits the whole script before it
 * connects, so an unterminated string or comment stops it before anything has run. run_script
 * reports its connection's id before the first statement, and cancel_query looks for that id in
 * the server's list of transactions. Failures of either come back as text ready to show, not as a
 * BoltClientError.
 */
#include "client/query.h"

#include <array>
#include <chrono>

#include <cstring>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

enum class SplitState : std::uint8_t { Normal, String, Backtick, LineComment, BlockComment };

// White space of the normal state at p: its length, 0 when p is content.
// ASCII first; other characters go through the Unicode table.
std::size_t white_at(std::string_view s, std::size_t p) {
  const auto b = static_cast<unsigned char>(s[p]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  // The lead byte gives the length, and the whole sequence is checked before it is decoded. A
  // no-break space (C2 A0) gives 2; a stray continuation byte gives 0 and counts as content.
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A byte that is not UTF-8 stands for itself, as content.
  if (len == 1 || p + len > s.size() || !utf8_valid(s.substr(p, len))) return 0;
  std::size_t at = p;
  return is_white_space(decode_utf8(s, at)) ? len : 0;
}

// What the normal state makes of an ASCII byte in a run: plain content,
// white space, or a byte that may change the state (and every non-ASCII
// byte, which needs the Unicode table).
enum class NormalByte : std::uint8_t { Stop, Plain, White };
constexpr auto kNormalByte = [] {
  // Zero-initialised, so each byte not set below is Stop: control characters and everything from
  // 0x7f up take the slow path.
  std::array<NormalByte, 256> t{};
  for (int b = 0x21; b < 0x7f; ++b) t[static_cast<std::size_t>(b)] = NormalByte::Plain;
  for (char c : std::string_view(";'\"`/")) t[static_cast<unsigned char>(c)] = NormalByte::Stop;
  for (char c : std::string_view(" \t\n\v\f\r")) t[static_cast<unsigned char>(c)] = NormalByte::White;
  return t;
}();

// The first position from p holding one of the bytes, or the end; line
// feeds passed on the way are counted.
template <class Stop>
std::size_t scan(std::string_view s, std::size_t p, std::uint32_t& line, Stop stop) {
  while (p < s.size()) {
    const char c = s[p];
    if (stop(c)) return p;
    if (c == '\n') ++line;
    ++p;
  }
  return p;
}

// The length of the character at p, for skipping it whole.
std::size_t char_length(std::string_view s, std::size_t p) {
  const auto b = static_cast<unsigned char>(s[p]);
  const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text counts as one byte, so the position never passes
  // the end.
  return p + len <= s.size() ? len : 1;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Whole milliseconds, rounded down: 1999 microseconds give 1.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::expected<std::vector<ScriptStatement>, std::string> split_statements(std::string_view script) {
  // A statement is the text between two semicolons of the normal state, so
  // it is kept as its start offset and cut out whole at its end.
  std::vector<ScriptStatement> out;
  std::size_t start = 0;
  bool has_content = false;
  std::uint32_t statement_line = 0;
  SplitState state = SplitState::Normal;
  std::uint32_t line = 1, opened = 0, depth = 0;
  char quote = 0;
  // A stretch with only blanks and comments is dropped, so ";;" or a closing comment yields no
  // empty statement. The caller moves `start`.
  const auto push = [&](std::size_t end) {
    if (has_content) out.push_back(ScriptStatement{std::string(trim_white_space(script.substr(start, end - start))), statement_line});
    has_content = false;
  };
  const auto content = [&] {
    if (!has_content) {
      has_content = true;
      statement_line = line;
    }
  };
  const std::size_t n = script.size();
  std::size_t at = 0;
  while (at < n) {
    // Runs that no state change can happen in are passed in one go.
    if (state == SplitState::Normal && kNormalByte[static_cast<unsigned char>(script[at])] != NormalByte::Stop) {
      for (; at < n; ++at) {
        const char b = script[at];
        const NormalByte k = kNormalByte[static_cast<unsigned char>(b)];
        if (k == NormalByte::Plain) {
          content();
        } else if (k == NormalByte::White) {
          if (b == '\n') ++line;
        } else {
          break;
        }
      }
      // Back to the loop's head: either the text is used up or `at` is on a Stop byte, which the
      // switch handles.
      continue;
    }
    if (state == SplitState::String) {
      at = scan(script, at, line, [&](char c) { return c == quote || c == '\\'; });
      // Leaving the loop with the state still String is what makes the switch after it report the
      // missing quote. Backticks and block comments work the same way, while a line comment may
      // end with the text.
      if (at == n) break;
    } else if (state == SplitState::LineComment) {
      const void* nl = std::memchr(script.data() + at, '\n', n - at);
      at = nl == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nl) - script.data());
      if (at == n) break;
    } else if (state == SplitState::BlockComment) {
      at = scan(script, at, line, [](char c) { return c == '/' || c == '*'; });
      if (at == n) break;
    } else if (state == SplitState::Backtick) {
      at = scan(script, at, line, [](char c) { return c == '`'; });
      if (at == n) break;
    }
    const char c = script[at];
    const char after = at + 1 < n ? script[at + 1] : '\0';
    // Only the line feed closing a line comment is counted here. The run above and scan count
    // those they pass, and the escape case counts its own.
    if (c == '\n') ++line;
    switch (state) {
      case SplitState::Normal:
        if (c == ';') {
          push(at);
          start = at + 1;
          ++at;
        } else if (c == '\'' || c == '"') {
          content();
          quote = c;
          opened = line;
          state = SplitState::String;
          ++at;
        } else if (c == '`') {
          content();
          opened = line;
          state = SplitState::Backtick;
          ++at;
        } else if (c == '/' && after == '*') {
          depth = 1;
          opened = line;
          state = SplitState::BlockComment;
          at += 2;
        } else if (c == '/' && after == '/') {
          state = SplitState::LineComment;
          at += 2;
        } else if (const std::size_t w = white_at(script, at); w > 0) {
          at += w;
        } else {
          content();
          at += char_length(script, at);
        }
        break;
      case SplitState::String:
        // A backslash as the very last byte has nothing to escape; it is passed as an ordinary
        // character and the string is then reported as unterminated.
        if (c == '\\' && at + 1 < n) {
          // The escaped character, whatever it is, stays in the string.
          if (after == '\n') ++line;
          at += 1 + char_length(script, at + 1);
        } else {
          if (c == quote) state = SplitState::Normal;
          ++at;
        }
        break;
      case SplitState::Backtick:
        if (c == '`') {
          // A doubled backtick stands for one inside the name, so `a``b` is a single identifier
          // and the state does not change.
          if (after == '`') {
            at += 2;
            break;
          }
          state = SplitState::Normal;
        }
        ++at;
        break;
      case SplitState::LineComment:
        if (c == '\n') state = SplitState::Normal;
        ++at;
        break;
      case SplitState::BlockComment:
        if (c == '/' && after == '*') {
          ++depth;
          at += 2;
        } else if (c == '*' && after == '/') {
          if (--depth == 0) state = SplitState::Normal;
          at += 2;
        } else {
          ++at;
        }
        break;
    }
  }
  switch (state) {
    case SplitState::String:
      return std::unexpected(fmt::format("unterminated string literal starting on line {}", opened));
    case SplitState::Backtick:
      return std::unexpected(fmt::format("unterminated backtick-quoted identifier starting on line {}", opened));
    case SplitState::BlockComment:
      return std::unexpected(fmt::format("unterminated block comment starting on line {}", opened));
    default:
      // The last statement needs no semicolon; the end of the text closes it.
      push(n);
      return out;
  }
}

// Decides by the leading words alone, in any ASCII case, and asks no server.
bool is_database_command(std::string_view statement) {
  std::vector<std::string> words;
  std::size_t at = 0;
  // Four words are enough for the longest form looked for, "CREATE OR REPLACE DATABASE", so a long
  // statement is not read to its end.
  while (at < statement.size() && words.size() < 4) {
    std::size_t next = at;
    if (is_white_space(decode_utf8(statement, next))) {
      at = next;
      continue;
    }
    std::size_t end = at;
    while (end < statement.size()) {
      std::size_t probe = end;
      if (is_white_space(decode_utf8(statement, probe))) break;
      end = probe;
    }
    words.push_back(ascii_upper(statement.substr(at, end - at)));
    at = end;
  }
  // Missing words read as empty and match nothing, so a lone "DROP" gives false.
  const auto word = [&](std::size_t i) -> std::string_view { return i < words.size() ? std::string_view(words[i]) : ""; };
  const std::string_view w0 = word(0), w1 = word(1);
  if (w0 == "CREATE") return w1 == "DATABASE" || (w1 == "OR" && word(3) == "DATABASE");
  if (w0 == "DROP" || w0 == "START" || w0 == "STOP") return w1 == "DATABASE";
  if (w0 == "ALTER") return w1 == "DATABASE" || (w1 == "COMPOSITE" && word(2) == "DATABASE");
  return false;
}

std::expected<ScriptOutcome, std::string> run_script(const ServerTarget& target, std::string_view database,
                                                     std::string_view script, const BoltParams& params,
                                                     const std::function<void(const std::string&)>& on_connection,
                                                     const ClientOptions& options) {
  auto statements = split_statements(script);
  if (!statements) return std::unexpected(std::move(statements.error()));
  if (statements->empty()) return std::unexpected(std::string("Enter a Cypher statement to run."));
  // Taken before connecting, so the elapsed time includes the connection and sign-in.
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  client->wait_without_read_timeout();
  // Called before the first statement, since run blocks this thread until its answer is in; the id
  // must be known elsewhere by then for cancel_query to be of use.
  if (on_connection) on_connection(client->connection_id());
  const std::size_t n = statements->size();
  ScriptOutcome out;
  for (std::size_t k = 0; k < n; ++k) {
    const ScriptStatement& st = (*statements)[k];
    // Only the last statement's rows are kept. The others run with a limit of 0, so their records
    // are read and dropped, which keeps the replies in step for the next statement.
    auto r = client->run(st.text, database, params, k + 1 == n ? kScriptMaxRows : 0);
    if (!r) {
      if (n == 1) return std::unexpected(r.error().display());
      // The first failure ends the script, and nothing here undoes the statements before it. Their
      // number is `k`: a failure of the second of three reads "statement 2 of 3 … failed after 1
      // completed".
      return std::unexpected(fmt::format("statement {} of {} (starting on line {}) failed after {} completed: {}", k + 1, n,
                                         st.line, k, r.error().display()));
    }
    out.changes_databases = out.changes_databases || is_database_command(st.text);
    if (k + 1 == n) out.result = std::move(*r);
  }
  out.statements = static_cast<std::uint32_t>(n);
  out.elapsed_ms = elapsed_since(start);
  return out;
}

std::expected<std::uint64_t, std::string> cancel_query(const ServerTarget& target, std::string_view connection_id,
                                                       const ClientOptions& options) {
  // A connection of its own, as the one running the query is waiting for its answer and can carry
  // no other request.
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  auto listed = client->run("SHOW TRANSACTIONS", "", {}, 10000);
  if (!listed) return std::unexpected(listed.error().display());
  // Columns are found by name, so their order in the server's answer does not matter.
  const auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < listed->columns.size(); ++i) {
      if (listed->columns[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto query_col = column("queryId");
  const auto conn_col = column("connectionId");
  if (!query_col || !conn_col) return std::unexpected(std::string("The server did not list its running queries."));
  BoltValue::List ids;
  for (const auto& row : listed->rows) {
    // A row too short to hold both columns is passed over rather than indexed past its end.
    if (*conn_col >= row.size() || *query_col >= row.size()) continue;
    const BoltValue& conn = row[*conn_col];
    if (conn.is(BoltValue::Kind::String) && conn.as_string() == connection_id) ids.push_back(row[*query_col]);
  }
  // Nothing listed under that connection, for example because the query has already finished, is a
  // success with count 0, and no TERMINATE is sent.
  if (ids.empty()) return 0;
  // Counted now because the list is moved into the parameter below. It is the number of ids sent;
  // the rows of the answer are not looked at.
  const std::uint64_t count = ids.size();
  auto ended = client->run("TERMINATE TRANSACTIONS $ids", "", {{"ids", BoltValue::list(std::move(ids))}}, 100);
  if (!ended) return std::unexpected(ended.error().display());
  return count;
}

}  // namespace qdb::app
