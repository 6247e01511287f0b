/*
 * Classifies a procedure by its name alone, after lowering its case and rewriting the alias
 * prefixes.
 */
#include "query/gds/procedure_writes.h"

#include "util/ascii.h"

#include <string>

namespace qdb {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool gds_procedure_writes(std::string_view name) {
  std::string n = ascii_lower(name);
  // Both prefixes are spelled in lower case because n is already lowered; qdb.schedule.x.write
  // becomes gds.schedule.x.write and counts as a write.
  if (n.starts_with("qdb.schedule.") || n.starts_with("qdb.shortestpath.hourglass.")) n.replace(0, 3, "gds");
  if (!n.starts_with("gds.")) return false;
  // gds.graph.nodeProperties.write is one of the .write names.
  return n == "gds.graph.drop" || n == "gds.graph.project" || ends_with(n, ".write") || ends_with(n, ".mutate");
}

}  // namespace qdb
