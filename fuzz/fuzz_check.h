// The fuzz targets' assertion: a broken promise stops the run where libFuzzer
// sees it, in every build type.
#pragma once

namespace zarns::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace zarns::fuzz
