/*
 * Turns a finished script run into the record the result pane reads, and words and sorts that
 * record for display. prepare_result takes over the result and derives the JSON text, its line
 * table, the spatial cells and the graph counts from it. result_summary and choose_result_view
 * then only read those fields. The write test and the plan prefix work on query text alone and
 * share no state with the rest.
 */
#include "explore/outcome.h"

#include <cctype>

#include <fmt/format.h>

#include "explore/graph_view.h"
#include "explore/value_json.h"
#include "explore/value_text.h"

namespace qdb::app {
namespace {

// Structure signatures of the two Bolt point types, compared in is_spatial.
constexpr std::uint8_t kPoint2D = 0x58;
constexpr std::uint8_t kPoint3D = 0x59;

// Looks at the value itself only: a point inside a list or among a node's properties does not
// count.
bool is_spatial(const bolt::BoltValue& v) {
  if (v.is(bolt::BoltValue::Kind::Struct)) {
    const auto sig = v.as_struct().signature;
    return sig == kPoint2D || sig == kPoint3D;
  }
  // A spatial shape travels as a map marked with its kind.
  if (v.is(bolt::BoltValue::Kind::Map)) {
    const bolt::BoltValue* t = v.map_get("$qdbType");
    // The server marks its envelopes "spatial"; older ones named the domain.
    return t && t->is(bolt::BoltValue::Kind::String) &&
           (t->as_string() == "spatial" || t->as_string() == "geometry" || t->as_string() == "geography");
  }
  return false;
}

// The plural is the word plus "s", so it suits only words such as "row": 0 gives "0 rows", 1 gives
// "1 row".
std::string counted(std::uint64_t n, std::string_view word) {
  return n == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", n, word);
}

}  // namespace

std::string_view PreparedResult::json_line(std::size_t i) const {
  const std::string_view shown = json_shown_text();
  const std::size_t begin = json_lines[i];
  std::size_t end = i + 1 < json_lines.size() ? json_lines[i + 1] - 1 : shown.size();
  // The end > begin test keeps an empty line from looking at the byte before it.
  if (end > begin && shown[end - 1] == '\r') --end;
  return shown.substr(begin, end - begin);
}

std::vector<SpatialCell> spatial_cells(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows) {
  std::vector<SpatialCell> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Values beyond the last named column are ignored, so each cell's column is a valid index into
    // columns.
    for (std::size_t c = 0; c < rows[r].size() && c < columns.size(); ++c) {
      if (is_spatial(rows[r][c])) out.push_back({r, c});
    }
  }
  return out;
}

std::size_t json_display_cut(std::string_view text) {
  if (text.size() <= kJsonDisplayCap) return text.size();
  // text[n] is the first byte left out. If it continues a character, n steps back to that
  // character's lead byte, which drops the character whole: one of three bytes starting at cap - 1
  // gives n = cap - 1.
  std::size_t n = kJsonDisplayCap;
  // A UTF-8 character has at most three continuation bytes.
  for (int step = 0; step < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++step) --n;
  return n;
}

PreparedResult prepare_result(ScriptOutcome outcome) {
  PreparedResult p;
  p.statements = outcome.statements;
  p.elapsed_ms = outcome.elapsed_ms;
  p.databases_changed = outcome.changes_databases;
  p.result = std::move(outcome.result);
  // Everything below reads the result from its new place in p, since outcome.result has been moved
  // from.
  const ClientResult& r = p.result;
  try {
    p.json_text = result_json_text(r.columns, r.rows, r.truncated);
  } catch (...) {
    p.json_text.clear();  // the view then shows an empty text; the table still has the rows
  }
  // The cut comes before the scan, so line starts and widths cover the shown prefix only.
  p.json_shown = json_display_cut(p.json_text);
  // Even an empty text has one line, starting at 0.
  p.json_lines.push_back(0);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < p.json_shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(p.json_text[i]);
    if (c == '\n') {
      p.json_widest = std::max(p.json_widest, chars);
      chars = 0;
      p.json_lines.push_back(i + 1);
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes are not counted, so a two-byte "é" adds one to the width.
      ++chars;
    }
  }
  // The last line has no line feed to end it in the loop, so it is measured here.
  p.json_widest = std::max(p.json_widest, chars);
  p.spatial = spatial_cells(r.columns, r.rows);
  // The graph is built only to be counted and is dropped on return.
  const Graph g = collect_graph(r.rows);
  p.graph_nodes = g.nodes.size();
  p.graph_rels = g.rels.size();
  return p;
}

std::string result_summary(const PreparedResult& r) {
  std::string out = counted(r.result.rows.size(), "row");
  // Either count brings in both, so two nodes without relationships read "2 nodes · 0 rels".
  if (r.graph_nodes != 0 || r.graph_rels != 0) {
    out += " \u00b7 " + counted(r.graph_nodes, "node");
    out += " \u00b7 " + counted(r.graph_rels, "rel");
  }
  out += fmt::format(" \u00b7 {} ms", r.elapsed_ms);
  if (r.statements > 1) out += fmt::format(" \u00b7 {} statements", r.statements);
  if (r.result.truncated) out += fmt::format(" \u00b7 truncated at {}", kResultRowCap);
  if (const std::string changed = write_outcome_text(r.result.counters); !changed.empty()) out += " \u00b7 " + changed;
  return out;
}

std::string write_outcome_text(const std::vector<std::pair<std::string, std::int64_t>>& counters) {
  // The server's key, the thing counted (one, many) and what was done.
  struct Kind {
    std::string_view key, one, many, done;
  };
  // The row order here is the order of the output, whatever order the server used. Counters with a
  // key not listed are left out.
  static constexpr Kind kKinds[] = {
      {"nodes-created", "node", "nodes", "created"},
      {"nodes-deleted", "node", "nodes", "deleted"},
      {"relationships-created", "relationship", "relationships", "created"},
      {"relationships-deleted", "relationship", "relationships", "deleted"},
      {"properties-set", "property", "properties", "set"},
      {"labels-added", "label", "labels", "added"},
      {"labels-removed", "label", "labels", "removed"},
      {"indexes-added", "index", "indexes", "created"},
      {"indexes-removed", "index", "indexes", "removed"},
      {"constraints-added", "constraint", "constraints", "created"},
      {"constraints-removed", "constraint", "constraints", "removed"},
  };
  std::string out;
  for (const Kind& k : kKinds) {
    for (const auto& [key, n] : counters) {
      // With properties-set 3, nodes-created 1 and labels-added 0, the text is "1 node created · 3
      // properties set".
      if (key != k.key || n == 0) continue;
      if (!out.empty()) out += " \u00b7 ";
      out += fmt::format("{} {} {}", n, n == 1 ? k.one : k.many, k.done);
    }
  }
  return out;
}

bool looks_like_write(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"CREATE", "MERGE", "DELETE", "SET ", "REMOVE", "DROP", "LOAD CSV", "CALL QDB.RESTORE", "IMPORT"}) {
    // This is a plain substring test, so names, strings and comments count too: "RETURN n.created"
    // gives true because of CREATE.
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string with_plan_prefix(std::string_view query, std::string_view keyword) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!query.empty() && space(query.front())) query.remove_prefix(1);
  // At most one prefix goes. With the keyword PROFILE, "explain MATCH (n)" becomes "PROFILE MATCH
  // (n)".
  for (std::string_view kw : {"EXPLAIN", "PROFILE"}) {
    if (query.size() < kw.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kw.size() && same; ++i) {
      // std::toupper is undefined for negative values, hence the cast for bytes above 0x7F.
      same = std::toupper(static_cast<unsigned char>(query[i])) == kw[i];
    }
    // A whole first word only: "EXPLAINED" stays.
    if (!same || (query.size() > kw.size() && !space(query[kw.size()]))) continue;
    query.remove_prefix(kw.size());
    while (!query.empty() && space(query.front())) query.remove_prefix(1);
    break;
  }
  return fmt::format("{} {}", keyword, query);
}

ResultView choose_result_view(const PreparedResult& r, ResultView current, bool chosen) {
  if (r.result.plan) return ResultView::Plan;
  // A chosen Plan view is not kept, because at this point the new result has no plan to show.
  if (chosen && current != ResultView::Plan) return current;
  // prepare_result leaves has_schedule false, so build_result_views has to run before this choice
  // for Schedule to be picked.
  if (r.has_schedule) return ResultView::Schedule;
  if (r.graph_nodes != 0) return ResultView::Graph;
  if (!r.spatial.empty()) return ResultView::Spatial;
  return ResultView::Table;
}

}  // namespace qdb::app
