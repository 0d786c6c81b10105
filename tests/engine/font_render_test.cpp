// Text through real system fonts (DejaVu and the CJK font the set-up
// installs), onto a bitmap and through a canvas.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/pixel565.h"
#include "platform/gdi_font.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/font.h"

namespace {

using namespace zarns;

// A small PNG writer (stored deflate blocks), so a rendered line can be looked at.
class PngFile {
 public:
  // Writes an 8-bit RGB PNG. Each row gets filter byte 0, then each 565 pixel converted to 8 bits
  // per channel. The rows go into zlib stored blocks of at most 65535 bytes, followed by their
  // Adler-32 sum, and every chunk carries a CRC-32 of its type and data.
  static bool Write(const std::string& path, const VBitmap& bmp) {
    const int w = bmp.GetW(), h = bmp.GetH();
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < h; ++y) {
      raw.push_back(0);
      for (int x = 0; x < w; ++x) {
        const std::uint16_t p = bmp[y][x].value;
        raw.push_back(std::uint8_t(px::R8(p)));
        raw.push_back(std::uint8_t(px::G8(p)));
        raw.push_back(std::uint8_t(px::B8(p)));
      }
    }
    // zlib header for deflate with a 32K window.
    std::vector<std::uint8_t> z = {0x78, 0x01};
    // The at == 0 test emits one empty final block when there are no rows, and the break then ends
    // the loop.
    for (size_t at = 0; at < raw.size() || at == 0;) {
      const size_t n = std::min<size_t>(65535, raw.size() - at);
      z.push_back(at + n == raw.size() ? 1 : 0);
      z.push_back(std::uint8_t(n));
      z.push_back(std::uint8_t(n >> 8));
      // Stored-block header: the final flag, then the length and its one's complement, each
      // little-endian.
      z.push_back(std::uint8_t(~n));
      z.push_back(std::uint8_t(~n >> 8));
      z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
      at += n;
      if (n == 0) break;
    }
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t v : raw) {
      a = (a + v) % 65521;
      b = (b + a) % 65521;
    }
    // The Adler-32 sum follows the deflate data, big-endian.
    Put32(z, (b << 16) | a);
    std::vector<std::uint8_t> ihdr;
    Put32(ihdr, std::uint32_t(w));
    Put32(ihdr, std::uint32_t(h));
    // Bit depth 8, colour type 2 (RGB), default compression and filter, no interlace.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Chunk(file, "IHDR", ihdr);
    Chunk(file, "IDAT", z);
    Chunk(file, "IEND", {});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  static void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
  }
  static void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, std::uint32_t(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t v : body) {
      crc ^= v;
      // Bitwise CRC-32 with the reflected polynomial; the mask is all ones when the low bit is
      // set.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, ~crc);
  }
};

HFONT Font(DWORD charset, const char* face, int height = -16) {
  // A negative height asks GDI for that character height rather than a cell height.
  return CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, charset, 0, 0, 0, 0, face);
}

// The platform's own measure of a text in a font.
int Extent(HFONT font, const char* text) {
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPointA(dc, text, int(std::strlen(text)), &size);
  DeleteDC(dc);
  return size.cx;
}

// One text line to draw: its font, text, top row, style and raw 565 colour.
struct Line {
  VFont* font;
  const char* text;
  int y;
  DWORD style;
  WORD color;
};

const char kLatin[] = "Hello, zarns! Quick brown fox";
const char kChinese[] = "\xd6\xd0\xce\xc4\xd7\xd6\xcc\xe5 ABC";  // "zhong wen zi ti" in GBK

class FontRendering : public testing::Test {
 protected:
  void SetUp() override {
    latin = Font(ANSI_CHARSET, "DejaVu Sans");
    chinese = Font(GB2312_CHARSET, "\xcb\xce\xcc\xe5");
    ASSERT_NE(latin, nullptr);
    ASSERT_NE(chinese, nullptr);
    // Three caches of 64 slots each: outline glyphs for both fonts, and bitmap glyphs for the
    // Latin font.
    ASSERT_EQ(grey.Create(latin, 1, 64), 0u);
    ASSERT_EQ(hard.Create(latin, 0, 64), 0u);
    ASSERT_EQ(cjk.Create(chinese, 1, 64), 0u);
  }
  void TearDown() override {
    grey.Destroy();
    hard.Destroy();
    cjk.Destroy();
    EXPECT_TRUE(DeleteObject(latin)) << "the fonts let go of the HFONT";
    EXPECT_TRUE(DeleteObject(chinese));
  }
  HFONT latin = nullptr, chinese = nullptr;
  VFont grey, hard, cjk;
};

TEST_F(FontRendering, LengthsAgreeWithThePlatformMeasure) {
  // GetLength must equal GetTextExtentPointA in both caching modes.
  EXPECT_EQ(int(grey.GetLength(kLatin)), Extent(latin, kLatin));
  EXPECT_EQ(int(hard.GetLength(kLatin)), Extent(latin, kLatin));
  EXPECT_EQ(int(cjk.GetLength(kChinese)), Extent(chinese, kChinese));
  VFont hardCjk(chinese, 0, 16);
  EXPECT_EQ(int(hardCjk.GetLength(kChinese)), Extent(chinese, kChinese)) << "double-byte text drawn as cells";
  // 0xD6D0 is the first two bytes of kChinese read as one double-byte code.
  const VFontData* hardZhong = hardCjk.GetChar(0xD6D0, nullptr);
  ASSERT_NE(hardZhong, nullptr);
  int inked = 0;
  for (int i = 0; i < hardZhong->w * hardZhong->h; ++i) inked += hardZhong->coverage[i] == 16;
  EXPECT_GT(inked, 20);
  EXPECT_LT(hardZhong->y, 0) << "blank rows above the ink are trimmed";
  hardCjk.Destroy();
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, chinese);
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  DeleteDC(dc);
  EXPECT_EQ(cjk.GetHeight(), tm.tmHeight);
  const VFontData* zhong = cjk.GetChar(0xD6D0, nullptr);
  ASSERT_NE(zhong, nullptr);
  EXPECT_GT(zhong->h, 8);
  EXPECT_GE(zhong->advance, 14);
  EXPECT_LE(zhong->advance, tm.tmMaxCharWidth);
  // -y is the ink's offset below the cell top, so its bottom row must fall within the cell height
  // plus one.
  EXPECT_LE(-zhong->y + zhong->h, tm.tmHeight + 1) << "ink inside the cell";
}

TEST_F(FontRendering, LinesOnABitmapMatchTheCanvasAndStayInTheirCells) {
  const int W = 320, H = 72;
  const Line lines[] = {{&grey, kLatin, 2, 0, 0xFFFF},
                        {&cjk, kChinese, 24, 0, 0xFFE0},
                        {&hard, kLatin, 48, 1, 0x07FF}};
  const VPixel paper = VPixel::FromRaw(0x0008);
  VBitmap direct(W, H);
  direct.Clear(paper);
  for (const Line& l : lines) {
    direct.SetPos(4, l.y);
    l.font->Draw(direct, l.text, VPixel::FromRaw(l.color), l.style, 255);
  }
  // The rendered bitmap is saved in the working directory for inspection, and the write must
  // succeed.
  const std::string png = (std::filesystem::current_path() / "font_render_line.png").string();
  EXPECT_TRUE(PngFile::Write(png, direct));
  std::printf("rendered text saved to %s\n", png.c_str());

  // Ink lies in each line's cell and spans most of its length.
  for (const Line& l : lines) {
    const int length = int(l.font->GetLength(l.text));
    int ink = 0, minX = W, maxX = -1;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const WORD v = direct[y][x].value;
        if (v == paper.value) continue;
        // A hard line owns only pixels of exactly its colour. A style 0 line, whose edge pixels
        // may differ from its colour, owns any non-paper pixel inside its cell rows.
        const bool mine = v == l.color || (l.style == 0 && y >= l.y && y < l.y + l.font->GetHeight());
        if (!mine || y < l.y || y >= l.y + l.font->GetHeight()) continue;
        ++ink;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    EXPECT_GT(ink, length) << l.text;
    // Ink must start no more than 2 pixels left of the x 4 origin, end within 2 past the measured
    // length, and span over three quarters of it.
    EXPECT_GE(minX, 4 - 2) << l.text;
    EXPECT_LE(maxX, 4 + length + 2) << l.text;
    EXPECT_GT(maxX - minX, length * 3 / 4) << l.text;
  }

  // The same lines recorded on a canvas and replayed. Blending glyphs that
  // touch is order-dependent in its rounding and a canvas paints a block's
  // commands last to first, so the comparison uses hard ink.
  VBitmap hardDirect(W, H);
  hardDirect.Clear(paper);
  VCanvas canvas(W, H);
  ASSERT_TRUE(canvas.IsValid());
  for (const Line& l : lines) {
    hardDirect.SetPos(4, l.y);
    // Every line on the reference bitmap uses style 1, the same style the canvas records.
    l.font->Draw(hardDirect, l.text, VPixel::FromRaw(l.color), 1, 255);
    canvas.SetPos(4, l.y);
    l.font->Draw(canvas, l.text, VPixel::FromRaw(l.color), 1, 255);
  }
  // A single double-byte glyph in red, drawn through a VFontString at the same spot on both
  // targets.
  VFontString zhong(&cjk, "\xd6\xd0");
  zhong.SetColor(VPixel::FromRaw(0xF800));
  hardDirect.SetPos(280, 30);
  zhong.Draw(hardDirect, 0);
  canvas.SetPos(280, 30);
  zhong.Draw(canvas, 0);
  canvas.Clear(paper);  // submitted last: the back of every block
  canvas.Update();
  VBitmap replayed(W, H);
  replayed.SetPos(0, 0);
  canvas.BlitTo(replayed);
  int differing = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) differing += replayed[y][x].value != hardDirect[y][x].value;
  EXPECT_EQ(differing, 0);
}

}  // namespace
