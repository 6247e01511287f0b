#include "spatial/spatial_functions.h"

namespace qdb {

Result<Value> call_spatial_function(std::string_view lower_name, std::vector<Value>) {
  return Unexpected(query_error("unknown function `{}`", lower_name));
}

}  // namespace qdb
