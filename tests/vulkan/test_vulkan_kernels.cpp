// The Vulkan kernels on blocks written by the reference codec: scores and
// attention outputs within 0.001 of the codec's reference functions, multi
// variants bit-identical to their single twins, multi-head calls, all-zero
// buffers and out-of-range push constants, all under the Khronos validation
// layer with every message it reports counted as a failure.
#include "bits.h"
#include "orvik_codec.h"
#include "orvik_vk_kernels.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Vulkan create-info records are written as {sType} with the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---------------------------------------------------------------------------
// A small Vulkan harness: one instance with validation, one device, mapped
// buffers, one pipeline per call.
// ---------------------------------------------------------------------------

#define VKT_CHECK(call)                                                                                                \
  do {                                                                                                                 \
    VkResult r_ = (call);                                                                                              \
    if (r_ != VK_SUCCESS) {                                                                                            \
      ADD_FAILURE() << #call << " failed: " << r_;                                                                     \
      std::abort();                                                                                                    \
    }                                                                                                                  \
  } while (0)

// on_message increments it, SetUp zeroes it and TearDown requires zero. A test that provokes a
// message on purpose has to reset it before it ends.
int g_validation_messages = 0;

// Registered by the Gpu constructor for warnings and errors. Returning VK_FALSE lets the Vulkan
// call that triggered the message carry on, so a test runs to its end and fails through the count
// instead of stopping midway.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
    ++g_validation_messages;
    std::fprintf(stderr, "[validation] %s\n", data && data->pMessage ? data->pMessage : "(no text)");
    return VK_FALSE;
}

// A plain record with no destructor, so copies share the same handles and exactly one of them may
// go to Gpu::release. The memory stays mapped from make to release, which is why tests can fill
// inputs and read outputs through `mapped` without further Vulkan calls.
struct Buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void *mapped = nullptr;
    size_t size = 0;
};

// Data passes through make, which returns mapped memory, then run, which binds the buffers,
// dispatches and waits, and then back to the caller through the same mapping. Nothing is cached
// between calls: run builds its pipeline, descriptor set and command buffer anew and destroys them
// before it returns, so calls share just the device and the queue.
class Gpu {
  public:
    // Lives until the process exits and is never torn down: destroying the
    // instance makes the loader unload the driver, after which the leak check
    // can no longer name (and so suppress) the driver's one-time allocations.
    static Gpu &get() {
        static Gpu *gpu = new Gpu;
        return *gpu;
    }

    Buffer make(const void *data, size_t bytes) {
        Buffer b;
        // Vulkan forbids zero-sized buffers, so an empty request gets one 4-byte word. The
        // recorded size is this adjusted one, and later fills over b.size rely on that.
        b.size = bytes == 0 ? 4 : bytes;
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = b.size;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VKT_CHECK(vkCreateBuffer(device_, &bi, nullptr, &b.buf));
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device_, b.buf, &req);
        VkPhysicalDeviceMemoryProperties mp;
        vkGetPhysicalDeviceMemoryProperties(pd_, &mp);
        // Host-visible memory can be mapped, and host-coherent memory needs no explicit flush
        // after the CPU writes inputs nor an invalidate before it reads outputs. Dropping the
        // coherent bit would require both.
        const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        // UINT32_MAX means no type has been found yet, and it also ends the loop at the first
        // match. Bit t of memoryTypeBits says whether memory type t may back this buffer, so both
        // that bit and the two wanted properties must hold.
        uint32_t type = UINT32_MAX;
        for (uint32_t t = 0; t < mp.memoryTypeCount && type == UINT32_MAX; ++t)
            if ((req.memoryTypeBits & (1u << t)) && (mp.memoryTypes[t].propertyFlags & want) == want) type = t;
        EXPECT_NE(type, UINT32_MAX);
        VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // The driver's required size can exceed b.size because of alignment, so the allocation
        // uses req.size while the fills below stay within b.size.
        mi.allocationSize = req.size;
        mi.memoryTypeIndex = type;
        VKT_CHECK(vkAllocateMemory(device_, &mi, nullptr, &b.mem));
        VKT_CHECK(vkBindBufferMemory(device_, b.buf, b.mem, 0));
        VKT_CHECK(vkMapMemory(device_, b.mem, 0, VK_WHOLE_SIZE, 0, &b.mapped));
        // Fresh device memory has undefined contents. Zeroing first gives Bufs::add its zero
        // padding and gives add_bytes its all-zero buffers.
        std::memset(b.mapped, 0, b.size);
        if (data && bytes) std::memcpy(b.mapped, data, bytes);
        return b;
    }

    // The device must have finished with the buffer, which holds after run because it waits for
    // the queue. The buffer goes before the memory it is bound to, and the record is reset so that
    // no stale handles or pointer remain in it.
    void release(Buffer &b) {
        vkUnmapMemory(device_, b.mem);
        vkDestroyBuffer(device_, b.buf, nullptr);
        vkFreeMemory(device_, b.mem, nullptr);
        b = Buffer{};
    }

    // Runs kernel `name` once over `bufs` (bindings 0, 1, ...).
    void run(const char *name, const std::vector<Buffer *> &bufs, const std::vector<uint32_t> &push, uint32_t gx,
             uint32_t gy, uint32_t gz, bool use_spec = false, uint32_t spec = 1) {
        // A failed ASSERT returns from run alone, which is why run returns void. The caller then
        // continues with an output buffer that no kernel has written.
        size_t spv_bytes = 0;
        const uint32_t *spv = orvik_vk_kernel_spirv(name, &spv_bytes);
        ASSERT_NE(spv, nullptr) << name;
        // One storage buffer per binding, numbered by its position in `bufs`. The caller's order
        // therefore has to match the binding numbers that the kernel declares.
        std::vector<VkDescriptorSetLayoutBinding> binds(bufs.size());
        for (size_t i = 0; i < bufs.size(); ++i) {
            binds[i] = {};
            binds[i].binding = static_cast<uint32_t>(i);
            binds[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            binds[i].descriptorCount = 1;
            binds[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo dslci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        dslci.bindingCount = static_cast<uint32_t>(binds.size());
        dslci.pBindings = binds.data();
        VkDescriptorSetLayout dsl;
        VKT_CHECK(vkCreateDescriptorSetLayout(device_, &dslci, nullptr, &dsl));
        // Each push constant is one 32-bit word, so five words make a range of 20 bytes. A
        // zero-sized range is invalid, so with no words the layout gets a range count of 0 and the
        // push command is skipped too.
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, static_cast<uint32_t>(4 * push.size())};
        VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        plci.setLayoutCount = 1;
        plci.pSetLayouts = &dsl;
        plci.pushConstantRangeCount = push.empty() ? 0 : 1;
        plci.pPushConstantRanges = &range;
        VkPipelineLayout pll;
        VKT_CHECK(vkCreatePipelineLayout(device_, &plci, nullptr, &pll));
        VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        smci.codeSize = spv_bytes;
        smci.pCode = spv;
        VkShaderModule sm;
        VKT_CHECK(vkCreateShaderModule(device_, &smci, nullptr, &sm));
        // Maps specialization constant 0 to the 4 bytes of `spec`. The multi kernels get their
        // number of keys per workgroup this way, and it has to agree with the grid size that the
        // caller computes.
        VkSpecializationMapEntry entry{0, 0, 4};
        VkSpecializationInfo si{1, &entry, 4, &spec};
        VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cpci.stage.module = sm;
        cpci.stage.pName = "main";
        // With a null pointer the shader keeps its built-in default constants, so `spec` has no
        // effect unless use_spec is true.
        cpci.stage.pSpecializationInfo = use_spec ? &si : nullptr;
        cpci.layout = pll;
        VkPipeline pipe;
        VKT_CHECK(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipe));
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<uint32_t>(bufs.size())};
        VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpci.maxSets = 1;
        dpci.poolSizeCount = 1;
        dpci.pPoolSizes = &ps;
        VkDescriptorPool dp;
        VKT_CHECK(vkCreateDescriptorPool(device_, &dpci, nullptr, &dp));
        VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dsai.descriptorPool = dp;
        dsai.descriptorSetCount = 1;
        dsai.pSetLayouts = &dsl;
        VkDescriptorSet ds;
        VKT_CHECK(vkAllocateDescriptorSets(device_, &dsai, &ds));
        // Sized up front because each write keeps a pointer to its element of `infos`. Growing the
        // vector while filling it could move the elements and leave those pointers dangling before
        // vkUpdateDescriptorSets reads them.
        std::vector<VkDescriptorBufferInfo> infos(bufs.size());
        std::vector<VkWriteDescriptorSet> writes(bufs.size());
        for (size_t i = 0; i < bufs.size(); ++i) {
            infos[i] = {bufs[i]->buf, 0, VK_WHOLE_SIZE};
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = ds;
            writes[i].dstBinding = static_cast<uint32_t>(i);
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &infos[i];
        }
        vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
        VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Command buffers from this pool may be submitted only to queues of this family, so it
        // must be the family that queue_ came from.
        cpi.queueFamilyIndex = family_;
        VkCommandPool pool;
        VKT_CHECK(vkCreateCommandPool(device_, &cpi, nullptr, &pool));
        VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cbai.commandPool = pool;
        cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbai.commandBufferCount = 1;
        VkCommandBuffer cb;
        VKT_CHECK(vkAllocateCommandBuffers(device_, &cbai, &cb));
        VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VKT_CHECK(vkBeginCommandBuffer(cb, &cbi));
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pll, 0, 1, &ds, 0, nullptr);
        if (!push.empty())
            vkCmdPushConstants(cb, pll, VK_SHADER_STAGE_COMPUTE_BIT, 0, static_cast<uint32_t>(4 * push.size()),
                               push.data());
        vkCmdDispatch(cb, gx, gy, gz);
        // Makes the shader's writes visible to reads by the host. Coherent memory and the wait
        // below do not replace this barrier: waiting shows that the work has ended, not that its
        // writes have reached the host domain.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
        VKT_CHECK(vkEndCommandBuffer(cb));
        VkSubmitInfo sub{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        sub.commandBufferCount = 1;
        sub.pCommandBuffers = &cb;
        VKT_CHECK(vkQueueSubmit(queue_, 1, &sub, VK_NULL_HANDLE));
        // No fence is used; the call blocks until the queue is empty. After it the results can be
        // read through the mapping, and the objects below may be destroyed because the device no
        // longer uses them.
        VKT_CHECK(vkQueueWaitIdle(queue_));
        // Destroying the command pool frees its command buffer, and destroying the descriptor pool
        // frees its set, so neither needs a free call of its own.
        vkDestroyCommandPool(device_, pool, nullptr);
        vkDestroyDescriptorPool(device_, dp, nullptr);
        vkDestroyPipeline(device_, pipe, nullptr);
        vkDestroyShaderModule(device_, sm, nullptr);
        vkDestroyPipelineLayout(device_, pll, nullptr);
        vkDestroyDescriptorSetLayout(device_, dsl, nullptr);
    }

    // Makes one invalid call (a zero-sized buffer) that the validation layer
    // must report, so that a silent layer cannot pass for a clean run.
    void invalid_call() {
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = 0;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buf = VK_NULL_HANDLE;
        // The callback does not veto the call, so the driver still sees it and may return a real
        // buffer, which has to be destroyed to avoid a leak.
        if (vkCreateBuffer(device_, &bi, nullptr, &buf) == VK_SUCCESS && buf) vkDestroyBuffer(device_, buf, nullptr);
    }

  private:
    // Works in dependency order: instance, messenger, physical device with queue family, logical
    // device, queue. A failing step records a test failure and aborts the process, since no Vulkan
    // test could go on without a device.
    Gpu() {
        const char *layer = "VK_LAYER_KHRONOS_validation";
        const char *ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "orvik-kernel-test";
        app.apiVersion = VK_API_VERSION_1_2;
        VkDebugUtilsMessengerCreateInfoEXT dmci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        // Informational and verbose messages are left out, so they do not count. Performance
        // warnings do count, because that type is enabled below.
        dmci.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        dmci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        dmci.pfnUserCallback = on_message;
        VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ici.pNext = &dmci;  // also covers instance creation and destruction
        ici.pApplicationInfo = &app;
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = &layer;
        ici.enabledExtensionCount = 1;
        ici.ppEnabledExtensionNames = &ext;
        VKT_CHECK(vkCreateInstance(&ici, nullptr, &instance_));
        // The loader does not export functions of this extension, so the pointer is fetched at run
        // time from the instance that enabled it.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
        if (!create) {
            ADD_FAILURE() << "no debug-utils messenger";
            std::abort();
        }
        VKT_CHECK(create(instance_, &dmci, nullptr, &messenger_));

        // The usual two-step query: a null array returns the count, then a second call fills a
        // vector of that length. The queue families below are read the same way.
        uint32_t count = 0;
        VKT_CHECK(vkEnumeratePhysicalDevices(instance_, &count, nullptr));
        std::vector<VkPhysicalDevice> pds(count);
        VKT_CHECK(vkEnumeratePhysicalDevices(instance_, &count, pds.data()));
        for (VkPhysicalDevice pd : pds) {
            uint32_t qfc = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(pd, &qfc, nullptr);
            std::vector<VkQueueFamilyProperties> qfs(qfc);
            vkGetPhysicalDeviceQueueFamilyProperties(pd, &qfc, qfs.data());
            // Takes the first compute-capable family of the first device that has one. Setting pd_
            // ends this loop through its condition, and the check after it ends the outer loop, so
            // a later device never replaces the choice.
            for (uint32_t f = 0; f < qfc && !pd_; ++f)
                if (qfs[f].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                    pd_ = pd;
                    family_ = f;
                }
            if (pd_) break;
        }
        if (!pd_) {
            ADD_FAILURE() << "no compute-capable Vulkan device";
            std::abort();
        }
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci.queueFamilyIndex = family_;
        qci.queueCount = 1;
        qci.pQueuePriorities = &prio;
        // Enables no device extensions and no optional features, robustBufferAccess among them.
        // The kernels thus run on core features, and an access outside a bound buffer is undefined
        // behaviour, so the length checks have to be in the shaders themselves.
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        VKT_CHECK(vkCreateDevice(pd_, &dci, nullptr, &device_));
        vkGetDeviceQueue(device_, family_, 0, &queue_);
    }

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkPhysicalDevice pd_ = VK_NULL_HANDLE;
    // Used both to create the queue and to create the command pools in run; the two must name the
    // same family.
    uint32_t family_ = 0;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
};

// Owns the buffers of one kernel call.
struct Bufs {
    // The index is the binding number, so the order of the add and add_bytes calls decides what
    // each kernel binding sees. A Bufs must not be copied, as both copies would release the same
    // handles.
    std::vector<Buffer> b;
    // Runs on early returns as well, so a failed ASSERT in a test still frees the buffers.
    ~Bufs() {
        for (Buffer &x : b) Gpu::get().release(x);
    }
    // Block buffers are read as whole words: the bound size is rounded up to
    // a multiple of 4 bytes (the padding is zero).
    template <class T>
    void add(const std::vector<T> &v) {
        // For example, 2706 bytes of rows bind as (2706 + 3) / 4 * 4 = 2708, with two zero bytes
        // at the end.
        size_t bytes = v.size() * sizeof(T);
        Buffer buf = Gpu::get().make(nullptr, (bytes + 3) / 4 * 4);
        // Copied here rather than by passing v.data() to make, because make would copy the rounded
        // size and read up to three bytes past the end of the vector.
        std::memcpy(buf.mapped, v.data(), bytes);
        b.push_back(buf);
    }
    void add_bytes(size_t n) { b.push_back(Gpu::get().make(nullptr, n)); }
    // The pointers refer to elements of `b` and stay valid only until the next add, so this is
    // called once the bindings are complete.
    std::vector<Buffer *> ptrs() {
        std::vector<Buffer *> p;
        for (Buffer &x : b) p.push_back(&x);
        return p;
    }
    // Copies the values out, so the result outlives the buffers. The caller keeps count * 4 within
    // the size of binding i; there is no check here.
    std::vector<float> floats(size_t i, size_t count) const {
        std::vector<float> out(count);
        std::memcpy(out.data(), b[i].mapped, count * sizeof(float));
        return out;
    }
};

// Every test starts and ends with no validation message.
class VulkanKernels : public ::testing::Test {
  protected:
    // Gpu::get comes first because the first call creates the instance and the device. Zeroing
    // afterwards makes the count cover the test's own Vulkan calls.
    void SetUp() override {
        Gpu::get();
        g_validation_messages = 0;
    }
    void TearDown() override { EXPECT_EQ(g_validation_messages, 0) << "validation messages"; }
};

// A fixed seed repeats the same values on each run. The standard leaves the algorithm of
// normal_distribution open, so another standard library may draw different ones, and no test may
// depend on exact values.
std::vector<float> normals(size_t n, uint32_t seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

// The tolerance is absolute, not relative, and NaN or infinity in `got` fails. The first five
// mismatches are printed one by one and the last check gives the total: 8 bad values yield five
// messages and then a count of 8.
void expect_close(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        bool ok = std::isfinite(got[i]) && std::fabs(got[i] - want[i]) <= 1e-3f;
        if (!ok && bad++ < 5) ADD_FAILURE() << what << " [" << i << "]: " << got[i] << " vs reference " << want[i];
    }
    EXPECT_EQ(bad, 0) << what;
}

// Compares bits rather than values, so 0.0 and -0.0 count as different while two NaNs with the
// same bits count as equal.
void expect_identical(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
}

// A plain TEST without the fixture, so it never creates the Gpu and can run where there is no
// Vulkan device.
TEST(VulkanKernelLibrary, EmbedsExactlyTheCompiledSpirvFiles) {
    const char *names[] = {
        "turbo3", "turbo3_multi", "turbo4", "turbo4_multi", "turbo3_tcq",         "turbo3_tcq_multi",
        "qjl",    "qjl_multi",    "polar",  "polar_preht",  "fused_attn_qjl_tbq", "fused_attn_qjl_polar"};
    // Stops here on a wrong count, before the loop uses the fixed number 12 as an index bound.
    ASSERT_EQ(orvik_vk_kernel_count(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_STREQ(orvik_vk_kernel_name(i), names[i]);
        size_t bytes = 0;
        const uint32_t *words = orvik_vk_kernel_spirv(names[i], &bytes);
        ASSERT_NE(words, nullptr) << names[i];
        // The first word of a SPIR-V module is its magic number. Reading it as a uint32_t also
        // confirms that the words are in host byte order.
        EXPECT_EQ(words[0], 0x07230203u) << names[i];
        std::FILE *f = std::fopen((std::string(ORVIK_TEST_SPV_DIR) + "/" + names[i] + ".spv").c_str(), "rb");
        ASSERT_NE(f, nullptr) << names[i];
        std::vector<unsigned char> file;
        // `c` is an int so that EOF stays distinct from a data byte of 0xFF.
        for (int c; (c = std::fgetc(f)) != EOF;) file.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        // Equal sizes are required before the comparison, otherwise memcmp could read past the end
        // of the shorter one.
        ASSERT_EQ(bytes, file.size()) << names[i];
        EXPECT_EQ(std::memcmp(words, file.data(), bytes), 0) << names[i];
    }
    // Starts at a nonzero value so that the later 0 proves the lookup wrote the size for an
    // unknown name, rather than leaving it untouched.
    size_t bytes = 7;
    EXPECT_EQ(orvik_vk_kernel_spirv("turbo5", &bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(orvik_vk_kernel_spirv(nullptr, nullptr), nullptr);
    // Index 12 is the first one past the end, and it has to yield null.
    EXPECT_EQ(orvik_vk_kernel_name(12), nullptr);
}

TEST_F(VulkanKernels, ValidationLayerReportsThroughTheMessenger) {
    Gpu::get().invalid_call();
    EXPECT_GT(g_validation_messages, 0);
    // Without this reset TearDown would count the message provoked above and fail the test.
    g_validation_messages = 0;
}

// ---------------------------------------------------------------------------
// Turbo family
// ---------------------------------------------------------------------------

struct TurboFormat {
    // The two kernels take the same bindings and push constants. They differ in the specialization
    // constant and in the number of workgroups.
    const char *single, *multi;
    // Bytes of one encoded 128-float key, which is also the step between rows in the key buffer.
    size_t row_bytes;
    // Sent to the kernel as push word 2. run_turbo also reads the value 1 as the mark of the
    // format that needs a codebook binding.
    uint32_t blocks_per_row;
    // The void pointers hide the block types so that one table can hold the different formats. The
    // entries are lambdas without captures, as only those convert to plain function pointers.
    void (*quantize)(const float *, void *);
    float (*dot)(const float *, const void *);
};

// The first two formats split a key into four blocks of 32 values: 4 x 14 = 56 bytes and 4 x 18 =
// 72 bytes. The third packs a whole key into one 52-byte block.
const TurboFormat kTurbo[] = {
    {"turbo3", "turbo3_multi", 56, 4,
     [](const float *x, void *b) { orvik_quantize_turbo3_group(x, static_cast<block_turbo3 *>(b)); },
     [](const float *q, const void *b) { return orvik_dot_q_turbo3(q, static_cast<const block_turbo3 *>(b)); }},
    {"turbo4", "turbo4_multi", 72, 4,
     [](const float *x, void *b) { orvik_quantize_turbo4_block(x, static_cast<block_turbo4 *>(b)); },
     [](const float *q, const void *b) { return orvik_dot_q_turbo4(q, static_cast<const block_turbo4 *>(b)); }},
    {"turbo3_tcq", "turbo3_tcq_multi", 52, 1,
     [](const float *x, void *b) { orvik_quantize_turbo3_tcq_block(x, static_cast<block_turbo3_tcq *>(b)); },
     [](const float *q, const void *b) { return orvik_dot_q_turbo3_tcq(q, static_cast<const block_turbo3_tcq *>(b)); }},
};

// Scores of every query head against its key head's n keys, by the codec.
std::vector<float> turbo_reference(const TurboFormat &f, const std::vector<float> &q, const std::vector<uint8_t> &keys,
                                   uint32_t n, uint32_t heads, uint32_t kv_heads) {
    std::vector<float> out(size_t(heads) * n);
    for (uint32_t h = 0; h < heads; ++h)
        for (uint32_t t = 0; t < n; ++t) {
            // Key rows lie head after head, n rows each, and heads / kv_heads neighbouring query
            // heads share one key head. With 4 heads over 2 and n = 45, query head 3 uses key head
            // 3 / 2 = 1, so its key 10 is row 55. `heads` must be a multiple of kv_heads, or the
            // index runs past the rows.
            size_t row = size_t(h / (heads / kv_heads)) * n + t;
            out[size_t(h) * n + t] = f.dot(&q[h * 128], &keys[row * f.row_bytes]);
        }
    return out;
}

std::vector<float> run_turbo(const TurboFormat &f, const char *kernel, const std::vector<float> &q,
                             const std::vector<uint8_t> &keys, uint32_t n, uint32_t heads_word, uint32_t kv_word,
                             uint32_t m) {
    // A head word of 0 stands for one head. The kernel is still sent the raw 0, so that its own
    // handling of that case is exercised, while buffer and grid sizes use 1.
    uint32_t heads = heads_word ? heads_word : 1;
    Bufs b;
    b.add(q);
    b.add(keys);
    b.add_bytes(size_t(heads) * n * 4);
    bool tcq = f.blocks_per_row == 1;
    // A fourth binding of 512 floats that only this format's kernels take. The other kernels get
    // three bindings.
    if (tcq) b.add(std::vector<float>(ORVIK_TURBO3_TCQ_CODEBOOK, ORVIK_TURBO3_TCQ_CODEBOOK + 512));
    bool multi = std::strstr(kernel, "_multi") != nullptr;
    // The grid runs over keys in x and query heads in y. A multi kernel scores m keys per
    // workgroup, so the division rounds up to cover the tail: n = 37 and m = 16 give 52 / 16 = 3
    // groups, the last with 5 keys left to score.
    Gpu::get().run(kernel, b.ptrs(), {128, n, f.blocks_per_row, heads_word, kv_word}, multi ? (n + m - 1) / m : n,
                   heads, 1, multi, m);
    return b.floats(2, size_t(heads) * n);
}

TEST_F(VulkanKernels, TurboScoresMatchTheCodecAndMultiMatchesSingle) {
    struct Shape {
        uint32_t n, heads_word, kv_word;
    };
    // One query head as the benchmark calls it (head words 0), and a grouped
    // multi-head call: 4 query heads over 2 key heads.
    const Shape shapes[] = {{37, 0, 0}, {45, 4, 2}};
    for (const TurboFormat &f : kTurbo) {
        for (const Shape &s : shapes) {
            uint32_t heads = s.heads_word ? s.heads_word : 1, kv = s.kv_word ? s.kv_word : 1;
            // Keys are generated for the key heads and queries for the query heads, each with its
            // own seed. Including n in the seed gives the two shapes different keys.
            std::vector<float> rows = normals(size_t(kv) * s.n * 128, 11 + s.n);
            std::vector<uint8_t> keys(size_t(kv) * s.n * f.row_bytes);
            for (size_t r = 0; r < size_t(kv) * s.n; ++r) f.quantize(&rows[r * 128], &keys[r * f.row_bytes]);
            std::vector<float> q = normals(size_t(heads) * 128, 5);
            std::string what = std::string(f.single) + " n=" + std::to_string(s.n) + " H=" + std::to_string(heads);

            std::vector<float> single = run_turbo(f, f.single, q, keys, s.n, s.heads_word, s.kv_word, 1);
            // Only the single kernel is held against the codec. The multi runs below must equal it
            // bit for bit, so they meet the same tolerance without a comparison of their own.
            expect_close(single, turbo_reference(f, q, keys, s.n, heads, kv), what);
            for (uint32_t m : {1u, 3u, 4u, 16u, 20u}) {  // tails where n % m != 0; m past one reduction chunk
                std::vector<float> multi = run_turbo(f, f.multi, q, keys, s.n, s.heads_word, s.kv_word, m);
                expect_identical(multi, single, what + " multi m=" + std::to_string(m));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// QJL family
// ---------------------------------------------------------------------------

struct QjlCache {
    // Here `heads` counts query heads and `kv` key heads, with n keys in each key head. Key rows
    // are stored head after head.
    uint32_t heads, kv, n;
    std::vector<float> sketch;         // heads x 256
    std::vector<block_qjl1_256> keys;  // kv x n
};

const std::vector<float> &projection() {
    // Built on first use and then shared. Keys and queries have to go through the same projection,
    // otherwise the scores of their sketches would not estimate the original dot products.
    static std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), 1234);
        return v;
    }();
    return p;
}

// Produces encoded keys and projected queries from reproducible random data. Callers raise
// key_sigma to spread the scores and sharpen the softmax, or lower it to flatten it.
QjlCache make_qjl(uint32_t heads, uint32_t kv, uint32_t n, uint32_t seed, float key_sigma = 1.0f) {
    QjlCache c{heads, kv, n, std::vector<float>(size_t(heads) * 256), std::vector<block_qjl1_256>(size_t(kv) * n)};
    std::vector<float> k = normals(size_t(kv) * n * 128, seed, key_sigma);
    for (size_t r = 0; r < c.keys.size(); ++r) orvik_qjl_quantize_row(&k[r * 128], projection().data(), &c.keys[r]);
    // The shifted seed keeps the queries from repeating the random draws of the keys.
    std::vector<float> q = normals(size_t(heads) * 128, seed + 1);
    // Each 128-float query becomes a sketch of 256 floats, hence the different steps on the two
    // sides.
    for (uint32_t h = 0; h < heads; ++h) orvik_qjl_sketch_query(&q[h * 128], projection().data(), &c.sketch[h * 256]);
    return c;
}

// An m of 0 selects the single kernel; any other value is the number of keys per workgroup of the
// multi kernel.
std::vector<float> run_qjl(const QjlCache &c, const char *kernel, uint32_t m) {
    Bufs b;
    b.add(c.sketch);
    b.add(c.keys);
    b.add_bytes(size_t(c.heads) * c.n * 4);
    bool multi = m != 0;
    // The grid is turned round compared with the turbo kernels: heads run in x and keys in y. With
    // n = 5 and m = 17 the rounding gives 21 / 17 = 1 group, which covers fewer keys than its
    // constant allows.
    Gpu::get().run(kernel, b.ptrs(), {c.heads, c.kv, c.n, 256}, c.heads, multi ? (c.n + m - 1) / m : c.n, 1, multi,
                   multi ? m : 1);
    return b.floats(2, size_t(c.heads) * c.n);
}

TEST_F(VulkanKernels, QjlScoresMatchTheCodecAndMultiMatchesSingle) {
    struct Shape {
        uint32_t heads, kv, n;
    };
    // Together with the m values below, these shapes cover key counts with a tail (37), an exact
    // multiple of 16 (64) and a count smaller than one group (5).
    const Shape shapes[] = {{8, 2, 37}, {4, 2, 64}, {1, 1, 5}};
    for (const Shape &s : shapes) {
        QjlCache c = make_qjl(s.heads, s.kv, s.n, 77 + s.n);
        std::vector<float> want(size_t(s.heads) * s.n);
        orvik_qjl_score_qk(c.sketch.data(), c.keys.data(), s.heads, s.kv, s.n, want.data());
        std::string what =
            "qjl H=" + std::to_string(s.heads) + " KV=" + std::to_string(s.kv) + " n=" + std::to_string(s.n);
        std::vector<float> single = run_qjl(c, "qjl", 0);
        expect_close(single, want, what);
        for (uint32_t m : {1u, 2u, 5u, 16u, 17u})
            expect_identical(run_qjl(c, "qjl_multi", m), single, what + " multi m=" + std::to_string(m));
    }
}

// ---------------------------------------------------------------------------
// Polar family
// ---------------------------------------------------------------------------

std::vector<float> run_polar(const char *kernel, const std::vector<block_q4_polar> &rows, const std::vector<float> &q,
                             uint32_t n, uint32_t use_qjl, uint32_t heads_word, uint32_t kv_word) {
    // As in run_turbo, the raw head word goes to the kernel and the size calculations use at least
    // 1.
    uint32_t heads = heads_word ? heads_word : 1;
    Bufs b;
    // Here the key rows come first and the query second, the reverse of the turbo and QJL kernels.
    // The push constants also start with n and then the head dimension.
    b.add(rows);
    b.add(q);
    b.add_bytes(size_t(heads) * n * 4);
    Gpu::get().run(kernel, b.ptrs(), {n, 128, use_qjl, heads_word, kv_word, 0}, n, heads, 1);
    return b.floats(2, size_t(heads) * n);
}

TEST_F(VulkanKernels, PolarScoresMatchTheCodecInBothDomains) {
    struct Shape {
        uint32_t n, heads_word, kv_word;
    };
    const Shape shapes[] = {{33, 0, 0}, {20, 4, 2}};
    for (const Shape &s : shapes) {
        for (int use_qjl : {0, 1}) {
            uint32_t heads = s.heads_word ? s.heads_word : 1, kv = s.kv_word ? s.kv_word : 1;
            std::vector<float> x = normals(size_t(kv) * s.n * 128, 300 + s.n, 0.2f);
            std::vector<block_q4_polar> rows(size_t(kv) * s.n);
            // The length argument counts floats, not rows. The same use_qjl must go to the
            // quantizer, the reference and the kernel, since it tells how the rows were encoded.
            orvik_polar_quantize_row(x.data(), rows.data(), int64_t(x.size()), use_qjl);
            std::vector<float> q = normals(size_t(heads) * 128, 9);
            std::vector<float> want(size_t(heads) * s.n);
            for (uint32_t h = 0; h < heads; ++h)
                orvik_polar_mul_mv(&rows[size_t(h / (heads / kv)) * s.n], &q[h * 128], int32_t(s.n), use_qjl,
                                   &want[size_t(h) * s.n]);
            // polar_preht takes a query that has already been through the Hadamard transform,
            // while polar takes the plain one. The transform works in place, so it runs on a copy,
            // and both kernels are held to the same reference.
            std::vector<float> q_ht = q;
            for (uint32_t h = 0; h < heads; ++h) orvik_polar_hadamard_inplace(&q_ht[h * 128]);
            std::string what =
                "n=" + std::to_string(s.n) + " H=" + std::to_string(heads) + " use_qjl=" + std::to_string(use_qjl);
            expect_close(run_polar("polar", rows, q, s.n, use_qjl, s.heads_word, s.kv_word), want, "polar " + what);
            expect_close(run_polar("polar_preht", rows, q_ht, s.n, use_qjl, s.heads_word, s.kv_word), want,
                         "polar_preht " + what);
        }
    }
}

// ---------------------------------------------------------------------------
// Fused family
// ---------------------------------------------------------------------------

// Value rows of both formats for the same float values.
struct Values {
    // Four blocks of 14 bytes for each 128-float row, kept as raw bytes so that strided can move
    // whole rows.
    std::vector<uint8_t> tbq;  // 56 bytes a row
    std::vector<block_q4_polar> polar;
};

// Both encodings start from the same floats, but use_qjl affects only the polar one. For row 1 and
// block 2 the encoder reads from float 128 + 64 = 192 and writes at byte 56 + 28 = 84.
Values make_values(size_t rows, uint32_t seed, int use_qjl) {
    Values v{std::vector<uint8_t>(rows * 56), std::vector<block_q4_polar>(rows)};
    std::vector<float> x = normals(rows * 128, seed);
    for (size_t r = 0; r < rows; ++r)
        for (int b = 0; b < 4; ++b)
            orvik_quantize_tbq3_block(&x[r * 128 + 32 * b], reinterpret_cast<block_tbq3 *>(&v.tbq[r * 56 + 14 * b]));
    orvik_polar_quantize_row(x.data(), v.polar.data(), int64_t(x.size()), use_qjl);
    return v;
}

// Copies rows of kv heads of n tokens to a layout with `stride` tokens per
// head, filling the gaps with bytes that must not be read.
template <class T>
std::vector<T> strided(const std::vector<T> &rows, uint32_t kv, uint32_t n, uint32_t stride, size_t row_size) {
    // row_size counts elements of T, not bytes: 56 for byte rows, 1 for block types. The stride
    // must be at least n. With kv = 2, n = 70 and stride = 96 the result has 192 rows, head 1
    // starts at row 96, and rows 70 to 95 and 166 to 191 keep the fill.
    std::vector<T> out(size_t(kv) * stride * row_size);
    std::memset(out.data(), 0x7F, out.size() * sizeof(T));
    for (uint32_t h = 0; h < kv; ++h)
        std::memcpy(&out[size_t(h) * stride * row_size], &rows[size_t(h) * n * row_size],
                    size_t(n) * row_size * sizeof(T));
    return out;
}

TEST_F(VulkanKernels, FusedAttentionMatchesTheCodec) {
    const float scale = 0.088388346f;
    struct Shape {
        uint32_t heads, kv, n, stride_word;
        float key_sigma;
    };
    // The stride word is in tokens, and 0 means that the heads lie directly behind one another.
    const Shape shapes[] = {
        {4, 2, 1, 0, 1.0f},     // one token: the decoded value row itself
        {4, 2, 300, 0, 1.0f},   // several chunks of 128 tokens and a tail
        {8, 2, 2053, 0, 0.3f},  // the benchmark's head layout, flatter softmax
        {2, 1, 40, 0, 4.0f},    // sharp softmax: most weights underflow to zero
        {4, 2, 70, 96, 1.0f},   // key/value heads 96 tokens apart, 70 attended
    };
    for (const Shape &s : shapes) {
        for (int use_qjl : {0, 1}) {
            // Changing n changes the seeds, while both use_qjl passes of one shape see the same
            // keys and queries.
            QjlCache c = make_qjl(s.heads, s.kv, s.n, 500 + s.n, s.key_sigma);
            Values v = make_values(size_t(s.kv) * s.n, 900 + s.n, use_qjl);
            std::string what = "H=" + std::to_string(s.heads) + " KV=" + std::to_string(s.kv) +
                               " n=" + std::to_string(s.n) + " stride=" + std::to_string(s.stride_word);
            // The codec gets the compact rows and the kernel the strided ones. Agreement in the
            // 96-token shape shows that the kernel finds each head by the stride and attends to n
            // tokens, not to the stride.
            uint32_t stride = s.stride_word ? s.stride_word : s.n;
            std::vector<block_qjl1_256> keys = strided(c.keys, s.kv, s.n, stride, 1);
            std::vector<uint8_t> tbq = strided(v.tbq, s.kv, s.n, stride, 56);
            std::vector<block_q4_polar> polar = strided(v.polar, s.kv, s.n, stride, 1);
            // Push constants travel as 32-bit integer words, so the float is passed by its bit
            // pattern.
            const uint32_t scale_bits = orvik_test::bits(scale);

            // The tbq rows do not depend on use_qjl, so running this kernel in the second pass
            // would repeat the same test.
            if (use_qjl == 0) {
                std::vector<float> want(size_t(s.heads) * 128, 0.0f);
                orvik_fused_attn_qjl_tbq3(c.sketch.data(), c.keys.data(),
                                          reinterpret_cast<const block_tbq3 *>(v.tbq.data()), s.heads, s.kv, s.n,
                                          want.data(), scale);
                Bufs b;
                b.add(c.sketch);
                b.add(keys);
                b.add(tbq);
                // The output is one 128-float vector per query head, 512 bytes, however many
                // tokens are attended. Accordingly the grid has one workgroup per head.
                b.add_bytes(size_t(s.heads) * 512);
                Gpu::get().run("fused_attn_qjl_tbq", b.ptrs(), {s.heads, s.kv, s.n, s.stride_word, scale_bits, 0},
                               s.heads, 1, 1);
                expect_close(b.floats(3, size_t(s.heads) * 128), want, "fused_attn_qjl_tbq " + what);
            }
            std::vector<float> want(size_t(s.heads) * 128, 0.0f);
            orvik_fused_attn_qjl_polar(c.sketch.data(), c.keys.data(), v.polar.data(), s.heads, s.kv, s.n, use_qjl,
                                       want.data(), scale);
            Bufs b;
            b.add(c.sketch);
            b.add(keys);
            b.add(polar);
            b.add_bytes(size_t(s.heads) * 512);
            // This push block has seven words where the tbq kernel has six: use_qjl sits between
            // the scale and the trailing zero.
            Gpu::get().run("fused_attn_qjl_polar", b.ptrs(),
                           {s.heads, s.kv, s.n, s.stride_word, scale_bits, uint32_t(use_qjl), 0}, s.heads, 1, 1);
            expect_close(b.floats(3, size_t(s.heads) * 128), want,
                         "fused_attn_qjl_polar use_qjl=" + std::to_string(use_qjl) + " " + what);
        }
    }
}

// ---------------------------------------------------------------------------
// Any bytes: the benchmark's zero buffers, and push constants that claim
// more than the buffers hold.
// ---------------------------------------------------------------------------

struct Call {
    const char *kernel;
    // Buffer sizes in binding order; the length of this list also fixes how many bindings the
    // kernel gets.
    std::vector<size_t> buf_bytes;
    // The score kernels write binding 2. The fused ones take values there and write binding 3.
    size_t out_binding;
    std::vector<uint32_t> push;
    uint32_t gx, gy;
    // True for the multi kernels. They are then run with the constant 4, which is the divisor in
    // their (n + 3) / 4 grids.
    bool spec;
};

std::vector<Call> benchmark_calls(uint32_t n) {
    // Goes in the push word where the fused attention test puts the bits of its scale.
    const uint32_t fs = 0x3DB50093u;
    // The QJL and fused entries use 8 query heads over 2 key heads. Their 8192 bytes are 8
    // sketches of 256 floats, 32 * n bytes are 8 x n scores, and 4096 bytes are 8 output vectors
    // of 128 floats. The turbo and polar entries leave the head words at 0.
    return {
        {"turbo3", {512, n * 56 + 16, 4 * n}, 2, {128, n, 4, 0, 0}, n, 1, false},
        {"turbo3_multi", {512, n * 56 + 16, 4 * n}, 2, {128, n, 4, 0, 0}, (n + 3) / 4, 1, true},
        {"turbo4", {512, n * 72 + 16, 4 * n}, 2, {128, n, 4, 0, 0}, n, 1, false},
        {"turbo4_multi", {512, n * 72 + 16, 4 * n}, 2, {128, n, 4, 0, 0}, (n + 3) / 4, 1, true},
        {"turbo3_tcq", {512, n * 52 + 16, 4 * n, 2048}, 2, {128, n, 1, 0, 0}, n, 1, false},
        {"turbo3_tcq_multi", {512, n * 52 + 16, 4 * n, 2048}, 2, {128, n, 1, 0, 0}, (n + 3) / 4, 1, true},
        {"qjl", {8192, 68 * n + 16, 32 * n}, 2, {8, 2, n, 256}, 8, n, false},
        {"qjl_multi", {8192, 68 * n + 16, 32 * n}, 2, {8, 2, n, 256}, 8, (n + 3) / 4, true},
        {"polar", {82 * n + 16, 512, 4 * n}, 2, {n, 128, 1, 0, 0, 0}, n, 1, false},
        {"polar_preht", {82 * n + 16, 512, 4 * n}, 2, {n, 128, 1, 0, 0, 0}, n, 1, false},
        {"fused_attn_qjl_tbq", {8192, 68 * n + 16, 2 * n * 56 + 16, 4096}, 3, {8, 2, n, 0, fs, 0}, 8, 1, false},
        {"fused_attn_qjl_polar", {8192, 68 * n + 16, 2 * n * 82 + 16, 4096}, 3, {8, 2, n, 0, fs, 1, 0}, 8, 1, false},
    };
}

TEST_F(VulkanKernels, EveryKernelRunsOnZeroBuffers) {
    const uint32_t n = 512;
    std::vector<Call> calls = benchmark_calls(n);
    // Ties the table to the library, so a kernel added there without an entry here fails this
    // test.
    ASSERT_EQ(calls.size(), orvik_vk_kernel_count());
    for (const Call &c : calls) {
        Bufs b;
        for (size_t bytes : c.buf_bytes) b.add_bytes(bytes);
        // As floats these bytes are NaN, and NaN compares unequal to zero. An output that the
        // kernel never writes is therefore reported just like a wrong score.
        std::memset(b.b[c.out_binding].mapped, 0xFF, b.b[c.out_binding].size);
        Gpu::get().run(c.kernel, b.ptrs(), c.push, c.gx, c.gy, 1, c.spec, 4);
        // Zero blocks score zero; the fused kernels see equal scores and zero values.
        size_t outputs = c.out_binding == 3 ? 8 * 128 : (c.buf_bytes[2] / 4);
        // The fused kernels give 8 x 128 floats. For the others the count comes from the size of
        // the score buffer, for example 32 * 512 / 4 = 4096 scores for QJL.
        std::vector<float> out = b.floats(c.out_binding, outputs);
        for (size_t i = 0; i < outputs; ++i)
            if (out[i] != 0.0f) {
                ADD_FAILURE() << c.kernel << " output " << i << " = " << out[i];
                break;
            }
    }
}

TEST_F(VulkanKernels, PushConstantsBeyondTheBuffersWriteNothing) {
    // Each call's buffers are sized for 64 keys; the push constants claim more
    // keys, heads or an impossible head ratio, and the workgroup grid covers
    // what they claim. The output must keep its sentinel bytes.
    const uint32_t n = 64;
    // Replaces one push word of a valid call and multiplies the grid. Growth of 1 leaves the grid
    // alone, as for the huge counts, which no dispatch could match.
    struct Bad {
        uint32_t word;
        uint32_t value;
        uint32_t grow_x, grow_y;
    };
    for (const Call &base : benchmark_calls(n)) {
        // The push layout differs by family, so the name prefix decides which word index means
        // what. Names with none of the three prefixes are the fused kernels.
        std::string name = base.kernel;
        bool turbo = name.rfind("turbo", 0) == 0, qjl = name.rfind("qjl", 0) == 0, polar = name.rfind("polar", 0) == 0;
        // (word, value, grid growth): more keys than the buffers hold, more
        // heads, a head ratio that does not divide, a count that overflows the
        // byte arithmetic, a head dimension / sketch length / stride out of range.
        auto bads_for = [&]() -> std::vector<Bad> {
            // Keys run in x, so four times the keys needs four times gx. For turbo3_multi that is
            // 16 x 4 = 64 groups of 4 keys, which reaches the claimed 256.
            if (turbo) return {{1, 4 * n, 4, 1}, {3, 4, 1, 4}, {3, 3, 1, 3}, {1, 0xFFFFFFFFu, 1, 1}, {0, 64, 1, 1}};
            // Keys run in y for this family, so the growth is in the other direction. Seven query
            // heads cannot be divided among the 2 key heads.
            if (qjl) return {{2, 4 * n, 1, 4}, {0, 16, 2, 1}, {0, 7, 1, 1}, {2, 0xFFFFFFF0u, 1, 1}, {3, 128, 1, 1}};
            if (polar) return {{0, 4 * n, 4, 1}, {3, 4, 1, 4}, {3, 3, 1, 3}, {1, 64, 1, 1}};
            // Eight heads over 3 key heads do not divide. The value buffer holds 128 rows, so a
            // stride of 2 * n = 128 would start the second head at its end, and a stride of n - 1
            // = 63 is shorter than the 64 tokens of a head.
            return {{2, 4 * n, 1, 1}, {0, 16, 2, 1}, {1, 3, 1, 1}, {3, 2 * n, 1, 1}, {3, n - 1, 1, 1}};
        };
        const std::vector<Bad> bads = bads_for();
        for (const Bad &bad : bads) {
            // A fresh copy each time, so just one word is wrong per run and a failure points to
            // the check for that word.
            Call c = base;
            c.push[bad.word] = bad.value;
            Bufs b;
            for (size_t bytes : c.buf_bytes) b.add_bytes(bytes);
            // Filled over the full buffer size after make has zeroed it, so a kernel that writes
            // zeros is caught too.
            std::memset(b.b[c.out_binding].mapped, 0xA5, b.b[c.out_binding].size);
            Gpu::get().run(c.kernel, b.ptrs(), c.push, c.gx * bad.grow_x, c.gy * bad.grow_y, 1, c.spec, 4);
            const uint8_t *out = static_cast<const uint8_t *>(b.b[c.out_binding].mapped);
            size_t changed = 0;
            // Compares byte by byte and adds up the differences, so the failure message tells how
            // much of the output was overwritten. The fixture also fails the test if the
            // validation layer reported anything during these calls.
            for (size_t i = 0; i < b.b[c.out_binding].size; ++i) changed += out[i] != 0xA5;
            EXPECT_EQ(changed, 0u) << name << " word " << bad.word << " = " << bad.value;
        }
    }
}

}  // namespace
