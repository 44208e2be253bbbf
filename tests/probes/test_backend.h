// test_backend.h - a CPU backend wrapped so that tests can make it misbehave
// in one chosen way: refuse an operation, fail the compute, or corrupt one
// output element.
#pragma once

#include "ggml-backend.h"

namespace orvik::probes::testing {

struct Faults {
    int refuse_op = -1;         // supports_op is false for this op ...
    int refuse_k_type = -1;     // ... and, when >= 0, only with this key type
    bool fail_compute = false;  // compute the graph correctly, then report failure
    int corrupt_index = -1;     // add corrupt_delta to this float of the last node's output
    float corrupt_delta = 0.0f;
    bool preht_as_plain = false;  // compute the PreHT op as the plain Polar op
    bool flip_use_qjl = false;    // compute the Polar ops with the opposite use_qjl
};

// A backend wrapping ggml_backend_cpu_init(), or NULL when that fails.
ggml_backend_t make_test_backend(const Faults &faults);

}  // namespace orvik::probes::testing
