/* Tables the CPU kernels share, built once per process. */
#ifndef ORVIK_CPU_TABLES_H
#define ORVIK_CPU_TABLES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest row of float and half keys and values the kernels take. */
#define CPU_MAX_HEAD_DIM 1024
/* Floats of one row's value sums at most (Polar: 144 per 128 values). */
#define CPU_MAX_ACC (CPU_MAX_HEAD_DIM / 128 * 144)

/* Float of every half bit pattern (orvik_fp16_to_fp32), 65536 entries:
 * valid once cpu_tables_init has run (the attention driver runs it before
 * any kernel), so the kernels index it without a check. */
extern float cpu_f16[65536];
void cpu_tables_init(void);
const float * cpu_f16_table(void);
/* The Polar residual sign vector (orvik_polar_qjl_signs), 128 entries. */
const float * cpu_polar_signs(void);

#ifdef __cplusplus
}
#endif

#endif
