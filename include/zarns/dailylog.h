// The engine's diagnostic channel: one line per call appended to
// log/YYYYMMDD.txt (UTC day) beside the host executable.
#pragma once
#include "zarns/export.h"

ZARNS_API_BEGIN

void WriteDailyLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

ZARNS_API_END
