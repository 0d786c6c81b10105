// The animation converters: pictures on disk into packed animation files
// (".zarns", read by AlphaBitmaps). Converters write one output each and
// share no state, so separate calls may run side by side on separate files.
#pragma once
#include "zarns/animation.h"
#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

// Stored in the header for the game's tools; nothing reads it.
enum eEncryptMode : int {
  kEncryptNone = 0,
};

// Packs every "*.tga" file (name matched ignoring case) under dir into one
// animation, one direction per sub-directory at any depth (1 without any),
// frames in ascending order of their full paths with the separator ranked
// as '\\'. Each frame keeps only the area whose levels are not 0. Pack mode
// 0 stores raw frames, 1 packed Zarn images at quality (packed again raw when
// they come to more than 0.8 of their TGA bytes), 2 palette frames; any
// other mode is refused. Every mode takes the TGA colours as straight, as
// image tools write them, so one source draws alike in every mode: a packed
// Zarn frame as the raw frame does within its JPEG loss, a palette frame
// within the palette's rounding (4 bits a channel, and at most 256 colours:
// a frame with more draws further off). The output is out, with ".zarns"
// appended unless out ends with it, and then also gets a copy of the header
// in out + ".hi". An out that ends with ".zarns" gets no copy, and an old
// header copy beside it goes as in ChangeBitmap.
// Relative paths are taken from the working directory at the call.
// keyFrame as a signed value below 0 means the last frame of a direction.
// basicX and basicY are the header's basic point: a load without basic-point
// data gives it as every direction's point in set 2 (AlphaBitmaps).
// Returns the number of directions, or 0 when the pack mode is not 0-2, dir
// cannot be walked, a frame cannot be read, or the ".zarns" or its ".hi"
// copy cannot be written (a full disk, a folder or file that may not be
// written): both old files then stay byte for byte as they were (or absent,
// where there were none), and no temporary file is left. Both new files are
// written whole before either replaces anything; the old ".hi" is then
// renamed aside to a hidden ".zarns-*.tmp" name in its folder, the new
// ".zarns" put in place and the new ".hi" after it, and the old ".hi"
// removed, so a ".hi" never describes another animation than the ".zarns"
// beside it. A pack ended part way (a kill, a power loss) leaves one of:
// the old pair; the old ".zarns" without a ".hi" (ended once the old ".hi"
// was aside); the new ".zarns" without a ".hi"; the new pair. The old ".hi"
// it held aside keeps its hidden name and is not put back: a later save
// into that folder removes it as it removes what a killed save left, and an
// old ".zarns" stays without its ".hi" until it is packed again.
// A rename that fails once both files were written also gives 0: the
// ".zarns"'s renames the old ".hi" back, mode and all (the old pair stays),
// the ".hi"'s leaves the new ".zarns" without one. A success means the
// files are in place and their bytes on the disk; a folder sync that fails
// after a rename still gives success, with a daily-log line naming the
// folder, and a power loss may then still bring back an old file, whole.
int PackedTga(const char* out, const char* dir, int basicX, int basicY, int playRate, int retrorse,
              eEncryptMode encryptMode, ePackMode packMode, DWORD quality, DWORD keyFrame);

// name + ".bmp" into name + ".zarns" (unless name ends with it): one raw
// colour-only frame, one direction, play rate 1, key frame 1. 1 written; 0
// when name is null, the source is missing or cannot be read as a picture,
// or the output cannot be written: an old name + ".zarns" then stays byte for
// byte as it was. No header copy is written, and an old one beside the
// output (name without ".zarns", then ".hi", as PackedTga wrote it) is
// removed with the old animation, so it never describes the new one: set
// aside before the new ".zarns" goes in, removed once it is in, put back
// when it cannot go in; a kill meanwhile leaves it as a killed PackedTga
// does. Only a header copy goes (a regular file of the header's 56 bytes
// that starts with its magic); any other file of that name stays.
int ChangeBitmap(const char* name);
// name + ".tga" into name + ".zarns": one raw frame with levels (straight
// colours), cropped to its visible area, one direction, play rate 1, key
// frame 1. 1 written, 0 failed, and an old header copy removed, as
// ChangeBitmap.
int ChangeTGA(const char* name);

ZARNS_API_END
