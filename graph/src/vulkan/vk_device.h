// vk_device.h - the Vulkan side of the tensor layer's Vulkan backend: one
// instance and logical device per backend, device buffers, and the compute
// pipelines of the embedded kernels.
//
// Ownership: a Device always owns its instance, debug messenger (when
// validation is on), logical device, command pool and every pipeline it has
// created; they are released in reverse order by the destructor. A DeviceBuffer
// owns its VkBuffer and VkDeviceMemory until Device::free_buffer. Every failed
// Vulkan call writes one line to stderr ("[ggml-vulkan] <call> failed: <code>")
// and makes the operation return false or nullptr; nothing aborts.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik::vk {

// Physical devices as the loader enumerates them, through a short-lived
// instance. 0 / false when there is no loader, driver or device.
int device_count();
bool device_name(int index, std::string & name);

struct DeviceBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void * mapped = nullptr;  // host address when the memory is host visible
};

// One storage-buffer binding of a dispatch: a range of a device buffer.
struct Binding {
    const DeviceBuffer * buffer;
    VkDeviceSize offset;
    VkDeviceSize range;
};

class Device {
  public:
    // A device on physical device `index`; nullptr (with one stderr line) for
    // a bad index, a device without a compute queue or a failed call.
    static std::unique_ptr<Device> create(size_t index);
    ~Device();
    Device(const Device &) = delete;
    Device & operator=(const Device &) = delete;

    // Offsets of storage-buffer bindings must be multiples of this.
    VkDeviceSize binding_alignment() const { return alignment_; }

    bool alloc_buffer(VkDeviceSize size, DeviceBuffer & out);
    void free_buffer(DeviceBuffer & buf);
    // Host <-> device copies; through a staging buffer when the device memory
    // is not host visible.
    bool write(const DeviceBuffer & buf, VkDeviceSize offset, const void * data, size_t size);
    bool read(const DeviceBuffer & buf, VkDeviceSize offset, void * data, size_t size);

    // Runs kernel `name` once with the bindings (0, 1, 2, ... in order), the
    // push-constant bytes and the workgroup counts, and waits for it.
    bool dispatch(const char * name, const std::vector<Binding> & bindings, const void * push, uint32_t push_size,
                  uint32_t gx, uint32_t gy, uint32_t gz);

    int validation_messages() const { return validation_messages_; }
    const std::string & name() const { return name_; }

  private:
    struct Pipeline {
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkShaderModule module = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        uint32_t n_bindings = 0;
        uint32_t push_size = 0;
    };

    Device() = default;
    bool init(size_t index);
    const Pipeline * pipeline_for(const char * name, uint32_t n_bindings, uint32_t push_size);
    void destroy_pipeline(Pipeline & p);
    int find_memory(uint32_t type_bits, VkMemoryPropertyFlags flags) const;
    bool alloc_raw(VkDeviceSize size, VkMemoryPropertyFlags flags, DeviceBuffer & out);
    // Records commands into a one-time command buffer, submits it and waits.
    template <typename Record>
    bool submit_and_wait(Record record);
    static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                                     const VkDebugUtilsMessengerCallbackDataEXT * data, void * user);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queue_family_ = 0;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_{};
    VkDeviceSize alignment_ = 16;
    bool host_visible_ = false;  // device buffers are mapped directly
    int validation_messages_ = 0;
    std::string name_;
    std::map<std::string, Pipeline> pipelines_;
};

}  // namespace orvik::vk
