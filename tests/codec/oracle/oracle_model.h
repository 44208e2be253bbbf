// A plain, independent scalar model of every exported codec function, written
// step by step from the format definitions so the library can be checked
// against it bit for bit (the orvik_oracle library of the tests). Each step is its own statement; the file is built
// with contraction off, and std::fma appears only where a fused multiply-add
// is part of the definition.
#pragma once

#include <cstdint>

#include "orvik_codec.h"

namespace om {

extern float SIGNS1[128], SIGNS2[128], FORK[32];
extern float C3[8], MID3[7], C4[16], MID4[15], TBQ3CB[8], TBQ4CB[16];
extern float POLAR_C[16], POLAR_B[15];
extern const float *TCQ_CB;  // the library's trained table (only partly fixed by the format)

uint16_t f32_to_f16(float f);
float f16_to_f32(uint16_t h);
void rotate_forward(float *x);
void hadamard32(float *x);
// The exact inverses, in double, of the Turbo rotation (x = D1 (H / sqrt(128))
// D2 y) and of the 32-point forward transform of Turbo4 and TBQ (x = F (H /
// sqrt(32)) y): what a row decoded to the rotated or transformed domain is in
// the input domain.
void unrotate(const float *y, double *x);
void untransform32(const float *y, double *x);

void quantize_turbo3(const float *src, uint8_t dst[56]);
void dequantize_turbo3(const uint8_t src[56], float *dst);
float dot_turbo3(const float *q, const uint8_t b[56]);

void quantize_turbo4(const float *src, uint8_t dst[72]);
void dequantize_turbo4(const uint8_t src[72], float *dst);
float dot_turbo4(const float *q, const uint8_t b[72]);

// Normalised, rotated row u of src; returns the row's norm.
float normalise_rotate(const float *src, float *u);
// Trellis search: sym[0..129] = s[-2], s[-1], s[0..127]; returns the energy.
float tcq_search(const float *x, const float *cb, uint8_t *sym);
void quantize_tcq(const float *src, uint8_t dst[52]);
void dequantize_tcq(const uint8_t src[52], float *dst);
float dot_tcq(const float *q, const uint8_t b[52]);

void quantize_tbq3(const float *src, uint8_t dst[14]);
void quantize_tbq4(const float *src, uint8_t dst[18]);
void decode_tbq3(const uint8_t src[14], float *dst);
void decode_tbq4(const uint8_t src[18], float *dst);

void quantize_q8_0(const float *src, uint8_t dst[34]);
void dequantize_q8_0(const uint8_t src[34], float *dst);
void quantize_q4_0(const float *src, uint8_t dst[18]);
void dequantize_q4_0(const uint8_t src[18], float *dst);

uint16_t f32_to_bf16(float f);
float bf16_to_f32(uint16_t h);
void make_projection(float *proj, uint64_t seed);
void qjl_quantize_row(const float *key, const float *proj, uint8_t out[34]);
void qjl_sketch_query(const float *q, const float *proj, float *out);
void qjl_score_qk(const float *qs, const uint8_t *keys, int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens,
                  float *scores);
void qjl_mul_mv(const uint8_t *keys, const float *qs, int32_t n_rows, float *out);
void qjl_dequantize_row(const uint8_t blk[34], const float *proj, float *out);

void polar_hadamard(float *x);
void polar_signs(float *out);
void polar_quantize(const float *x, uint8_t *out, int64_t n, int use_qjl);
void polar_dequantize(const uint8_t *blocks, float *out, int64_t n, int use_qjl);
void polar_mul_mv(const uint8_t *blocks, const float *q, int32_t n_rows, int use_qjl, float *out);

void fused_tbq3(const float *qs, const uint8_t *keys, const uint8_t *values, int32_t n_heads, int32_t n_kv_heads,
                int32_t n_tokens, float *out, float scale);
void fused_polar(const float *qs, const uint8_t *keys, const uint8_t *values, int32_t n_heads, int32_t n_kv_heads,
                 int32_t n_tokens, int use_qjl, float *out, float scale);

}  // namespace om
