// The 64-bit name hash behind ".vdf" pack and member ids. Every bit is part
// of the pack format. Case-sensitive; callers lowercase and fix separators.
#pragma once
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

// Low 32 bits of the hash: pack and member ids. A null text hashes as "".
std::uint32_t VString2ID(const char* text);
// All 64 bits.
std::int64_t VString2LID(const char* text);

ZARNS_API_END
