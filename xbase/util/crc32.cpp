// CRC-32 (reflected, polynomial 0xEDB88320) two ways, with one result:
//
//  * Carry-less multiplication, on x86 processors that have it (asked once,
//    when first needed): the input is folded 64 bytes a step into four 128-bit
//    remainders, each multiplied by the powers of x mod P that carry it 64
//    bytes on, and added to the next 64 bytes; the four are folded into one
//    the same way, 16 bytes a step, then reduced to 64 and to 32 bits, the
//    last by Barrett reduction with P and floor(x^64 / P). Every constant is
//    bit-reflected, as the CRC is. This runs several times faster than the
//    tables, which matters for the journal of a large change.
//  * Eight bytes at a time with tables ("slicing by 8"): eight tables, each
//    the CRC of a byte followed by k zero bytes, fold eight input bytes per
//    step. Everywhere else, and for what is left after the folding.
#include "xbase/util/crc32.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define XBASE_CRC32_CLMUL 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's own reading of cpuid. The header is written for C: its
// _Bool is an extension GCC's C++ takes and Clang's does not.
#define XBASE_CPU_FEATURES_FROM_LIBC 1
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#else
#include <cpuid.h>
#endif
#endif

namespace xbase {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}
constexpr Tables kTables = make_tables();

// Continues the inverted CRC `c` over `n` bytes at `p` with the tables.
std::uint32_t crc_tables(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
  }
  for (; n > 0; ++p, --n) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#ifdef XBASE_CRC32_CLMUL
#define XBASE_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

XBASE_CLMUL_TARGET inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times the two constants of `k` (low half by low, high by high), plus `next`.
XBASE_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Continues the inverted CRC `c` over `n` bytes at `p`; n is at least 64 and
// a multiple of 16.
XBASE_CLMUL_TARGET std::uint32_t crc_clmul(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  const __m128i by_64_bytes = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by_16_bytes = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i to_32_bits = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // floor(x^64/P), P
  const __m128i low_words = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, by_64_bytes, load(p));
    x2 = fold(x2, by_64_bytes, load(p + 16));
    x3 = fold(x3, by_64_bytes, load(p + 32));
    x4 = fold(x4, by_64_bytes, load(p + 48));
  }
  x1 = fold(fold(fold(x1, by_16_bytes, x2), by_16_bytes, x3), by_16_bytes, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, by_16_bytes, load(p));

  // 128 bits to 64, to 32 plus a carry, then Barrett's reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by_16_bytes, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low_words), to_32_bits, 0x00),
                     _mm_srli_si128(x1, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low_words), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low_words), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

// In a virtual machine every cpuid is a trip to the host, which a short run
// should not pay: where the C library has read the processor's features at
// start-up, they are asked of it; elsewhere cpuid is asked once, at the first
// long input.
bool has_clmul() {
#ifdef XBASE_CPU_FEATURES_FROM_LIBC
  return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1);
#else
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 &&
           (ecx & bit_SSE4_1) != 0;
  }();
  return has;
#endif
}
#endif

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#ifdef XBASE_CRC32_CLMUL
  if (n >= 64 && has_clmul()) {
    const std::size_t folded = n & ~std::size_t{15};
    c = crc_clmul(p, folded, c);
    p += folded;
    n -= folded;
  }
#endif
  return crc_tables(p, n, c) ^ 0xFFFFFFFFu;
}

}  // namespace xbase
