// cypher_literal.h: a value written as Cypher source text that evaluates back
// to an equal value, for the Cypher export and for the DEFAULT of a table
// column. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>

#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

// Null, booleans, integers, floats (always with a point or an exponent),
// single-quoted strings, lists and maps without spaces, map keys in
// backticks, points as point({...}), shapes as spatial.fromWKBHex(...),
// temporal values and decimals as date('...'), decimal('...') and the like.
// Bytes, tables and non-finite floats anywhere inside are refused with a
// Query error.
Result<std::string> cypher_literal(const Value& value);

// A name in backticks, every backtick inside doubled: any name reads back
// unchanged as a label, relationship type or map key.
std::string cypher_quote_name(std::string_view name);

// The label part of a node pattern: ":`Name`" for each label in set order,
// `label_names` indexed by label id; empty for no labels. An id without a
// name is an Internal error rather than a label silently dropped.
Result<std::string> cypher_quote_labels(std::span<const LabelId> labels, std::span<const std::string> label_names);

}  // namespace qdb
