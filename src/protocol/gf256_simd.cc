#include "protocol/gf256_simd.h"

#include "protocol/gf256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSARO_GF_X86 1
#endif

// g++ 12's own AVX-512 intrinsics start from _mm512_undefined_epi32() and
// trip its uninitialised-use warning in every caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tessaro::protocol::simd {

#ifdef TESSARO_GF_X86
namespace {

// c × b = c × (b AND 0x0F) XOR c × (b AND 0xF0), so two 16-entry tables per
// coefficient, looked up with a byte shuffle, give 16 or 32 products at once.
struct NibbleTable {
  // lo[x] holds c × x and hi[x] holds c × (x << 4). The 16-byte alignment is required because the
  // tables are read with _mm_load_si128, which faults on an unaligned address.
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};

// Enough output rows to keep every accumulator in a register.
constexpr int kRowBatch = 4;
// The loops over a batch's rows must be unrolled for that: otherwise the
// compilers keep the accumulator arrays on the stack, a load and a store per
// product.
#define ROWS_UNROLLED _Pragma("GCC unroll 4")

// Builds all 256 coefficients' tables once, 8 KiB in total, inside a thread-safe static
// initialiser. The call to gf256() also builds the base tables if nothing has done so yet.
const NibbleTable* nibbleTables() {
  static const NibbleTable* built = [] {
    static NibbleTable storage[256];
    const GF256Tables& t = gf256();
    for (int c = 0; c < 256; ++c) {
      for (int x = 0; x < 16; ++x) {
        storage[c].lo[x] = t.mul[c][x];
        // For c = 2 and byte 0x83, lo[3] is 0x06 and hi[8] is 2 × 0x80 = 0x1D; their XOR, 0x1B, is
        // the product.
        storage[c].hi[x] = t.mul[c][x << 4];
      }
    }
    return storage;
  }();
  return built;
}

// Both index vectors must hold values 0 to 15 in every byte, because the shuffle returns zero for
// an index byte whose top bit is set. The target attribute enables the instruction set for this
// function alone, so the rest of the file can be built for a plain processor.
__attribute__((target("ssse3"))) inline __m128i mul16(const NibbleTable& nt, __m128i lo, __m128i hi) {
  __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo));
  __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi));
  return _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi));
}

// The AVX2 shuffle looks up within each 128-bit half separately, so the 16-byte table has to be
// copied into both halves.
__attribute__((target("avx2"))) inline __m256i mul32(const NibbleTable& nt, __m256i lo, __m256i hi) {
  __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
  __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
  return _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi));
}

// The row kernels overwrite their outputs, so a length that is not a whole
// number of vectors ends with one more vector placed flush with the end: it
// recomputes a few bytes already written, with the same result. Callers pass
// at least one vector's width.
template <int RB>
__attribute__((target("ssse3"))) inline void stepSSSE3(const NibbleTable* nt, const uint8_t* coef, int cols,
                                                       const uint8_t* const* in, uint8_t* const* out,
                                                       size_t t) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m128i acc[RB];
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) acc[r] = _mm_setzero_si128();
  for (int j = 0; j < cols; ++j) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[j] + t));
    __m128i lo = _mm_and_si128(x, mask);
    __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc[r] = _mm_xor_si128(acc[r], mul16(nt[coef[r * cols + j]], lo, hi));
  }
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + t), acc[r]);
}

template <int RB>
__attribute__((target("ssse3"))) void rowsSSSE3(const uint8_t* coef, int cols, const uint8_t* const* in,
                                                uint8_t* const* out, size_t n) {
  const NibbleTable* nt = nibbleTables();
  size_t t = 0;
  for (; t + 16 <= n; t += 16) stepSSSE3<RB>(nt, coef, cols, in, out, t);
  if (t < n) stepSSSE3<RB>(nt, coef, cols, in, out, n - 16);
}

template <int RB>
__attribute__((target("avx2"))) inline void stepAVX2(const NibbleTable* nt, const uint8_t* coef, int cols,
                                                     const uint8_t* const* in, uint8_t* const* out,
                                                     size_t t) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  __m256i acc[RB];
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) acc[r] = _mm256_setzero_si256();
  for (int j = 0; j < cols; ++j) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t));
    __m256i lo = _mm256_and_si256(x, mask);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc[r] = _mm256_xor_si256(acc[r], mul32(nt[coef[r * cols + j]], lo, hi));
  }
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t), acc[r]);
}

template <int RB>
__attribute__((target("avx2"))) void rowsAVX2(const uint8_t* coef, int cols, const uint8_t* const* in,
                                              uint8_t* const* out, size_t n) {
  const NibbleTable* nt = nibbleTables();
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t t = 0;
  // Two vectors per pass share each coefficient's table loads.
  for (; t + 64 <= n; t += 64) {
    __m256i acc0[RB], acc1[RB];
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    for (int j = 0; j < cols; ++j) {
      __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t));
      __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t + 32));
      __m256i lo0 = _mm256_and_si256(x0, mask), hi0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
      __m256i lo1 = _mm256_and_si256(x1, mask), hi1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask);
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        const NibbleTable& c = nt[coef[r * cols + j]];
        __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo)));
        __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi)));
        acc0[r] = _mm256_xor_si256(
            acc0[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo0), _mm256_shuffle_epi8(th, hi0)));
        acc1[r] = _mm256_xor_si256(
            acc1[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo1), _mm256_shuffle_epi8(th, hi1)));
      }
    }
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t), acc0[r]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t + 32), acc1[r]);
    }
  }
  if (t + 32 <= n) {
    stepAVX2<RB>(nt, coef, cols, in, out, t);
    t += 32;
  }
  if (t < n) stepAVX2<RB>(nt, coef, cols, in, out, n - 32);
}

// Splits a matrix with any number of rows into groups the fixed-size kernels can take, passing the
// kernels as template arguments so each instruction set reuses the same split. Six rows run as
// Rows4 on rows 0 to 3 and Rows2 on rows 4 and 5. Every group reads the same inputs again.
template <void (*Rows1)(const uint8_t*, int, const uint8_t* const*, uint8_t* const*, size_t),
          void (*Rows2)(const uint8_t*, int, const uint8_t* const*, uint8_t* const*, size_t),
          void (*Rows3)(const uint8_t*, int, const uint8_t* const*, uint8_t* const*, size_t),
          void (*Rows4)(const uint8_t*, int, const uint8_t* const*, uint8_t* const*, size_t)>
void batchRows(const uint8_t* coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out,
               size_t n) {
  for (int r0 = 0; r0 < rows; r0 += kRowBatch) {
    // Coefficients are row-major, so skipping r0 rows means skipping r0 × cols bytes, while the
    // output pointers advance by just r0.
    const uint8_t* c = coef + r0 * cols;
    switch (rows - r0 < kRowBatch ? rows - r0 : kRowBatch) {
      case 1:
        Rows1(c, cols, in, out + r0, n);
        break;
      case 2:
        Rows2(c, cols, in, out + r0, n);
        break;
      case 3:
        Rows3(c, cols, in, out + r0, n);
        break;
      default:
        Rows4(c, cols, in, out + r0, n);
        break;
    }
  }
}

// 64 bytes per vector; the tail that is not a whole vector goes through a
// byte mask, so these kernels finish every buffer themselves.
inline __attribute__((target("avx512f,avx512bw"))) __mmask64 tailMask(size_t left) {
  // One mask bit per byte: 5 bytes left give 0x1F. A full vector needs its own case because
  // shifting a 64-bit value by 64 is undefined.
  return left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
}

template <int RB>
__attribute__((target("avx512f,avx512bw"))) void rowsAVX512(const uint8_t* coef, int cols,
                                                            const uint8_t* const* in, uint8_t* const* out,
                                                            size_t n) {
  const NibbleTable* nt = nibbleTables();
  const __m512i mask = _mm512_set1_epi8(0x0F);
  for (size_t t = 0; t < n; t += 64) {
    const __mmask64 m = tailMask(n - t);
    __m512i acc[RB];
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc[r] = _mm512_setzero_si512();
    for (int j = 0; j < cols; ++j) {
      __m512i x = _mm512_maskz_loadu_epi8(m, in[j] + t);
      __m512i lo = _mm512_and_si512(x, mask);
      __m512i hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        const NibbleTable& c = nt[coef[r * cols + j]];
        __m512i tl =
            _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(c.lo)));
        __m512i th =
            _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(c.hi)));
        acc[r] =
            _mm512_ternarylogic_epi64(acc[r], _mm512_shuffle_epi8(tl, lo), _mm512_shuffle_epi8(th, hi), 0x96);
      }
    }
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) _mm512_mask_storeu_epi8(out[r] + t, m, acc[r]);
  }
}

// Multiplying by a constant c is linear over GF(2): an 8×8 bit matrix that
// vgf2p8affineqb applies to every byte at once, whatever the field's
// polynomial (vgf2p8mulb alone works only in the AES field, not in ours).
// Row i of the matrix (byte 7 − i of the word) selects the input bits whose
// products by c have bit i set.
const uint64_t* affineMatrices() {
  // One 64-bit matrix per coefficient, 2 KiB in total, built once in a thread-safe static
  // initialiser.
  static const uint64_t* built = [] {
    static uint64_t storage[256];
    const GF256Tables& t = gf256();
    for (int c = 0; c < 256; ++c) {
      uint64_t a = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        // The product of c with each single-bit input 1 << k supplies column k. For c = 2, only 2
        // × 0x80 = 0x1D has bit 0 set, so row 0 is 0x80 and lands in the word's top byte.
        for (int k = 0; k < 8; ++k) row |= uint64_t{(t.mul[c][1 << k] >> i) & 1u} << k;
        a |= row << (8 * (7 - i));
      }
      storage[c] = a;
    }
    return storage;
  }();
  return built;
}

// A block has at most 255 sources and parity rows together.
constexpr int kMaxGFNIColumns = 256;

template <int RB>
__attribute__((target("avx512f,avx512bw,gfni"))) void rowsGFNI(const uint8_t* coef, int cols,
                                                               const uint8_t* const* in, uint8_t* const* out,
                                                               size_t n) {
  // The matrices of this call, column by column, so the inner loop reads
  // them in order.
  const uint64_t* am = affineMatrices();
  uint64_t mats[kMaxGFNIColumns * RB];
  for (int j = 0; j < cols; ++j) {
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) mats[j * RB + r] = am[coef[r * cols + j]];
  }
#define matrix(j, r) _mm512_set1_epi64(static_cast<long long>(mats[(j)*RB + (r)]))
  // 128 bytes per pass; columns two at a time, their products folded into
  // the accumulator with one three-way XOR.
  size_t t = 0;
  for (; t + 128 <= n; t += 128) {
    __m512i acc0[RB], acc1[RB];
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc0[r] = acc1[r] = _mm512_setzero_si512();
    int j = 0;
    for (; j + 2 <= cols; j += 2) {
      __m512i x0 = _mm512_loadu_si512(in[j] + t), y0 = _mm512_loadu_si512(in[j + 1] + t);
      __m512i x1 = _mm512_loadu_si512(in[j] + t + 64), y1 = _mm512_loadu_si512(in[j + 1] + t + 64);
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        __m512i a = matrix(j, r), b = matrix(j + 1, r);
        acc0[r] = _mm512_ternarylogic_epi64(acc0[r], _mm512_gf2p8affine_epi64_epi8(x0, a, 0),
                                            _mm512_gf2p8affine_epi64_epi8(y0, b, 0), 0x96);
        acc1[r] = _mm512_ternarylogic_epi64(acc1[r], _mm512_gf2p8affine_epi64_epi8(x1, a, 0),
                                            _mm512_gf2p8affine_epi64_epi8(y1, b, 0), 0x96);
      }
    }
    for (; j < cols; ++j) {
      __m512i x0 = _mm512_loadu_si512(in[j] + t), x1 = _mm512_loadu_si512(in[j] + t + 64);
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        __m512i a = matrix(j, r);
        acc0[r] = _mm512_xor_si512(acc0[r], _mm512_gf2p8affine_epi64_epi8(x0, a, 0));
        acc1[r] = _mm512_xor_si512(acc1[r], _mm512_gf2p8affine_epi64_epi8(x1, a, 0));
      }
    }
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) {
      _mm512_storeu_si512(out[r] + t, acc0[r]);
      _mm512_storeu_si512(out[r] + t + 64, acc1[r]);
    }
  }
  for (; t < n; t += 64) {
    const __mmask64 m = tailMask(n - t);
    __m512i acc[RB];
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc[r] = _mm512_setzero_si512();
    for (int j = 0; j < cols; ++j) {
      __m512i x = _mm512_maskz_loadu_epi8(m, in[j] + t);
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(x, matrix(j, r), 0));
      }
    }
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) _mm512_mask_storeu_epi8(out[r] + t, m, acc[r]);
  }
#undef matrix
}

template <int RB>
__attribute__((target("avx2,gfni"))) inline void stepGFNIAVX2(const uint64_t* mats, int cols,
                                                              const uint8_t* const* in, uint8_t* const* out,
                                                              size_t t) {
  __m256i acc[RB];
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) acc[r] = _mm256_setzero_si256();
  for (int j = 0; j < cols; ++j) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t));
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) {
      __m256i a = _mm256_set1_epi64x(static_cast<long long>(mats[j * RB + r]));
      acc[r] = _mm256_xor_si256(acc[r], _mm256_gf2p8affine_epi64_epi8(x, a, 0));
    }
  }
  ROWS_UNROLLED
  for (int r = 0; r < RB; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t), acc[r]);
}

// The same affine transforms on 32-byte vectors, for processors with GFNI but
// without AVX-512; the tail is an overlapping last vector as in the AVX2 form.
template <int RB>
__attribute__((target("avx2,gfni"))) void rowsGFNIAVX2(const uint8_t* coef, int cols,
                                                       const uint8_t* const* in, uint8_t* const* out,
                                                       size_t n) {
  const uint64_t* am = affineMatrices();
  uint64_t mats[kMaxGFNIColumns * RB];
  for (int j = 0; j < cols; ++j) {
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) mats[j * RB + r] = am[coef[r * cols + j]];
  }
  size_t t = 0;
  for (; t + 64 <= n; t += 64) {
    __m256i acc0[RB], acc1[RB];
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    for (int j = 0; j < cols; ++j) {
      __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t));
      __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + t + 32));
      ROWS_UNROLLED
      for (int r = 0; r < RB; ++r) {
        __m256i a = _mm256_set1_epi64x(static_cast<long long>(mats[j * RB + r]));
        acc0[r] = _mm256_xor_si256(acc0[r], _mm256_gf2p8affine_epi64_epi8(x0, a, 0));
        acc1[r] = _mm256_xor_si256(acc1[r], _mm256_gf2p8affine_epi64_epi8(x1, a, 0));
      }
    }
    ROWS_UNROLLED
    for (int r = 0; r < RB; ++r) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t), acc0[r]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + t + 32), acc1[r]);
    }
  }
  if (t + 32 <= n) {
    stepGFNIAVX2<RB>(mats, cols, in, out, t);
    t += 32;
  }
  if (t < n) stepGFNIAVX2<RB>(mats, cols, in, out, n - 32);
}

// For the accumulating form a flush last vector must leave the bytes before
// the tail alone: its product is ANDed with 32 bytes read from here at the
// tail's length, which keep only the last `tail` lanes.
alignas(64) constexpr uint8_t kTailKeep[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

bool haveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

bool haveAVX512BW() {
  // Both features are required because the kernels are compiled for the two together: the byte
  // shuffles and byte masks belong to AVX-512BW, the ternary logic to AVX-512F.
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}

bool haveGFNI() {
  static const bool have = __builtin_cpu_supports("gfni");
  return have;
}

__attribute__((target("ssse3"))) size_t addScaledSSSE3(uint8_t* dst, const uint8_t* src, size_t n,
                                                       uint8_t c) {
  if (n < 16) return 0;
  const NibbleTable& nt = nibbleTables()[c];
  const __m128i mask = _mm_set1_epi8(0x0F);
  auto product = [&](size_t t) __attribute__((target("ssse3"))) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    return mul16(nt, _mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi64(x, 4), mask));
  };
  size_t done = n & ~size_t{15};
  for (size_t t = 0; t < done; t += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t), _mm_xor_si128(d, product(t)));
  }
  if (size_t tail = n - done; tail > 0) {
    __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailKeep + 32 - 16 + tail));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16),
                     _mm_xor_si128(d, _mm_and_si128(product(n - 16), keep)));
  }
  return n;
}

__attribute__((target("avx2"))) size_t addScaledAVX2(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  if (n < 32) return addScaledSSSE3(dst, src, n, c);
  const NibbleTable& nt = nibbleTables()[c];
  const __m256i mask = _mm256_set1_epi8(0x0F);
  auto product = [&](size_t t) __attribute__((target("avx2"))) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t));
    return mul32(nt, _mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
  };
  size_t done = n & ~size_t{31};
  for (size_t t = 0; t < done; t += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t), _mm256_xor_si256(d, product(t)));
  }
  if (size_t tail = n - done; tail > 0) {
    __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailKeep + tail));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + n - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32),
                        _mm256_xor_si256(d, _mm256_and_si256(product(n - 32), keep)));
  }
  return n;
}

__attribute__((target("avx2,gfni"))) size_t addScaledGFNIAVX2(uint8_t* dst, const uint8_t* src, size_t n,
                                                              uint8_t c) {
  if (n < 32) return addScaledSSSE3(dst, src, n, c);
  const __m256i a = _mm256_set1_epi64x(static_cast<long long>(affineMatrices()[c]));
  auto product = [&](size_t t) __attribute__((target("avx2,gfni"))) {
    return _mm256_gf2p8affine_epi64_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t)), a, 0);
  };
  size_t done = n & ~size_t{31};
  for (size_t t = 0; t < done; t += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t), _mm256_xor_si256(d, product(t)));
  }
  if (size_t tail = n - done; tail > 0) {
    __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailKeep + tail));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + n - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32),
                        _mm256_xor_si256(d, _mm256_and_si256(product(n - 32), keep)));
  }
  return n;
}

size_t matrixMultiplySSSE3(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                           uint8_t* const* out, size_t len) {
  if (len < 16) return 0;
  batchRows<rowsSSSE3<1>, rowsSSSE3<2>, rowsSSSE3<3>, rowsSSSE3<4>>(coef, rows, cols, in, out, len);
  return len;
}

size_t matrixMultiplyAVX2(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                          uint8_t* const* out, size_t len) {
  if (len < 32) return matrixMultiplySSSE3(coef, rows, cols, in, out, len);
  batchRows<rowsAVX2<1>, rowsAVX2<2>, rowsAVX2<3>, rowsAVX2<4>>(coef, rows, cols, in, out, len);
  return len;
}

size_t matrixMultiplyGFNIAVX2(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                              uint8_t* const* out, size_t len) {
  if (len < 32) return matrixMultiplySSSE3(coef, rows, cols, in, out, len);
  batchRows<rowsGFNIAVX2<1>, rowsGFNIAVX2<2>, rowsGFNIAVX2<3>, rowsGFNIAVX2<4>>(coef, rows, cols, in, out,
                                                                                len);
  return len;
}

// Covers all n bytes through the tail mask and therefore returns n. There is a single coefficient,
// so its two tables are broadcast once before the loop.
__attribute__((target("avx512f,avx512bw"))) size_t addScaledAVX512(uint8_t* dst, const uint8_t* src, size_t n,
                                                                   uint8_t c) {
  const NibbleTable& nt = nibbleTables()[c];
  const __m512i mask = _mm512_set1_epi8(0x0F);
  const __m512i tl =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
  const __m512i th =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
  for (size_t t = 0; t < n; t += 64) {
    const __mmask64 m = tailMask(n - t);
    __m512i x = _mm512_maskz_loadu_epi8(m, src + t);
    // The destination is read under the same mask as the source, because this operation adds to
    // dst and must not read past its end.
    __m512i d = _mm512_maskz_loadu_epi8(m, dst + t);
    __m512i lo = _mm512_and_si512(x, mask);
    __m512i hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
    d = _mm512_ternarylogic_epi64(d, _mm512_shuffle_epi8(tl, lo), _mm512_shuffle_epi8(th, hi), 0x96);
    _mm512_mask_storeu_epi8(dst + t, m, d);
  }
  return n;
}

__attribute__((target("avx512f,avx512bw,gfni"))) size_t addScaledGFNI(uint8_t* dst, const uint8_t* src,
                                                                      size_t n, uint8_t c) {
  // One coefficient means one matrix, repeated across the vector and reused for every step.
  const __m512i a = _mm512_set1_epi64(static_cast<long long>(affineMatrices()[c]));
  for (size_t t = 0; t < n; t += 64) {
    const __mmask64 m = tailMask(n - t);
    __m512i x = _mm512_maskz_loadu_epi8(m, src + t);
    __m512i d = _mm512_maskz_loadu_epi8(m, dst + t);
    _mm512_mask_storeu_epi8(dst + t, m, _mm512_xor_si512(d, _mm512_gf2p8affine_epi64_epi8(x, a, 0)));
  }
  return n;
}

size_t matrixMultiplyAVX512(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                            uint8_t* const* out, size_t len) {
  batchRows<rowsAVX512<1>, rowsAVX512<2>, rowsAVX512<3>, rowsAVX512<4>>(coef, rows, cols, in, out, len);
  // The masked tail completes every row, so gfMatrixMultiply has nothing left for its table path.
  return len;
}

size_t matrixMultiplyGFNI(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                          uint8_t* const* out, size_t len) {
  batchRows<rowsGFNI<1>, rowsGFNI<2>, rowsGFNI<3>, rowsGFNI<4>>(coef, rows, cols, in, out, len);
  return len;
}

#else  // not x86: only the table form exists

bool haveSSSE3() { return false; }
bool haveAVX2() { return false; }
bool haveAVX512BW() { return false; }
bool haveGFNI() { return false; }
size_t addScaledAVX512(uint8_t*, const uint8_t*, size_t, uint8_t) { return 0; }
size_t addScaledGFNI(uint8_t*, const uint8_t*, size_t, uint8_t) { return 0; }
size_t matrixMultiplyAVX512(const uint8_t*, int, int, const uint8_t* const*, uint8_t* const*, size_t) {
  return 0;
}
size_t matrixMultiplyGFNI(const uint8_t*, int, int, const uint8_t* const*, uint8_t* const*, size_t) {
  return 0;
}
size_t addScaledSSSE3(uint8_t*, const uint8_t*, size_t, uint8_t) { return 0; }
size_t addScaledAVX2(uint8_t*, const uint8_t*, size_t, uint8_t) { return 0; }
size_t matrixMultiplySSSE3(const uint8_t*, int, int, const uint8_t* const*, uint8_t* const*, size_t) {
  return 0;
}
size_t matrixMultiplyAVX2(const uint8_t*, int, int, const uint8_t* const*, uint8_t* const*, size_t) {
  return 0;
}
size_t addScaledGFNIAVX2(uint8_t*, const uint8_t*, size_t, uint8_t) { return 0; }
size_t matrixMultiplyGFNIAVX2(const uint8_t*, int, int, const uint8_t* const*, uint8_t* const*, size_t) {
  return 0;
}

#endif

}  // namespace tessaro::protocol::simd
