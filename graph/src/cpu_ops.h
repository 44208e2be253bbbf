/* CPU kernels of the tensor layer's operations: which nodes the backend
 * computes, and the working memory it keeps between computations. */
#ifndef ORVIK_CPU_OPS_H
#define ORVIK_CPU_OPS_H

#include "cpu_pool.h"
#include "cpu_simd.h"
#include "ggml-backend.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Working memory kept by the backend across graph computations, so the
 * kernels do not map and fault in fresh pages on every call. */
struct cpu_scratch {
    void * p;
    size_t cap;
};
void cpu_scratch_free(struct cpu_scratch * s);
/* At least `bytes` of scratch (64-byte aligned), NULL when it cannot be had. */
void * cpu_scratch_reserve(struct cpu_scratch * s, size_t bytes);

bool cpu_op_supported(const struct ggml_tensor * node);
enum ggml_status cpu_op_compute(struct cpu_pool * pool, struct cpu_scratch * scratch, struct ggml_tensor * node);

#ifdef __cplusplus
}
#endif

#endif
