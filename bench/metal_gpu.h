// The GPU operations metal_perf needs, behind one small interface.
//
// On Apple the implementation is metal_gpu_metal.mm (Metal + Foundation); on
// every other platform metal_gpu_stub.cpp reports that there is no device, and
// the tests drive the benchmark through a fake device. Everything that is not a
// GPU call (options, data, statistics, tables, reports) lives in the portable
// core and never sees a Metal type.
//
// Objects are passed as opaque handles. A handle returned by a `new_*` call is
// owned by the caller and handed back to `GpuDevice::release` exactly once
// (GpuRef does that). Command buffers and encoders are not handles: they live
// inside the queue and are released when the release scope around their
// submission closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace metal_perf {

using GpuHandle = void*;

struct MonotonicTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

struct GpuSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;
};

// A callable run inside a release scope (a function pointer and its context,
// so that opening a scope never allocates).
struct ScopeBody {
  void (*fn)(void* ctx);
  void* ctx;
};

class GpuPlatform {
 public:
  virtual ~GpuPlatform() = default;
  // Runs body inside a release scope: an autorelease pool on Apple, nothing elsewhere.
  virtual void release_scope(ScopeBody body) = 0;
  // The monotonic clock (CLOCK_MONOTONIC through clock_gettime).
  virtual MonotonicTime monotonic_now() = 0;
};

// One command queue. It holds at most one command buffer at a time, with one
// compute encoder: begin() takes both from the queue, the set_* and dispatch
// calls encode, commit() and wait_until_completed() submit, and the GPU times
// stay readable until the next begin() or the end of the enclosing release scope.
class GpuQueue {
 public:
  virtual ~GpuQueue() = default;
  virtual GpuPlatform& platform() = 0;
  virtual void begin() = 0;
  virtual void set_pipeline(GpuHandle pipeline) = 0;
  virtual void set_buffer(GpuHandle buffer, uint32_t index) = 0;  // offset 0
  virtual void set_bytes(const void* bytes, size_t length, uint32_t index) = 0;
  virtual void dispatch(GpuSize threadgroups_per_grid, GpuSize threads_per_threadgroup) = 0;
  virtual void end_encoding() = 0;
  virtual void commit() = 0;
  virtual void wait_until_completed() = 0;
  // GPU execution interval of the last completed command buffer, in seconds.
  virtual double gpu_start_time() = 0;
  virtual double gpu_end_time() = 0;
  // Empty when the last command buffer completed; otherwise why it did not
  // (a GPU fault or timeout), in which case its times mean nothing.
  virtual std::string command_buffer_error() = 0;
};

class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual std::string name() = 0;
  virtual std::unique_ptr<GpuQueue> new_command_queue() = 0;
  // Compiles source text with default options; null and `error` set on failure.
  virtual GpuHandle new_library(const std::string& source, std::string& error) = 0;
  // The named function of a library, or null.
  virtual GpuHandle new_function(GpuHandle library, const std::string& name) = 0;
  virtual GpuHandle new_pipeline(GpuHandle function, std::string& error) = 0;
  virtual uint64_t max_total_threads_per_threadgroup(GpuHandle pipeline) = 0;
  // Lanes of one SIMD-group of the pipeline (threadExecutionWidth).
  virtual uint64_t thread_execution_width(GpuHandle pipeline) = 0;
  // Shared-storage buffers: initialised from host bytes, or of a given length
  // with undefined contents (the caller clears them through contents()).
  virtual GpuHandle new_buffer_with_bytes(const void* bytes, size_t length) = 0;
  virtual GpuHandle new_buffer_with_length(size_t length) = 0;
  virtual void* buffer_contents(GpuHandle buffer) = 0;
  virtual size_t buffer_length(GpuHandle buffer) = 0;
  virtual void release(GpuHandle object) = 0;
};

// The system default device, or null when there is none.
std::unique_ptr<GpuDevice> create_system_default_device();
// The platform of this build (Metal on Apple, the stub elsewhere).
GpuPlatform& system_platform();

// Owns one handle and releases it through its device.
class GpuRef {
 public:
  GpuRef() = default;
  GpuRef(GpuDevice* device, GpuHandle handle) : device_(device), handle_(handle) {}
  GpuRef(const GpuRef&) = delete;
  GpuRef& operator=(const GpuRef&) = delete;
  GpuRef(GpuRef&& other) noexcept : device_(other.device_), handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  GpuRef& operator=(GpuRef&& other) noexcept {
    if (this != &other) {
      reset();
      device_ = other.device_;
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  ~GpuRef() { reset(); }

  void reset() {
    if (handle_ != nullptr && device_ != nullptr) device_->release(handle_);
    handle_ = nullptr;
  }
  GpuHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  GpuDevice* device_ = nullptr;
  GpuHandle handle_ = nullptr;
};

// Runs f inside a release scope of the platform.
template <class F>
void with_release_scope(GpuPlatform& platform, F&& f) {
  auto trampoline = [](void* ctx) { (*static_cast<std::remove_reference_t<F>*>(ctx))(); };
  platform.release_scope(ScopeBody{trampoline, const_cast<void*>(static_cast<const void*>(&f))});
}

}  // namespace metal_perf
