// The GPU interface on platforms without Metal: there is never a default
// device, so metal_perf prints "[metal_perf] no Metal device" and exits with 1.
// Release scopes are plain calls; the clock is the system's monotonic clock.
#include <time.h>

#include "metal_gpu.h"

namespace metal_perf {

namespace {

class StubPlatform final : public GpuPlatform {
  public:
    void release_scope(ScopeBody body) override { body.fn(body.ctx); }
    MonotonicTime monotonic_now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return MonotonicTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
    }
};

}  // namespace

std::unique_ptr<GpuDevice> create_system_default_device() { return nullptr; }

GpuPlatform &system_platform() {
    static StubPlatform platform;
    return platform;
}

}  // namespace metal_perf
