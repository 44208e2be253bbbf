// A fake GPU behind metal_perf's GPU interface: deterministic clocks, settable
// compile outcomes and pipeline limits, and a record of every command buffer
// (pipeline, bindings, dispatch shapes) so that tests can check what the
// benchmark encodes without a Metal device. The queue is the real
// CommandQueue over fake command objects, which fail the test when they are
// used after their release or released twice.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metal_gpu.h"

namespace metal_fake {

using metal_perf::GpuHandle;
using metal_perf::GpuSize;
using metal_perf::MonotonicTime;

struct Binding {
    bool is_buffer = false;
    int buffer_id = -1;          // creation order of the bound buffer
    std::vector<uint8_t> bytes;  // the record passed by value (set_bytes)
};

struct CommandBufferRecord {
    std::string function;  // function name of the bound pipeline
    std::map<uint32_t, Binding> bindings;
    std::vector<std::pair<GpuSize, GpuSize>> dispatches;  // (threadgroups, threads per group)
    int scope_depth = 0;                                  // release scopes open while it was encoded
};

struct Timing {
    double gpu_us;
    int64_t cpu_ns;  // clock advance during commit and wait
};

// Everything a test sets up and inspects; outlives the device the program destroys.
struct FakeState {
    // Set-up.
    std::string device_name = "Fake GPU";
    std::string library_failure_marker = "#error";  // sources containing it fail to compile
    std::string library_error = "fake compiler: syntax error";
    std::set<std::string> pipeline_failures;  // function names whose pipeline fails
    uint64_t max_threads = 1024;              // maxTotalThreadsPerThreadgroup of every pipeline
    uint64_t execution_width = 32;            // threadExecutionWidth of every pipeline
    size_t failing_buffer_length = 0;         // buffers of this many bytes cannot be created
    int failing_command_buffer = -1;          // the n-th command buffer (from 0) ends in an error
    int no_command_buffer = -1;               // the n-th begin (from 0) gets no command buffer
    int no_encoder = -1;                      // the n-th begin (from 0) gets no compute encoder
    bool no_queue = false;                    // the device cannot create a command queue
    int64_t encode_ns = 3000000;              // clock advance per encoded dispatch (outside the window)
    // GPU and CPU time of a command buffer; `call` counts the command buffers of that function.
    std::function<Timing(const CommandBufferRecord &, int call)> timing = [](const CommandBufferRecord &, int) {
        return Timing{100.0, 200000};
    };

    // Observed.
    int64_t clock_ns = 5 * 1000000000LL + 999999000LL;  // starts just before a second boundary
    int scope_depth = 0;
    int scopes_opened = 0;
    int live_handles = 0;                       // device and command objects not yet released
    int begins = 0;                             // command buffers asked for
    std::vector<std::string> compiled_sources;  // every library compiled, in order
    std::vector<std::string> pipelines_built;   // function names, in order
    std::vector<std::vector<uint8_t>> buffers;  // contents at creation, by buffer id
    std::vector<CommandBufferRecord> command_buffers;
    std::map<std::string, int> calls;  // command buffers per function

    int count(const std::string &function, size_t dispatches_per_buffer) const {
        int n = 0;
        for (const CommandBufferRecord &cb : command_buffers) {
            if (cb.function == function && cb.dispatches.size() == dispatches_per_buffer) ++n;
        }
        return n;
    }
};

struct Object {
    enum Kind { library, function, pipeline, buffer };
    Object(Kind k, std::string t) : kind(k), text(std::move(t)) {}
    Kind kind;
    std::string text;  // library source, or function name
    int buffer_id = -1;
    std::vector<uint8_t> contents;
};

// A command buffer or compute encoder of the fake queue. Released ones are
// kept (marked) until the queue goes, so that a late use is seen, not undefined.
struct CommandObject {
    bool is_encoder = false;
    bool released = false;
    bool ended = false;      // encoders: endEncoding was called
    bool committed = false;  // command buffers
    bool completed = false;
    CommandObject *command_buffer = nullptr;  // encoders: theirs
    CommandBufferRecord record;               // command buffers
    double start = 0.0, end = 0.0;
};

class FakePlatform final : public metal_perf::GpuPlatform {
  public:
    explicit FakePlatform(FakeState &s) : s_(s) {}
    void release_scope(metal_perf::ScopeBody body) override {
        // Closed on every way out, as the enclosing pool drains an inner one left by an exception.
        struct Close {
            int &depth;
            ~Close() { --depth; }
        };
        ++s_.scope_depth;
        ++s_.scopes_opened;
        Close close{s_.scope_depth};
        body.fn(body.ctx);
    }
    MonotonicTime monotonic_now() override {
        return MonotonicTime{s_.clock_ns / 1000000000LL, s_.clock_ns % 1000000000LL};
    }

  private:
    FakeState &s_;
};

class FakeCommands final : public metal_perf::CommandApi {
  public:
    FakeCommands(FakeState &s, FakePlatform &p) : s_(s), p_(p) {}
    metal_perf::GpuPlatform &platform() override { return p_; }
    GpuHandle new_command_buffer() override {
        if (s_.begins++ == s_.no_command_buffer) return nullptr;
        CommandObject &cb = make(false);
        cb.record.scope_depth = s_.scope_depth;
        return &cb;
    }
    GpuHandle new_compute_encoder(GpuHandle cb) override {
        CommandObject &b = live(cb, "computeCommandEncoder");
        if (s_.begins - 1 == s_.no_encoder) return nullptr;
        CommandObject &enc = make(true);
        enc.command_buffer = &b;
        return &enc;
    }
    void set_pipeline(GpuHandle enc, GpuHandle pipeline) override {
        encoding(enc).function = static_cast<Object *>(pipeline)->text;
    }
    void set_buffer(GpuHandle enc, GpuHandle buffer, uint32_t index) override {
        Binding b;
        b.is_buffer = true;
        b.buffer_id = static_cast<Object *>(buffer)->buffer_id;
        encoding(enc).bindings[index] = b;
    }
    void set_bytes(GpuHandle enc, const void *bytes, size_t length, uint32_t index) override {
        Binding b;
        b.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
        encoding(enc).bindings[index] = b;
    }
    void dispatch(GpuHandle enc, GpuSize groups, GpuSize threads) override {
        encoding(enc).dispatches.emplace_back(groups, threads);
        s_.clock_ns += s_.encode_ns;
    }
    void end_encoding(GpuHandle enc) override {
        CommandObject &e = live(enc, "endEncoding");
        if (e.ended) ADD_FAILURE() << "fake GPU: endEncoding twice";
        e.ended = true;
    }
    void commit(GpuHandle cb) override {
        CommandObject &b = live(cb, "commit");
        for (const auto &o : objects_) {
            if (o->is_encoder && o->command_buffer == &b && !o->ended) {
                ADD_FAILURE() << "fake GPU: commit with an encoder that was not ended";
            }
        }
        if (b.committed) ADD_FAILURE() << "fake GPU: commit twice";
        b.committed = true;
    }
    void wait_until_completed(GpuHandle cb) override {
        CommandObject &b = live(cb, "waitUntilCompleted");
        if (!b.committed) ADD_FAILURE() << "fake GPU: wait on a command buffer never committed";
        const int call = s_.calls[b.record.function]++;
        const Timing t = s_.timing(b.record, call);
        s_.clock_ns += t.cpu_ns;
        b.start = 2.0;
        b.end = 2.0 + t.gpu_us / 1000000.0;
        b.completed = true;
        s_.command_buffers.push_back(b.record);
        index_[&b] = static_cast<int>(s_.command_buffers.size()) - 1;
    }
    std::string completion_error(GpuHandle cb) override {
        CommandObject &b = live(cb, "status");
        if (!b.completed) return "fake GPU: not completed";
        return index_[&b] == s_.failing_command_buffer ? "fake GPU: page fault" : "";
    }
    double gpu_start_time(GpuHandle cb) override { return live(cb, "GPUStartTime").start; }
    double gpu_end_time(GpuHandle cb) override { return live(cb, "GPUEndTime").end; }
    void release(GpuHandle object) override {
        CommandObject &o = live(object, "release");
        o.released = true;
        --s_.live_handles;
    }

  private:
    CommandObject &make(bool is_encoder) {
        objects_.push_back(std::make_unique<CommandObject>());
        objects_.back()->is_encoder = is_encoder;
        ++s_.live_handles;
        return *objects_.back();
    }
    CommandObject &live(GpuHandle h, const char *what) {
        CommandObject &o = *static_cast<CommandObject *>(h);
        if (o.released) ADD_FAILURE() << "fake GPU: " << what << " on a released object";
        return o;
    }
    CommandBufferRecord &encoding(GpuHandle enc) {
        CommandObject &e = live(enc, "encode");
        if (e.ended) ADD_FAILURE() << "fake GPU: encoding after endEncoding";
        return e.command_buffer->record;
    }
    FakeState &s_;
    FakePlatform &p_;
    std::vector<std::unique_ptr<CommandObject>> objects_;
    std::map<const CommandObject *, int> index_;  // completed command buffers: record index
};

class FakeDevice final : public metal_perf::GpuDevice {
  public:
    FakeDevice(FakeState &s, FakePlatform &p) : s_(s), p_(p) {}
    std::string name() override { return s_.device_name; }
    std::unique_ptr<metal_perf::GpuQueue> new_command_queue() override {
        if (s_.no_queue) return nullptr;
        return std::make_unique<metal_perf::CommandQueue>(std::make_unique<FakeCommands>(s_, p_));
    }
    GpuHandle new_library(const std::string &source, std::string &error) override {
        s_.compiled_sources.push_back(source);
        if (source.find(s_.library_failure_marker) != std::string::npos) {
            error = s_.library_error;
            return nullptr;
        }
        return make(Object{Object::library, source});
    }
    GpuHandle new_function(GpuHandle library, const std::string &name) override {
        const std::string &src = static_cast<Object *>(library)->text;
        if (src.find("kernel void " + name + "(") == std::string::npos) return nullptr;
        return make(Object{Object::function, name});
    }
    GpuHandle new_pipeline(GpuHandle function, std::string &error) override {
        const std::string &name = static_cast<Object *>(function)->text;
        if (s_.pipeline_failures.count(name) != 0) {
            error = "fake pipeline: threadgroup memory exceeded";
            return nullptr;
        }
        s_.pipelines_built.push_back(name);
        return make(Object{Object::pipeline, name});
    }
    uint64_t max_total_threads_per_threadgroup(GpuHandle) override { return s_.max_threads; }
    uint64_t thread_execution_width(GpuHandle) override { return s_.execution_width; }
    GpuHandle new_buffer_with_bytes(const void *bytes, size_t length) override {
        if (length == s_.failing_buffer_length) return nullptr;
        Object o{Object::buffer, ""};
        o.contents.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
        return make_buffer(std::move(o));
    }
    GpuHandle new_buffer_with_length(size_t length) override {
        if (length == s_.failing_buffer_length) return nullptr;
        Object o{Object::buffer, ""};
        o.contents.assign(length, 0xA5);  // not zero: the program must clear it
        return make_buffer(std::move(o));
    }
    void *buffer_contents(GpuHandle buffer) override { return static_cast<Object *>(buffer)->contents.data(); }
    size_t buffer_length(GpuHandle buffer) override { return static_cast<Object *>(buffer)->contents.size(); }
    void release(GpuHandle object) override {
        Object *o = static_cast<Object *>(object);
        if (o->kind == Object::buffer) s_.buffers[static_cast<size_t>(o->buffer_id)] = o->contents;
        delete o;
        --s_.live_handles;
    }

  private:
    GpuHandle make(Object o) {
        ++s_.live_handles;
        return new Object(std::move(o));
    }
    GpuHandle make_buffer(Object o) {
        o.buffer_id = static_cast<int>(s_.buffers.size());
        s_.buffers.emplace_back();  // filled with the final contents on release
        return make(std::move(o));
    }
    FakeState &s_;
    FakePlatform &p_;
};

}  // namespace metal_fake
