// metal_perf: times the compressed-attention Metal kernels and writes a JSON report.
#include "metal_gpu.h"
#include "metal_perf_core.h"

int main(int argc, char **argv) {
    return metal_perf::metal_perf_main(argc, argv, metal_perf::system_platform(),
                                       [] { return metal_perf::create_system_default_device(); });
}
