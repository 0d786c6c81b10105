// ".pak" archives: a directory tree packed into one file.
//
// Layout (little-endian): a 16-byte header {0x11223344, root catalogue size,
// 0, 0}; the root catalogue at offset 16; a catalogue is 64-byte entries
// {flags (bit 0 directory, bit 31 stored raw), offset, stored size, unpacked
// size, 0, name[44] zero-terminated}; depth-first, each catalogue directly
// before the contents of its entries. Files are LZSS-coded (zarns/lzss.h)
// unless that takes more than eight tenths of their size.
#pragma once
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

constexpr std::uint32_t kPakMagic = 0x11223344;
constexpr std::uint32_t kPakDirFlag = 0x1;
constexpr std::uint32_t kPakRawFlag = 0x80000000u;
constexpr int kPakEntrySize = 64;
constexpr int kPakNameOffset = 20;
constexpr int kPakNameField = 44;  // at most 43 characters and a terminator

// Packs the tree under dir into archive (created, or replaced when whole).
// Progress goes to standard output, problems to standard error. 1 when every
// file and directory went in and every write succeeded, else 0. Names of 44
// characters or more, unreadable entries, files of 2 GiB or more and data
// that would take the archive past 4 GiB are left out with a message and
// make the result 0; the archive of everything else then replaces the old
// one. A write that fails (a full disk) and an archive that cannot be
// created (a folder that may not be written, a device) leave an old archive
// byte for byte as it was, or none where there was none. The archive, old or
// new, is never packed into itself.
int fm_pack(const char* dir, const char* archive);

// Reads one member of an archive into a new MemAllocate block stored through
// out (release it with MemFree). The path names the archive without its
// ".pak", then the member inside it: "game/maps/level1.txt" reads
// "maps/level1.txt" of "game.pak", the tree fm_pack("game", "game.pak") packed.
// The shortest leading part of the path that names an archive wins ("game.pak",
// then "game/maps.pak"); '/' and '\\' alike; names ignore case. size and flags
// receive the length and the entry's flags. Each of the three may be null;
// with out null nothing is read. A directory gives its catalogue. In loose
// mode (fm_ctl(1, 1)) the plain file is read, and a directory gives a listing
// of 64-byte records. 1 read, 0 failed.
int fm_unpack(const char* path, void** out, int* size, std::int32_t* flags);

// Command 1 sets the read mode (1 loose files, anything else archives) and
// returns 1; any other command returns 0.
int fm_ctl(int command, int value);

ZARNS_API_END
