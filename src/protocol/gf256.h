// Arithmetic in GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)
// and generator 2, as the Reed-Solomon parity of the media downlink uses it.
// The tables are built once, on first use or by initGF256, and are read-only
// afterwards, so every function here is safe to call from any thread.
//
// The row kernels exist in several forms: the table form (lookups in the
// 64 KiB product table, or in column tables prepared from it) and, when the
// processor has them, vector forms: nibble shuffles (SSSE3, AVX2, AVX-512BW)
// or GFNI affine transforms (on 32-byte AVX2 or 64-byte AVX-512 vectors).
// All forms give identical bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaro::protocol {

struct GF256Tables {
  std::array<uint8_t, 510> exp;  // the 255 powers of 2, written twice
  std::array<uint8_t, 256> log;  // log[0] is unused
  std::array<std::array<uint8_t, 256>, 256> mul;
};

// Builds the tables if they are not built yet; safe to call repeatedly.
void initGF256();
const GF256Tables& gf256();

inline uint8_t gfMul(uint8_t a, uint8_t b) { return gf256().mul[a][b]; }
// Division by zero is a programming error: it aborts with "gf256 division by zero".
uint8_t gfDiv(uint8_t a, uint8_t b);
// The multiplicative inverse of a non-zero element (aborts on zero, as gfDiv).
inline uint8_t gfInv(uint8_t a) { return gfDiv(1, a); }

// Which multiplication kernel the row operations use.
enum class GFKernel {
  kBest,   // the fastest one this processor supports
  kTable,  // product-table lookups, available everywhere
  kSSSE3,
  kAVX2,
  kGFNIAVX2,  // GFNI affine transforms on 32-byte vectors (no AVX-512 needed)
  kAVX512,    // AVX-512BW nibble shuffles
  kGFNI,      // GFNI affine transforms on AVX-512 vectors
};

// The processor features the vector kernels rest on.
struct GFFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512bw = false;  // AVX-512 F and BW
  bool gfni = false;
};

// What this processor reports (all false where there are no vector kernels).
GFFeatures gfProcessorFeatures();
// Whether `kernel` can run with `features`, and the fastest kernel that can:
// pure functions of the feature set, so the choice is the same on every
// processor with the same features.
bool gfKernelRuns(GFKernel kernel, const GFFeatures& features);
GFKernel gfKernelFor(const GFFeatures& features);

// True when `kernel` can run on this processor (kBest and kTable always can).
bool gfKernelAvailable(GFKernel kernel);
// The kernel that kBest stands for here.
GFKernel gfBestKernel();
const char* gfKernelName(GFKernel kernel);

// dst[t] ^= c × src[t] for every t below min(dst.size(), src.size()).
void gfAddScaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c,
                 GFKernel kernel = GFKernel::kBest);

// The matrix product that both encoding and decoding reduce to: for each output
// row r below `rows`, out[r][0..len) = XOR over j below `cols` of
// coef[r × cols + j] × in[j][0..len). Outputs are overwritten, not accumulated.
// Inputs and outputs must not overlap.
void gfMatrixMultiply(const uint8_t* coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out,
                      size_t len, GFKernel kernel = GFKernel::kBest);

// The table kernel's prepared form of one matrix column: entry b holds b times
// each of the column's coefficients for up to four rows, row r in bits 8r to
// 8r + 7, so a single lookup gives a source byte's share of every output row.
using GFColumnTable = std::array<uint32_t, 256>;

// Fills `table` from the coefficients coef[0], coef[stride], ... of `rows` rows (1 to 4).
void gfFillColumnTable(GFColumnTable& table, const uint8_t* coef, int rows, int stride);

// gfMatrixMultiply with the coefficients already prepared as column tables,
// for 1 to 4 rows; outputs are overwritten.
void gfMatrixMultiplyTables(const GFColumnTable* const* columns, int rows, int cols, const uint8_t* const* in,
                            uint8_t* const* out, size_t len);

}  // namespace tessaro::protocol
