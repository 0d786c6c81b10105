/*
 * Holds the fixed array of pack slots and frees or closes them one by one or all at once; every
 * closed slot is reset to the default PackSlot, whose handle of -1 marks it free.
 */
#include "files/pack_table.h"

#include "platform/file_io.h"
#include "zarns/memory.h"

namespace {
constinit PackSlot g_packSlots[kPackSlotCount] = {};
}  // namespace

void InitPackSlot(PackSlot& slot) { slot = PackSlot{}; }

void ClosePackSlot(PackSlot& slot) {
  zarns::fio::CloseFile(slot.handle);
  CheckedFree(slot.directory);
  slot = PackSlot{};
}

void InitPackTable() {
  for (PackSlot& slot : g_packSlots) InitPackSlot(slot);
}

void ClosePackTable() {
  for (PackSlot& slot : g_packSlots) ClosePackSlot(slot);
}

PackSlot* PackTable() { return g_packSlots; }
