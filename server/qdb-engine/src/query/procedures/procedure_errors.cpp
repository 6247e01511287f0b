#include "query/procedures/procedure_errors.h"

#include <array>
#include <string>

namespace qdb {

EngineError procedure_not_found_error(std::string_view lower) {
  // Maintenance procedures live under qdb.; users coming from graph data
  // science habits reach for gds. first.
  static constexpr std::array<std::string_view, 6> kMaintenance = {
      "gds.dump", "gds.compact", "gds.restore", "gds.checkpoint", "gds.stringstats", "gds.compactstrings"};
  std::string hint;
  for (const std::string_view m : kMaintenance) {
    if (lower == m) hint = fmt::format("; did you mean `qdb.{}`?", lower.substr(4));
  }
  return query_error("{}: there is no procedure with the name `{}` registered for this database{}",
                     "Quarvel.ClientError.Procedure.ProcedureNotFound", lower, hint);
}

}  // namespace qdb
