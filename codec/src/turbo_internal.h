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

#ifdef __cplusplus
}
#endif

#endif
