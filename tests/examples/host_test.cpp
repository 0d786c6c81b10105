// The example host's game road, run as a user runs it: it makes its data,
// starts the library over the store it built, draws the map's pictures and
// the walking figure through the map-picture manager, and shuts down clean.
// The frame it writes is read back here, and the data it kept is loaded
// again through the public API alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zarns/animation.h"
#include "zarns/lifecycle.h"
#include "zarns/mapfile.h"
#include "zarns/zfile.h"

namespace fs = std::filesystem;

namespace {

struct HostRun {
  int status = -1;
  std::string out;
};

HostRun RunHost(const std::string& args) {
  HostRun r;
  FILE* p = ::popen((std::string("'") + ZARNS_HOST_PATH + "' " + args).c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  const int s = ::pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

// A 24-bit bottom-up BMP as the host writes it.
struct Frame {
  int w = 0, h = 0;
  std::vector<unsigned char> bytes;
  bool Read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    w = Int(18);
    h = Int(22);
    return w > 0 && h > 0 && bytes.size() >= 54 + size_t((w * 3 + 3) & ~3) * h;
  }
  int Int(size_t at) const {
    return int(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | unsigned(bytes[at + 3]) << 24);
  }
  // R, G, B of pixel (x, y), y from the top.
  std::array<int, 3> At(int x, int y) const {
    const size_t stride = size_t((w * 3 + 3) & ~3);
    const unsigned char* p = &bytes[54 + stride * size_t(h - 1 - y) + size_t(x) * 3];
    return {p[2], p[1], p[0]};
  }
};

::testing::AssertionResult Near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance)
      return ::testing::AssertionFailure() << "(" << got[0] << "," << got[1] << "," << got[2] << ") is not within "
                                           << tolerance << " of (" << want[0] << "," << want[1] << "," << want[2]
                                           << ")";
  return ::testing::AssertionSuccess();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string name = (fs::temp_directory_path() / "zarns-host-test-XXXXXX").string();
    if (::mkdtemp(name.data())) path = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// The walker stands at the centre of the view, its feet at (w/2, h/2), on
// the plate in frame 0: its red tunic 22 pixels above its feet, the lilac
// plate beside its feet. Every way of packing the frames shows them.
TEST(ExampleHost, GameRoadShowsTheWalkerOnItsPlateAndShutsDownClean) {
  const struct {
    const char* pack;
    int tolerance;  // the colours after RGB565, and after JPEG or the palette
  } cases[] = {{"raw", 8}, {"zarn", 24}, {"palette", 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack);
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const fs::path out = tmp.path / "frame.bmp";
    const HostRun run = RunHost(std::string("--frames 1 --fps 0 --quiet --size 640x480 --pack ") + c.pack +
                            " --data '" + (tmp.path / "data").string() + "' --out '" + out.string() + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("data: 32 TGA frames packed into work/walker.zarns (4 directions)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("loaded from the store: walker 4 directions x 8 frames"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("shutdown: clean"), std::string::npos) << run.out;

    Frame f;
    ASSERT_TRUE(f.Read(out));
    ASSERT_EQ(f.w, 640);
    ASSERT_EQ(f.h, 480);
    EXPECT_TRUE(Near(f.At(320, 240 - 22), {200, 40, 40}, c.tolerance)) << "the walker's tunic";
    EXPECT_TRUE(Near(f.At(320 + 40, 240 + 4), {170, 90, 210}, c.tolerance)) << "the plate";
    EXPECT_TRUE(Near(f.At(320 - 40, 240 - 4), {170, 90, 210}, c.tolerance)) << "the plate";
  }
}

// What the host kept in --data is a store the library opens again, with the
// animation and the map the host drew from; the packer's header copy
// matches the animation's header.
TEST(ExampleHost, KeptDataLoadsAgainFromTheStore) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const fs::path data = tmp.path / "data";
  const HostRun run = RunHost("--frames 2 --fps 0 --quiet --data '" + data.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out;

  std::ifstream zarns(data / "work/walker.zarns", std::ios::binary), hi(data / "work/walker.hi", std::ios::binary);
  const std::string head(std::istreambuf_iterator<char>(zarns), {}), copy(std::istreambuf_iterator<char>(hi), {});
  ASSERT_GE(head.size(), 56u);
  EXPECT_EQ(copy, head.substr(0, 56));
  EXPECT_TRUE(fs::exists(data / "frames/3_up/walk_7.tga"));

  const fs::path home = fs::current_path();
  ASSERT_EQ(::chdir(data.c_str()), 0);
  EXPECT_FALSE(fs::exists("anim")) << "only the store holds the game's paths";
  ASSERT_EQ(zfInitGraph(), 1);
  {
    ZFile file;
    ASSERT_EQ(file.Open("anim/walker.zarns"), 1);
    AlphaBitmaps walker;
    ASSERT_EQ(walker.LoadFile(file.GetBuffer(), int(file.GetSize()), nullptr, "walker", 0, 0, false), 0u);
    EXPECT_EQ(walker.GetDirs(), 4);
    EXPECT_EQ(walker.GetMaxFrame(), 32);
    EXPECT_EQ(walker.GetOffsetX(0, 2), 24);
    EXPECT_EQ(walker.GetOffsetY(0, 2), 60);
    for (int i = 0; i < walker.GetMaxFrame(); ++i) {
      SingleBitmaps* frame = walker.GetSingleBitmaps(i);
      ASSERT_NE(frame, nullptr) << i;
      EXPECT_TRUE(frame->IsValid()) << i;
    }

    MapFile map;
    ASSERT_EQ(map.OpenMap("maps/meadow.map"), 1);
    EXPECT_EQ(map.GetColumn(), 100);
    EXPECT_EQ(map.GetRow(), 63);
    map.ReadTrees();
    EXPECT_GT(map.GetTreeCount(), 100u);
    ZFile tree;
    EXPECT_EQ(tree.Open("pics/tree2.tga"), 1);
  }
  zfNotifyGraphShutdown();
  zfShutdownGraph();
  EXPECT_EQ(zfIsDbfsInit(), 0);
  ASSERT_EQ(::chdir(home.c_str()), 0);
}

// --shots makes its folder (parents too) and writes every K-th frame there;
// a folder it cannot make, or a shot it cannot write, ends the run with an
// error on stderr and a non-zero exit.
TEST(ExampleHost, ShotsMakeTheirFolderAndReportWhatTheyCannotWrite) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const fs::path shots = tmp.path / "new" / "shots";
  HostRun run = RunHost("--frames 5 --every 2 --fps 0 --quiet --size 64x48 --shots '" + shots.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* name : {"frame_0.png", "frame_2.png", "frame_4.png"}) {
    std::ifstream f(shots / name, std::ios::binary);
    char sig[8] = {};
    EXPECT_TRUE(f.read(sig, sizeof sig) && std::string(sig + 1, 3) == "PNG") << name;
  }
  EXPECT_FALSE(fs::exists(shots / "frame_1.png"));

  std::ofstream(tmp.path / "file") << "not a folder";
  run = RunHost("--frames 1 --fps 0 --quiet --size 64x48 --shots '" + (tmp.path / "file" / "shots").string() + "' 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.out.find("host: cannot make the folder"), std::string::npos) << run.out;

  // A folder in the way of the second shot.
  fs::remove_all(shots);
  fs::create_directories(shots / "frame_2.png");
  run = RunHost("--frames 3 --every 2 --fps 0 --quiet --size 64x48 --shots '" + shots.string() + "' 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.out.find("host: cannot write " + (shots / "frame_2.png").string()), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(shots / "frame_0.png")) << "the shots before it are written";
}
