// Vector forms of the GF(256) row kernels, selected at run time by gf256.cc.
// Each function handles bytes from the start of the buffers and returns how
// many it did; the caller finishes the rest with the table form. SSSE3, AVX2
// and GFNI on 32-byte vectors end a length that is not a whole number of
// vectors with one vector flush with its end, so they do every byte of
// buffers of at least 16 bytes; AVX-512BW (nibble shuffles) and GFNI on
// 64-byte vectors finish tails with byte masks and so do every byte. Where
// the processor or compiler lacks the instructions the functions do nothing
// and return 0. The have* calls only report the processor's flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro::protocol::simd {

bool haveSSSE3();
bool haveAVX2();
bool haveAVX512BW();  // AVX-512 F and BW
bool haveGFNI();      // GFNI (with AVX2 or AVX-512 it comes in VEX and EVEX forms)

size_t addScaledSSSE3(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t addScaledAVX2(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t addScaledAVX512(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t addScaledGFNI(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t addScaledGFNIAVX2(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
size_t matrixMultiplySSSE3(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                           uint8_t* const* out, size_t len);
size_t matrixMultiplyAVX2(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                          uint8_t* const* out, size_t len);
size_t matrixMultiplyAVX512(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                            uint8_t* const* out, size_t len);
size_t matrixMultiplyGFNIAVX2(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                              uint8_t* const* out, size_t len);
size_t matrixMultiplyGFNI(const uint8_t* coef, int rows, int cols, const uint8_t* const* in,
                          uint8_t* const* out, size_t len);

}  // namespace tessaro::protocol::simd
