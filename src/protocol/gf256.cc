#include "protocol/gf256.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "protocol/gf256_simd.h"

namespace tessaro::protocol {
namespace {

constexpr unsigned kFieldPolynomial = 0x11D;
constexpr unsigned kGenerator = 2;
// A column table packs one product per output row into 32 bits.
constexpr int kMaxTableRows = 4;
// Column tables built at a time on the stack (1 KiB each).
constexpr int kColumnChunk = 8;
constexpr size_t kColumnTableMinLength = 256;

// Null until buildTables has filled its storage. Passing through call_once is what makes the
// pointer and the table contents visible to other threads.
GF256Tables* tables = nullptr;
std::once_flag tablesOnce;

void buildTables() {
  static GF256Tables storage;
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    storage.exp[i] = static_cast<uint8_t>(x);
    // The second copy lets the sum of two logarithms, at most 254 + 254 = 508, index exp directly
    // without a reduction modulo 255.
    storage.exp[i + 255] = static_cast<uint8_t>(x);
    storage.log[x] = static_cast<uint8_t>(i);
    // Multiplying by the generator 2 is a shift with reduction.
    static_assert(kGenerator == 2);
    x <<= 1;
    // XOR with the polynomial clears bit 8 and folds it into the low byte: 0x80 shifts to 0x100,
    // which becomes 0x1D.
    if (x & 0x100) x ^= kFieldPolynomial;
  }
  // Zero has no logarithm. This entry equals log[1], so code that uses logarithms has to handle
  // zero operands first.
  storage.log[0] = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Multiplying adds exponents: for 2 × 0x80 the logs are 1 and 7, and exp[8] is 0x1D.
      storage.mul[a][b] = (a == 0 || b == 0) ? 0 : storage.exp[storage.log[a] + storage.log[b]];
    }
  }
  tables = &storage;
}

void tableAddScaled(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  if (c == 0) return;
  if (c == 1) {
    for (size_t t = 0; t < n; ++t) dst[t] ^= src[t];
    return;
  }
  const uint8_t* row = tables->mul[c].data();
  for (size_t t = 0; t < n; ++t) dst[t] ^= row[src[t]];
}

// RB is the number of output rows, fixed at compile time so the per-row loops have constant
// bounds. Each column contributes one 32-bit lookup per position, and XOR of those words sums all
// rows at once because the byte lanes never carry into each other. The offset applies to inputs
// and outputs alike.
template <int RB, bool Accumulate>
void columnRows(const GFColumnTable* const* columns, int cols, const uint8_t* const* in, uint8_t* const* out,
                size_t offset, size_t len) {
  // Eight positions in named accumulators stay in registers; an array of them
  // gets turned into slower vector code by the compilers.
  constexpr int kPositions = 8;
  size_t t = offset;
  const size_t end = offset + len;
  // A private copy of the row pointers: byte stores through out[r] could alias
  // the caller's pointer array and force a reload after every store.
  uint8_t* rows[RB];
  for (int r = 0; r < RB; ++r) rows[r] = out[r];
  auto put = [&rows](size_t at, uint32_t products) {
    for (int r = 0; r < RB; ++r) {
      // Byte r of the word belongs to row r: 0x0000B2A1 gives A1 to row 0 and B2 to row 1.
      uint8_t v = static_cast<uint8_t>(products >> (8 * r));
      if (Accumulate) {
        rows[r][at] ^= v;
      } else {
        rows[r][at] = v;
      }
    }
  };
  for (; t + kPositions <= end; t += kPositions) {
    uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    for (int j = 0; j < cols; ++j) {
      const uint8_t* s = in[j] + t;
      const uint32_t* w = columns[j]->data();
      a0 ^= w[s[0]];
      a1 ^= w[s[1]];
      a2 ^= w[s[2]];
      a3 ^= w[s[3]];
      a4 ^= w[s[4]];
      a5 ^= w[s[5]];
      a6 ^= w[s[6]];
      a7 ^= w[s[7]];
    }
    put(t, a0);
    put(t + 1, a1);
    put(t + 2, a2);
    put(t + 3, a3);
    put(t + 4, a4);
    put(t + 5, a5);
    put(t + 6, a6);
    put(t + 7, a7);
  }
  for (; t < end; ++t) {
    uint32_t a = 0;
    for (int j = 0; j < cols; ++j) a ^= (*columns[j])[in[j][t]];
    put(t, a);
  }
}

template <bool Accumulate>
void columnsMultiply(const GFColumnTable* const* columns, int rows, int cols, const uint8_t* const* in,
                     uint8_t* const* out, size_t offset, size_t len) {
  switch (rows) {
    case 1:
      columnRows<1, Accumulate>(columns, cols, in, out, offset, len);
      break;
    case 2:
      columnRows<2, Accumulate>(columns, cols, in, out, offset, len);
      break;
    case 3:
      columnRows<3, Accumulate>(columns, cols, in, out, offset, len);
      break;
    default:
      columnRows<4, Accumulate>(columns, cols, in, out, offset, len);
      break;
  }
}

void directMultiply(const uint8_t* coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out,
                    size_t offset, size_t len) {
  for (int r = 0; r < rows; ++r) {
    for (size_t t = offset; t < offset + len; ++t) {
      uint8_t acc = 0;
      for (int j = 0; j < cols; ++j) acc ^= tables->mul[coef[r * cols + j]][in[j][t]];
      out[r][t] = acc;
    }
  }
}

// Building column tables costs about 256 lookups per coefficient, which only
// pays off over longer buffers; short ones (vector kernel tails) go direct.
void tableMatrixMultiply(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                         uint8_t* const* out, size_t offset, size_t len) {
  if (len < kColumnTableMinLength) {
    directMultiply(coef, rows, cols, in, out, offset, len);
    return;
  }
  GFColumnTable columns[kColumnChunk];
  const GFColumnTable* columnPtr[kColumnChunk];
  // The work is cut into bands of up to 4 rows and chunks of up to 8 columns. A 6 × 10 matrix runs
  // as bands of 4 and 2 rows, each over chunks of 8 and 2 columns.
  for (int r0 = 0; r0 < rows; r0 += kMaxTableRows) {
    int rb = std::min(kMaxTableRows, rows - r0);
    for (int j0 = 0; j0 < cols; j0 += kColumnChunk) {
      int cb = std::min(kColumnChunk, cols - j0);
      for (int j = 0; j < cb; ++j) {
        // The pointer starts at row r0, column j0 + j, and the stride of cols steps down that
        // column one row at a time.
        gfFillColumnTable(columns[j], coef + r0 * cols + j0 + j, rb, cols);
        columnPtr[j] = &columns[j];
      }
      // The first chunk must overwrite, since the outputs may hold old data; later chunks must
      // XOR, or they would discard the earlier columns' share.
      if (j0 == 0) {
        columnsMultiply<false>(columnPtr, rb, cb, in + j0, out + r0, offset, len);
      } else {
        columnsMultiply<true>(columnPtr, rb, cb, in + j0, out + r0, offset, len);
      }
    }
  }
}

GFKernel resolve(GFKernel kernel) {
  if (kernel == GFKernel::kBest) {
    static const GFKernel best = gfKernelFor(gfProcessorFeatures());
    return best;
  }
  // Asking for a kernel the processor lacks falls back to the table form
  // rather than faulting on an illegal instruction.
  return gfKernelAvailable(kernel) ? kernel : GFKernel::kTable;
}

}  // namespace

void initGF256() { std::call_once(tablesOnce, buildTables); }

const GF256Tables& gf256() {
  initGF256();
  return *tables;
}

uint8_t gfDiv(uint8_t a, uint8_t b) {
  if (b == 0) {
    std::fputs("gf256 division by zero\n", stderr);
    std::abort();
  }
  if (a == 0) return 0;
  const GF256Tables& t = gf256();
  // Adding 255 keeps the index between 1 and 509, the last entry of exp. For 1 / 2 it is 0 + 255 -
  // 1 = 254, and exp[254] is 0x8E, whose double reduces to 1.
  return t.exp[t.log[a] + 255 - t.log[b]];
}

GFFeatures gfProcessorFeatures() {
  static const GFFeatures features{simd::haveSSSE3(), simd::haveAVX2(), simd::haveAVX512BW(),
                                   simd::haveGFNI()};
  return features;
}

bool gfKernelRuns(GFKernel kernel, const GFFeatures& f) {
  switch (kernel) {
    case GFKernel::kBest:
    case GFKernel::kTable:
      return true;
    case GFKernel::kSSSE3:
      return f.ssse3;
    case GFKernel::kAVX2:
      return f.avx2 && f.ssse3;  // short buffers go through the 16-byte form
    case GFKernel::kGFNIAVX2:
      return f.gfni && f.avx2 && f.ssse3;
    case GFKernel::kAVX512:
      return f.avx512bw;
    case GFKernel::kGFNI:
      return f.gfni && f.avx512bw;
  }
  return false;
}

GFKernel gfKernelFor(const GFFeatures& features) {
  // Fastest first: one affine transform per product beats two nibble
  // shuffles, and wider vectors beat narrower ones of the same kind.
  for (GFKernel k :
       {GFKernel::kGFNI, GFKernel::kAVX512, GFKernel::kGFNIAVX2, GFKernel::kAVX2, GFKernel::kSSSE3}) {
    if (gfKernelRuns(k, features)) return k;
  }
  return GFKernel::kTable;
}

bool gfKernelAvailable(GFKernel kernel) { return gfKernelRuns(kernel, gfProcessorFeatures()); }

GFKernel gfBestKernel() { return resolve(GFKernel::kBest); }

const char* gfKernelName(GFKernel kernel) {
  switch (kernel) {
    case GFKernel::kBest:
      return "best";
    case GFKernel::kTable:
      return "table";
    case GFKernel::kSSSE3:
      return "ssse3";
    case GFKernel::kAVX2:
      return "avx2";
    case GFKernel::kAVX512:
      return "avx512bw";
    case GFKernel::kGFNIAVX2:
      return "gfni-avx2";
    case GFKernel::kGFNI:
      return "gfni";
  }
  return "unknown";
}

void gfFillColumnTable(GFColumnTable& table, const uint8_t* coef, int rows, int stride) {
  initGF256();
  rows = std::clamp(rows, 0, kMaxTableRows);
  for (int b = 0; b < 256; ++b) {
    uint32_t v = 0;
    // The product is widened to 32 bits before shifting, so a byte moved to bits 24 to 31 cannot
    // overflow a signed int.
    for (int r = 0; r < rows; ++r) v |= uint32_t{tables->mul[coef[r * stride]][b]} << (8 * r);
    table[b] = v;
  }
}

void gfMatrixMultiplyTables(const GFColumnTable* const* columns, int rows, int cols, const uint8_t* const* in,
                            uint8_t* const* out, size_t len) {
  // Only four products fit in a table entry. Any other row count returns with the outputs
  // untouched, whereas zero columns below give zeroed outputs, the value of an empty sum.
  if (rows <= 0 || rows > kMaxTableRows || len == 0) return;
  if (cols <= 0) {
    for (int r = 0; r < rows; ++r) std::memset(out[r], 0, len);
    return;
  }
  columnsMultiply<false>(columns, rows, cols, in, out, 0, len);
}

void gfAddScaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c, GFKernel kernel) {
  initGF256();
  size_t n = dst.size() < src.size() ? dst.size() : src.size();
  if (n == 0 || c == 0) return;
  size_t done = 0;
  switch (resolve(kernel)) {
    case GFKernel::kGFNI:
      done = simd::addScaledGFNI(dst.data(), src.data(), n, c);
      break;
    case GFKernel::kAVX512:
      done = simd::addScaledAVX512(dst.data(), src.data(), n, c);
      break;
    case GFKernel::kGFNIAVX2:
      done = simd::addScaledGFNIAVX2(dst.data(), src.data(), n, c);
      break;
    case GFKernel::kAVX2:
      done = simd::addScaledAVX2(dst.data(), src.data(), n, c);
      break;
    case GFKernel::kSSSE3:
      done = simd::addScaledSSSE3(dst.data(), src.data(), n, c);
      break;
    default:
      break;
  }
  tableAddScaled(dst.data() + done, src.data() + done, n - done, c);
}

void gfMatrixMultiply(const uint8_t* coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out,
                      size_t len, GFKernel kernel) {
  initGF256();
  if (rows <= 0 || len == 0) return;
  if (cols <= 0) {
    for (int r = 0; r < rows; ++r) std::memset(out[r], 0, len);
    return;
  }
  size_t done = 0;
  switch (resolve(kernel)) {
    case GFKernel::kGFNI:
      done = simd::matrixMultiplyGFNI(coef, rows, cols, in, out, len);
      break;
    case GFKernel::kAVX512:
      done = simd::matrixMultiplyAVX512(coef, rows, cols, in, out, len);
      break;
    case GFKernel::kGFNIAVX2:
      done = simd::matrixMultiplyGFNIAVX2(coef, rows, cols, in, out, len);
      break;
    case GFKernel::kAVX2:
      done = simd::matrixMultiplyAVX2(coef, rows, cols, in, out, len);
      break;
    case GFKernel::kSSSE3:
      done = simd::matrixMultiplySSSE3(coef, rows, cols, in, out, len);
      break;
    default:
      break;
  }
  if (done < len) tableMatrixMultiply(coef, rows, cols, in, out, done, len - done);
}

}  // namespace tessaro::protocol
