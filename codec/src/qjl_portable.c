/* The QJL unit's portable level: the kernel bodies of qjl_internal.h as
 * plain C. */
#include "qjl_internal.h"

static void qjl_project_portable(const float *v, const float *proj, float *p) { qjl_project_body(v, proj, p); }

static void polar_dequantize_portable(const block_q4_polar *b, const float *s, float *out) {
    polar_dequantize_body(b, s, out);
}

static void qjl_weighted_add_portable(const float *v, float p, float *out) { qjl_weighted_add_body(v, p, out); }

const struct qjl_kernel_table qjl_kernels_portable = {
    .name = "portable",
    .project = qjl_project_portable,
    .polar_dequantize = polar_dequantize_portable,
    .weighted_add = qjl_weighted_add_portable,
};
