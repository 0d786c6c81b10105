// The process-wide table of open ".vdf" packs. Slots are constant-initialised
// free, so the table is usable before any start-up code runs; the library's
// load and unload code calls InitPackTable / ClosePackTable (ClosePackTable
// before the pointer registry is switched off, because it unregisters the
// directories).
#pragma once
#include <cstdint>

// One directory entry of a pack, in host order.
struct PackDirEntry {
  std::uint32_t id;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t reserved;
};
static_assert(sizeof(PackDirEntry) == 16);

struct PackSlot {
  int handle = -1;                    // open pack file; -1 when the slot is free
  PackDirEntry* directory = nullptr;  // owned, registered in ZCheckPtrTable
  std::uint32_t packId = 0;
  std::int32_t memberCount = 0;
};

constexpr int kPackSlotCount = 32;

// Sets one slot free: no handle, no directory, pack id 0.
void InitPackSlot(PackSlot& slot);
// Closes an open handle, unregisters and frees the directory, clears the id.
void ClosePackSlot(PackSlot& slot);

// InitPackSlot / ClosePackSlot over all 32 slots.
void InitPackTable();
void ClosePackTable();

// The table itself (kPackSlotCount slots); in use slots come first.
PackSlot* PackTable();
