// The plain scalar quantiser built for a CPU with fused multiply-add
// instructions (this file only), as the fair scalar baseline.
#include "test_tcq_plain.h"

void tcq_plain_quantize_fma(const float *src, uint8_t *out) {
    tcq_plain::quantize(src, out);
}
