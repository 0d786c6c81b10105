// Builds ".vdf" pack images for tests and benchmarks with the library's own
// id hash and 6-bit coder.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "files/vfile_names.h"
#include "platform/le_bytes.h"
#include "zarns/sixbit.h"

namespace zarns::test {

struct VdfMember {
  std::uint32_t id;
  std::string stored;  // bytes as they lie in the pack
};

inline std::string SixBit(const std::string& bytes) {
  std::string out(SixBitEncodedLength(bytes.size()), '\0');
  Encode6BitInto(bytes.data(), bytes.size(), out.data());
  return out;
}

// A member for a path such as "data/Image/Hero.TGA", coded as Load expects.
inline VdfMember Member(const std::string& path, const std::string& bytes) {
  return VdfMember{zarns::vdf::MemberNameID(path), SixBit(bytes)};
}

// Header, member data, then the directory sorted by id.
inline std::string VdfImage(std::vector<VdfMember> members) {
  std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.id < b.id; });
  std::string out(12, '\0');
  std::string dir;
  for (const auto& m : members) {
    char e[16];
    zarns::le::Store32(e, m.id);
    zarns::le::Store32(e + 4, std::uint32_t(out.size()));
    zarns::le::Store32(e + 8, std::uint32_t(m.stored.size()));
    zarns::le::Store32(e + 12, 0);
    dir.append(e, 16);
    out += m.stored;
  }
  out.replace(0, 4, "PFDV");
  zarns::le::Store32(out.data() + 4, std::uint32_t(members.size()));
  zarns::le::Store32(out.data() + 8, std::uint32_t(out.size()));
  return out + dir;
}

}  // namespace zarns::test
