// LZSS decoder on arbitrary streams (bounded output, nothing read or written
// out of bounds), and the encoder on the same bytes: its round trip, and its
// output byte for byte against the first encoder's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/lzss_reference.h"
#include "zarns/lzss.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  lzss_coder c;
  if (!lzss_init(&c, nullptr, nullptr)) return 0;
  const int cap = int(size % 4096);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(cap));
  const int n = lzss_decode_stream(&c, data, int(size), out.data(), cap);
  if (n > cap && n != -1) std::abort();
  if (n != -1 && std::uint64_t(n) > LzssMaxExpansion(size)) std::abort();

  // The encoder's coder lives across inputs: each run must start afresh.
  static lzss_coder encoder;
  static const bool ready = lzss_init(&encoder, nullptr, nullptr) == 1;
  if (!ready) std::abort();
  std::vector<std::uint8_t> coded(size * 9 / 8 + 16);
  const int m = lzss_encode_stream(&encoder, data, int(size), coded.data(), int(coded.size()));
  if (m < 0) std::abort();
  std::vector<std::uint8_t> back(size + 1);
  const int k = lzss_decode_stream(&c, coded.data(), m, back.data(), int(back.size()));
  // memcmp is given no null pointer, even for zero bytes (an empty input or
  // an empty encoding may have none).
  if (k != int(size) || (size > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
  static zarns::test::ReferenceLzss reference;
  const std::vector<std::uint8_t> want = reference.Encode(data, size);
  if (want.size() != std::size_t(m) || (m > 0 && std::memcmp(want.data(), coded.data(), want.size()) != 0))
    std::abort();
  lzss_release(&c);
  return 0;
}
