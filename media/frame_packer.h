// The writer behind the animation converters: appends frame records to an
// output that starts with a zeroed header, then writes the header last. The
// output is a temporary file beside the target that replaces it only when
// the header is down, so an unfinished pack never costs the old file; the
// header copy (".hi") is written whole before either file is replaced, and
// an old one that would describe another animation goes with the old file.
#pragma once
#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "zarns/win32_types.h"

namespace zarns::anim {
struct FrameRecord;
}

// Where a pack stands, for tests that end the process there.
enum class PackStep {
  kWritten,      // bytes of the animation written (the placeholder or a frame)
  kFinished,     // the animation and its copy are whole, nothing replaced yet
  kCopyRemoved,  // the old copy (if any) is set aside, the old animation still in place
  kAnimation,    // the new animation is in place, its copy not yet
};
// Test seam: hook (null: none) is called at each step of every pack.
void SetPackStepHookForTest(void (*hook)(PackStep));

class FramePacker {
 public:
  FramePacker() = default;
  ~FramePacker() { Close(); }
  FramePacker(const FramePacker&) = delete;
  FramePacker& operator=(const FramePacker&) = delete;

  void SetPackMode(int mode) { packMode_ = mode; }
  void SetEncryptMode(int mode) { encryptMode_ = mode; }
  int GetPackMode() const { return packMode_; }
  int GetFormat() const { return format_; }
  int GetCount() const { return count_; }
  // The file written: the path made absolute, ext appended unless the path
  // ends with it (ASCII case ignored).
  const std::string& GetOutputPath() const { return outputPath_; }

  // Starts a new output (dropping one still unfinished) with 56 zero bytes;
  // count, size and totals restart. 1, or 0 for a null or empty path or a
  // file that cannot be created or written.
  int Open(const char* path, const char* ext);
  // Drops an unfinished output: the file at the output path stays as it was.
  void Close();
  // Writes the header over the placeholder and puts the output in place of
  // the file at the output path. With withCopy, and a path that does not end
  // with ".zarns", the same 56 bytes go to path + ".hi": both files are
  // written whole first, then the old copy is renamed aside, the animation
  // put in place and the copy after it, and the old copy removed, so a copy
  // never describes another animation. Without a copy of its own (withCopy
  // false, or a path ending with ".zarns") a header copy beside the output
  // (the path without ".zarns", then ".hi") goes the same way: aside before
  // the animation goes in, removed once it is in, back when it cannot go in;
  // a file there that is not a header copy (56 bytes starting with the
  // magic) stays. 1; 0 without an open output or when either file cannot be
  // written (both old files stay as they were) and, after everything was
  // written, when the animation or its copy cannot be renamed into place
  // (the old pair stays, or the new animation stands without a copy).
  int WriteHeader(int dirs, int basicX, int basicY, int playRate, int retrorse, DWORD keyFrame, bool withCopy);

  // Each appends one frame read from the file at path and returns 1, or 0
  // when the source cannot be read, the frame cannot be made or its bytes
  // cannot be written. A frame counts once its record is written.
  int AddTgaFrame(const char* path);                  // raw with levels (0 / 200)
  int AddZarnFrame(const char* path, DWORD quality);  // packed Zarn image (1 / 200)
  int AddPaletteFrame(const char* path, int n);       // palette (2 / 200); n is not read
  int AddBmpFrame(const char* path);                  // raw colour only (0 / 100)
  // By pack mode (0 raw, 1 packed Zarn, 2 palette); other modes add nothing
  // and give 1.
  int AddFrame(const char* path, DWORD quality);

  // TGA bytes of the packed Zarn frames added, and their packed bytes.
  std::uint64_t GetRawTotal() const { return rawTotal_; }
  std::uint64_t GetPackedTotal() const { return packedTotal_; }

 private:
  bool Append(const void* bytes, std::size_t n);
  // Appends one whole frame and counts it: 1, or 0 when it cannot be written.
  int AppendFrame(const void* bytes, std::size_t n);
  int AppendEmptyFrame(const zarns::anim::FrameRecord& r);

  zarns::fio::TempFile out_;
  int width_ = 0;
  int height_ = 0;
  int count_ = 0;
  std::uint64_t rawTotal_ = 0;
  std::uint64_t packedTotal_ = 0;
  std::string path_;        // as given, made absolute
  std::string outputPath_;  // path_ with the extension
  int format_ = 200;
  int encryptMode_ = 0;
  int packMode_ = 0;
};
