/*
 * Renders a schema as one parenthesised list: columns, primary key, indexes, checks. Each item is
 * started by a shared helper that places the commas, so an omitted section leaves no stray
 * separator. TableVal::to_text uses this text for a table given by its definition, and a short
 * label for the other forms.
 */
#include "value/table_text.h"

#include "value/cypher_literal.h"
#include "table/table_value.h"
#include "value/settings.h"

namespace qdb {

namespace {

// Compares names because the caller passes a column without its position; new_ keeps names unique
// within a schema.
bool is_key_column(const TableSchema& s, const Column& c) {
  for (std::uint16_t pos : s.key) {
    if (pos < s.columns.size() && s.columns[pos].name == c.name) return true;
  }
  return false;
}

// Quoted names of columns at positions, joined by ", ". A position past the
// columns cannot come from a validated schema; it is skipped rather than read.
void append_column_names(const TableSchema& s, const std::vector<std::uint16_t>& positions, std::string& out) {
  bool first = true;
  for (std::uint16_t pos : positions) {
    if (pos >= s.columns.size()) continue;
    if (!first) out += ", ";
    first = false;
    out += quote_identifier_if_needed(s.columns[pos].name);
  }
}

}  // namespace

std::string column_definition_text(const TableSchema& schema, const Column& column) {
  std::string out = quote_identifier_if_needed(column.name);
  out += ' ';
  out += column.ty.render();
  if (column.not_null && !is_key_column(schema, column)) out += " NOT NULL";
  if (column.default_value) {
    out += " DEFAULT ";
    // A default for which cypher_literal yields no text is shown as null.
    auto literal = cypher_literal(*column.default_value);
    out += literal ? *literal : "null";
  }
  return out;
}

std::string table_definition_text(const TableSchema& schema) {
  std::string out = "(";
  bool first = true;
  // Starts the next item of the list.
  auto next = [&] {
    if (!first) out += ", ";
    first = false;
  };
  // With numbered rows the loop starts at 1 and the key clause is left out, so `_row` does not
  // appear as a column or key.
  const bool row_key = schema.has_row_key();
  for (std::size_t i = row_key ? 1 : 0; i < schema.columns.size(); ++i) {
    next();
    out += column_definition_text(schema, schema.columns[i]);
  }
  if (!row_key) {
    next();
    out += "PRIMARY KEY (";
    append_column_names(schema, schema.key, out);
    out += ')';
  }
  for (const IndexDef& index : schema.indexes) {
    next();
    out += index.global ? (index.unique ? "GLOBAL UNIQUE " : "GLOBAL INDEX ") : (index.unique ? "UNIQUE " : "INDEX ");
    out += quote_identifier_if_needed(index.name);
    out += " (";
    append_column_names(schema, index.columns, out);
    out += ')';
  }
  for (const Check& check : schema.checks) {
    next();
    if (check.name) {
      out += "CONSTRAINT ";
      out += quote_identifier_if_needed(*check.name);
      out += " CHECK (";
    } else {
      out += "CHECK (";
    }
    // The expression is already SQL text and goes in as it stands; only names are quoted.
    out += check.expr;
    out += ')';
  }
  out += ')';
  return out;
}

std::string TableVal::to_text() const {
  if (const auto* s = std::get_if<Stored>(&form)) return "TABLE #" + std::to_string(s->id);
  if (const auto* t = std::get_if<OfType>(&form)) return "TABLE " + t->name;
  // Define is taken as the form that remains. A further alternative would need its own test above,
  // because std::get throws when another one is held.
  return "TABLE " + table_definition_text(*std::get<Define>(form).schema);
}

}  // namespace qdb
