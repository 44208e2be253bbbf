/*
 * A few tokens of compressed key/value cache and one decode-attention step,
 * through the public codec header only.
 *
 * Keys are stored as QJL sketches (34 bytes per token and key head), values as
 * TBQ3 rows (56 bytes). The query is sketched with the same projection and
 * attends over the cache with orvik_fused_attn_qjl_tbq3; the result is printed
 * beside the exact float attention over the uncompressed rows.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "orvik_codec.h"

enum { N_HEADS = 2, N_KV_HEADS = 1, N_TOKENS = 6, D = ORVIK_HEAD_DIM };

/* Smooth deterministic rows: token t, key/value head kv, element d. */
static float pattern(int which, int t, int d) {
    return sinf(0.05f * (float)(d + 1) * (float)(t + 1 + 7 * which)) + 0.25f * cosf(0.11f * (float)(d * (which + 2)));
}

int main(void) {
    float *proj = malloc(sizeof(float) * ORVIK_QJL_PROJECTION_FLOATS);
    if (proj == NULL) {
        fprintf(stderr, "[fused_attention] out of memory\n");
        return 1;
    }
    orvik_qjl_make_projection(proj, 42);

    static float keys_f[N_TOKENS][D], values_f[N_TOKENS][D];
    block_qjl1_256 keys[N_KV_HEADS * N_TOKENS];
    block_tbq3 values[N_KV_HEADS * N_TOKENS * 4];
    for (int t = 0; t < N_TOKENS; t++) {
        for (int d = 0; d < D; d++) {
            keys_f[t][d] = pattern(0, t, d);
            values_f[t][d] = pattern(1, t, d);
        }
        orvik_qjl_quantize_row(keys_f[t], proj, &keys[t]);
        for (int b = 0; b < 4; b++) {
            orvik_quantize_tbq3_block(&values_f[t][32 * b], &values[4 * t + b]);
        }
    }

    static float q[N_HEADS][D];
    float sketches[N_HEADS * ORVIK_QJL_PROJ_DIM];
    for (int h = 0; h < N_HEADS; h++) {
        for (int d = 0; d < D; d++) {
            q[h][d] = keys_f[2 + 3 * h][d] + 0.1f * pattern(2, h, d);
        }
        orvik_qjl_sketch_query(q[h], proj, &sketches[h * ORVIK_QJL_PROJ_DIM]);
    }

    const float scale = 1.0f / sqrtf((float)D);
    float out[N_HEADS * D];
    for (int i = 0; i < N_HEADS * D; i++) {
        out[i] = NAN; /* left NaN only if the call rejected its arguments */
    }
    orvik_fused_attn_qjl_tbq3(sketches, keys, values, N_HEADS, N_KV_HEADS, N_TOKENS, out, scale);

    printf("[fused_attention] cache: %d tokens, %d bytes per token (QJL key %d + TBQ3 value %d)\n", N_TOKENS,
           ORVIK_QJL_ROW_BYTES + ORVIK_TBQ3_ROW_BYTES, ORVIK_QJL_ROW_BYTES, ORVIK_TBQ3_ROW_BYTES);
    int ok = 1;
    for (int h = 0; h < N_HEADS; h++) {
        /* Exact attention over the float rows, for comparison. */
        double s[N_TOKENS], m = -INFINITY, sum = 0.0, ref[D] = {0};
        for (int t = 0; t < N_TOKENS; t++) {
            double dot = 0.0;
            for (int d = 0; d < D; d++) dot += (double)q[h][d] * keys_f[t][d];
            s[t] = scale * dot;
            if (s[t] > m) m = s[t];
        }
        for (int t = 0; t < N_TOKENS; t++) sum += s[t] = exp(s[t] - m);
        for (int t = 0; t < N_TOKENS; t++) {
            for (int d = 0; d < D; d++) ref[d] += s[t] / sum * values_f[t][d];
        }
        double num = 0.0, den = 0.0;
        for (int d = 0; d < D; d++) {
            const double e = out[h * D + d] - ref[d];
            num += e * e;
            den += ref[d] * ref[d];
            if (!isfinite(out[h * D + d])) ok = 0;
        }
        printf("[fused_attention] head %d: out[0..3] = %.5f %.5f %.5f %.5f  exact = %.5f %.5f %.5f %.5f"
               "  relative error %.3f\n",
               h, out[h * D], out[h * D + 1], out[h * D + 2], out[h * D + 3], ref[0], ref[1], ref[2], ref[3],
               sqrt(num / den));
    }
    free(proj);
    if (!ok) {
        fprintf(stderr, "[fused_attention] FAIL: non-finite output\n");
        return 1;
    }
    printf("[fused_attention] done\n");
    return 0;
}
