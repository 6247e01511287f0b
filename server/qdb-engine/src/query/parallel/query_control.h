// query_control.h: the statement's query control lives in
// query/control/query_control.h; this name stays for includers that have not
// moved to it.
#pragma once

#include "query/control/query_control.h"
