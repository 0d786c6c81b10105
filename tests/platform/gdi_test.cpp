#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "memmgr/memmgr.h"

using namespace zarns;

namespace {

using Info565 = Dib565;
Info565 Header565(int width, int rows) { return MakeDib565(width, rows); }
const BITMAPINFO* AsInfo(const void* p) { return static_cast<const BITMAPINFO*>(p); }

// Raw target pixel at (x, y), as little-endian bytes packed into a word.
std::uint32_t Raw(HDC dc, int x, int y) {
  const DcSurface* s = GetDCSurface(dc);
  const int step = s->format.bpp / 8;
  std::uint32_t v = 0;
  std::memcpy(&v, s->Row(y) + x * step, size_t(step));
  return v;
}

struct DcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using DcPtr = std::unique_ptr<HDC__, DcDeleter>;

}  // namespace

TEST(Gdi, SetDIBitsConvertsRgb565IntoEachTargetFormat) {
  // Shifting, no bit replication: white becomes F8 FC F8.
  const std::uint16_t src[4] = {0xFFFF, 0xF800, 0x07E0, 0x001F};
  struct Case {
    int bpp;
    std::uint32_t expect[4];
  } cases[] = {
      {16, {0xFFFF, 0xF800, 0x07E0, 0x001F}},
      {24, {0xF8FCF8, 0xF80000, 0x00FC00, 0x0000F8}},
      {32, {0xF8FCF8, 0xF80000, 0x00FC00, 0x0000F8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpp);
    DcPtr dc(CreateMemoryDC(6, 2, c.bpp));
    ASSERT_TRUE(dc);
    Info565 info = Header565(4, 1);
    EXPECT_EQ(SetDIBitsToDevice(dc.get(), 1, 1, 4, 1, 0, 0, 0, 1, src, AsInfo(&info), DIB_RGB_COLORS), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Raw(dc.get(), 1 + i, 1), c.expect[i]) << i;
    EXPECT_EQ(Raw(dc.get(), 0, 1), 0u);
    EXPECT_EQ(Raw(dc.get(), 5, 1), 0u);
    EXPECT_EQ(Raw(dc.get(), 1, 0), 0u);
  }
}

// The 32-bit conversion's vector path against the per-pixel formula, for
// every length up to a few vectors and every byte offset of both rows: the
// same pixels, nothing written past the row.
TEST(Gdi, Convert565To8888MatchesThePerPixelFormula) {
  std::mt19937 rng(565);
  for (int n = 0; n <= 41; ++n) {
    for (int srcOffset = 0; srcOffset < 3; ++srcOffset) {
      for (int dstOffset = 0; dstOffset < 5; ++dstOffset) {
        SCOPED_TRACE(::testing::Message() << n << " pixels, offsets " << srcOffset << ", " << dstOffset);
        std::vector<std::uint8_t> src(size_t(2 * n + srcOffset));
        for (auto& b : src) b = std::uint8_t(rng());
        std::vector<std::uint8_t> expect(size_t(4 * n + dstOffset + 8), 0xA5);
        for (int i = 0; i < n; ++i) {
          const std::uint16_t p = std::uint16_t(src[size_t(srcOffset + 2 * i)] | src[size_t(srcOffset + 2 * i + 1)] << 8);
          const std::uint32_t v = std::uint32_t((p >> 8) & 0xF8) << 16 | std::uint32_t((p >> 3) & 0xFC) << 8 | (p & 0x1F) << 3;
          std::memcpy(&expect[size_t(dstOffset + 4 * i)], &v, 4);
        }
        for (bool vector : {false, true}) {
          std::vector<std::uint8_t> out(expect.size(), 0xA5);
          Convert565To8888(out.data() + dstOffset, src.data() + srcOffset, n, vector);
          ASSERT_EQ(out, expect) << (vector ? "vector" : "scalar");
        }
      }
    }
  }
}

TEST(Gdi, SetDIBitsReadsOnlyTheSourceColumnsFromABasePointer) {
  // The caller passes row base = first wanted pixel - 2 * xSrc: nothing left
  // of xSrc (nor past the rectangle) may be read. The block holds exactly the
  // wanted 3 x 2 pixels of rows 8 pixels wide, so ASan sees any stray read.
  const int pitchPx = 8, xSrc = 5, w = 3, rows = 2;
  const size_t bytes = size_t((rows - 1) * pitchPx + w) * 2;
  auto* block = static_cast<std::uint16_t*>(MemAllocate(bytes));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < w; ++c) block[r * pitchPx + c] = std::uint16_t(0x0100 * (r + 1) + c);
  const auto base = reinterpret_cast<std::uintptr_t>(block) - 2 * xSrc;
  DcPtr dc(CreateMemoryDC(10, 4, 16));
  Info565 info = Header565(pitchPx, rows);
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 2, 1, w, rows, xSrc, 0, 0, rows, reinterpret_cast<const void*>(base),
                              AsInfo(&info), DIB_RGB_COLORS),
            rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < w; ++c) EXPECT_EQ(Raw(dc.get(), 2 + c, 1 + r), 0x0100u * (r + 1) + c);
  EXPECT_EQ(Raw(dc.get(), 1, 1), 0u);
  EXPECT_EQ(Raw(dc.get(), 5, 1), 0u);
  MemFree(block);
}

TEST(Gdi, ClipStackLimitsOutputAndRestoresById) {
  DcPtr dc(CreateMemoryDC(8, 8, 16));
  std::vector<std::uint16_t> ones(64, 0x1234);
  Info565 info = Header565(8, 8);
  auto fill = [&] { SetDIBitsToDevice(dc.get(), 0, 0, 8, 8, 0, 0, 0, 8, ones.data(), AsInfo(&info), DIB_RGB_COLORS); };
  auto count = [&] {
    int n = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) n += Raw(dc.get(), x, y) == 0x1234;
    return n;
  };

  // The host's own saved level, then the library's save and clip.
  const int hostId = SaveDC(dc.get());
  EXPECT_EQ(hostId, 1);
  EXPECT_EQ(IntersectClipRect(dc.get(), 0, 0, 6, 6), SIMPLEREGION);
  const int id = SaveDC(dc.get());
  EXPECT_EQ(id, 2);
  EXPECT_EQ(IntersectClipRect(dc.get(), 2, 3, 10, 5), SIMPLEREGION);
  RECT box;
  EXPECT_EQ(GetClipBox(dc.get(), &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 2);
  EXPECT_EQ(box.top, 3);
  EXPECT_EQ(box.right, 6);
  EXPECT_EQ(box.bottom, 5);
  fill();
  EXPECT_EQ(count(), 8);  // 4 x 2
  EXPECT_EQ(Raw(dc.get(), 2, 3), 0x1234u);
  EXPECT_EQ(Raw(dc.get(), 6, 3), 0u);
  EXPECT_EQ(Raw(dc.get(), 2, 5), 0u);

  // Restoring the library's id keeps the host's level and its clip.
  EXPECT_TRUE(RestoreDC(dc.get(), id));
  EXPECT_EQ(GetClipBox(dc.get(), &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 6);
  EXPECT_FALSE(RestoreDC(dc.get(), id));  // gone now
  fill();
  EXPECT_EQ(count(), 36);
  EXPECT_TRUE(RestoreDC(dc.get(), -1));
  EXPECT_FALSE(RestoreDC(dc.get(), -1));
  EXPECT_FALSE(RestoreDC(dc.get(), 0));
  fill();
  EXPECT_EQ(count(), 64);

  // An empty intersection draws nothing but still succeeds.
  EXPECT_EQ(IntersectClipRect(dc.get(), 5, 5, 3, 3), NULLREGION);
  std::vector<std::uint16_t> twos(64, 0x2222);
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 8, 8, 0, 0, 0, 8, twos.data(), AsInfo(&info), DIB_RGB_COLORS), 8);
  EXPECT_EQ(count(), 64);
}

TEST(Gdi, SetDIBitsClipsAtSurfaceAndDibEdges) {
  DcPtr dc(CreateMemoryDC(4, 4, 16));
  std::vector<std::uint16_t> src(16);
  for (int i = 0; i < 16; ++i) src[size_t(i)] = std::uint16_t(i + 1);
  Info565 info = Header565(4, 4);
  // Placed at (-1, -2): source (1, 2) lands at (0, 0). w and h larger than the DIB.
  SetDIBitsToDevice(dc.get(), -1, -2, 9, 9, 0, 0, 0, 4, src.data(), AsInfo(&info), DIB_RGB_COLORS);
  EXPECT_EQ(Raw(dc.get(), 0, 0), src[2 * 4 + 1]);
  EXPECT_EQ(Raw(dc.get(), 2, 1), src[3 * 4 + 3]);
  EXPECT_EQ(Raw(dc.get(), 3, 1), 0u);
  EXPECT_EQ(Raw(dc.get(), 0, 2), 0u);
  // A huge height visits only the rows that land on the surface.
  std::vector<std::uint16_t> sevens(16, 7);
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 4, 0xFFFFFFFFu, 0, 0, 0, 4, sevens.data(), AsInfo(&info), DIB_RGB_COLORS), 4);
  EXPECT_EQ(Raw(dc.get(), 3, 3), 7u);
  // Bad input fails with 0.
  EXPECT_EQ(SetDIBitsToDevice(nullptr, 0, 0, 1, 1, 0, 0, 0, 1, src.data(), AsInfo(&info), DIB_RGB_COLORS), 0);
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 1, 1, 0, 0, 0, 1, nullptr, AsInfo(&info), DIB_RGB_COLORS), 0);
  Info565 bad = info;
  bad.header.biCompression = BI_RLE8;
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 1, 1, 0, 0, 0, 1, src.data(), AsInfo(&bad), DIB_RGB_COLORS), 0);
  // Only the known header sizes: the masks and table are found from them.
  for (DWORD size : {0u, 39u, 41u, 4096u, 0x7FFFFFFFu}) {
    bad = info;
    bad.header.biSize = size;
    EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 1, 1, 0, 0, 0, 1, src.data(), AsInfo(&bad), DIB_RGB_COLORS), 0)
        << size;
  }
  // A version-5 header keeps its masks right after the first 40 bytes.
  struct {
    Info565 v1;
    BYTE more[124 - 52];
  } v5{};
  v5.v1 = Header565(4, 4);
  v5.v1.header.biSize = 124;
  std::vector<std::uint16_t> ones(16, 0xF800);
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 4, 4, 0, 0, 0, 4, ones.data(), AsInfo(&v5), DIB_RGB_COLORS), 4);
  EXPECT_EQ(Raw(dc.get(), 0, 0), 0xF800u);
}

TEST(Gdi, OtherSourceFormatsAndBottomUpRows) {
  DcPtr dc(CreateMemoryDC(3, 2, 32));
  // Bottom-up 2 x 2 sources: the first row in memory is the bottom row.
  struct Hdr {
    BITMAPINFOHEADER h;
    RGBQUAD colors[4];
  } hdr{};
  hdr.h.biSize = sizeof(BITMAPINFOHEADER);
  hdr.h.biWidth = 2;
  hdr.h.biHeight = 2;
  hdr.h.biPlanes = 1;
  hdr.h.biCompression = BI_RGB;

  // 8 bits with a colour table (rows padded to 4 bytes).
  hdr.h.biBitCount = 8;
  hdr.h.biClrUsed = 4;
  hdr.colors[1] = RGBQUAD{0x30, 0x20, 0x10, 0};
  hdr.colors[2] = RGBQUAD{0x03, 0x02, 0x01, 0};
  const BYTE idx[8] = {1, 2, 0, 0, 2, 1, 0, 0};
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 0, 2, 2, 0, 0, 0, 2, idx, AsInfo(&hdr), DIB_RGB_COLORS), 2);
  EXPECT_EQ(Raw(dc.get(), 0, 0), 0x010203u);  // top row = second row in memory
  EXPECT_EQ(Raw(dc.get(), 0, 1), 0x102030u);
  EXPECT_EQ(Raw(dc.get(), 1, 1), 0x010203u);

  // 16 bits BI_RGB are 5-5-5.
  hdr.h.biBitCount = 16;
  const std::uint16_t p555[2 * 2] = {0x7C00, 0x03E0, 0x001F, 0x7FFF};
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 1, 0, 2, 2, 0, 0, 0, 2, p555, AsInfo(&hdr), DIB_RGB_COLORS), 2);
  EXPECT_EQ(Raw(dc.get(), 1, 1), 0xF80000u);
  EXPECT_EQ(Raw(dc.get(), 2, 1), 0x00F800u);
  EXPECT_EQ(Raw(dc.get(), 1, 0), 0x0000F8u);
  EXPECT_EQ(Raw(dc.get(), 2, 0), 0xF8F8F8u);

  // 24 bits, one band: only scan line 1 (the top row) is in the buffer, and
  // ySrc counts from the bottom: rectangle (0, 1, 2, 1) is the top row.
  hdr.h.biBitCount = 24;
  const BYTE band[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0};
  EXPECT_EQ(SetDIBitsToDevice(dc.get(), 0, 1, 2, 1, 0, 1, 1, 1, band, AsInfo(&hdr), DIB_RGB_COLORS), 1);
  EXPECT_EQ(Raw(dc.get(), 0, 1), 0x332211u);
  EXPECT_EQ(Raw(dc.get(), 1, 1), 0x665544u);
}

TEST(Gdi, DibSectionsKeepTheirRowOrderAndMasks) {
  DcPtr dc(CreateCompatibleDC(nullptr));
  ASSERT_TRUE(dc);
  EXPECT_EQ(GetDeviceCaps(dc.get(), HORZRES), 0);

  struct Case {
    int bitCount;
    DWORD compression;
    DWORD masks[3];
    int height;
    std::uint32_t expectRaw;  // (0,0) after SetPixel(RGB(0xF8, 0x80, 0x08))
  } cases[] = {
      {32, BI_RGB, {}, 3, 0xF88008},
      {24, BI_RGB, {}, -3, 0xF88008},
      {16, BI_RGB, {}, 3, (0x1Fu << 10) | (0x10u << 5) | 0x01},
      {16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, -3, (0x1Fu << 11) | (0x20u << 5) | 0x01},
      {32, BI_BITFIELDS, {0x0000FF, 0x00FF00, 0xFF0000}, 3, 0x0880F8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitCount * 100 + int(c.compression) * 10 + (c.height < 0));
    struct {
      BITMAPINFOHEADER h;
      DWORD masks[3];
    } info{};
    info.h.biSize = sizeof(BITMAPINFOHEADER);
    info.h.biWidth = 5;
    info.h.biHeight = c.height;
    info.h.biPlanes = 1;
    info.h.biBitCount = WORD(c.bitCount);
    info.h.biCompression = c.compression;
    std::memcpy(info.masks, c.masks, sizeof info.masks);
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(dc.get(), AsInfo(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(bmp);
    ASSERT_TRUE(bits);
    HGDIOBJ old = SelectObject(dc.get(), bmp);
    ASSERT_TRUE(old);
    EXPECT_EQ(GetDeviceCaps(dc.get(), HORZRES), 5);
    EXPECT_EQ(GetDeviceCaps(dc.get(), VERTRES), 3);
    EXPECT_EQ(GetDeviceCaps(dc.get(), BITSPIXEL), c.bitCount);
    SetPixel(dc.get(), 0, 0, RGB(0xF8, 0x80, 0x08));
    // Displayed row 0 is the first row in memory only when top-down.
    const int stride = ((5 * c.bitCount + 31) / 32) * 4;
    const auto* mem = static_cast<const BYTE*>(bits) + (c.height < 0 ? 0 : 2 * stride);
    std::uint32_t raw = 0;
    std::memcpy(&raw, mem, size_t(c.bitCount / 8));
    EXPECT_EQ(raw, c.expectRaw);
    EXPECT_EQ(GetPixel(dc.get(), 0, 0), RGB(0xF8, 0x80, 0x08));
    // Selected objects cannot be deleted.
    EXPECT_FALSE(DeleteObject(bmp));
    EXPECT_EQ(SelectObject(dc.get(), old), bmp);
    EXPECT_TRUE(DeleteObject(bmp));
  }
}

TEST(Gdi, SavedStatesKeepTheirBitmapAlive) {
  DcPtr dc(CreateCompatibleDC(nullptr));
  HBITMAP a = CreateCompatibleBitmap(dc.get(), 2, 2);
  HBITMAP b = CreateCompatibleBitmap(dc.get(), 3, 3);
  HGDIOBJ stock = SelectObject(dc.get(), a);
  const int id = SaveDC(dc.get());
  EXPECT_EQ(SelectObject(dc.get(), b), a);
  EXPECT_FALSE(DeleteObject(a));  // still held by the saved state
  EXPECT_TRUE(RestoreDC(dc.get(), id));
  EXPECT_EQ(GetDeviceCaps(dc.get(), HORZRES), 2);
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_EQ(SelectObject(dc.get(), stock), a);
  EXPECT_TRUE(DeleteObject(a));
}

TEST(Gdi, SelectingThePreviousFontBackReleasesIt) {
  DcPtr dc(CreateMemoryDC(4, 4, 32));
  struct TestFont : GdiObject {
    int* destroyed;
  };
  int destroyed = 0;
  auto* font = static_cast<TestFont*>(MemAllocate(sizeof(TestFont)));
  font->kind = GdiKind::kFont;
  font->refs = 0;
  font->destroy = [](GdiObject* self) {
    ++*static_cast<TestFont*>(self)->destroyed;
    MemFree(self);
  };
  font->destroyed = &destroyed;
  const auto handle = static_cast<HGDIOBJ>(font);
  HGDIOBJ old = SelectObject(dc.get(), handle);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(static_cast<void*>(dc->state.font), handle);
  EXPECT_FALSE(DeleteObject(handle));
  EXPECT_EQ(SelectObject(dc.get(), old), handle);
  EXPECT_EQ(dc->state.font, nullptr);
  EXPECT_FALSE(DeleteObject(old)) << "stock objects stay";
  EXPECT_TRUE(DeleteObject(handle));
  EXPECT_EQ(destroyed, 1);
}

TEST(Gdi, BitBltCopiesAcrossFormatsWithinClip) {
  DcPtr src(CreateMemoryDC(4, 4, 16));
  DcPtr dst(CreateMemoryDC(4, 4, 32));
  SetPixel(src.get(), 1, 1, RGB(0xF8, 0, 0));
  SetPixel(src.get(), 2, 1, RGB(0, 0xFC, 0));
  IntersectClipRect(dst.get(), 0, 0, 4, 1);
  EXPECT_TRUE(BitBlt(dst.get(), 0, -1, 4, 4, src.get(), 0, 0, SRCCOPY));
  ResetClip(dst.get());
  EXPECT_EQ(GetPixel(dst.get(), 1, 0), RGB(0xF8, 0, 0));
  EXPECT_EQ(GetPixel(dst.get(), 2, 0), RGB(0, 0xFC, 0));
  EXPECT_EQ(GetPixel(dst.get(), 1, 1), RGB(0, 0, 0));
}

TEST(Gdi, AllocationFailuresReturnNull) {
  memmgr::FailureScope scope;
  memmgr::FailAll(true);
  EXPECT_EQ(CreateMemoryDC(4, 4, 32), nullptr);
  EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
  memmgr::ClearFailures();
  EXPECT_EQ(CreateMemoryDC(4, 4, 8), nullptr);
  EXPECT_EQ(CreateMemoryDC(0, 4, 16), nullptr);
  EXPECT_EQ(CreateMemoryDC(70000, 70000, 32), nullptr);
  DcPtr dc(CreateMemoryDC(4, 4, 32));
  memmgr::FailAll(true);
  EXPECT_EQ(SaveDC(dc.get()), 0);
  memmgr::ClearFailures();
  EXPECT_EQ(SaveDC(dc.get()), 1);
}
