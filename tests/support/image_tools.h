// Pictures made and read back by tools nobody here wrote (ImageMagick's
// convert, libjpeg's cjpeg and djpeg), for tests that check the library
// against them. Tests skip when a tool is missing.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zarns::test {

// The tool's path (the system copy first), or "" when it is not installed.
inline std::string ToolPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `tool args` through the shell; true when it exits with 0.
inline bool RunTool(const std::string& tool, const std::string& args) {
  const std::string cmd = ToolPath(tool) + " " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

#define ZARNS_REQUIRE_TOOL(name)                                          \
  do {                                                                     \
    if (::zarns::test::ToolPath(name).empty())                             \
      GTEST_SKIP() << "the tool '" << (name) << "' is not installed";      \
  } while (0)

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A picture read from a PGM (P5), PPM (P6) or PAM (P7) file: rows top first, four
// bytes a pixel (red, green, blue, alpha; alpha 255 when the file has none).
struct RgbaPicture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* At(int x, int y) const { return &rgba[(std::size_t(y) * w + x) * 4]; }
};

inline bool LoadPnm(const std::string& path, RgbaPicture* out) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  std::string text(bytes.begin(), bytes.end());
  std::size_t pos = 0;
  int depth = 3, maxval = 255;
  if (text.compare(0, 2, "P6") == 0 || text.compare(0, 2, "P5") == 0) {
    std::istringstream head(text);
    std::string magic;
    head >> magic >> out->w >> out->h >> maxval;
    pos = std::size_t(head.tellg()) + 1;
    depth = magic == "P5" ? 1 : 3;
  } else if (text.compare(0, 2, "P7") == 0) {
    std::istringstream head(text);
    std::string word;
    while (head >> word && word != "ENDHDR") {
      if (word == "WIDTH") head >> out->w;
      else if (word == "HEIGHT") head >> out->h;
      else if (word == "DEPTH") head >> depth;
      else if (word == "MAXVAL") head >> maxval;
    }
    pos = std::size_t(head.tellg()) + 1;
  } else {
    return false;
  }
  if (maxval != 255 || out->w <= 0 || out->h <= 0) return false;
  const std::size_t n = std::size_t(out->w) * out->h;
  if (bytes.size() < pos + n * depth) return false;
  out->rgba.assign(n * 4, 255);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &bytes[pos + i * depth];
    if (depth >= 3) {
      out->rgba[i * 4] = p[0];
      out->rgba[i * 4 + 1] = p[1];
      out->rgba[i * 4 + 2] = p[2];
    } else {
      out->rgba[i * 4] = out->rgba[i * 4 + 1] = out->rgba[i * 4 + 2] = p[0];
    }
    if (depth == 4) out->rgba[i * 4 + 3] = p[3];
    if (depth == 2) out->rgba[i * 4 + 3] = p[1];
  }
  return true;
}

// A small picture with every pixel different, made by convert as a PAM
// (red across, green down, blue and alpha varying) and saved as `path`.
inline bool MakeTestPicture(const std::string& path, int w, int h, bool alpha) {
  std::ostringstream pam;
  pam << "P7\nWIDTH " << w << "\nHEIGHT " << h << "\nDEPTH " << (alpha ? 4 : 3)
      << "\nMAXVAL 255\nTUPLTYPE " << (alpha ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
  std::string body;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      body += char(x * 255 / (w > 1 ? w - 1 : 1));
      body += char(y * 255 / (h > 1 ? h - 1 : 1));
      body += char((x * 37 + y * 91) & 0xFF);
      if (alpha) body += char(x == 0 ? 0 : x == 1 ? 255 : (x * 53 + y * 29) & 0xFF);
    }
  }
  std::ofstream(path, std::ios::binary) << pam.str() << body;
  return true;
}

}  // namespace zarns::test
