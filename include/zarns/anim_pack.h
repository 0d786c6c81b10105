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
// they come to more than 0.8 of their TGA bytes), 2 palette frames; other
// modes store no frame. A palette frame's colours are straight (its levels
// weight them when it is drawn), so it draws as the raw frame does but for
// the palette's rounding (4 bits a channel, at most 256 colours). The
// output is out, with ".zarns" appended unless out ends with it, and then
// also gets a copy of the header in out + ".hi".
// Relative paths are taken from the working directory at the call.
// keyFrame as a signed value below 0 means the last frame of a direction.
// basicX and basicY are the header's basic point: a load without basic-point
// data gives it as every direction's point in set 2 (AlphaBitmaps).
// Returns the number of directions, or 0 when the output cannot be written,
// dir cannot be walked or a frame cannot be read: the file at the output path
// then stays as it was. The ".hi" copy is written after the ".zarns" is in
// place; when only it fails, the new ".zarns" stays, the old ".hi" too, and
// the number of directions is still returned.
int PackedTga(const char* out, const char* dir, int basicX, int basicY, int playRate, int retrorse,
              eEncryptMode encryptMode, ePackMode packMode, DWORD quality, DWORD keyFrame);

// name + ".bmp" into name + ".zarns" (unless name ends with it): one raw
// colour-only frame, one direction, play rate 1, key frame 1.
void ChangeBitmap(const char* name);
// name + ".tga" into name + ".zarns": one raw frame with levels, cropped to
// its visible area, one direction, play rate 1, key frame 1.
void ChangeTGA(const char* name);

ZARNS_API_END
