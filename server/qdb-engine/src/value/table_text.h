// table_text.h: the definition text in which a table schema is shown (SHOW
// TABLE TYPES, sql.describe, the display of a defined table). Pure functions.
#pragma once

#include <string>

#include "value/table_schema.h"

namespace qdb {

// "(id INTEGER, name VARCHAR(40) NOT NULL, PRIMARY KEY (id), UNIQUE
// unique_name (name), CONSTRAINT check_1 CHECK (length(name) > 0))": the user
// columns, the primary key unless rows are numbered, the indexes, the checks.
// Names are quoted only where the Cypher lexer needs it.
std::string table_definition_text(const TableSchema& schema);

// One column of the schema: name, type, " NOT NULL" unless it is a key column
// (which is NOT NULL anyway), " DEFAULT " and the default as a Cypher literal.
std::string column_definition_text(const TableSchema& schema, const Column& column);

}  // namespace qdb
