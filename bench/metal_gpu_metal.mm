// The GPU interface on Apple: Metal and Foundation, manual reference counting.
//
// Every handle the interface returns is an object this file owns with +1
// (a new*/Create result) and hands back through GpuDevice::release. Command
// buffers and compute encoders are autoreleased: they live until the release
// scope around their submission (an autorelease pool) drains, so each timed
// dispatch frees its own, and the whole-run scope catches the rest.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <time.h>

#include <memory>
#include <string>

#include "metal_gpu.h"

#if __has_feature(objc_arc)
#error "metal_gpu_metal.mm uses manual reference counting; build it with -fno-objc-arc"
#endif

namespace metal_perf {

namespace {

std::string describe(NSError* error) {
  if (error == nil) return "unknown error";
  const char* text = [[error localizedDescription] UTF8String];
  return text != nullptr ? text : "unknown error";
}

class MetalPlatform final : public GpuPlatform {
 public:
  // A command buffer that fails leaves a dispatch scope by an exception; the
  // whole-run pool that catches it drains whatever that inner pool still holds.
  void release_scope(ScopeBody body) override {
    @autoreleasepool {
      body.fn(body.ctx);
    }
  }
  MonotonicTime monotonic_now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return MonotonicTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
  }
};

class MetalQueue final : public GpuQueue {
 public:
  MetalQueue(id<MTLCommandQueue> queue, GpuPlatform& platform)
      : queue_(queue), platform_(platform) {}
  ~MetalQueue() override { [queue_ release]; }

  GpuPlatform& platform() override { return platform_; }
  void begin() override {
    cb_ = [queue_ commandBuffer];           // autoreleased
    enc_ = [cb_ computeCommandEncoder];     // autoreleased, the default serial kind
  }
  void set_pipeline(GpuHandle pipeline) override {
    [enc_ setComputePipelineState:(id<MTLComputePipelineState>)pipeline];
  }
  void set_buffer(GpuHandle buffer, uint32_t index) override {
    [enc_ setBuffer:(id<MTLBuffer>)buffer offset:0 atIndex:index];
  }
  void set_bytes(const void* bytes, size_t length, uint32_t index) override {
    [enc_ setBytes:bytes length:length atIndex:index];
  }
  void dispatch(GpuSize groups, GpuSize threads) override {
    [enc_ dispatchThreadgroups:MTLSizeMake(groups.width, groups.height, groups.depth)
        threadsPerThreadgroup:MTLSizeMake(threads.width, threads.height, threads.depth)];
  }
  void end_encoding() override {
    [enc_ endEncoding];
    enc_ = nil;
  }
  void commit() override { [cb_ commit]; }
  void wait_until_completed() override { [cb_ waitUntilCompleted]; }
  double gpu_start_time() override { return cb_ != nil ? [cb_ GPUStartTime] : 0.0; }
  double gpu_end_time() override { return cb_ != nil ? [cb_ GPUEndTime] : 0.0; }
  std::string command_buffer_error() override {
    if (cb_ == nil) return "no command buffer";
    if ([cb_ status] == MTLCommandBufferStatusCompleted) return std::string();
    NSError* err = [cb_ error];
    return err != nil ? describe(err) : "the command buffer did not complete";
  }

 private:
  id<MTLCommandQueue> queue_;
  GpuPlatform& platform_;
  id<MTLCommandBuffer> cb_ = nil;
  id<MTLComputeCommandEncoder> enc_ = nil;
};

class MetalDevice final : public GpuDevice {
 public:
  explicit MetalDevice(id<MTLDevice> device) : dev_(device) {}
  ~MetalDevice() override { [dev_ release]; }

  std::string name() override {
    const char* text = [[dev_ name] UTF8String];
    return text != nullptr ? text : "";
  }
  std::unique_ptr<GpuQueue> new_command_queue() override {
    id<MTLCommandQueue> queue = [dev_ newCommandQueue];
    if (queue == nil) return nullptr;
    return std::make_unique<MetalQueue>(queue, system_platform());
  }
  GpuHandle new_library(const std::string& source, std::string& error) override {
    NSString* text = [NSString stringWithUTF8String:source.c_str()];
    if (text == nil) {
      error = "source is not valid UTF-8";
      return nullptr;
    }
    MTLCompileOptions* options = [[MTLCompileOptions alloc] init];  // the defaults
    NSError* err = nil;
    id<MTLLibrary> library = [dev_ newLibraryWithSource:text options:options error:&err];
    [options release];
    if (library == nil) {
      error = describe(err);
      return nullptr;
    }
    return (GpuHandle)library;
  }
  GpuHandle new_function(GpuHandle library, const std::string& name) override {
    NSString* fn_name = [NSString stringWithUTF8String:name.c_str()];
    if (fn_name == nil) return nullptr;
    return (GpuHandle)[(id<MTLLibrary>)library newFunctionWithName:fn_name];
  }
  GpuHandle new_pipeline(GpuHandle function, std::string& error) override {
    NSError* err = nil;
    id<MTLComputePipelineState> pipeline =
        [dev_ newComputePipelineStateWithFunction:(id<MTLFunction>)function error:&err];
    if (pipeline == nil) {
      error = describe(err);
      return nullptr;
    }
    return (GpuHandle)pipeline;
  }
  uint64_t max_total_threads_per_threadgroup(GpuHandle pipeline) override {
    return static_cast<uint64_t>([(id<MTLComputePipelineState>)pipeline maxTotalThreadsPerThreadgroup]);
  }
  uint64_t thread_execution_width(GpuHandle pipeline) override {
    return static_cast<uint64_t>([(id<MTLComputePipelineState>)pipeline threadExecutionWidth]);
  }
  GpuHandle new_buffer_with_bytes(const void* bytes, size_t length) override {
    return (GpuHandle)[dev_ newBufferWithBytes:bytes
                                        length:length
                                       options:MTLResourceStorageModeShared];
  }
  GpuHandle new_buffer_with_length(size_t length) override {
    return (GpuHandle)[dev_ newBufferWithLength:length options:MTLResourceStorageModeShared];
  }
  void* buffer_contents(GpuHandle buffer) override { return [(id<MTLBuffer>)buffer contents]; }
  size_t buffer_length(GpuHandle buffer) override {
    return static_cast<size_t>([(id<MTLBuffer>)buffer length]);
  }
  void release(GpuHandle object) override { [(id)object release]; }

 private:
  id<MTLDevice> dev_;
};

}  // namespace

std::unique_ptr<GpuDevice> create_system_default_device() {
  id<MTLDevice> device = MTLCreateSystemDefaultDevice();  // owned (+1)
  if (device == nil) return nullptr;
  return std::make_unique<MetalDevice>(device);
}

GpuPlatform& system_platform() {
  static MetalPlatform platform;
  return platform;
}

}  // namespace metal_perf
