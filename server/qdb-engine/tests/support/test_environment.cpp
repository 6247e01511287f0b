// What every engine test binary runs with, as the server does: databases
// recover and keep their change streams.
#include "changes/stream_access.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

const bool g_change_streams = [] {
  install_change_streams();
  return true;
}();

}  // namespace
}  // namespace qdb::testing
