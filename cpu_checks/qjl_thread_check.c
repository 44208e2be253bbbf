/* qjl_thread_check: the QJL score and fused QJL/TBQ3 attention operations of
 * the CPU backend give bit-identical outputs on 1 and on 24 threads. */
#include <stdio.h>

#include "check_common.h"

static struct ggml_tensor *build_score(struct ggml_context *ctx, struct ggml_tensor *q, struct ggml_tensor *k,
                                       struct ggml_tensor *v) {
    (void)v;
    return ggml_attn_score_qjl(ctx, q, k, 8);
}

static struct ggml_tensor *build_fused(struct ggml_context *ctx, struct ggml_tensor *q, struct ggml_tensor *k,
                                       struct ggml_tensor *v) {
    return ggml_fused_attn_qjl_tbq(ctx, q, k, v, 8, 0.0883883461f);
}

int main(void) {
    int score = run_op_check("ATTN_SCORE_QJL", build_score, false);
    int fused = run_op_check("FUSED_ATTN_QJL_TBQ", build_fused, true);
    if (score == 0 && fused == 0) {
        puts("MT-VS-ST: PASS (bit-identical, no NaN)");
        return 0;
    }
    puts("MT-VS-ST: FAIL");
    return 1;
}
