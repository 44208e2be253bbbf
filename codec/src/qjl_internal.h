/* Internal pieces shared by the QJL, PolarQuant and fused-attention sources. */
#ifndef ORVIK_QJL_INTERNAL_H
#define ORVIK_QJL_INTERNAL_H

#include "orvik_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_QJL_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_QJL_INTERNAL
#endif

/* Sum over j = 0..255 of (bit j of signs ? +sketch[j] : -sketch[j]), in float,
 * ascending j from +0, one addition per term. Shared by every QJL scorer so
 * that the score of a key is the same bits wherever it is computed. */
ORVIK_QJL_INTERNAL float qjl_signed_sum(const uint8_t *signs, const float *sketch);

#ifdef __cplusplus
}
#endif

#endif
