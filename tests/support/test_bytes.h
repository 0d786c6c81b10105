// Test data made from a seed: bytes that do not pack, and text that packs well
// as game scripts and tables do.
#pragma once
#include <cstddef>
#include <random>
#include <string>

namespace zarns::test {

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

inline std::string GameText(std::size_t n, unsigned seed) {
  static const char* const words[] = {"sprite", "frame", "alpha", "map",  "tree", "obstacle", "hero",
                                      "npc",    "0",     "1",     "=",    ";",    "\n",       "\t",
                                      "item",   "quest", "dialog", "{",   "}"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += std::string(words[rng() % (sizeof words / sizeof *words)]) + ' ';
  s.resize(n);
  return s;
}

}  // namespace zarns::test
