/*
 * Decodes JPEG pictures from memory or a stdio file into a caller's RowSink, and encodes BGR rows
 * from a RowSource into a malloc block, both through libjpeg. Each public call value-initialises a
 * state struct and hands it to a worker. The worker installs an error manager whose fatal handler
 * longjmps back into the worker, which then destroys the libjpeg object and returns failure.
 * Decoding reads the header, rejects four-component and oversized pictures and asks the sink to
 * Begin, then writes one scanline at a time, packing to RGB565 through a scratch row when asked.
 * Encoding grows its output by doubling until libjpeg finishes.
 */
#include "platform/jpeg_codec.h"

// clang-format off
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
// clang-format on

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarns::jpeg {
namespace {

// The default limit is 2^28 pixels: 16384 x 16384 is accepted, and one pixel more is refused.
std::uint64_t g_maxPixels = std::uint64_t(1) << 28;

// A progressive stream may hold any number of scans; one with more than a
// game picture could need is taken as hostile rather than decoded at length.
constexpr int kMaxScans = 256;

// pub comes first so that the jpeg_error_mgr pointer libjpeg keeps in cinfo->err can be cast back
// to the whole struct to reach the jump buffer.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's exit: control returns to the setjmp in the Decode or EncodeInto that is
// running, which destroys the object and reports failure.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
// Drops libjpeg's messages, so a warning prints nothing and does not stop the decode.
void Silent(j_common_ptr) {}

// Installed as the progress monitor, which libjpeg calls as it works; the 257th scan of a
// progressive stream becomes a fatal error and so kBadData.
void ScanLimit(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) ErrorExit(cinfo);
}

void InstallErrors(ErrorManager* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ErrorExit;
  err->pub.output_message = Silent;
}

// Memory source: the bytes given and no more; when they run out an
// end-of-image marker is supplied.
const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
void InitSource(j_decompress_ptr) {}
// Called each time the given bytes are used up, and supplies an end-of-image marker every time, so
// a truncated stream ends as if it were complete.
boolean FillInput(j_decompress_ptr cinfo) {
  cinfo->src->next_input_byte = kEoi;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}
void SkipInput(j_decompress_ptr cinfo, long count) {
  // A skip past the end drops only what is left; the next read then gets the supplied end marker.
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (std::size_t(count) >= src->bytes_in_buffer) {
    src->next_input_byte += src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
  } else {
    src->next_input_byte += count;
    src->bytes_in_buffer -= std::size_t(count);
  }
}
void TermSource(j_decompress_ptr) {}

// Everything the decode touches after setjmp lives here, outside the frame
// that calls setjmp, so its values survive the jump.
struct DecodeState {
  // Callers value-initialise the whole struct, so every field starts zeroed.
  ErrorManager err;
  jpeg_decompress_struct cinfo;
  jpeg_source_mgr source;
  jpeg_progress_mgr progress;
};

Status Decode(DecodeState* s, const std::uint8_t* data, std::size_t size, std::FILE* file, Output output,
              RowSink* sink) {
  InstallErrors(&s->err);
  s->cinfo.err = &s->err.pub;
  // Returns here with a non-zero result when any libjpeg call below fails fatally, including
  // jpeg_read_header and jpeg_read_scanlines.
  if (setjmp(s->err.jump)) {
    jpeg_destroy_decompress(&s->cinfo);
    return Status::kBadData;
  }
  jpeg_create_decompress(&s->cinfo);
  s->progress.progress_monitor = ScanLimit;
  s->cinfo.progress = &s->progress;
  if (file) {
    jpeg_stdio_src(&s->cinfo, file);
  } else {
    s->source.next_input_byte = data;
    s->source.bytes_in_buffer = size;
    s->source.init_source = InitSource;
    s->source.fill_input_buffer = FillInput;
    s->source.skip_input_data = SkipInput;
    s->source.resync_to_restart = jpeg_resync_to_restart;
    s->source.term_source = TermSource;
    s->cinfo.src = &s->source;
  }
  // TRUE requires an image, so a tables-only stream fails fatally instead of returning.
  jpeg_read_header(&s->cinfo, TRUE);
  jpeg_decompress_struct& c = s->cinfo;
  if (c.num_components == 4 || c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&c);
    return Status::kUnsupported;
  }
  if (c.image_width == 0 || c.image_height == 0 ||
      std::uint64_t(c.image_width) * c.image_height > g_maxPixels) {
    jpeg_destroy_decompress(&c);
    return Status::kBadData;
  }
  // Grey pictures come out as colour like every other. RGB565 rows are packed
  // here from four-byte pixels: libjpeg's own 565 output has no SIMD path,
  // its colour conversion to padded pixels does.
  const bool packed = output == Output::kRgb565;
  // BGRX gives four bytes per pixel for PackRgb565; otherwise libjpeg writes three-byte BGR
  // straight into the sink's rows, which must hold width * 3 bytes.
  c.out_color_space = packed ? JCS_EXT_BGRX : JCS_EXT_BGR;
  // The sink is asked before jpeg_start_decompress, so a refusal costs no decompression.
  if (!sink->Begin(c.image_width, c.image_height)) {
    jpeg_destroy_decompress(&c);
    return Status::kRefused;
  }
  jpeg_start_decompress(&c);
  // One row of four bytes per pixel from the image pool, released with the object by
  // jpeg_destroy_decompress.
  JSAMPARRAY scratch =
      packed ? (*c.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, c.output_width * 4, 1)
             : nullptr;
  while (c.output_scanline < c.output_height) {
    // y is taken before the read because jpeg_read_scanlines advances output_scanline.
    const JDIMENSION y = c.output_scanline;
    JSAMPROW row = packed ? scratch[0] : sink->Row(y);
    jpeg_read_scanlines(&c, &row, 1);
    if (packed) PackRgb565(scratch[0], c.output_width, reinterpret_cast<std::uint16_t*>(sink->Row(y)));
    sink->EndRow(y);
  }
  // A file is read to its end marker; memory needs no tidying up.
  if (file) jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return Status::kOk;
}

// Memory destination growing a malloc block.
struct Destination {
  // pub comes first, so the cinfo->dest pointer casts back to the whole struct.
  jpeg_destination_mgr pub;
  std::uint8_t* buffer;
  std::size_t capacity;
};
constexpr std::size_t kFirstBlock = 16384;

// Starts with a 16384-byte block; a failed malloc goes through ErrorExit like a libjpeg error.
void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->buffer = static_cast<std::uint8_t*>(std::malloc(kFirstBlock));
  if (!d->buffer) ErrorExit(reinterpret_cast<j_common_ptr>(cinfo));
  d->capacity = kFirstBlock;
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = d->capacity;
}
// libjpeg calls this with the buffer full, so every old byte is kept and writing resumes at the
// old capacity. For example, 16384 bytes become 32768, with 16384 free at offset 16384.
boolean EmptyOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  auto* bigger = static_cast<std::uint8_t*>(std::realloc(d->buffer, d->capacity * 2));
  if (!bigger) ErrorExit(reinterpret_cast<j_common_ptr>(cinfo));
  d->buffer = bigger;
  d->pub.next_output_byte = bigger + d->capacity;
  d->pub.free_in_buffer = d->capacity;
  d->capacity *= 2;
  return TRUE;
}
void TermDestination(j_compress_ptr) {}

struct EncodeState {
  ErrorManager err;
  jpeg_compress_struct cinfo;
  Destination dest;
};

bool EncodeInto(EncodeState* s, std::uint32_t width, std::uint32_t height, int quality, RowSource* source) {
  InstallErrors(&s->err);
  s->cinfo.err = &s->err.pub;
  // Cleared before setjmp so the error path frees null when the failure comes before
  // init_destination.
  s->dest.buffer = nullptr;
  if (setjmp(s->err.jump)) {
    jpeg_destroy_compress(&s->cinfo);
    std::free(s->dest.buffer);
    s->dest.buffer = nullptr;
    return false;
  }
  jpeg_create_compress(&s->cinfo);
  s->dest.pub.init_destination = InitDestination;
  s->dest.pub.empty_output_buffer = EmptyOutput;
  s->dest.pub.term_destination = TermDestination;
  jpeg_compress_struct& c = s->cinfo;
  c.dest = &s->dest.pub;
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // Calls init_destination and writes the headers; TRUE writes all tables.
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(source->Row(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

// Builds each word from a BGRX pixel: red's top 5 bits go to bits 15..11, green's top 6 to bits
// 10..5, and blue's top 5 to bits 4..0. White gives 0xFFFF.
void PackRgb565Scalar(const std::uint8_t* bgrx, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = bgrx + 4 * std::size_t(x);
    out[x] = std::uint16_t((p[2] & 0xF8u) << 8 | (p[1] & 0xFCu) << 3 | p[0] >> 3);
  }
}

void PackRgb565(const std::uint8_t* bgrx, std::uint32_t width, std::uint16_t* out) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Eight pixels a step: each 32-bit lane 0xXXRRGGBB becomes its 565 word;
  // lanes are biased by 0x8000 so the signed pack keeps all 16 bits.
  const __m128i red = _mm_set1_epi32(0xF800), green = _mm_set1_epi32(0x07E0), blue = _mm_set1_epi32(0x001F);
  const __m128i bias32 = _mm_set1_epi32(0x8000);
  const __m128i bias16 = _mm_set1_epi16(std::int16_t(0x8000));
  // v >> 8, v >> 5 and v >> 3 move red, green and blue's top bits into place, and the masks drop
  // the pad byte and the low bits.
  auto lanes = [&](__m128i v) {
    const __m128i w = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 8), red),
                                                _mm_and_si128(_mm_srli_epi32(v, 5), green)),
                                   _mm_and_si128(_mm_srli_epi32(v, 3), blue));
    return _mm_sub_epi32(w, bias32);
  };
  for (; x + 8 <= width; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx + 4 * std::size_t(x)));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx + 4 * std::size_t(x) + 16));
    // _mm_packs_epi32 saturates to signed 16 bits, so each lane is shifted down by 0x8000 before
    // packing and back up by a wrapping add. White, 0xFFFF, packs as 0x7FFF and returns to 0xFFFF.
    const __m128i packed = _mm_add_epi16(_mm_packs_epi32(lanes(a), lanes(b)), bias16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
  }
#endif
  // Finishes the 0 to 7 leftover pixels, or every pixel when SSE2 is absent.
  PackRgb565Scalar(bgrx + 4 * std::size_t(x), width - x, out + x);
}

std::uint64_t MaxPixels() { return g_maxPixels; }
void SetMaxPixels(std::uint64_t pixels) { g_maxPixels = pixels; }

Status DecodeMemory(const std::uint8_t* data, std::size_t size, Output output, RowSink* sink) {
  if (!data || size == 0) return Status::kBadData;
  DecodeState state{};
  return Decode(&state, data, size, nullptr, output, sink);
}

Status DecodeFile(std::FILE* file, Output output, RowSink* sink) {
  if (!file) return Status::kBadData;
  DecodeState state{};
  return Decode(&state, nullptr, 0, file, output, sink);
}

bool Encode(std::uint32_t width, std::uint32_t height, int quality, RowSource* source, std::uint8_t** out,
            std::size_t* outSize) {
  // A zero or oversized dimension fails before any libjpeg object or buffer exists.
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return false;
  EncodeState state{};
  // Quality is clamped into 1..100, so 0 becomes 1 and 150 becomes 100. The encoded length is the
  // filled part of the block: capacity minus free_in_buffer.
  if (!EncodeInto(&state, width, height, quality < 1 ? 1 : quality > 100 ? 100 : quality, source)) return false;
  *out = state.dest.buffer;
  *outSize = state.dest.capacity - state.dest.pub.free_in_buffer;
  return true;
}

}  // namespace zarns::jpeg
