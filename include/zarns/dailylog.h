// The engine's diagnostic channel: one line per call appended to
// log/YYYYMMDD.txt (UTC day) beside the host executable.
#pragma once

void WriteDailyLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
