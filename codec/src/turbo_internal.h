/* Internal declarations shared by the Turbo codec unit's sources. */
#ifndef ORVIK_TURBO_INTERNAL_H
#define ORVIK_TURBO_INTERNAL_H

#include "orvik_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_INTERNAL
#endif

/* In place on x[0..31]: Sylvester butterflies (h = 1..16), then x 1/sqrt(32).
 * No sign multiplication; the transform is its own inverse up to rounding. */
ORVIK_INTERNAL void tbq_hadamard32(float *x);

/* Steps shared by the Turbo3 and Turbo3-TCQ quantisers: copy src[0..127],
 * sum its squares in index order (no fused multiply-add), norm = sqrt, scale
 * by 1/norm (0 when norm <= 1e-10), apply the Turbo rotation. Writes the
 * normalised rotated row to u[0..127] and returns norm. */
ORVIK_INTERNAL float turbo_normalize_rotate(const float *src, float *u);

/* The scale that gives a reconstruction of squared length `energy` the length
 * `norm`: norm / sqrt(energy) when sqrt(energy) > 1e-10, else norm. */
ORVIK_INTERNAL float turbo_length_scale(float norm, float energy);

#ifdef __cplusplus
}
#endif

#endif
