#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/fec_rs.h"
#include "protocol/gf256.h"

namespace tessaro::protocol {
namespace {

// Carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slowMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    // Keeps x within eight bits. For a = 0x80 the shift gives 0x100, and 0x100 ^ 0x11D = 0x1D.
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

std::vector<GFKernel> availableKernels() {
  std::vector<GFKernel> out;
  for (GFKernel k : {GFKernel::kTable, GFKernel::kSSSE3, GFKernel::kAVX2, GFKernel::kGFNIAVX2,
                     GFKernel::kAVX512, GFKernel::kGFNI}) {
    if (gfKernelAvailable(k)) out.push_back(k);
  }
  return out;
}

TEST(GF256, TablesMatchTheFieldDefinition) {
  const GF256Tables& t = gf256();
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[1], 2);
  EXPECT_EQ(t.exp[8], 0x1D);  // x^8 reduces to x^4 + x^3 + x^2 + 1
  for (int i = 0; i < 255; ++i) {
    // The second copy lets a product be read as exp[log a + log b] without reducing the sum, which
    // reaches at most 254 + 254 = 508.
    EXPECT_EQ(t.exp[i], t.exp[i + 255]);
    EXPECT_EQ(t.log[t.exp[i]], i);
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(t.mul[a][b], slowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) << a << "*" << b;
    }
  }
}

TEST(GF256, DivisionUndoesMultiplication) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      ASSERT_EQ(gfDiv(gfMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), static_cast<uint8_t>(b)), a);
    }
  }
  // Doubling 0x8E gives 0x11C, and 0x11C ^ 0x11D = 1, so the two are inverses.
  EXPECT_EQ(gfInv(2), 0x8E);
}

TEST(GF256DeathTest, DivisionByZeroIsAProgrammingError) {
  // The death test runs the division in a child process and looks for this text in its error
  // output, so the test program itself goes on.
  EXPECT_DEATH(gfDiv(7, 0), "gf256 division by zero");
}

TEST(GF256, EveryKernelGivesTheTableBytes) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  // Lengths around every vector width first (where flush last vectors and
  // masked tails begin), then random ones.
  const std::vector<size_t> edges = {1,  15, 16, 17, 31,  32,  33,  47,   48,
                                     63, 64, 65, 96, 127, 128, 129, 1200, 1202};
  for (size_t round = 0; round < 300 + edges.size(); ++round) {
    size_t len = round < edges.size() ? edges[round] : std::uniform_int_distribution<size_t>(0, 1500)(rng);
    int rows = std::uniform_int_distribution<int>(1, 6)(rng);
    int cols = std::uniform_int_distribution<int>(1, 16)(rng);
    std::vector<std::vector<uint8_t>> in(cols, std::vector<uint8_t>(len));
    for (auto& v : in) {
      for (auto& x : v) x = static_cast<uint8_t>(byte(rng));
    }
    std::vector<uint8_t> coef(rows * cols);
    for (auto& c : coef) c = static_cast<uint8_t>(byte(rng) % 4 == 0 ? byte(rng) % 2 : byte(rng));
    std::vector<const uint8_t*> inPtr;
    for (auto& v : in) inPtr.push_back(v.data());

    // The reference: one product at a time.
    std::vector<std::vector<uint8_t>> want(rows, std::vector<uint8_t>(len, 0));
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < cols; ++j) {
        for (size_t t = 0; t < len; ++t) want[r][t] ^= slowMul(coef[r * cols + j], in[j][t]);
      }
    }
    for (GFKernel kernel : availableKernels()) {
      std::vector<std::vector<uint8_t>> got(rows, std::vector<uint8_t>(len, 0xAA));
      std::vector<uint8_t*> outPtr;
      for (auto& v : got) outPtr.push_back(v.data());
      gfMatrixMultiply(coef.data(), rows, cols, inPtr.data(), outPtr.data(), len, kernel);
      ASSERT_EQ(got, want) << gfKernelName(kernel) << " len " << len << " rows " << rows << " cols " << cols;

      std::vector<uint8_t> acc = in[0];
      std::vector<uint8_t> accWant = in[0];
      for (size_t t = 0; t < len; ++t) accWant[t] ^= slowMul(coef[0], in[cols - 1][t]);
      gfAddScaled(acc, in[cols - 1], coef[0], kernel);
      ASSERT_EQ(acc, accWant) << gfKernelName(kernel);
    }
  }
}

TEST(GF256, KernelChoiceFollowsTheFeatureSet) {
  struct Case {
    GFFeatures features;
    GFKernel want;
  };
  // {ssse3, avx2, avx512bw, gfni}
  const Case cases[] = {
      {{false, false, false, false}, GFKernel::kTable},
      {{false, false, false, true}, GFKernel::kTable},  // GFNI alone: its SSE form is not used
      {{true, false, false, false}, GFKernel::kSSSE3},
      {{true, false, false, true}, GFKernel::kSSSE3},
      {{true, true, false, false}, GFKernel::kAVX2},
      {{true, true, false, true}, GFKernel::kGFNIAVX2},  // GFNI and AVX2 without AVX-512
      {{true, true, true, false}, GFKernel::kAVX512},
      {{true, true, true, true}, GFKernel::kGFNI},
  };
  for (const Case& c : cases) {
    const GFFeatures& f = c.features;
    SCOPED_TRACE(testing::Message() << "ssse3 " << f.ssse3 << " avx2 " << f.avx2 << " avx512bw " << f.avx512bw
                                    << " gfni " << f.gfni);
    EXPECT_EQ(gfKernelName(gfKernelFor(f)), std::string(gfKernelName(c.want)));
    EXPECT_TRUE(gfKernelRuns(gfKernelFor(f), f));
  }
  EXPECT_EQ(gfBestKernel(), gfKernelFor(gfProcessorFeatures()));
}

TEST(GF256, AddScaledStopsAtTheShorterBuffer) {
  std::vector<uint8_t> dst(10, 0), src(4, 1);
  gfAddScaled(dst, src, 3);
  EXPECT_EQ(dst, (std::vector<uint8_t>{3, 3, 3, 3, 0, 0, 0, 0, 0, 0}));
}

// Decoding picks any e parity rows for any e lost columns, so every square
// submatrix of every parity matrix the encoder can use must be invertible.
TEST(Cauchy, EverySquareSubmatrixIsInvertible) {
  // Gauss-Jordan elimination on an e by e matrix stored row by row. The matrix is taken by value
  // because the work destroys it. A column without a nonzero pivot means the rows are dependent
  // and the lost packets could not be solved for.
  auto invertible = [](std::vector<uint8_t> a, int e) {
    for (int col = 0; col < e; ++col) {
      int p = col;
      while (p < e && a[p * e + col] == 0) ++p;
      if (p == e) return false;
      for (int j = 0; j < e; ++j) std::swap(a[col * e + j], a[p * e + j]);
      // The inverse is taken before the loop, since the loop changes the pivot itself.
      uint8_t s = gfInv(a[col * e + col]);
      for (int j = 0; j < e; ++j) a[col * e + j] = gfMul(a[col * e + j], s);
      for (int r = 0; r < e; ++r) {
        // This is a copy for the same reason: the row update below zeroes the entry it was read
        // from.
        uint8_t f = a[r * e + col];
        if (r == col || f == 0) continue;
        for (int j = 0; j < e; ++j) a[r * e + j] ^= gfMul(f, a[col * e + j]);
      }
    }
    return true;
  };
  for (int m = 1; m <= kMaxRSParityCount; ++m) {
    for (int k = 2; k <= kMaxRSSourceCount; ++k) {
      const uint8_t* coef = cauchyMatrix(k, m);
      ASSERT_NE(coef, nullptr);
      // The stored matrix holds k coefficients per parity row, one row after another, and must
      // agree with the rows computed one by one.
      for (int i = 0; i < m; ++i)
        ASSERT_EQ(std::vector<uint8_t>(coef + i * k, coef + (i + 1) * k), cauchyCodingRow(i, k, m));
      for (unsigned rowMask = 1; rowMask < (1u << m); ++rowMask) {
        std::vector<int> rows;
        for (int i = 0; i < m; ++i) {
          if (rowMask & (1u << i)) rows.push_back(i);
        }
        int e = static_cast<int>(rows.size());
        for (unsigned colMask = 1; colMask < (1u << k); ++colMask) {
          // Only equally many rows and columns make a square. With k = 16 and two chosen rows, 120
          // column pairs remain.
          if (__builtin_popcount(colMask) != e) continue;
          std::vector<int> cols;
          for (int j = 0; j < k; ++j) {
            if (colMask & (1u << j)) cols.push_back(j);
          }
          std::vector<uint8_t> a;
          for (int r : rows) {
            for (int c : cols) a.push_back(coef[r * k + c]);
          }
          ASSERT_TRUE(invertible(a, e))
              << "k " << k << " m " << m << " rows " << rowMask << " cols " << colMask;
        }
      }
    }
  }
}

// Row i has label i and column j has label m + j. The two ranges do not overlap, so the XOR of a
// row and a column label is never zero and always has an inverse.
TEST(Cauchy, CoefficientsAreInversesOfRowXorColumnLabel) {
  // m = 2: row 0 col 0 is 1/(0 ^ 2), row 1 col 1 is 1/(1 ^ 3).
  EXPECT_EQ(cauchyCodingRow(0, 3, 2), (std::vector<uint8_t>{gfInv(2), gfInv(3), gfInv(4)}));
  EXPECT_EQ(cauchyCodingRow(1, 3, 2), (std::vector<uint8_t>{gfInv(3), gfInv(2), gfInv(5)}));
  EXPECT_TRUE(cauchyCodingRow(2, 3, 2).empty());
  EXPECT_TRUE(cauchyCodingRow(-1, 3, 2).empty());
  EXPECT_TRUE(cauchyCodingRow(0, 3, 0).empty());
  // Sizes beyond the supported range give a null pointer, so a caller has to check before reading
  // coefficients.
  EXPECT_EQ(cauchyMatrix(17, 2), nullptr);
  EXPECT_EQ(cauchyMatrix(8, 5), nullptr);
}

TEST(Cauchy, EncodePadsShortShardsAndRejectsEmptyInput) {
  EXPECT_TRUE(cauchyEncode({}, 2).empty());
  base::Bytes a{1, 2, 3}, b{4};
  std::vector<base::ByteView> shards{a, b};
  EXPECT_TRUE(cauchyEncode(shards, 0).empty());

  std::vector<base::Bytes> parity = cauchyEncode(shards, 2);
  ASSERT_EQ(parity.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> row = cauchyCodingRow(i, 2, 2);
    // The short shard counts as 4, 0, 0. It therefore adds to the first parity byte alone, and the
    // other two depend only on the first shard.
    base::Bytes want{static_cast<uint8_t>(gfMul(row[0], 1) ^ gfMul(row[1], 4)), gfMul(row[0], 2),
                     gfMul(row[0], 3)};
    EXPECT_EQ(parity[i], want) << i;
  }
}

TEST(Cauchy, EveryKernelEncodesRandomBlocksIdentically) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    int k = std::uniform_int_distribution<int>(2, 16)(rng);
    int m = std::uniform_int_distribution<int>(1, 4)(rng);
    // The upper end, 1402, is a 1400-byte packet with the two length bytes that the Reed-Solomon
    // encoder puts in front.
    size_t len = std::uniform_int_distribution<size_t>(3, 1402)(rng);
    std::vector<base::Bytes> data(k, base::Bytes(len));
    for (auto& d : data) {
      for (auto& x : d) x = static_cast<uint8_t>(rng());
    }
    std::vector<const uint8_t*> in;
    for (auto& d : data) in.push_back(d.data());
    std::vector<base::Bytes> want(m, base::Bytes(len, 0));
    for (int i = 0; i < m; ++i) {
      std::vector<uint8_t> row = cauchyCodingRow(i, k, m);
      for (int j = 0; j < k; ++j) {
        for (size_t t = 0; t < len; ++t) want[i][t] ^= slowMul(row[j], data[j][t]);
      }
    }
    for (GFKernel kernel : availableKernels()) {
      std::vector<base::Bytes> parity(m, base::Bytes(len));
      std::vector<uint8_t*> out;
      for (auto& p : parity) out.push_back(p.data());
      cauchyEncodeInto(in.data(), k, len, m, out.data(), kernel);
      ASSERT_EQ(parity, want) << gfKernelName(kernel) << " k " << k << " m " << m << " len " << len;
    }
  }
}

}  // namespace
}  // namespace tessaro::protocol
