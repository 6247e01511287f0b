#include "client/query.h"

#include <chrono>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

enum class SplitState : std::uint8_t { Normal, String, Backtick, LineComment, BlockComment };

class Splitter {
 public:
  void add(std::string_view bytes) { current_.append(bytes); }
  void content(std::uint32_t line) {
    if (!has_content_) {
      has_content_ = true;
      line_ = line;
    }
  }
  void push() {
    if (has_content_) out_.push_back(ScriptStatement{std::string(trim_white_space(current_)), line_});
    current_.clear();
    has_content_ = false;
    line_ = 0;
  }
  std::vector<ScriptStatement> take() { return std::move(out_); }

 private:
  std::vector<ScriptStatement> out_;
  std::string current_;
  bool has_content_ = false;
  std::uint32_t line_ = 0;
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::expected<std::vector<ScriptStatement>, std::string> split_statements(std::string_view script) {
  Splitter sp;
  SplitState state = SplitState::Normal;
  std::uint32_t line = 1, opened = 0;
  std::uint32_t depth = 0;
  char quote = 0;
  std::size_t at = 0;
  // Texts reach here from the editor and from files; a byte that is not
  // UTF-8 stands for itself, so the split never fails on encoding.
  const auto next = [&](std::size_t& pos) -> char32_t {
    const auto b = static_cast<unsigned char>(script[pos]);
    if (b < 0x80) {
      ++pos;
      return b;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (pos + len <= script.size() && utf8_valid(script.substr(pos, len))) return decode_utf8(script, pos);
    ++pos;
    return 0xFFFD;
  };
  while (at < script.size()) {
    const std::size_t start = at;
    const char32_t c = next(at);
    const std::string_view ch = script.substr(start, at - start);
    const char32_t after = at < script.size() ? static_cast<unsigned char>(script[at]) : 0;
    switch (state) {
      case SplitState::Normal:
        if (is_white_space(c)) {
          sp.add(ch);
        } else if (c == '\'' || c == '"') {
          sp.content(line);
          sp.add(ch);
          quote = static_cast<char>(c);
          opened = line;
          state = SplitState::String;
        } else if (c == '`') {
          sp.content(line);
          sp.add(ch);
          opened = line;
          state = SplitState::Backtick;
        } else if (c == '/' && after == '*') {
          sp.add("/*");
          ++at;
          depth = 1;
          opened = line;
          state = SplitState::BlockComment;
        } else if (c == '/' && after == '/') {
          sp.add("//");
          ++at;
          state = SplitState::LineComment;
        } else if (c == ';') {
          sp.push();
        } else {
          sp.content(line);
          sp.add(ch);
        }
        break;
      case SplitState::String:
        sp.add(ch);
        if (c == '\\' && at < script.size()) {
          // The escaped character, whatever it is, stays in the string.
          const std::size_t from = at;
          const char32_t escaped = next(at);
          sp.add(script.substr(from, at - from));
          if (escaped == '\n') ++line;
        } else if (c == static_cast<char32_t>(quote)) {
          state = SplitState::Normal;
        }
        break;
      case SplitState::Backtick:
        sp.add(ch);
        if (c == '`') {
          if (after == '`') {
            sp.add("`");
            ++at;
          } else {
            state = SplitState::Normal;
          }
        }
        break;
      case SplitState::LineComment:
        sp.add(ch);
        if (c == '\n') state = SplitState::Normal;
        break;
      case SplitState::BlockComment:
        if (c == '/' && after == '*') {
          sp.add("/*");
          ++at;
          ++depth;
        } else if (c == '*' && after == '/') {
          sp.add("*/");
          ++at;
          if (--depth == 0) state = SplitState::Normal;
        } else {
          sp.add(ch);
        }
        break;
    }
    if (c == '\n') ++line;
  }
  switch (state) {
    case SplitState::String:
      return std::unexpected(fmt::format("unterminated string literal starting on line {}", opened));
    case SplitState::Backtick:
      return std::unexpected(fmt::format("unterminated backtick-quoted identifier starting on line {}", opened));
    case SplitState::BlockComment:
      return std::unexpected(fmt::format("unterminated block comment starting on line {}", opened));
    default:
      sp.push();
      return sp.take();
  }
}

bool is_database_command(std::string_view statement) {
  std::vector<std::string> words;
  std::size_t at = 0;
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
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  client->wait_without_read_timeout();
  if (on_connection) on_connection(client->connection_id());
  const std::size_t n = statements->size();
  ScriptOutcome out;
  for (std::size_t k = 0; k < n; ++k) {
    const ScriptStatement& st = (*statements)[k];
    auto r = client->run(st.text, database, params, k + 1 == n ? kScriptMaxRows : 0);
    if (!r) {
      if (n == 1) return std::unexpected(r.error().display());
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
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(client.error().display());
  auto listed = client->run("SHOW TRANSACTIONS", "", {}, 10000);
  if (!listed) return std::unexpected(listed.error().display());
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
    if (*conn_col >= row.size() || *query_col >= row.size()) continue;
    const BoltValue& conn = row[*conn_col];
    if (conn.is(BoltValue::Kind::String) && conn.as_string() == connection_id) ids.push_back(row[*query_col]);
  }
  if (ids.empty()) return 0;
  const std::uint64_t count = ids.size();
  auto ended = client->run("TERMINATE TRANSACTIONS $ids", "", {{"ids", BoltValue::list(std::move(ids))}}, 100);
  if (!ended) return std::unexpected(ended.error().display());
  return count;
}

}  // namespace qdb::app
