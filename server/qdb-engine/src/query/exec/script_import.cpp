/*
 * Replays a script file by passing each line through three stages: LineSource cuts the file at
 * line feeds, Splitter gathers lines into statements and directives, and run_script_item executes
 * them. The queue is emptied after each line, so parameters set by a directive are in place before
 * later items run. One parameter map and one result are shared by the whole import. Failures of
 * single items are recorded in the result, while read, encoding and size errors end the import.
 */
#include "query/exec/script_import.h"

#include <cstring>
#include <vector>

#include "db/database.h"
#include "db/statements.h"
#include "query/exec/fold.h"
#include "query/exec/load_csv.h"
#include "query/exec/statement_authorizer.h"
#include "query/exec/value_compare.h"
#include "text/unicode.h"

namespace qdb::exec {
namespace {

// Imports under way on this thread; being per thread, imports on other threads do not use up each
// other's depth.
thread_local int t_depth = 0;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The file's lines, each with its line feed (the last may lack one).
class LineSource {
 public:
  explicit LineSource(std::unique_ptr<File> file) : file_(std::move(file)) {}

  // Gathers pieces across buffer refills until a line feed turns up. A blank line comes back as
  // its line feed, so an empty optional means the end of the file and nothing else.
  Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        len_ = QDB_TRY(file_->read_at(offset_, std::span(reinterpret_cast<std::uint8_t*>(buf_), sizeof buf_)));
        offset_ += len_;
        pos_ = 0;
        if (len_ == 0) {
          if (line.empty()) return std::optional<std::string>();
          return std::optional<std::string>(std::move(line));
        }
      }
      const char* start = buf_ + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : len_ - pos_;
      // Tested before the append, so the line never grows past the limit; the line feed counts
      // towards it.
      if (line.size() + n > kMaxScriptLineBytes) {
        return Unexpected(query_error("a line is longer than {} bytes", kMaxScriptLineBytes));
      }
      line.append(start, n);
      pos_ += n;
      if (lf != nullptr) return std::optional<std::string>(std::move(line));
    }
  }

 private:
  std::unique_ptr<File> file_;
  std::uint64_t offset_ = 0;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Cuts text at each ';' outside quotes, backticks and line comments. The quote state outlives a
// line, so a string or a backticked name may span several, and text_ holds the statement still
// open.
class Splitter {
 public:
  // Splits one line (without its line end) into the queue.
  void take_line(std::string_view line, std::vector<ScriptItem>& queue) {
    // A leading ':' marks a directive only between statements. Within an open statement or string
    // such a line is ordinary text.
    if (quote_ == 0 && !backtick_ && script_text_blank(text_)) {
      const std::string_view t = trim(line);
      if (t.starts_with(':')) {
        queue.push_back(ScriptItem{ScriptItem::Kind::Directive, std::string(trim(t.substr(1)))});
        return;
      }
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote_ != 0) {
        text_ += c;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          // The next character is taken literally: in 'a\';b' the middle quote does not close the
          // string, so the ';' stays part of it.
          escaped_ = true;
        } else if (c == quote_) {
          quote_ = 0;
        }
      } else if (backtick_) {
        text_ += c;
        if (c == '`') backtick_ = false;
      } else if (c == '\'' || c == '"') {
        quote_ = c;
        text_ += c;
      } else if (c == '`') {
        // Backslashes mean nothing here. A doubled backtick closes the name and at once reopens
        // it, which leaves the state right without a special case.
        backtick_ = true;
        text_ += c;
      } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
        // A line comment, kept as text: a ';' in it ends nothing.
        text_.append(line.substr(i));
        break;
      } else if (c == ';') {
        finish(queue);
      } else {
        text_ += c;
      }
    }
    // Puts back the line end the caller stripped: it ends a line comment and keeps the words of
    // two lines apart.
    text_ += '\n';
  }

  void finish(std::vector<ScriptItem>& queue) {
    // Blank text is dropped, so ';;' queues nothing and a trailing comment is not run as a
    // statement.
    if (!script_text_blank(text_)) queue.push_back(ScriptItem{ScriptItem::Kind::Statement, std::move(text_)});
    text_.clear();
  }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
  char quote_ = 0;
  bool escaped_ = false;
  bool backtick_ = false;
};

void record_failure(ScriptImportResult& result, std::string text) {
  ++result.failed;
  if (!result.first_error) result.first_error = std::move(text);
}

// One statement as an auto-commit statement of its own, checked like one of
// the caller's.
Result<StatementResult> run_statement_text(Database& db, std::string_view text, const Params& params) {
  // All checks come before run_autocommit, so a statement that does not parse, is not authorized
  // or has bad variable scopes never starts to run.
  QDB_TRY(db.check_storage_healthy());
  const auto statement = QDB_TRY(parse_statement_text(text));
  QDB_TRY(authorize_statement(*statement));
  const auto executor = statement_executor();
  if (!executor) return Unexpected(EngineError::internal("no statement executor is installed"));
  QDB_TRY(executor->check_variable_scopes(*statement));
  return db.run_autocommit(*statement, params);
}

}  // namespace

// Skips white space and whole comments until something else appears. A comment without a line feed
// reaches to the end, and a single '/' counts as text.
bool script_text_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
    } else if (text.substr(i, 2) == "//") {
      const std::size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else {
      return false;
    }
  }
  return true;
}

Result<std::string> file_path_argument(const Clause::Call& call, const Params& params) {
  if (call.args.size() != 1) {
    return Unexpected(query_error("procedure `{}` takes exactly one argument: a file path", call.name));
  }
  const Value v = QDB_TRY(fold_constant(call.args[0], params));
  if (!v.is(Value::Kind::String)) {
    return Unexpected(query_error("procedure `{}` expects a string path, got {}", call.name, value_type_name(v)));
  }
  return std::string(v.as_string());
}

void run_script_item(Database& db, const ScriptItem& item, Params& params, ScriptImportResult& result) {
  if (item.kind == ScriptItem::Kind::Statement) {
    if (auto r = run_statement_text(db, item.text, params); r) {
      ++result.statements_run;
    } else {
      record_failure(result, r.error().to_string());
    }
    return;
  }
  const std::string_view d = item.text;
  // A directive of one word makes find_first_of return npos, which min turns into the full length.
  std::string word(d.substr(0, std::min(d.find_first_of(" \t\r\n\v\f"), d.size())));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word != "param") return;  // :begin, :commit, :use and the rest change nothing here
  // Five is the length of "param" in either case. For "PARAM x => 1" the body is "x => 1", the
  // name "x", and the statement run is "RETURN 1 AS v".
  const std::string_view body = trim(d.substr(5));
  // The first arrow splits; later ones belong to the expression.
  const std::size_t arrow = body.find("=>");
  if (arrow == std::string_view::npos) {
    record_failure(result, fmt::format("malformed `:param` directive: `{}`", d));
    return;
  }
  std::string_view name = trim(body.substr(0, arrow));
  while (name.starts_with('`')) name.remove_prefix(1);
  while (name.ends_with('`')) name.remove_suffix(1);
  std::string_view value = trim(body.substr(arrow + 2));
  while (value.ends_with(';')) value.remove_suffix(1);
  // Evaluated without the script's parameters, as a client would.
  auto r = run_statement_text(db, fmt::format("RETURN {} AS v", value), Params{});
  if (!r) {
    record_failure(result, fmt::format(":param {}: {}", name, r.error().to_string()));
    return;
  }
  // Replaces an earlier value of the same name. A directive that succeeds is not added to
  // statements_run.
  if (!r->rows.empty() && !r->rows[0].empty()) params[std::string(name)] = r->rows[0][0];
}

Result<ScriptImportResult> import_cypher_script(Database& db, std::string_view path) {
  // Tested before the increment, so a refused import leaves the count alone: with a limit of 8,
  // the ninth nested import is refused.
  if (t_depth >= kMaxScriptDepth) {
    return Unexpected(query_error("qdb.cypher.import: scripts nest deeper than {} imports", kMaxScriptDepth));
  }
  ++t_depth;
  // Gives the level back on every return path below, early errors included.
  struct Leave {
    ~Leave() { --t_depth; }
  } leave;
  auto file = open_import_file(csv_source_access(db), path, path, "qdb.cypher.import: cannot open");
  if (!file) return Unexpected(std::move(file.error()));
  LineSource lines(std::move(*file));
  Splitter splitter;
  std::vector<ScriptItem> queue;
  Params params;
  ScriptImportResult result;
  const auto run_queue = [&] {
    for (const ScriptItem& item : queue) run_script_item(db, item, params, result);
    queue.clear();
  };
  for (;;) {
    auto line = lines.next();
    // Returning an error here drops the counts gathered so far, though not the effects of the
    // statements already run.
    if (!line) return Unexpected(query_error("qdb.cypher.import: read error in '{}': {}", path, line.error().text()));
    if (!*line) break;
    std::string& l = **line;
    // Checking line by line is sound because a line feed byte never occurs inside a multi-byte
    // UTF-8 character.
    if (!utf8_valid(l)) {
      return Unexpected(query_error("qdb.cypher.import: read error in '{}': stream did not contain valid UTF-8", path));
    }
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    splitter.take_line(l, queue);
    // The line limit alone would not bound a statement spread over many lines. Only the open
    // statement is measured, as finished ones have moved to the queue.
    if (splitter.size() > kMaxScriptLineBytes) {
      return Unexpected(query_error("qdb.cypher.import: a statement in '{}' is longer than {} bytes", path,
                                    kMaxScriptLineBytes));
    }
    run_queue();
  }
  // The last statement may lack its ';'.
  splitter.finish(queue);
  run_queue();
  return result;
}

}  // namespace qdb::exec
