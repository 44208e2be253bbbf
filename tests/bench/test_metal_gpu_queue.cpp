// The command queue of metal_perf (CommandQueue), the same code on Apple and
// here, driven through the fake command objects: what it owns and for how
// long, and what it reports when the platform gives no command buffer or no
// encoder.
#include <gtest/gtest.h>

#include <type_traits>

#include "metal_fake_gpu.h"
#include "metal_perf_test_env.h"

namespace {

using metal_perf::GpuSize;

// Every implementation owns platform objects that a copy would release twice;
// the interfaces forbid copies, so none of them can be copied.
static_assert(!std::is_copy_constructible_v<metal_fake::FakeDevice> &&
                  !std::is_copy_assignable_v<metal_fake::FakeDevice>,
              "devices cannot be copied");
static_assert(!std::is_copy_constructible_v<metal_perf::CommandQueue> &&
                  !std::is_copy_assignable_v<metal_perf::CommandQueue>,
              "queues cannot be copied");
static_assert(!std::is_copy_constructible_v<metal_fake::FakeCommands> &&
                  !std::is_copy_constructible_v<metal_fake::FakePlatform>,
              "command objects and platforms cannot be copied");

struct Rig {
    metal_fake::FakeState state;
    metal_fake::FakePlatform platform{state};
    metal_fake::FakeDevice device{state, platform};
    std::unique_ptr<metal_perf::GpuQueue> queue = device.new_command_queue();

    void encode_one() {
        queue->begin();
        queue->dispatch(GpuSize{4, 1, 1}, GpuSize{32, 1, 1});
        queue->end_encoding();
    }
};

// The command buffer of a submission is the queue's own (retained, not left to
// the autorelease pool of its dispatch), so its times are read safely after
// that scope closed, up to the next begin(), which releases it.
TEST(MetalCommandQueue, TheLastCommandBufferOutlivesItsReleaseScope) {
    Rig r;
    metal_perf::with_release_scope(r.platform, [&] {
        r.encode_one();
        r.queue->commit();
        r.queue->wait_until_completed();
    });
    EXPECT_EQ(r.state.live_handles, 1);  // the command buffer; the encoder went with endEncoding
    EXPECT_EQ(r.queue->command_buffer_error(), "");
    EXPECT_EQ(r.queue->gpu_start_time(), 2.0);  // the fake's times: 100 us from 2 s
    EXPECT_EQ(r.queue->gpu_end_time(), 2.0 + 100.0 / 1000000.0);
    r.encode_one();  // releases the first command buffer, holds a new one
    EXPECT_EQ(r.state.live_handles, 1);
    EXPECT_EQ(r.queue->command_buffer_error(), "the command buffer was not committed");
    r.queue.reset();
    EXPECT_EQ(r.state.live_handles, 0);
}

// An encoder still open when its command buffer is committed or dropped is
// ended first, as Metal requires.
TEST(MetalCommandQueue, AnOpenEncoderIsEndedBeforeCommitOrRelease) {
    Rig r;
    r.queue->begin();
    r.queue->dispatch(GpuSize{1, 1, 1}, GpuSize{32, 1, 1});
    r.queue->commit();  // the fake fails the test on an encoder not ended
    r.queue->wait_until_completed();
    EXPECT_EQ(r.queue->command_buffer_error(), "");
    r.queue->begin();
    r.queue.reset();  // an open encoder again, released with the queue
    EXPECT_EQ(r.state.live_handles, 0);
    EXPECT_EQ(r.state.command_buffers.size(), 1u);
}

// A queue that gives no command buffer, or a command buffer that gives no
// encoder, must not turn into an empty command buffer that completes in ~0 us:
// nothing is encoded or committed, the times are zero and the error says why.
TEST(MetalCommandQueue, NoCommandBufferOrNoEncoderIsAnErrorNotAnEmptySubmission) {
    struct Case {
        bool no_command_buffer;
        const char *error;
    };
    for (const Case c : {Case{true, "no command buffer"}, Case{false, "no compute encoder"}}) {
        Rig r;
        (c.no_command_buffer ? r.state.no_command_buffer : r.state.no_encoder) = 1;
        r.encode_one();
        r.queue->commit();
        r.queue->wait_until_completed();
        ASSERT_EQ(r.queue->command_buffer_error(), "") << c.error;
        r.encode_one();  // the second begin gets nothing
        r.queue->set_bytes("abcd", 4, 0);
        r.queue->commit();
        r.queue->wait_until_completed();
        EXPECT_EQ(r.queue->command_buffer_error(), c.error);
        EXPECT_EQ(r.queue->gpu_start_time(), 0.0) << c.error;
        EXPECT_EQ(r.queue->gpu_end_time(), 0.0) << c.error;
        EXPECT_EQ(r.state.command_buffers.size(), 1u) << c.error;  // only the first completed
        EXPECT_EQ(r.state.live_handles, 0) << c.error;             // nothing held for the failed begin
        r.encode_one();                                            // the third begin works again
        r.queue->commit();
        r.queue->wait_until_completed();
        EXPECT_EQ(r.queue->command_buffer_error(), "") << c.error;
        EXPECT_EQ(r.state.command_buffers.size(), 2u) << c.error;
    }
}

using MetalPerfQueue = metal_test::MetalPerfTest;
using Lines = std::vector<std::string>;

// In every mode, a begin that gets no command buffer or no encoder stops the
// run like a command buffer that failed on the GPU: no sample, no report.
TEST_F(MetalPerfQueue, AMissingCommandBufferOrEncoderStopsTheRunWithoutAReport) {
    struct Case {
        std::vector<std::string> args;
        int begin;     // the begin that gets nothing
        bool encoder;  // no encoder (else no command buffer)
    };
    const Case cases[] = {
        {{"--iters", "2", "--warmup", "1"}, 3, false},
        {{"--mode", "tgsweep", "--iters", "2", "--warmup", "0"}, 0, true},
        {{"--mode", "fp16ref", "--iters", "2", "--warmup", "0", "--runs", "2"}, 2, false},
        {{"--mode", "batched", "--iters", "1", "--warmup", "0"}, 7, true},
        {{"--mode", "multiblock", "--iters", "1", "--warmup", "0"}, 4, false},
        {{"--mode", "fused", "--iters", "3", "--warmup", "1"}, 1, true},
    };
    for (const Case &c : cases) {
        const std::string error = c.encoder ? "no compute encoder" : "no command buffer";
        state = metal_fake::FakeState();
        (c.encoder ? state.no_encoder : state.no_command_buffer) = c.begin;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", "r.json"});
        const metal_test::RunResult r = run(args);
        const std::string what = c.args[1] + ": " + error;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err_lines(), Lines{"[metal_perf] command buffer failed: " + error}) << what;
        EXPECT_EQ(state.begins, c.begin + 1) << what;  // nothing after
        EXPECT_EQ(state.command_buffers.size(), size_t(c.begin)) << what;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << what;
        EXPECT_FALSE(std::filesystem::exists("r.json")) << what;
        EXPECT_EQ(state.scope_depth, 0) << what;
        EXPECT_EQ(state.live_handles, 0) << what;
    }
}

}  // namespace
