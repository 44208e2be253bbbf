// The GPU interface on Apple: Metal and Foundation, manual reference counting.
//
// Every handle this file returns is an object owned with +1: a new*/Create
// result, or a command buffer or compute encoder (autoreleased by Metal)
// retained here, so that it lives exactly as long as its owner says, not
// until an autorelease pool happens to drain. The queue's bookkeeping (what
// it holds, when it releases, what counts as a failed submission) is the
// portable CommandQueue; this file only forwards to Metal.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <time.h>

#include <memory>
#include <string>

#include "metal_gpu.h"

#if __has_feature(objc_arc)
#  error "metal_gpu_metal.mm uses manual reference counting; build it with -fno-objc-arc"
#endif

namespace metal_perf {

namespace {

std::string describe(NSError *error) {
    if (error == nil) return "unknown error";
    const char *text = [[error localizedDescription] UTF8String];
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

class MetalCommands final : public CommandApi {
  public:
    MetalCommands(id<MTLCommandQueue> queue, GpuPlatform &platform) : queue_(queue), platform_(platform) {}
    ~MetalCommands() override { [queue_ release]; }

    GpuPlatform &platform() override { return platform_; }
    GpuHandle new_command_buffer() override { return (GpuHandle)[[queue_ commandBuffer] retain]; }
    GpuHandle new_compute_encoder(GpuHandle cb) override {
        // The default serial kind.
        return (GpuHandle)[[(id<MTLCommandBuffer>)cb computeCommandEncoder] retain];
    }
    void set_pipeline(GpuHandle enc, GpuHandle pipeline) override {
        [(id<MTLComputeCommandEncoder>)enc setComputePipelineState:(id<MTLComputePipelineState>)pipeline];
    }
    void set_buffer(GpuHandle enc, GpuHandle buffer, uint32_t index) override {
        [(id<MTLComputeCommandEncoder>)enc setBuffer:(id<MTLBuffer>)buffer offset:0 atIndex:index];
    }
    void set_bytes(GpuHandle enc, const void *bytes, size_t length, uint32_t index) override {
        [(id<MTLComputeCommandEncoder>)enc setBytes:bytes length:length atIndex:index];
    }
    void dispatch(GpuHandle enc, GpuSize groups, GpuSize threads) override {
        [(id<MTLComputeCommandEncoder>)enc
             dispatchThreadgroups:MTLSizeMake(groups.width, groups.height, groups.depth)
            threadsPerThreadgroup:MTLSizeMake(threads.width, threads.height, threads.depth)];
    }
    void end_encoding(GpuHandle enc) override { [(id<MTLComputeCommandEncoder>)enc endEncoding]; }
    void commit(GpuHandle cb) override { [(id<MTLCommandBuffer>)cb commit]; }
    void wait_until_completed(GpuHandle cb) override { [(id<MTLCommandBuffer>)cb waitUntilCompleted]; }
    std::string completion_error(GpuHandle cb) override {
        id<MTLCommandBuffer> buffer = (id<MTLCommandBuffer>)cb;
        if ([buffer status] == MTLCommandBufferStatusCompleted) return std::string();
        NSError *err = [buffer error];
        return err != nil ? describe(err) : "the command buffer did not complete";
    }
    double gpu_start_time(GpuHandle cb) override { return [(id<MTLCommandBuffer>)cb GPUStartTime]; }
    double gpu_end_time(GpuHandle cb) override { return [(id<MTLCommandBuffer>)cb GPUEndTime]; }
    void release(GpuHandle object) override { [(id)object release]; }

  private:
    id<MTLCommandQueue> queue_;
    GpuPlatform &platform_;
};

class MetalDevice final : public GpuDevice {
  public:
    explicit MetalDevice(id<MTLDevice> device) : dev_(device) {}
    ~MetalDevice() override { [dev_ release]; }

    std::string name() override {
        const char *text = [[dev_ name] UTF8String];
        return text != nullptr ? text : "";
    }
    std::unique_ptr<GpuQueue> new_command_queue() override {
        id<MTLCommandQueue> queue = [dev_ newCommandQueue];
        if (queue == nil) return nullptr;
        return std::make_unique<CommandQueue>(std::make_unique<MetalCommands>(queue, system_platform()));
    }
    GpuHandle new_library(const std::string &source, std::string &error) override {
        NSString *text = [NSString stringWithUTF8String:source.c_str()];
        if (text == nil) {
            error = "source is not valid UTF-8";
            return nullptr;
        }
        MTLCompileOptions *options = [[MTLCompileOptions alloc] init];  // the defaults
        NSError *err = nil;
        id<MTLLibrary> library = [dev_ newLibraryWithSource:text options:options error:&err];
        [options release];
        if (library == nil) {
            error = describe(err);
            return nullptr;
        }
        return (GpuHandle)library;
    }
    GpuHandle new_function(GpuHandle library, const std::string &name) override {
        NSString *fn_name = [NSString stringWithUTF8String:name.c_str()];
        if (fn_name == nil) return nullptr;
        return (GpuHandle)[(id<MTLLibrary>)library newFunctionWithName:fn_name];
    }
    GpuHandle new_pipeline(GpuHandle function, std::string &error) override {
        NSError *err = nil;
        id<MTLComputePipelineState> pipeline = [dev_ newComputePipelineStateWithFunction:(id<MTLFunction>)function
                                                                                   error:&err];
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
    GpuHandle new_buffer_with_bytes(const void *bytes, size_t length) override {
        return (GpuHandle)[dev_ newBufferWithBytes:bytes length:length options:MTLResourceStorageModeShared];
    }
    GpuHandle new_buffer_with_length(size_t length) override {
        return (GpuHandle)[dev_ newBufferWithLength:length options:MTLResourceStorageModeShared];
    }
    void *buffer_contents(GpuHandle buffer) override { return [(id<MTLBuffer>)buffer contents]; }
    size_t buffer_length(GpuHandle buffer) override { return static_cast<size_t>([(id<MTLBuffer>)buffer length]); }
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

GpuPlatform &system_platform() {
    static MetalPlatform platform;
    return platform;
}

}  // namespace metal_perf
