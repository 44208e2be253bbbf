// vk_device.cpp - instance, device, buffers and pipelines of the Vulkan backend.
#include "vk_device.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ggml_impl.h"
#include "orvik_vk_kernels.h"

namespace orvik::vk {

namespace {

// Brings up a Vulkan device with one compute queue and runs embedded SPIR-V kernels on it by name.
// Device::create calls init, which fills the handles, the alignment and the memory table that the
// other methods rely on; a failed init leaves the clean-up to the destructor. Buffers come from
// alloc_raw, and write and read either copy through a mapping or go through a staging buffer.
// dispatch fetches or builds a pipeline, binds the buffers and records the work. GPU work goes
// through submit_and_wait, which blocks until the fence signals, so temporaries can be released as
// soon as it has succeeded.
constexpr const char * kTag = "[ggml-vulkan]";
constexpr const char * kValidationLayer = "VK_LAYER_KHRONOS_validation";

// A diagnostic switch read from the environment. A value it does not
// understand is reported once per process (backends are created many times),
// together with what is used instead.
struct EnvSwitch {
    const char * name;
    // Each switch has its own flag, so a bad value in one variable does not silence the message
    // for another.
    std::atomic<bool> reported{false};

    void not_understood(const char * value, const char * expected, const std::string & used) {
        if (reported.exchange(true)) return;
        ggml_log_tagged(GGML_LOG_LEVEL_WARN, kTag, "%s='%s' is not understood (expected %s); using %s", name, value,
                        expected, used.c_str());
    }

    // "1" is on; unset, empty and "0" are off; anything else is off with a word.
    bool on() {
        const char * v = std::getenv(name);
        if (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0) return false;
        if (std::strcmp(v, "1") == 0) return true;
        not_understood(v, "0 or 1", "0");
        return false;
    }
};

EnvSwitch g_validation{"ORVIK_VK_VALIDATION"};
EnvSwitch g_force_staging{"ORVIK_VK_FORCE_STAGING"};
EnvSwitch g_offset_alignment{"ORVIK_VK_OFFSET_ALIGNMENT"};

// The binding-offset alignment: the device's, raised by
// ORVIK_VK_OFFSET_ALIGNMENT (a decimal power of two) so that the copy path
// for unaligned bindings can be exercised on any device. A value below the
// device's changes nothing.
VkDeviceSize offset_alignment(VkDeviceSize device_alignment) {
    // Reads the variable by hand instead of through on(), since it holds a number; the EnvSwitch
    // supplies the name and the once-only report.
    const char * a = std::getenv(g_offset_alignment.name);
    if (a == nullptr || a[0] == '\0') return device_alignment;
    // strtoull reports overflow through errno and does not clear it on success, so an old ERANGE
    // would make a good value look bad.
    errno = 0;
    char * end = nullptr;
    const unsigned long long v = std::strtoull(a, &end, 10);
    // The first-digit test is needed because strtoull also takes leading blanks and signs, and
    // would turn "-1" into a huge number. The bit test rejects numbers with more than one bit set:
    // 48 & 47 is 32, so 48 fails, while 64 & 63 is 0, so 64 passes. Zero would pass the bit test
    // and is excluded separately.
    const bool power_of_two = a[0] >= '0' && a[0] <= '9' && *end == '\0' && errno == 0 && v != 0 && (v & (v - 1)) == 0;
    if (!power_of_two) {
        g_offset_alignment.not_understood(a, "a power of two",
                                          "the device's alignment, " + std::to_string(device_alignment));
        return device_alignment;
    }
    // With a device alignment of 64, a setting of 256 gives 256 and a setting of 32 leaves 64.
    // Both numbers are powers of two, so the larger one is also a multiple of the device's own
    // alignment.
    return v > device_alignment ? static_cast<VkDeviceSize>(v) : device_alignment;
}

bool check(VkResult r, const char * call) {
    if (r == VK_SUCCESS) return true;
    ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "%s failed: %d", call, static_cast<int>(r));
    return false;
}

#define ORVIK_VK(call) check((call), #call)

// Asks for the count first and then for the entries. If the list grows between the two calls the
// second returns VK_INCOMPLETE, and the layer is reported as absent.
bool has_layer(const char * layer) {
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> props(n);
    if (vkEnumerateInstanceLayerProperties(&n, props.data()) != VK_SUCCESS) return false;
    for (const VkLayerProperties & p : props) {
        if (std::strcmp(p.layerName, layer) == 0) return true;
    }
    return false;
}

// A null layer asks about extensions offered by the Vulkan implementation itself or by implicitly
// enabled layers; a layer name asks about those that layer provides.
bool has_instance_extension(const char * layer, const char * ext) {
    uint32_t n = 0;
    if (vkEnumerateInstanceExtensionProperties(layer, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> props(n);
    if (vkEnumerateInstanceExtensionProperties(layer, &n, props.data()) != VK_SUCCESS) return false;
    for (const VkExtensionProperties & p : props) {
        if (std::strcmp(p.extensionName, ext) == 0) return true;
    }
    return false;
}

// Returns the raw result so that each caller decides whether a failure is worth a message: init
// logs it, while listing_instance treats it as having no Vulkan. The create info points at local
// arrays, which is fine because vkCreateInstance needs them just for the duration of the call.
VkResult make_instance(bool validation, bool debug_utils, VkInstance * out) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "orvik";
    app.applicationVersion = 1;
    app.pEngineName = "orvik-graph";
    app.engineVersion = 1;
    app.apiVersion = VK_API_VERSION_1_2;
    const char * layers[] = {kValidationLayer};
    const char * exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = validation ? 1u : 0u;
    ci.ppEnabledLayerNames = validation ? layers : nullptr;
    ci.enabledExtensionCount = debug_utils ? 1u : 0u;
    ci.ppEnabledExtensionNames = debug_utils ? exts : nullptr;
    return vkCreateInstance(&ci, nullptr, out);
}

// A plain instance for listing devices; VK_NULL_HANDLE when there is none.
VkInstance listing_instance() {
    VkInstance inst = VK_NULL_HANDLE;
    if (make_instance(false, false, &inst) != VK_SUCCESS) return VK_NULL_HANDLE;
    return inst;
}

std::vector<VkPhysicalDevice> physical_devices(VkInstance inst) {
    uint32_t n = 0;
    if (vkEnumeratePhysicalDevices(inst, &n, nullptr) != VK_SUCCESS || n == 0) return {};
    std::vector<VkPhysicalDevice> devs(n);
    if (vkEnumeratePhysicalDevices(inst, &n, devs.data()) != VK_SUCCESS && n == 0) return {};
    // The second call writes back how many handles it filled in. That can be fewer than the first
    // count, and the unused null entries at the end must not be taken for devices.
    devs.resize(n);
    return devs;
}

}  // namespace

// Physical device handles belong to the instance they came from, so the count is taken before the
// instance is destroyed. A machine without a usable Vulkan instance yields 0, not an error.
int device_count() {
    VkInstance inst = listing_instance();
    if (inst == VK_NULL_HANDLE) return 0;
    const int n = static_cast<int>(physical_devices(inst).size());
    vkDestroyInstance(inst, nullptr);
    return n;
}

// The index refers to the list from physical_devices, the same function init uses to pick its
// device. On failure the name is left empty, since it is cleared before the first check.
bool device_name(int index, std::string & name) {
    name.clear();
    if (index < 0) return false;
    VkInstance inst = listing_instance();
    if (inst == VK_NULL_HANDLE) return false;
    const std::vector<VkPhysicalDevice> devs = physical_devices(inst);
    bool ok = false;
    if (static_cast<size_t>(index) < devs.size()) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devs[static_cast<size_t>(index)], &props);
        name = props.deviceName;
        ok = true;
    }
    vkDestroyInstance(inst, nullptr);
    return ok;
}

// ---------------------------------------------------------------------------

std::unique_ptr<Device> Device::create(size_t index) {
    std::unique_ptr<Device> dev(new (std::nothrow) Device());
    if (!dev) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "out of memory");
        return nullptr;
    }
    if (!dev->init(index)) return nullptr;  // the destructor releases what exists
    return dev;
}

VKAPI_ATTR VkBool32 VKAPI_CALL Device::on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT * data, void * user) {
    if ((severity &
         (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)) != 0) {
        static_cast<Device *>(user)->validation_messages_++;
        ggml_log_tagged(GGML_LOG_LEVEL_WARN, kTag, "validation: %s",
                        data != nullptr && data->pMessage != nullptr ? data->pMessage : "(no text)");
    }
    return VK_FALSE;
}

bool Device::init(size_t index) {
    // Validation on request: the Khronos layer and a messenger that reports
    // and counts its warnings and errors.
    const bool validation = g_validation.on();
    bool debug_utils = false;
    if (validation) {
        if (!has_layer(kValidationLayer)) {
            ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "ORVIK_VK_VALIDATION=1 but %s is not installed",
                            kValidationLayer);
            return false;
        }
        debug_utils = has_instance_extension(kValidationLayer, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) ||
                      has_instance_extension(nullptr, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        if (!debug_utils) {
            ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "ORVIK_VK_VALIDATION=1 but %s is missing",
                            VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            return false;
        }
    }
    if (!ORVIK_VK(make_instance(validation, debug_utils, &instance_))) {
        instance_ = VK_NULL_HANDLE;
        return false;
    }
    if (debug_utils) {
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
        if (create_messenger == nullptr) {
            ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "vkCreateDebugUtilsMessengerEXT not found");
            return false;
        }
        VkDebugUtilsMessengerCreateInfoEXT mci{};
        mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mci.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mci.pfnUserCallback = &Device::on_message;
        mci.pUserData = this;
        if (!ORVIK_VK(create_messenger(instance_, &mci, nullptr, &messenger_))) {
            messenger_ = VK_NULL_HANDLE;
            return false;
        }
    }

    const std::vector<VkPhysicalDevice> devs = physical_devices(instance_);
    if (index >= devs.size()) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "no Vulkan device %zu (%zu visible)", index, devs.size());
        return false;
    }
    physical_ = devs[index];
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_, &props);
    name_ = props.deviceName;
    if (props.apiVersion < VK_API_VERSION_1_2) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "device '%s' offers Vulkan %u.%u; the kernels need 1.2",
                        props.deviceName, VK_API_VERSION_MAJOR(props.apiVersion),
                        VK_API_VERSION_MINOR(props.apiVersion));
        return false;
    }
    alignment_ = props.limits.minStorageBufferOffsetAlignment;
    if (alignment_ < 16) alignment_ = 16;
    alignment_ = offset_alignment(alignment_);
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);

    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> families(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &nq, families.data());
    bool found = false;
    for (uint32_t i = 0; i < nq; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && families[i].queueCount > 0) {
            queue_family_ = i;
            found = true;
            break;
        }
    }
    if (!found) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "device '%s' has no compute queue", props.deviceName);
        return false;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = queue_family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (!ORVIK_VK(vkCreateDevice(physical_, &dci, nullptr, &device_))) {
        device_ = VK_NULL_HANDLE;
        return false;
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT | VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = queue_family_;
    if (!ORVIK_VK(vkCreateCommandPool(device_, &pci, nullptr, &command_pool_))) {
        command_pool_ = VK_NULL_HANDLE;
        return false;
    }

    // Device buffers are mapped directly when some memory type is both host
    // visible and coherent (ORVIK_VK_FORCE_STAGING=1 takes the staging path
    // anyway, so that it can be exercised on such devices).
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    host_visible_ = find_memory(~0u, host) >= 0 && !g_force_staging.on();
    return true;
}

// Releases objects in the reverse order of their dependence: pipelines and command pool before the
// device, messenger before the instance. Each handle is tested because init may have stopped
// halfway. Buffers from alloc_buffer are not tracked here, so their owners must pass them to
// free_buffer while the Device still exists.
Device::~Device() {
    if (device_ != VK_NULL_HANDLE) {
        // Pipelines and the pool must not be destroyed while the queue may still be using them.
        vkDeviceWaitIdle(device_);
        for (auto & entry : pipelines_) destroy_pipeline(entry.second);
        pipelines_.clear();
        if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, command_pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    if (messenger_ != VK_NULL_HANDLE) {
        auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy_messenger != nullptr) destroy_messenger(instance_, messenger_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Returns the first type whose bit is set in type_bits and which has at least the requested flags,
// or -1. With type_bits 6 (binary 110), type 0 is skipped whatever its flags and types 1 and 2 are
// tried in turn. Flags of 0 match the first permitted type, which alloc_buffer and dispatch use as
// their fallback.
int Device::find_memory(uint32_t type_bits, VkMemoryPropertyFlags flags) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) != 0 && (memory_.memoryTypes[i].propertyFlags & flags) == flags) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Device::alloc_raw(VkDeviceSize size, VkMemoryPropertyFlags flags, DeviceBuffer & out) {
    out = DeviceBuffer{};
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = size;
    bci.usage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!ORVIK_VK(vkCreateBuffer(device_, &bci, nullptr, &out.buffer))) {
        out.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, out.buffer, &req);
    const int type = find_memory(req.memoryTypeBits, flags);
    if (type < 0) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "no memory type with properties 0x%x for a buffer of %llu bytes",
                        static_cast<unsigned>(flags), static_cast<unsigned long long>(size));
        free_buffer(out);
        return false;
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (!ORVIK_VK(vkAllocateMemory(device_, &mai, nullptr, &out.memory))) {
        out.memory = VK_NULL_HANDLE;
        free_buffer(out);
        return false;
    }
    if (!ORVIK_VK(vkBindBufferMemory(device_, out.buffer, out.memory, 0))) {
        free_buffer(out);
        return false;
    }
    if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
        if (!ORVIK_VK(vkMapMemory(device_, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped))) {
            out.mapped = nullptr;
            free_buffer(out);
            return false;
        }
    }
    out.size = size;
    return true;
}

bool Device::alloc_buffer(VkDeviceSize size, DeviceBuffer & out) {
    if (host_visible_) {
        return alloc_raw(size, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, out);
    }
    // Device-local memory is preferred, with any permitted type as second choice. The retry can
    // reuse out because a failed alloc_raw has already released what it made and left it empty.
    return alloc_raw(size, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out) || alloc_raw(size, 0, out);
}

// Accepts partly built and empty buffers, since each handle is tested first. Resetting the struct
// at the end makes a second call on it do nothing. The GPU must have finished with the buffer
// before this is called.
void Device::free_buffer(DeviceBuffer & buf) {
    if (buf.mapped != nullptr) vkUnmapMemory(device_, buf.memory);
    if (buf.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, buf.buffer, nullptr);
    if (buf.memory != VK_NULL_HANDLE) vkFreeMemory(device_, buf.memory, nullptr);
    buf = DeviceBuffer{};
}

// Records commands through the given callable, submits them and blocks until they finish. The
// callable returns nothing; errors during recording surface from vkEndCommandBuffer. The command
// pool and queue need external synchronisation and no lock is taken here, so calls on one Device
// must not overlap across threads.
template <typename Record>
bool Device::submit_and_wait(Record record) {
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = command_pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!ORVIK_VK(vkAllocateCommandBuffers(device_, &cai, &cb))) return false;

    bool ok = false;
    VkFence fence = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (ORVIK_VK(vkBeginCommandBuffer(cb, &bi))) {
        record(cb);
        if (ORVIK_VK(vkEndCommandBuffer(cb)) && ORVIK_VK(vkCreateFence(device_, &fci, nullptr, &fence))) {
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cb;
            // The && keeps the wait from running after a failed submit, when nothing would signal
            // the fence and the unlimited timeout would block for good.
            ok = ORVIK_VK(vkQueueSubmit(queue_, 1, &si, fence)) &&
                 ORVIK_VK(vkWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX));
        }
    }
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device_, fence, nullptr);
    vkFreeCommandBuffers(device_, command_pool_, 1, &cb);
    return ok;
}

namespace {
// Makes earlier transfer and shader writes visible to what follows in the
// same command buffer (and, for host reads, to the host after the wait).
void barrier(VkCommandBuffer cb, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    // The source side is deliberately broad, so the same helper serves after a copy, after a
    // shader and after host writes. Its scope also reaches commands submitted earlier to the same
    // queue, so a barrier at the start of a command buffer orders it after previous work.
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(
        cb, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
        dst_stage, 0, 1, &mb, 0, nullptr, 0, nullptr);
}
}  // namespace

bool Device::write(const DeviceBuffer & buf, VkDeviceSize offset, const void * data, size_t size) {
    // Written as a subtraction so that the sum of offset and size cannot overflow. For a buffer of
    // 100 bytes, offset 90 with size 20 fails because 20 exceeds 10. The offset test comes first,
    // as otherwise the subtraction itself could wrap.
    if (offset > buf.size || size > buf.size - offset) return false;
    // An empty write succeeds without touching data; Vulkan does not allow a buffer or a copy
    // region of size 0.
    if (size == 0) return true;
    if (buf.mapped != nullptr) {
        // The mapped memory is coherent, so no flush is needed, and the next queue submission
        // makes the bytes visible to the device.
        std::memcpy(static_cast<unsigned char *>(buf.mapped) + offset, data, size);
        return true;
    }
    DeviceBuffer staging;
    if (!alloc_raw(size, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging)) {
        return false;
    }
    std::memcpy(staging.mapped, data, size);
    const bool ok = submit_and_wait([&](VkCommandBuffer cb) {
        barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
        // The fields are source offset, destination offset and size: the staging copy starts at 0
        // and lands at the caller's offset. read uses them the other way round.
        VkBufferCopy region{0, offset, size};
        vkCmdCopyBuffer(cb, staging.buffer, buf.buffer, 1, &region);
    });
    free_buffer(staging);
    return ok;
}

bool Device::read(const DeviceBuffer & buf, VkDeviceSize offset, void * data, size_t size) {
    if (offset > buf.size || size > buf.size - offset) return false;
    if (size == 0) return true;
    if (buf.mapped != nullptr) {
        std::memcpy(data, static_cast<const unsigned char *>(buf.mapped) + offset, size);
        return true;
    }
    DeviceBuffer staging;
    if (!alloc_raw(size, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging)) {
        return false;
    }
    const bool ok = submit_and_wait([&](VkCommandBuffer cb) {
        barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
        VkBufferCopy region{offset, 0, size};
        vkCmdCopyBuffer(cb, buf.buffer, staging.buffer, 1, &region);
        // Waiting for the fence does not by itself make device writes visible to the host, so this
        // barrier must follow the copy for the memcpy below to see the new bytes.
        barrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    // The caller's memory is left untouched when the submission fails, because the staging
    // contents are then not meaningful.
    if (ok) std::memcpy(data, staging.mapped, size);
    free_buffer(staging);
    return ok;
}

void Device::destroy_pipeline(Pipeline & p) {
    if (p.pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device_, p.pipeline, nullptr);
    if (p.module != VK_NULL_HANDLE) vkDestroyShaderModule(device_, p.module, nullptr);
    if (p.layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_, p.layout, nullptr);
    if (p.set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device_, p.set_layout, nullptr);
    p = Pipeline{};
}

const Device::Pipeline * Device::pipeline_for(const char * name, uint32_t n_bindings, uint32_t push_size) {
    auto it = pipelines_.find(name);
    if (it != pipelines_.end()) {
        if (it->second.n_bindings != n_bindings || it->second.push_size != push_size) {
            ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag,
                            "kernel %s called with %u bindings / %u push bytes, built for %u / %u", name, n_bindings,
                            push_size, it->second.n_bindings, it->second.push_size);
            return nullptr;
        }
        return &it->second;
    }
    size_t code_size = 0;
    const uint32_t * code = orvik_vk_kernel_spirv(name, &code_size);
    if (code == nullptr || code_size == 0) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "no embedded kernel %s", name);
        return nullptr;
    }
    Pipeline p;
    p.n_bindings = n_bindings;
    p.push_size = push_size;

    std::vector<VkDescriptorSetLayoutBinding> binds(n_bindings);
    for (uint32_t i = 0; i < n_bindings; ++i) {
        binds[i] = VkDescriptorSetLayoutBinding{};
        binds[i].binding = i;
        binds[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        binds[i].descriptorCount = 1;
        binds[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dci.bindingCount = n_bindings;
    dci.pBindings = binds.data();
    if (!ORVIK_VK(vkCreateDescriptorSetLayout(device_, &dci, nullptr, &p.set_layout))) {
        p.set_layout = VK_NULL_HANDLE;
        destroy_pipeline(p);
        return nullptr;
    }
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size};
    VkPipelineLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &p.set_layout;
    lci.pushConstantRangeCount = push_size > 0 ? 1u : 0u;
    lci.pPushConstantRanges = push_size > 0 ? &range : nullptr;
    if (!ORVIK_VK(vkCreatePipelineLayout(device_, &lci, nullptr, &p.layout))) {
        p.layout = VK_NULL_HANDLE;
        destroy_pipeline(p);
        return nullptr;
    }
    VkShaderModuleCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    sci.codeSize = code_size;
    sci.pCode = code;
    if (!ORVIK_VK(vkCreateShaderModule(device_, &sci, nullptr, &p.module))) {
        p.module = VK_NULL_HANDLE;
        destroy_pipeline(p);
        return nullptr;
    }
    VkComputePipelineCreateInfo cci{};
    cci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cci.stage.module = p.module;
    cci.stage.pName = "main";
    cci.layout = p.layout;
    if (!ORVIK_VK(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &p.pipeline))) {
        p.pipeline = VK_NULL_HANDLE;
        destroy_pipeline(p);
        return nullptr;
    }
    return &pipelines_.emplace(name, p).first->second;
}

// Runs one kernel synchronously over gx by gy by gz workgroups. Bindings are matched by position,
// and push must point at push_size bytes unless that size is 0. The descriptor pool and any
// temporaries live for this one call, while the pipeline stays cached.
bool Device::dispatch(const char * name, const std::vector<Binding> & bindings, const void * push, uint32_t push_size,
                      uint32_t gx, uint32_t gy, uint32_t gz) {
    const uint32_t n = static_cast<uint32_t>(bindings.size());
    const Pipeline * p = pipeline_for(name, n, push_size);
    if (p == nullptr) return false;

    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n};
    VkDescriptorPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pci.maxSets = 1;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (!ORVIK_VK(vkCreateDescriptorPool(device_, &pci, nullptr, &pool))) return false;

    // A binding whose offset the device cannot take directly runs on a
    // temporary copy: copied in before the dispatch and back after it (the
    // kernels leave their inputs unchanged, so copying every one back is
    // harmless).
    std::vector<Binding> bound = bindings;
    std::vector<DeviceBuffer> temps;
    std::vector<size_t> temp_of;  // index into bindings of each temporary
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        // With an alignment of 64 and offsets 0, 96 and 128, just 96 leaves a remainder (32).
        // Binding 1 then gets temps[0] and temp_of becomes {1}, while the other two are bound
        // directly.
        if (bindings[i].offset % alignment_ == 0) continue;
        DeviceBuffer t;
        ok = alloc_raw(bindings[i].range, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, t) || alloc_raw(bindings[i].range, 0, t);
        if (!ok) break;
        temps.push_back(t);
        temp_of.push_back(i);
        bound[i] = Binding{nullptr, 0, bindings[i].range};  // buffer set below
    }
    // The pointers are set after the loop because push_back may move the elements of temps,
    // leaving earlier addresses dangling. For the same reason temps must not grow after this line.
    for (size_t j = 0; j < temps.size(); ++j) bound[temp_of[j]].buffer = &temps[j];
    if (!ok) {
        // The allocation that failed has already cleaned up after itself and was never added, so
        // temps holds just the complete ones.
        for (DeviceBuffer & t : temps) free_buffer(t);
        vkDestroyDescriptorPool(device_, pool, nullptr);
        return false;
    }

    ok = false;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &p->set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (ORVIK_VK(vkAllocateDescriptorSets(device_, &ai, &set))) {
        std::vector<VkDescriptorBufferInfo> infos(n);
        std::vector<VkWriteDescriptorSet> writes(n);
        // infos has its full length from the start, so the addresses stored in writes stay valid
        // until vkUpdateDescriptorSets has read them.
        for (uint32_t i = 0; i < n; ++i) {
            infos[i] = VkDescriptorBufferInfo{bound[i].buffer->buffer, bound[i].offset, bound[i].range};
            writes[i] = VkWriteDescriptorSet{};
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &infos[i];
        }
        vkUpdateDescriptorSets(device_, n, writes.data(), 0, nullptr);
        ok = submit_and_wait([&](VkCommandBuffer cb) {
            if (!temps.empty()) {
                // Earlier writes to the caller's buffers must be visible before they are copied
                // into the temporaries.
                barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
                for (size_t j = 0; j < temps.size(); ++j) {
                    const Binding & b = bindings[temp_of[j]];
                    // Copies just the bound range and places it at offset 0, which meets any
                    // alignment. In the example above, the bytes from 96 onwards move to the start
                    // of temps[0].
                    VkBufferCopy region{b.offset, 0, b.range};
                    vkCmdCopyBuffer(cb, b.buffer->buffer, temps[j].buffer, 1, &region);
                }
            }
            // Covers both the copies just recorded and results of earlier dispatches, so the
            // kernel does not read its inputs before they are written.
            barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, 0, 1, &set, 0, nullptr);
            if (push_size > 0) vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size, push);
            vkCmdDispatch(cb, gx, gy, gz);
            if (!temps.empty()) {
                // The kernel's writes to the temporaries must be finished and visible before they
                // are copied back to their original offsets.
                barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
                for (size_t j = 0; j < temps.size(); ++j) {
                    const Binding & b = bindings[temp_of[j]];
                    VkBufferCopy region{0, b.offset, b.range};
                    vkCmdCopyBuffer(cb, temps[j].buffer, b.buffer->buffer, 1, &region);
                }
            }
            // Makes the results visible to a later read, which is a plain memcpy for mapped
            // buffers and a transfer for the others.
            barrier(cb, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_HOST_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
        });
    }
    // Destroying the pool also frees the descriptor set allocated from it, so the set needs no
    // call of its own.
    vkDestroyDescriptorPool(device_, pool, nullptr);
    for (DeviceBuffer & t : temps) free_buffer(t);
    return ok;
}

}  // namespace orvik::vk
