/*
 * Appends one line per call to a dated text file in a "log" folder beside the running executable.
 * The folder comes from /proc/self/exe unless a test override set by SetLogExecutableDir is in
 * force, and the override is read and written under its own mutex. WriteDailyLog formats the
 * message into a per-call buffer, creates the folder if it is missing, and names the file after
 * the UTC date while stamping the line with local date and time. It then opens, appends and closes
 * the file under a second mutex, so whole lines never interleave.
 */
#include "zarns/dailylog.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/dailylog_internal.h"
#include "platform/clock.h"

namespace zarns {
namespace {

// A function-local static, so the mutex is built on first use whatever the order of static
// initialisation.
std::mutex& ExeDirMutex() {
  static std::mutex m;
  return m;
}
std::string g_exeDirOverride;
bool g_hasOverride = false;

// Lines from several threads are appended one at a time.
constinit std::mutex g_writeMutex;

std::string ExecutableDir() {
  {
    std::lock_guard<std::mutex> lock(ExeDirMutex());
    if (g_hasOverride) return g_exeDirOverride;
  }
  std::string path(4096, '\0');
  // readlink neither NUL-terminates nor reports truncation: an answer that fills the buffer may be
  // cut short, so the buffer doubles (4096, 8192, ...) until the path fits with room to spare.
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (size_t(n) < path.size()) {
      path.resize(size_t(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // For /opt/game/bin this yields /opt/game; for /app the slash is at 0 and the result is empty.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};  // never log into the root folder
  return path.substr(0, slash);
}

}  // namespace

void SetLogExecutableDir(const char* dir) {
  std::lock_guard<std::mutex> lock(ExeDirMutex());
  g_hasOverride = dir != nullptr;
  g_exeDirOverride = dir ? dir : "";
}

std::string DailyLogFolder() {
  std::string exe = ExecutableDir();
  if (exe.empty()) return {};
  return exe + "/log";
}

namespace {
// The name is the UTC date as year, month and day, zero-padded to the form /YYYYMMDD.txt.
std::string LogPathAt(const std::string& folder, time_t now) {
  tm utc{};
  gmtime_r(&now, &utc);
  char name[32];
  std::snprintf(name, sizeof name, "/%d%02d%02d.txt", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday);
  return folder + name;
}
}  // namespace

std::string DailyLogPath() {
  std::string folder = DailyLogFolder();
  if (folder.empty()) return {};
  return LogPathAt(folder, time_t(WallClock()));
}

}  // namespace zarns

void WriteDailyLog(const char* format, ...) {
  if (!format) return;  // no message, no line
  // Formatted per call: a shared buffer would mix lines from several threads.
  char message[zarns::kLogMessageMax] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  message[sizeof message - 1] = '\0';

  const std::string folder = zarns::DailyLogFolder();
  if (folder.empty()) return;
  ::mkdir(folder.c_str(), 0777);  // an existing folder is fine; a failure shows at fopen

  // One time value serves both the file name (UTC) and the stamp (local), so near midnight a
  // line's stamp can show a different day from its file's name.
  const time_t now = time_t(zarns::WallClock());
  tm local{};
  localtime_r(&now, &local);
  char date[16];
  char clock[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

  const std::string path = zarns::LogPathAt(folder, now);
  std::lock_guard<std::mutex> lock(zarns::g_writeMutex);
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  // Each line reads "MM/DD/YY HH:MM:SS", a tab, then the message with a full stop appended.
  std::fprintf(f, "%s %s\t%s.\n", date, clock, message);
  std::fclose(f);
}
