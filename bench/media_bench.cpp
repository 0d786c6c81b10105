// Pictures in and out: JPEG decode into a bitmap beside libjpeg-turbo's own
// decode of the same data (the ratio is the loader's overhead), TGA frames,
// packed Zarn images, ResizeFrom and palette reduction.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/tga_encoder.h"
#include "platform/cximage.h"
#include "zarns/alphabitmap.h"
#include "zarns/zimg.h"

namespace {

// A picture with smooth areas and detail, like game art.
void Paint(CxImage* img, DWORD w, DWORD h) {
  img->Create(w, h, 24);
  std::uint32_t seed = 12345;
  for (DWORD y = 0; y < h; ++y) {
    BYTE* row = img->GetBits(y);
    for (DWORD x = 0; x < w; ++x) {
      // Linear congruential step; the top bits of seed feed the noise below.
      seed = seed * 1664525u + 1013904223u;
      // The first byte ramps across x, the second ramps down y with up to 15 of noise, the third
      // repeats every 256 along diagonals, giving smooth areas with detail.
      row[3 * x] = BYTE(x * 255 / w);
      row[3 * x + 1] = BYTE((y * 255 / h) ^ ((seed >> 24) & 15));
      row[3 * x + 2] = BYTE((x + y) & 0xFF);
    }
  }
}

// Type-3 packed image of a 1024 x 768 picture at quality 85.
const std::vector<std::uint8_t>& JpegZarn() {
  static const std::vector<std::uint8_t> bytes = [] {
    CxImage img;
    Paint(&img, 1024, 768);
    img.SetJpegQuality(85);
    BYTE* out = nullptr;
    std::int32_t n = 0;
    img.Encode(out, n, CxImage::kFormatJpg);
    // Layout: type 3 in byte 0, bytes 1 to 3 zero, the JPEG length in bytes 4 to 7 in host order,
    // the JPEG data from byte 8.
    std::vector<std::uint8_t> z(8 + std::size_t(n), 0);
    z[0] = 3;
    std::memcpy(&z[4], &n, 4);
    std::memcpy(&z[8], out, std::size_t(n));
    std::free(out);
    return z;
  }();
  return bytes;
}

void JpegIntoBitmap(benchmark::State& state) {
  std::vector<std::uint8_t> z = JpegZarn();
  VBitmap b(1024, 768);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.LoadZarnsByJpeglib(z.data(), DWORD(z.size())));
  }
  state.SetItemsProcessed(state.iterations() * 1024 * 768);
}
BENCHMARK(JpegIntoBitmap)->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone: the same data decoded to RGB rows.
void JpegLibjpegTurbo(benchmark::State& state) {
  const std::vector<std::uint8_t>& z = JpegZarn();
  std::vector<std::uint8_t> row(1024 * 3);
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // Skipping the 8-byte header hands libjpeg the same JPEG stream the loader decodes.
    jpeg_mem_src(&cinfo, z.data() + 8, static_cast<unsigned long>(z.size() - 8));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // One scanline per call into the same row buffer, so only decoding is measured, not storing a
    // whole picture.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024 * 768);
}
BENCHMARK(JpegLibjpegTurbo)->Unit(benchmark::kMillisecond);

// A 512 x 512 32-bit frame with a soft-edged shape, as TGA bytes.
const std::vector<std::uint8_t>& TgaFrame() {
  static const std::vector<std::uint8_t> bytes = [] {
    VAlphaBitmap b(512, 512);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x) {
        // Manhattan distance from the centre, so the shape is a diamond.
        const int d = std::abs(x - 256) + std::abs(y - 256);
        // Full opacity inside 150, then a fade by one level per step, e.g. d = 170 gives 12, and 0
        // from 182 on.
        const int level = d < 150 ? 32 : d < 182 ? 182 - d : 0;
        // Transparent pixels get colour 0; visible ones carry x >> 4 in the top field and y >> 3
        // in the middle.
        b[y][x] = VPixel::FromRaw(level ? std::uint16_t(((x >> 4) << 11) | (y >> 3) << 5 | level) : 0);
        b.ChannelLine(y)[x] = BYTE(level);
      }
    std::uint8_t* out = nullptr;
    std::size_t n = 0;
    zarns::tga::EncodeAlphaBitmap(b, &out, &n);
    std::vector<std::uint8_t> v(out, out + n);
    std::free(out);
    return v;
  }();
  return bytes;
}

void TgaLoad512(benchmark::State& state) {
  const std::vector<std::uint8_t>& tga = TgaFrame();
  VAlphaBitmap b;
  for (auto _ : state) benchmark::DoNotOptimize(b.LoadTGA(tga.data(), tga.size(), 0));
  state.SetItemsProcessed(state.iterations() * 512 * 512);
}
BENCHMARK(TgaLoad512)->Unit(benchmark::kMillisecond);

void ZarnWrite(benchmark::State& state) {
  const std::vector<std::uint8_t>& tga = TgaFrame();
  ZImg z;
  // Read once outside the loop, so only writing is timed.
  z.ReadTgaMem(tga.data(), DWORD(tga.size()), false);
  std::vector<std::uint8_t> out(tga.size());
  for (auto _ : state) {
    // size is reset to the buffer's capacity each pass because the call takes it by pointer.
    DWORD size = DWORD(out.size());
    benchmark::DoNotOptimize(z.WriteZarnMem(out.data(), &size, nullptr, 80));
  }
}
BENCHMARK(ZarnWrite)->Unit(benchmark::kMillisecond);

void ZarnRead(benchmark::State& state) {
  const std::vector<std::uint8_t>& tga = TgaFrame();
  ZImg z;
  z.ReadTgaMem(tga.data(), DWORD(tga.size()), false);
  std::vector<std::uint8_t> out(tga.size());
  DWORD size = DWORD(out.size());
  // Encoded once; size now holds the encoded length that each ReadZarnMem call reads.
  z.WriteZarnMem(out.data(), &size, nullptr, 80);
  for (auto _ : state) benchmark::DoNotOptimize(z.ReadZarnMem(out.data(), size));
}
BENCHMARK(ZarnRead)->Unit(benchmark::kMillisecond);

// A 640 x 480 alpha bitmap with many colours and soft edges.
VAlphaBitmap* Picture640() {
  // Built once on first use and shared by the resize and palette benchmarks.
  static VAlphaBitmap* b = [] {
    auto* p = new VAlphaBitmap(640, 480);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        (*p)[y][x] = VPixel(x * 255 / 640, y * 255 / 480, (x * y) & 0xFF);
        // ((x + y) & 31) / 8 is 0 to 3, so levels run 29 to 32 in diagonal bands.
        p->ChannelLine(y)[x] = BYTE(32 - ((x + y) & 31) / 8);
      }
    return p;
  }();
  return b;
}

void ResizeFrom640(benchmark::State& state) {
  VAlphaBitmap* src = Picture640();
  VAlphaBitmap dst;
  // Scaling 640 x 480 by 0.75 gives 480 x 360, the pixel count reported as items.
  for (auto _ : state) dst.ResizeFrom(src, 0.75f, 0.75f, int(state.range(0)));
  state.SetItemsProcessed(state.iterations() * 480 * 360);
}
BENCHMARK(ResizeFrom640)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void PaletteReduce640(benchmark::State& state) {
  VAlphaBitmap* src = Picture640();
  VAlphaBitmap dst;
  // dst is rebuilt from the same source each iteration.
  for (auto _ : state) dst.Palette(src);
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(PaletteReduce640)->Unit(benchmark::kMillisecond);

}  // namespace
