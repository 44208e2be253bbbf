/* CPU kernels of the tensor layer's operations. */
#ifndef ORVIK_CPU_OPS_H
#define ORVIK_CPU_OPS_H

#include "cpu_pool.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SIMD level in use: 0 portable, 1 AVX2, 2 AVX-512. The environment
 * variable ORVIK_CPU_SIMD ("portable", "avx2", "avx512") can lower it. */
int cpu_simd_level(void);
const char * cpu_simd_name(int level);
/* Caps the SIMD level at `level` (-1 lifts the cap) for the whole process
 * and returns the level now in use; for tests that compare the paths. Not
 * to be called while a graph is computing. */
GGML_API int ggml_cpu_orvik_limit_simd(int level);

/* Working memory kept by the backend across graph computations, so the
 * kernels do not map and fault in fresh pages on every call. */
struct cpu_scratch {
    void * p;
    size_t cap;
};
void cpu_scratch_free(struct cpu_scratch * s);

bool cpu_op_supported(const struct ggml_tensor * node);
enum ggml_status cpu_op_compute(struct cpu_pool * pool, struct cpu_scratch * scratch, struct ggml_tensor * node);

#ifdef __cplusplus
}
#endif

#endif
