// The GPU operations metal_perf needs, behind one small interface.
//
// On Apple the implementation is metal_gpu_metal.mm (Metal + Foundation); on
// every other platform metal_gpu_stub.cpp reports that there is no device, and
// the tests drive the benchmark through a fake device. Everything that is not a
// GPU call (options, data, statistics, tables, reports) lives in the portable
// core and never sees a Metal type.
//
// Objects are passed as opaque handles. A handle returned by a `new_*` call is
// owned by the caller and handed back to `release` exactly once (GpuRef does
// that for device objects). Command buffers and encoders live inside the
// queue (CommandQueue, over the platform's CommandApi), which owns them.
//
// None of the interfaces can be copied: every implementation owns platform
// objects that a copy would release twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace metal_perf {

using GpuHandle = void *;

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
    void (*fn)(void *ctx);
    void *ctx;
};

class GpuPlatform {
  public:
    GpuPlatform() = default;
    GpuPlatform(const GpuPlatform &) = delete;
    GpuPlatform &operator=(const GpuPlatform &) = delete;
    virtual ~GpuPlatform() = default;
    // Runs body inside a release scope: an autorelease pool on Apple, nothing elsewhere.
    virtual void release_scope(ScopeBody body) = 0;
    // The monotonic clock (CLOCK_MONOTONIC through clock_gettime).
    virtual MonotonicTime monotonic_now() = 0;
};

// One command queue. It holds at most one command buffer at a time, with one
// compute encoder: begin() takes both from the queue, the set_* and dispatch
// calls encode, commit() and wait_until_completed() submit, and the GPU times
// stay readable until the next begin().
class GpuQueue {
  public:
    GpuQueue() = default;
    GpuQueue(const GpuQueue &) = delete;
    GpuQueue &operator=(const GpuQueue &) = delete;
    virtual ~GpuQueue() = default;
    virtual GpuPlatform &platform() = 0;
    virtual void begin() = 0;
    virtual void set_pipeline(GpuHandle pipeline) = 0;
    virtual void set_buffer(GpuHandle buffer, uint32_t index) = 0;  // offset 0
    virtual void set_bytes(const void *bytes, size_t length, uint32_t index) = 0;
    virtual void dispatch(GpuSize threadgroups_per_grid, GpuSize threads_per_threadgroup) = 0;
    virtual void end_encoding() = 0;
    virtual void commit() = 0;
    virtual void wait_until_completed() = 0;
    // GPU execution interval of the last completed command buffer, in seconds.
    virtual double gpu_start_time() = 0;
    virtual double gpu_end_time() = 0;
    // Empty when the last command buffer completed; otherwise why it did not
    // (none or no encoder to be had, a GPU fault or timeout), in which case its
    // times mean nothing.
    virtual std::string command_buffer_error() = 0;
};

// The command objects of one platform queue, as the platform gives them
// (Metal's command buffers and compute encoders, or a test fake). Every
// handle a new_* call returns is owned (+1) and handed back to release()
// once; null means the platform gave none.
class CommandApi {
  public:
    CommandApi() = default;
    CommandApi(const CommandApi &) = delete;
    CommandApi &operator=(const CommandApi &) = delete;
    virtual ~CommandApi() = default;
    virtual GpuPlatform &platform() = 0;
    virtual GpuHandle new_command_buffer() = 0;
    virtual GpuHandle new_compute_encoder(GpuHandle command_buffer) = 0;
    virtual void set_pipeline(GpuHandle encoder, GpuHandle pipeline) = 0;
    virtual void set_buffer(GpuHandle encoder, GpuHandle buffer, uint32_t index) = 0;
    virtual void set_bytes(GpuHandle encoder, const void *bytes, size_t length, uint32_t index) = 0;
    virtual void dispatch(GpuHandle encoder, GpuSize threadgroups_per_grid, GpuSize threads_per_threadgroup) = 0;
    virtual void end_encoding(GpuHandle encoder) = 0;
    virtual void commit(GpuHandle command_buffer) = 0;
    virtual void wait_until_completed(GpuHandle command_buffer) = 0;
    // Empty when the committed command buffer completed; otherwise why not.
    virtual std::string completion_error(GpuHandle command_buffer) = 0;
    virtual double gpu_start_time(GpuHandle command_buffer) = 0;
    virtual double gpu_end_time(GpuHandle command_buffer) = 0;
    virtual void release(GpuHandle object) = 0;
};

// The queue over a platform's command objects, the same on every platform.
// It owns the current command buffer and encoder until the next begin() (or
// its own end), so their times never outlive them; a begin() that gets no
// command buffer or no encoder encodes nothing, commits nothing, and reports
// "no command buffer" or "no compute encoder" through command_buffer_error(),
// so that an empty command buffer never completes as a sample of ~0 us.
class CommandQueue final : public GpuQueue {
  public:
    explicit CommandQueue(std::unique_ptr<CommandApi> api);
    ~CommandQueue() override;

    GpuPlatform &platform() override;
    void begin() override;
    void set_pipeline(GpuHandle pipeline) override;
    void set_buffer(GpuHandle buffer, uint32_t index) override;
    void set_bytes(const void *bytes, size_t length, uint32_t index) override;
    void dispatch(GpuSize threadgroups_per_grid, GpuSize threads_per_threadgroup) override;
    void end_encoding() override;
    void commit() override;  // ends an encoder still open first
    void wait_until_completed() override;
    double gpu_start_time() override;
    double gpu_end_time() override;
    std::string command_buffer_error() override;

  private:
    void drop();  // ends and releases the encoder, releases the command buffer

    std::unique_ptr<CommandApi> api_;
    GpuHandle command_buffer_ = nullptr;
    GpuHandle encoder_ = nullptr;
    bool committed_ = false;
    std::string error_;  // why begin() has nothing to submit
};

class GpuDevice {
  public:
    GpuDevice() = default;
    GpuDevice(const GpuDevice &) = delete;
    GpuDevice &operator=(const GpuDevice &) = delete;
    virtual ~GpuDevice() = default;
    virtual std::string name() = 0;
    virtual std::unique_ptr<GpuQueue> new_command_queue() = 0;
    // Compiles source text with default options; null and `error` set on failure.
    virtual GpuHandle new_library(const std::string &source, std::string &error) = 0;
    // The named function of a library, or null.
    virtual GpuHandle new_function(GpuHandle library, const std::string &name) = 0;
    virtual GpuHandle new_pipeline(GpuHandle function, std::string &error) = 0;
    virtual uint64_t max_total_threads_per_threadgroup(GpuHandle pipeline) = 0;
    // Lanes of one SIMD-group of the pipeline (threadExecutionWidth).
    virtual uint64_t thread_execution_width(GpuHandle pipeline) = 0;
    // Shared-storage buffers: initialised from host bytes, or of a given length
    // with undefined contents (the caller clears them through contents()).
    virtual GpuHandle new_buffer_with_bytes(const void *bytes, size_t length) = 0;
    virtual GpuHandle new_buffer_with_length(size_t length) = 0;
    virtual void *buffer_contents(GpuHandle buffer) = 0;
    virtual size_t buffer_length(GpuHandle buffer) = 0;
    virtual void release(GpuHandle object) = 0;
};

// The system default device, or null when there is none.
std::unique_ptr<GpuDevice> create_system_default_device();
// The platform of this build (Metal on Apple, the stub elsewhere).
GpuPlatform &system_platform();

// Owns one handle and releases it through its device.
class GpuRef {
  public:
    GpuRef() = default;
    GpuRef(GpuDevice *device, GpuHandle handle) : device_(device), handle_(handle) {}
    GpuRef(const GpuRef &) = delete;
    GpuRef &operator=(const GpuRef &) = delete;
    GpuRef(GpuRef &&other) noexcept : device_(other.device_), handle_(other.handle_) { other.handle_ = nullptr; }
    GpuRef &operator=(GpuRef &&other) noexcept {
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
    GpuDevice *device_ = nullptr;
    GpuHandle handle_ = nullptr;
};

// Runs f inside a release scope of the platform.
template <class F>
void with_release_scope(GpuPlatform &platform, F &&f) {
    auto trampoline = [](void *ctx) { (*static_cast<std::remove_reference_t<F> *>(ctx))(); };
    platform.release_scope(ScopeBody{trampoline, const_cast<void *>(static_cast<const void *>(&f))});
}

}  // namespace metal_perf
