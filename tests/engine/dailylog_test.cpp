/*
 * Tests WriteDailyLog. It formats a printf-style message and appends one line to
 * log/<yyyymmdd>.txt under the executable's folder: local date and time as MM/DD/YY HH:MM:SS, a
 * tab, the message and a full stop. The file name takes the UTC date. ZoneScope sets TZ for one
 * test and restores it, and FakeClock fixes the wall time. SetLogExecutableDir overrides the
 * folder; nullptr returns to the default, and "" means the folder is unknown. Cases cover long
 * paths and messages, null formats, unwritable folders, concurrent writers and a midnight change
 * of day.
 */
#include "zarns/dailylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "engine/dailylog_internal.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

// Sets TZ and calls tzset so local-time conversion uses it. The destructor restores the old value,
// or unsets TZ if there was none, and calls tzset again so later tests see the previous zone.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DailyLog, LineFormatAndUtcFileName) {
  ZoneScope zone("UTC0");
  zarns::test::FakeClock clock(0, 1706702400);  // 2024-01-31 12:00:00 UTC
  zarns::test::LogCapture log;
  WriteDailyLog("hello %d %s", 7, "world");
  std::ifstream in(log.dir() + "/log/20240131.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "01/31/24 12:00:00\thello 7 world.\n");
}

// A folder path far longer than any fixed path buffer (yet within the
// system's limit) still gets its line, in its own log folder.
TEST(DailyLog, LongFolderPathKeepsTheLine) {
  ZoneScope zone("UTC0");
  zarns::test::FakeClock clock(0, 1706702400);
  zarns::test::TempDir base;
  std::string folder = base.path();
  // Nine 200-character components plus their separators put the path past 1800 characters. Mkdir
  // creates them all, relative to the base.
  for (int i = 0; i < 9; ++i) folder += "/" + std::string(200, char('a' + i));
  ASSERT_GT(folder.size(), 1800u);
  base.Mkdir(folder.substr(base.path().size() + 1));
  zarns::SetLogExecutableDir(folder.c_str());
  WriteDailyLog("deep %d", 1);
  zarns::SetLogExecutableDir(nullptr);
  std::ifstream in(folder + "/log/20240131.txt");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "01/31/24 12:00:00\tdeep 1.");
}

// A null format produces no line at all, and a later call still writes normally.
TEST(DailyLog, ANullFormatWritesNothing) {
  zarns::test::LogCapture log;
  const char* none = nullptr;
  WriteDailyLog(none);
  EXPECT_TRUE(log.Lines().empty());
  WriteDailyLog("after");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"after"});
}

TEST(DailyLog, LocalDateInLineUtcDateInFileName) {
  // JST-9 is the POSIX form of UTC+9, so the line carries 02/01 while the file keeps the UTC date
  // 20240131.
  ZoneScope zone("JST-9");
  // 2024-01-31 15:30:00 UTC is 2024-02-01 00:30:00 in UTC+9.
  zarns::test::FakeClock clock(0, 1706715000);
  zarns::test::LogCapture log;
  WriteDailyLog("midnight");
  std::ifstream in(log.dir() + "/log/20240131.txt");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "02/01/24 00:30:00\tmidnight.");
}

TEST(DailyLog, LongMessageKeepsItsFirst10239Characters) {
  zarns::test::LogCapture log;
  std::string big(20000, 'x');
  // Index 10238 is the last character kept and 10239 is the first one dropped. The line therefore
  // ends in 'y' followed by the full stop.
  big[10238] = 'y';
  big[10239] = 'z';
  WriteDailyLog("%s", big.c_str());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex head(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t)");
  EXPECT_TRUE(std::regex_search(lines[0], head));
  const std::string msg = lines[0].substr(lines[0].find('\t') + 1);
  ASSERT_EQ(msg.size(), 10240u);  // 10,239 characters and the full stop
  EXPECT_EQ(msg[10238], 'y');
  EXPECT_EQ(msg.back(), '.');
}

TEST(DailyLog, UnwritableFolderOrUnknownExecutableDropsTheLine) {
  zarns::test::LogCapture log;
  {
    // A regular file named log stops the folder from being created. The line is dropped, and the
    // file staying at size 0 shows nothing was appended to it.
    std::ofstream blocker(log.dir() + "/log");  // a plain file where the folder goes
  }
  WriteDailyLog("lost");
  struct stat st {};
  ASSERT_EQ(::stat((log.dir() + "/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);

  zarns::SetLogExecutableDir("");  // executable folder unknown
  EXPECT_EQ(zarns::DailyLogFolder(), "");
  WriteDailyLog("also lost");  // must not write into a root folder
  // Points the log back at the capture's folder so the capture keeps reading the right files.
  zarns::SetLogExecutableDir(log.dir().c_str());
}

TEST(DailyLog, ThreadsNeverTearLines) {
  zarns::test::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each message carries 300 copies of its thread's letter. A line torn or interleaved with
      // another would fail the regex or the letter check, and the set shows all 1600 lines are
      // distinct.
      for (int i = 0; i < 200; ++i) WriteDailyLog("thread %d line %d %s", t, i, std::string(300, char('a' + t)).c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 1600u);
  std::regex shape(R"(^thread (\d) line (\d+) ([a-h])\3{299}$)");
  std::set<std::string> seen;
  for (auto& m : msgs) {
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(m, sm, shape)) << m.substr(0, 80);
    EXPECT_EQ(sm[3].str()[0], char('a' + std::stoi(sm[1].str())));
    seen.insert(sm[1].str() + ":" + sm[2].str());
  }
  EXPECT_EQ(seen.size(), 1600u);
}

// Lines written from several threads while one of them moves the clock
// across midnight: each line is whole and lies in the file named for the date
// it carries (the date is taken once per line, so a line never straddles two
// files).
TEST(DailyLogThreads, LinesAcrossMidnightLandInTheirDaysFile) {
  ZoneScope zone("UTC0");
  zarns::test::FakeClock clock(0, 1706745600 - 2);  // 2024-01-31 23:59:58 UTC
  zarns::test::LogCapture log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t, &clock] {
      for (int i = 0; i < 300; ++i) {
        // At i = 50, 150 and 250, thread 0 sets the wall time to 23:59:59, 00:00:01 and 00:00:03,
        // so the other threads' lines fall on both days.
        if (t == 0 && i % 100 == 50) clock.SetWall(1706745600 - 2 + i / 50);  // to 00:00:01 by the end
        WriteDailyLog("writer %d line %d", t, i);
      }
    });
  for (auto& w : writers) w.join();
  size_t total = 0;
  for (const char* day : {"20240131", "20240201"}) {
    std::ifstream in(log.dir() + "/log/" + day + ".txt");
    // Builds the date prefix each line must start with from the file name; for example, 20240131
    // gives "01/31/24 ".
    const std::string date = std::string(day).substr(4, 2) + "/" + std::string(day).substr(6, 2) + "/24 ";
    std::regex shape(R"(^\d\d/\d\d/24 \d\d:\d\d:\d\d\twriter \d line \d+\.$)");
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_TRUE(std::regex_match(line, shape)) << line;
      EXPECT_EQ(line.substr(0, 9), date) << "a line in the file of another day: " << line;
    }
    EXPECT_GT(lines, 0u) << day;
    total += lines;
  }
  EXPECT_EQ(total, 4u * 300u);
}

TEST(DailyLog, DefaultFolderIsBesideTheExecutable) {
  zarns::SetLogExecutableDir(nullptr);
  const std::string folder = zarns::DailyLogFolder();
  char exe[4096] = {};
  // The expected folder is the directory of the running executable, as /proc/self/exe gives it,
  // followed by /log.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(folder, dir + "/log");
}

}  // namespace
