// Points the daily log at a fresh temporary folder for one test and reads back
// what was written.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dailylog_internal.h"
#include "support/temp_dir.h"

namespace zarns::test {

class LogCapture {
 public:
  LogCapture() { SetLogExecutableDir(dir_.path().c_str()); }
  ~LogCapture() { SetLogExecutableDir(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& dir() const { return dir_.path(); }

  // Every line of every file in the log folder, oldest file first.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Message parts of the lines (after the tab, without the final full stop).
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      auto tab = l.find('\t');
      std::string m = tab == std::string::npos ? l : l.substr(tab + 1);
      if (!m.empty() && m.back() == '.') m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace zarns::test
