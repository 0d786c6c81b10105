#pragma once
#include <string>

namespace zarns {
// Size of the message buffer; a message keeps at most kLogMessageMax - 1 characters.
constexpr int kLogMessageMax = 10240;

// Overrides the folder taken as the executable's (tests); null restores /proc/self/exe.
void SetLogExecutableDir(const char* dir);
// The folder the log files go to, or empty when the executable's folder is unknown.
std::string DailyLogFolder();
// Full path of the file a line written now goes to (empty when unknown).
std::string DailyLogPath();
}  // namespace zarns
