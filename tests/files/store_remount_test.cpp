// A store whose disk is mounted anew between a writer's kill and the next
// writer or start, from another device, as after a restart that numbers the
// disks otherwise: the store file is the same file, its device number is
// not the one the killed writer saw, and the update that writer had moved
// aside still comes back. The disk is a small ext4 image on loop devices,
// mounted in a forked child's own mount namespace (nothing reaches the
// host's mounts); where that cannot be done (not root, no loop devices, no
// mkfs.ext4, the mount refused) the test skips. Earlier writers' commit
// notes record device numbers: those a remount has made stale are never
// compared, which needs no mount to show.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::DescribeStatus;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::KillBetweenTheExchanges;
using zarns::test::LogCapture;
using zarns::test::MakeStoreWithFile;
using zarns::test::SameFileAt;
using zarns::test::SessionFolders;
using zarns::test::StoredFile;

namespace {

class StoreRemount : public InTempDir {};

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// A writer of name that writes "h" = "next" and closes: 0, or where it failed.
int NextWriter(const std::string& name) {
  dbfs_store s;
  if (dbfs_open_store(&s, name.c_str(), 0, kDbfsCreate) != 0) return 2;
  if (dbfs_write_file(&s, "h", "next", 4, 0) != 0) return 3;
  return dbfs_close(&s) == 0 ? 0 : 4;
}

// An empty image of a few MiB made an ext4 file system: "" or why it could
// not be made here.
std::string MakeImage(const std::string& image) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 8 << 20) != 0) return Why("no image " + image);
  ::close(fd);
  constexpr int kNoTool = 127;
  const int status = InChild(
      [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        // Root's search path may lack the system folders under a test runner.
        for (const char* tool : {"mkfs.ext4", "/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
          const char* argv[] = {tool, "-q", "-F", image.c_str(), nullptr};
          ::execvp(tool, const_cast<char* const*>(argv));
        }
        return kNoTool;
      },
      60);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoTool) return "no mkfs.ext4";
  return zarns::test::ExitedCleanly(status) ? "" : "mkfs.ext4 failed: " + DescribeStatus(status);
}

// An image attached to a free loop device, detached when this goes; it is
// attached to be cleared by the kernel once nothing holds it, so a child the
// alarm ends leaves no device behind either.
class LoopDevice {
 public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() { Detach(); }

  // "" or why no device could be attached here. A device another process
  // takes between the look-up and the attachment is passed over.
  std::string Attach(const std::string& image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return Why("no /dev/loop-control");
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string why = backing < 0 ? Why("image " + image) : "every free loop device was taken first";
    for (int tries = 0; backing >= 0 && fd_ < 0 && tries < 8; ++tries) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        why = Why("no free loop device");
        break;
      }
      node_ = "/dev/loop" + std::to_string(n);
      const int fd = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        why = Why(node_);
        break;
      }
      if (Configure(fd, backing)) {
        fd_ = fd;
      } else {
        const bool taken = errno == EBUSY;
        why = Why("loop device " + node_);
        ::close(fd);
        if (!taken) break;
      }
    }
    if (backing >= 0) ::close(backing);
    ::close(control);
    return fd_ >= 0 ? "" : why;
  }

  void Detach() {
    if (fd_ < 0) return;
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
    fd_ = -1;
  }

  const std::string& node() const { return node_; }

 private:
  static bool Configure(int fd, int backing) {
    loop_config config{};
    config.fd = std::uint32_t(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) return true;
    if (errno != EINVAL && errno != ENOTTY) return false;
    // A kernel before 5.8: in two calls.
    if (::ioctl(fd, LOOP_SET_FD, backing) != 0) return false;
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_SET_STATUS64, &info) == 0) return true;
    ::ioctl(fd, LOOP_CLR_FD);
    return false;
  }

  int fd_ = -1;
  std::string node_;
};

// An ext4 file system mounted at a folder, unmounted when this goes.
class Mounted {
 public:
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() {
    if (Unmount() != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // "" or why the mount was refused.
  std::string Mount(const std::string& device, const std::string& at) {
    if (::mount(device.c_str(), at.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0)
      return Why("mounting " + device + " refused");
    at_ = at;
    return "";
  }

  // Leaves the file system first, should the working folder be in it.
  int Unmount() {
    if (at_.empty()) return 0;
    if (::chdir("/") != 0) return -1;
    const int r = ::umount2(at_.c_str(), 0);
    if (r == 0) at_.clear();
    return r;
  }

 private:
  std::string at_;
};

// A round in the child, in a mount namespace of its own: a writer of a
// store on the image is killed between its close's exchanges, the image is
// mounted again from another loop device, and the next writer (or a start)
// finds the update. *skip gets why the round could not be run here.
void KillRemountAndRecover(const std::string& folder, bool writer, std::string* skip) {
  const std::string image = folder + "/disk.img", at = folder + "/disk";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *skip = Why("no mount namespace of its own");
    return;
  }
  ASSERT_TRUE(::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) << Why(at);
  if (!(*skip = MakeImage(image)).empty()) return;
  LoopDevice first, second;
  Mounted disk;
  if (!(*skip = first.Attach(image)).empty() || !(*skip = disk.Mount(first.node(), at)).empty()) return;
  ASSERT_EQ(::chdir(at.c_str()), 0);
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  struct stat killed;
  ASSERT_EQ(::stat("client.dbfs", &killed), 0);

  ASSERT_EQ(disk.Unmount(), 0) << Why("unmounting " + first.node());
  // The second device is taken while the first still holds the image (so
  // the two differ), and after the unmount has written everything back.
  if (!(*skip = second.Attach(image)).empty()) return;
  first.Detach();
  ASSERT_EQ(disk.Mount(second.node(), at), "") << "the image mounted from " << first.node() << " before";
  ASSERT_EQ(::chdir(at.c_str()), 0);
  struct stat now;
  ASSERT_EQ(::stat("client.dbfs", &now), 0);
  ASSERT_EQ(now.st_ino, killed.st_ino) << "the same store file";
  if (now.st_dev == killed.st_dev) {
    *skip = "mounting the image from " + second.node() + " kept the store file's device number";
    return;
  }
  ASSERT_EQ(SessionFolders(), std::vector<std::string>{dead});
  ASSERT_TRUE(SameFileAt("client.dbfs", dead + "/copy")) << "the remount moved nothing";

  LogCapture log;
  if (writer) {
    EXPECT_EQ(NextWriter("client.dbfs"), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  }
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "file store client.dbfs: the file a killed writer had moved aside is back at its name"});
}

// What a child reports to the test: each failure (file, line, message), or
// why it skipped; fields end with a zero byte.
void WriteReport(const std::string& path, const testing::TestPartResultArray& results, const std::string& skip) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto field = [&](const std::string& s) { out << s << '\0'; };
  if (!skip.empty()) {
    field("skip");
    field(skip);
  }
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    field("failure");
    field(r.file_name() ? r.file_name() : "");
    field(std::to_string(r.line_number()));
    field(r.message());
  }
}

// A writer killed between its close's exchanges, and the disk mounted from
// another device before the next writer (or a start) comes: it puts the
// update back and works on it (or reads it), as it would on the same device.
// Each round runs in a child that reports its failures, or why it skipped,
// through a file in the test's folder.
TEST_F(StoreRemount, TheUpdateComesBackWhenTheDiskIsMountedFromAnotherDevice) {
  const std::string folder = dir.path(), report = dir / "report";
  for (const bool writer : {true, false}) {
    const char* round = writer ? "the next writer" : "a start";
    std::remove(report.c_str());
    constexpr int kFailed = 1, kSkipped = 20;
    const int status = InChild(
        [&] {
          testing::TestPartResultArray results;
          std::string skip;
          {
            testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            SCOPED_TRACE(round);
            KillRemountAndRecover(folder, writer, &skip);
          }
          std::remove((folder + "/disk.img").c_str());
          ::rmdir((folder + "/disk").c_str());
          WriteReport(report, results, skip);
          bool failed = false;
          for (int i = 0; i < results.size(); ++i) failed = failed || results.GetTestPartResult(i).failed();
          return !skip.empty() ? kSkipped : failed ? kFailed : 0;
        },
        120);
    std::ifstream in(report, std::ios::binary);
    std::vector<std::string> fields;
    for (std::string f; std::getline(in, f, '\0');) fields.push_back(f);
    std::string skipped;
    int failures = 0;
    for (std::size_t i = 0; i < fields.size();) {
      if (fields[i] == "skip" && i + 1 < fields.size()) {
        skipped = fields[i + 1];
        i += 2;
      } else if (fields[i] == "failure" && i + 3 < fields.size()) {
        ADD_FAILURE_AT(fields[i + 1].c_str(), std::stoi(fields[i + 2])) << fields[i + 3];
        ++failures;
        i += 4;
      } else {
        ADD_FAILURE() << round << ": a report the child did not write whole";
        break;
      }
    }
    // The exit code tells whether the report came whole.
    const int expected = !skipped.empty() ? kSkipped : failures > 0 ? kFailed : 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected)
        << round << ": " << DescribeStatus(status) << ", " << failures << " failures reported";
    if (!skipped.empty()) GTEST_SKIP() << round << ": " << skipped;
  }
}

// A commit note as an earlier writer wrote it (version 1, 2 or 3), made
// from this writer's (version 4: per file its inode number, size,
// modification time in seconds and nanoseconds, and sum, then the name's
// length): each file's numbers begin with device number dev; version 2
// holds no sums, version 1 only the inode numbers.
std::string EarlierNote(const std::string& note, int version, dev_t dev) {
  const std::size_t header = note.find('\n'), line = note.find('\n', header + 1);
  EXPECT_EQ(note.substr(0, header), "zarns file store writer commit, version 4");
  std::istringstream in(note.substr(header + 1, line - header - 1));
  std::vector<std::string> n;
  for (std::string number; in >> number;) n.push_back(number);
  EXPECT_EQ(n.size(), 11u);
  if (n.size() != 11) return note;
  const std::string d = std::to_string(dev);
  std::string numbers;
  for (const int file : {0, 5}) {
    numbers += d + " " + n[file];
    const int last = version == 1 ? 0 : version == 2 ? 3 : 4;
    for (int i = 1; i <= last; ++i) numbers += " " + n[file + i];
    numbers += " ";
  }
  return "zarns file store writer commit, version " + std::to_string(version) + "\n" + numbers + n[10] +
         note.substr(line);
}

// A writer of an earlier version was killed between its close's exchanges,
// and the store's disk was mounted anew since, from another device: its
// note records device numbers that are not the ones its files show now
// (here: one more). The next writer puts the update back all the same, as
// for a note of this version, which records none.
TEST_F(StoreRemount, AnEarlierWritersNoteIsReadWithoutItsDeviceNumbers) {
  for (const int version : {3, 2, 1}) {
    SCOPED_TRACE("version " + std::to_string(version));
    for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    struct stat st;
    ASSERT_EQ(::stat("client.dbfs", &st), 0);
    const std::string note = dead + "/zarns-commit";
    dir.Write(note, EarlierNote(zarns::test::ReadFile(note), version, st.st_dev + 1));
    LogCapture log;
    EXPECT_EQ(NextWriter("client.dbfs"), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: the file a killed writer had moved "
                                                       "aside is back at its name"});
  }
}

}  // namespace
