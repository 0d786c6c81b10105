// Pack and member ids of ".vdf" lookups.
#pragma once
#include <cstdint>
#include <string_view>

namespace zarns::vdf {

// VString2ID of name with 'A'-'Z' lowercased and '/' turned into '\\'.
std::uint32_t NameToID(std::string_view name);
// NameToID of the text after the first '/', 0 when there is none.
std::uint32_t MemberNameID(std::string_view path);
// Id of try n (0..9): the first component lowercased plus ".vdf", or ".vdN".
// A path without '/' hashes whole with no extension; an empty path or one
// starting with '/' gives 0.
std::uint32_t PackNameID(std::string_view path, int n);

}  // namespace zarns::vdf
