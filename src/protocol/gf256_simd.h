// Vector forms of the GF(256) row kernels, selected at run time by gf256.cc.
// Each function handles a whole number of vector widths from the start of the
// buffers and returns how many bytes it did; the caller finishes the tail with
// the table form. Where the processor or compiler lacks the instructions the
// functions do nothing and return 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro::protocol::simd {

bool haveSSSE3();
bool haveAVX2();

size_t addScaledSSSE3(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t addScaledAVX2(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t matrixMultiplySSSE3(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                           uint8_t* const* out, size_t len);
size_t matrixMultiplyAVX2(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                          uint8_t* const* out, size_t len);

}  // namespace tessaro::protocol::simd
