/* cpu_polar_attn_probe: one flash-attention graph with half-precision keys
 * and values on the CPU backend; the output must be finite and mostly
 * non-zero. */
#include <stdio.h>
#include <string.h>

#include "check_common.h"
#include "ggml-cpu.h"

/* Runs from input to verdict in one pass, and exits with 1 for a setup or compute failure as well
   as for a failed scan. */
int main(void) {
    struct ggml_init_params ip = {268435456u, NULL, false};
    struct ggml_context *ctx = ggml_init(ip);
    if (!ctx) {
        fprintf(stderr, "ggml_init failed\n");
        return 1;
    }
    /* The 16 query heads share 8 key/value heads, two to each; 32 queries attend over 64 keys,
       which gives the mask its 64 x 32 shape. */
    struct ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 32, 16, 1);
    struct ggml_tensor *k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 128, 64, 8, 1);
    struct ggml_tensor *v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 128, 64, 8, 1);
    struct ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);
    if (!q || !k || !v || !mask) {
        fprintf(stderr, "[cpu-polar-attn-probe] tensor creation failed\n");
        ggml_free(ctx);
        return 1;
    }
    /* Queries, keys and values are drawn in this order from one state, so swapping the fills
       changes the data. */
    uint32_t state = 0xCAFEBABEu;
    check_fill_floats(q->data, (size_t)ggml_nelements(q), &state);
    uint16_t *kh = k->data;
    for (int64_t i = 0; i < ggml_nelements(k); i++) kh[i] = check_fp32_to_fp16_trunc(check_rand_float(&state));
    uint16_t *vh = v->data;
    for (int64_t i = 0; i < ggml_nelements(v); i++) vh[i] = check_fp32_to_fp16_trunc(check_rand_float(&state));
    /* The mask is added to the scores, so zeros leave all keys visible. The factor 2 is the size
       of a half. */
    memset(mask->data, 0, (size_t)ggml_nelements(mask) * 2);

    /* The scale is 1/sqrt(128) for the row length of 128; the two zeros turn off the position bias
       and the logit soft cap. */
    struct ggml_tensor *out = ggml_flash_attn_ext(ctx, q, k, v, mask, 0.0883883461f, 0.0f, 0.0f);
    if (!out) {
        fprintf(stderr, "ggml_flash_attn_ext returned NULL\n");
        ggml_free(ctx);
        return 1;
    }
    /* The precision is stored on the node, so it is set before the graph is computed. */
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    struct ggml_cgraph *gf = ggml_new_graph(ctx);
    if (!gf) {
        fprintf(stderr, "[cpu-polar-attn-probe] graph creation failed\n");
        ggml_free(ctx);
        return 1;
    }
    ggml_build_forward_expand(gf, out);

    ggml_backend_t backend = ggml_backend_cpu_init();
    if (!backend) {
        fprintf(stderr, "ggml_backend_cpu_init failed\n");
        ggml_free(ctx);
        return 1;
    }
    ggml_backend_cpu_set_n_threads(backend, 4);
    enum ggml_status st = ggml_backend_graph_compute(backend, gf);
    if (st != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "[cpu-polar-probe] graph compute failed (status=%d)\n", (int)st);
        ggml_backend_free(backend);
        ggml_free(ctx);
        return 1;
    }
    struct fa_scan s;
    /* The output lives in the context arena, so the scan must finish before ggml_free; the verdict
       is kept in a local for the final message. */
    fa_scan_outputs(out->data, (size_t)ggml_nelements(out), &s);
    fa_scan_print(stdout, &s);
    bool pass = fa_scan_passed(&s);
    ggml_backend_free(backend);
    ggml_free(ctx);
    puts(pass ? "CPU-POLAR-ATTN-PROBE: PASS" : "CPU-POLAR-ATTN-PROBE: FAIL");
    return pass ? 0 : 1;
}
