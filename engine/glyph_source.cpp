/*
 * Keeps one atomically swapped pointer to the glyph source table, first pointing at a constant
 * table of the platform's text calls.
 */
#include "engine/glyph_source.h"

#include <atomic>

namespace zarns {
namespace {

constexpr GlyphSource kPlatformGlyphs = {&GetTextMetricsA, &GetGlyphOutlineA, &DrawTextA, &GetTextExtentPointA};
std::atomic<const GlyphSource*> g_source{&kPlatformGlyphs};

}  // namespace

const GlyphSource& CurrentGlyphSource() { return *g_source.load(std::memory_order_acquire); }

void SetGlyphSource(const GlyphSource* source) {
  // Null falls back to the platform table.
  g_source.store(source ? source : &kPlatformGlyphs, std::memory_order_release);
}

}  // namespace zarns
