// The command queue over a platform's command objects: the same bookkeeping
// for Metal and for the test fakes.
#include "metal_gpu.h"

#include <utility>

namespace metal_perf {

CommandQueue::CommandQueue(std::unique_ptr<CommandApi> api) : api_(std::move(api)) {}

// Runs while api_ still exists, since members are destroyed after this body, so the handles go
// back through the api that gave them.
CommandQueue::~CommandQueue() { drop(); }

GpuPlatform &CommandQueue::platform() { return api_->platform(); }

void CommandQueue::drop() {
    if (encoder_ != nullptr) {
        api_->end_encoding(encoder_);
        api_->release(encoder_);
        encoder_ = nullptr;
    }
    if (command_buffer_ != nullptr) {
        api_->release(command_buffer_);
        command_buffer_ = nullptr;
    }
    committed_ = false;
}

void CommandQueue::begin() {
    drop();
    error_.clear();
    command_buffer_ = api_->new_command_buffer();
    if (command_buffer_ == nullptr) {
        error_ = "no command buffer";
        return;
    }
    encoder_ = api_->new_compute_encoder(command_buffer_);
    if (encoder_ == nullptr) {
        error_ = "no compute encoder";
        api_->release(command_buffer_);  // never committed: nothing of it is read
        command_buffer_ = nullptr;
    }
}

void CommandQueue::set_pipeline(GpuHandle pipeline) {
    if (encoder_ != nullptr) api_->set_pipeline(encoder_, pipeline);
}

void CommandQueue::set_buffer(GpuHandle buffer, uint32_t index) {
    if (encoder_ != nullptr) api_->set_buffer(encoder_, buffer, index);
}

void CommandQueue::set_bytes(const void *bytes, size_t length, uint32_t index) {
    if (encoder_ != nullptr) api_->set_bytes(encoder_, bytes, length, index);
}

void CommandQueue::dispatch(GpuSize threadgroups_per_grid, GpuSize threads_per_threadgroup) {
    if (encoder_ != nullptr) api_->dispatch(encoder_, threadgroups_per_grid, threads_per_threadgroup);
}

void CommandQueue::end_encoding() {
    if (encoder_ == nullptr) return;
    api_->end_encoding(encoder_);
    api_->release(encoder_);
    encoder_ = nullptr;
}

void CommandQueue::commit() {
    if (command_buffer_ == nullptr || committed_) return;
    end_encoding();
    api_->commit(command_buffer_);
    committed_ = true;
}

void CommandQueue::wait_until_completed() {
    if (committed_) api_->wait_until_completed(command_buffer_);
}

double CommandQueue::gpu_start_time() { return committed_ ? api_->gpu_start_time(command_buffer_) : 0.0; }

double CommandQueue::gpu_end_time() { return committed_ ? api_->gpu_end_time(command_buffer_) : 0.0; }

std::string CommandQueue::command_buffer_error() {
    if (!error_.empty()) return error_;
    if (command_buffer_ == nullptr) return "no command buffer";
    if (!committed_) return "the command buffer was not committed";
    return api_->completion_error(command_buffer_);
}

}  // namespace metal_perf
