// vulkan_perf - times the compressed-attention compute kernels on one Vulkan
// device with GPU timestamps and writes a text table and an optional JSON
// report. The kernels are SPIR-V files loaded from a directory beside the
// program; every buffer holds zeros and nothing is read back.
#include "vulkan_perf_core.h"
#include "vulkan_perf_spirv.h"

#include <vulkan/vulkan.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

#define VK_CHECK(call)                                                                                                 \
  do {                                                                                                                 \
    VkResult vk_check_result_ = (call);                                                                                \
    if (vk_check_result_ != VK_SUCCESS) {                                                                              \
      std::fprintf(stderr, "%s failed: %d\n", #call, (int)vk_check_result_);                                           \
      std::exit(1);                                                                                                    \
    }                                                                                                                  \
  } while (0)

struct Vk {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    uint32_t queue_family = 0xFFFFFFFFu;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    double timestamp_period_ns = 1.0;
    bool timestamps_supported = false;
    std::string device_name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t subgroup_size = 0;
};

struct Buf {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void *mapped = nullptr;
    uint64_t size = 0;
};

struct DispatchCfg {
    std::vector<uint8_t> spirv;
    std::string spv_path;  // where spirv came from, for messages
    std::vector<Buf *> bufs;
    std::vector<uint8_t> push;
    uint32_t gx = 1, gy = 1, gz = 1;
    bool use_spec = false;
    uint32_t spec_value = 1;
};

std::string lower_bytes(const std::string &s) {
    std::string out = s;
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string lower_ascii(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void create_instance(Vk &v) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "orvik-kv-bench";
    app.applicationVersion = 0;
    app.pEngineName = nullptr;
    app.engineVersion = 0;
    app.apiVersion = VK_API_VERSION_1_2;

    const char *portability = "VK_KHR_portability_enumeration";
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = &portability;
    ici.flags = VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    if (vkCreateInstance(&ici, nullptr, &v.instance) == VK_SUCCESS) return;
    v.instance = VK_NULL_HANDLE;
    ici.enabledExtensionCount = 0;
    ici.ppEnabledExtensionNames = nullptr;
    ici.flags = 0;
    VK_CHECK(vkCreateInstance(&ici, nullptr, &v.instance));
}

// Instance, device choice (filters, software gate), logical device, startup line.
void setup_context(Vk &v) {
    create_instance(v);

    uint32_t pdc = 0;
    VK_CHECK(vkEnumeratePhysicalDevices(v.instance, &pdc, nullptr));
    if (pdc == 0) {
        std::fprintf(stderr, "no Vulkan devices\n");
        std::exit(1);
    }
    std::vector<VkPhysicalDevice> pds(pdc);
    VK_CHECK(vkEnumeratePhysicalDevices(v.instance, &pdc, pds.data()));
    pds.resize(pdc);

    long long want_index = -1;
    if (const char *e = std::getenv("ORVIK_VK_DEVICE_INDEX")) want_index = std::strtoll(e, nullptr, 10);
    std::string want_substr;
    if (const char *e = std::getenv("ORVIK_VK_DEVICE_SUBSTR")) want_substr = lower_bytes(e);

    for (uint32_t i = 0; i < pdc; ++i) {
        uint32_t qfc = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(pds[i], &qfc, nullptr);
        std::vector<VkQueueFamilyProperties> qfs(qfc);
        vkGetPhysicalDeviceQueueFamilyProperties(pds[i], &qfc, qfs.data());
        uint32_t family = 0xFFFFFFFFu;
        for (uint32_t f = 0; f < qfc; ++f) {
            if (qfs[f].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                family = f;
                break;
            }
        }
        if (family == 0xFFFFFFFFu) continue;
        if (want_index >= 0 && static_cast<long long>(i) != want_index) continue;
        if (!want_substr.empty()) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(pds[i], &props);
            if (lower_bytes(props.deviceName).find(want_substr) == std::string::npos) continue;
        }
        v.pd = pds[i];
        v.queue_family = family;
        v.timestamps_supported = qfs[family].timestampValidBits != 0;
        break;
    }
    if (v.pd == VK_NULL_HANDLE) {
        std::fprintf(stderr, "no matching compute-capable Vulkan device\n");
        std::exit(1);
    }

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(v.pd, &props);
    v.timestamp_period_ns = static_cast<double>(props.limits.timestampPeriod);
    v.device_name = props.deviceName;
    v.vendor_id = props.vendorID;
    v.device_id = props.deviceID;

    const char *allow = std::getenv("ORVIK_ALLOW_SOFTWARE_VULKAN");
    if (!(allow && std::strcmp(allow, "1") == 0)) {
        std::string lowered = lower_ascii(v.device_name);
        for (const char *soft : {"llvmpipe", "lavapipe", "swiftshader", "software rasterizer"}) {
            if (lowered.find(soft) != std::string::npos) {
                std::fprintf(stderr,
                             "[vulkan_perf] refusing software Vulkan device '%s'. Set "
                             "ORVIK_ALLOW_SOFTWARE_VULKAN=1 for diagnostics only.\n",
                             v.device_name.c_str());
                std::exit(2);
            }
        }
    }

    VkPhysicalDeviceSubgroupProperties sub{};
    sub.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 props2{};
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props2.pNext = &sub;
    vkGetPhysicalDeviceProperties2(v.pd, &props2);
    v.subgroup_size = sub.subgroupSize;

    uint32_t extc = 0;
    vkEnumerateDeviceExtensionProperties(v.pd, nullptr, &extc, nullptr);
    std::vector<VkExtensionProperties> exts(extc);
    vkEnumerateDeviceExtensionProperties(v.pd, nullptr, &extc, exts.data());
    bool has_subset = false;
    for (uint32_t e = 0; e < extc; ++e)
        if (std::strcmp(exts[e].extensionName, "VK_KHR_portability_subset") == 0) has_subset = true;
    const char *subset_name = "VK_KHR_portability_subset";

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = v.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = has_subset ? 1u : 0u;
    dci.ppEnabledExtensionNames = has_subset ? &subset_name : nullptr;
    VK_CHECK(vkCreateDevice(v.pd, &dci, nullptr, &v.device));
    vkGetDeviceQueue(v.device, v.queue_family, 0, &v.queue);

    std::printf("[vulkan_perf] device=%s api vendor=0x%04x dev=0x%04x subgroupSize=%u "
                "timestampPeriod=%.4f ns ts_supported=%d\n",
                v.device_name.c_str(), v.vendor_id, v.device_id, v.subgroup_size, v.timestamp_period_ns,
                v.timestamps_supported ? 1 : 0);
    std::fflush(stdout);
    if (!v.timestamps_supported) {
        std::fprintf(stderr, "[vulkan_perf] timestamp queries not supported on the compute queue "
                             "\xe2\x80\x94 cannot measure GPU time.\n");
        std::exit(3);
    }
}

Buf alloc_buf(const Vk &v, uint64_t bytes) {
    Buf b;
    b.size = bytes == 0 ? 4 : bytes;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = b.size;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VK_CHECK(vkCreateBuffer(v.device, &bi, nullptr, &b.buf));

    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(v.device, b.buf, &req);
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(v.pd, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0xFFFFFFFFu;
    for (uint32_t t = 0; t < mp.memoryTypeCount; ++t) {
        if ((req.memoryTypeBits & (1u << t)) && (mp.memoryTypes[t].propertyFlags & want) == want) {
            type = t;
            break;
        }
    }
    if (type == 0xFFFFFFFFu) {
        std::fprintf(stderr, "no compatible memory type\n");
        std::exit(1);
    }
    VkMemoryAllocateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mi.allocationSize = req.size;
    mi.memoryTypeIndex = type;
    VK_CHECK(vkAllocateMemory(v.device, &mi, nullptr, &b.mem));
    VK_CHECK(vkBindBufferMemory(v.device, b.buf, b.mem, 0));
    VK_CHECK(vkMapMemory(v.device, b.mem, 0, b.size, 0, &b.mapped));
    std::memset(b.mapped, 0, static_cast<size_t>(b.size));
    return b;
}

void free_buf(const Vk &v, Buf &b) {
    if (b.mapped) vkUnmapMemory(v.device, b.mem);
    if (b.buf) vkDestroyBuffer(v.device, b.buf, nullptr);
    if (b.mem) vkFreeMemory(v.device, b.mem, nullptr);
    b = Buf{};
}

std::vector<uint8_t> load_spirv(const std::string &path) {
    std::vector<uint8_t> bytes;
    switch (vkperf::read_spirv_file(path, bytes)) {
    case vkperf::SpirvRead::Ok: break;
    case vkperf::SpirvRead::CannotOpen: std::fprintf(stderr, "cannot open SPIR-V %s\n", path.c_str()); std::exit(1);
    case vkperf::SpirvRead::NotWordAligned:
        std::fprintf(stderr, "%s is not 4-byte aligned\n", path.c_str());
        std::exit(1);
    }
    return bytes;
}

// One submission of the command buffer, with or without the two timestamps.
void record_and_submit(const Vk &v, VkCommandBuffer cb, VkPipeline pipeline, VkPipelineLayout pll, VkDescriptorSet ds,
                       VkQueryPool qpool, const DispatchCfg &cfg, bool timed) {
    VkCommandBufferBeginInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(cb, &cbi));
    if (timed) vkCmdResetQueryPool(cb, qpool, 0, 2);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pll, 0, 1, &ds, 0, nullptr);
    if (!cfg.push.empty())
        vkCmdPushConstants(cb, pll, VK_SHADER_STAGE_COMPUTE_BIT, 0, static_cast<uint32_t>(cfg.push.size()),
                           cfg.push.data());
    if (timed) vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, qpool, 0);
    vkCmdDispatch(cb, cfg.gx, cfg.gy, cfg.gz);
    if (timed) vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, qpool, 1);
    VK_CHECK(vkEndCommandBuffer(cb));
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VK_CHECK(vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE));
    VK_CHECK(vkQueueWaitIdle(v.queue));
}

double bench_dispatch(const Vk &v, const DispatchCfg &cfg, int warmup, int runs) {
    std::vector<VkDescriptorSetLayoutBinding> binds(cfg.bufs.size());
    for (size_t i = 0; i < cfg.bufs.size(); ++i) {
        binds[i] = {};
        binds[i].binding = static_cast<uint32_t>(i);
        binds[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        binds[i].descriptorCount = 1;
        binds[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dslci{};
    dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dslci.bindingCount = static_cast<uint32_t>(binds.size());
    dslci.pBindings = binds.data();
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(v.device, &dslci, nullptr, &dsl));

    VkPushConstantRange range{};
    range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    range.offset = 0;
    range.size = static_cast<uint32_t>(cfg.push.size());
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &dsl;
    plci.pushConstantRangeCount = cfg.push.empty() ? 0u : 1u;
    plci.pPushConstantRanges = cfg.push.empty() ? nullptr : &range;
    VkPipelineLayout pll = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(v.device, &plci, nullptr, &pll));

    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    smci.codeSize = cfg.spirv.size();
    smci.pCode = reinterpret_cast<const uint32_t *>(cfg.spirv.data());
    VkShaderModule sm = VK_NULL_HANDLE;
    // A malformed module must not reach the driver, where it is undefined
    // behaviour (crashes, runaway allocations): it fails here as the
    // shader-module creation would, with the invalid-shader result, after a
    // line that says what is wrong with the file.
    const std::string problem = vkperf::spirv_problem(cfg.spirv);
    if (!problem.empty()) {
        std::fprintf(stderr, "[vulkan_perf] %s is not a valid SPIR-V module: %s\n", cfg.spv_path.c_str(),
                     problem.c_str());
        std::fprintf(stderr, "%s failed: %d\n", "vkCreateShaderModule(v.device, &smci, nullptr, &sm)",
                     (int)VK_ERROR_INVALID_SHADER_NV);
        std::exit(1);
    }
    VK_CHECK(vkCreateShaderModule(v.device, &smci, nullptr, &sm));

    VkSpecializationMapEntry spec_entry{};
    spec_entry.constantID = 0;
    spec_entry.offset = 0;
    spec_entry.size = 4;
    uint32_t spec_value = cfg.spec_value;
    VkSpecializationInfo spec{};
    spec.mapEntryCount = 1;
    spec.pMapEntries = &spec_entry;
    spec.dataSize = 4;
    spec.pData = &spec_value;
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = sm;
    cpci.stage.pName = "main";
    cpci.stage.pSpecializationInfo = cfg.use_spec ? &spec : nullptr;
    cpci.layout = pll;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VK_CHECK(vkCreateComputePipelines(v.device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline));

    VkDescriptorPoolSize pool_size{};
    pool_size.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    pool_size.descriptorCount = static_cast<uint32_t>(cfg.bufs.size());
    VkDescriptorPoolCreateInfo dpci{};
    dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpci.maxSets = 1;
    dpci.poolSizeCount = 1;
    dpci.pPoolSizes = &pool_size;
    VkDescriptorPool dp = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorPool(v.device, &dpci, nullptr, &dp));
    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = dp;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &dsl;
    VkDescriptorSet ds = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateDescriptorSets(v.device, &dsai, &ds));
    std::vector<VkDescriptorBufferInfo> infos(cfg.bufs.size());
    std::vector<VkWriteDescriptorSet> writes(cfg.bufs.size());
    for (size_t i = 0; i < cfg.bufs.size(); ++i) {
        infos[i].buffer = cfg.bufs[i]->buf;
        infos[i].offset = 0;
        infos[i].range = VK_WHOLE_SIZE;
        writes[i] = {};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = ds;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(v.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

    VkQueryPoolCreateInfo qpci{};
    qpci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qpci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qpci.queryCount = 2;
    VkQueryPool qpool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateQueryPool(v.device, &qpci, nullptr, &qpool));
    VkCommandPoolCreateInfo cpinf{};
    cpinf.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cpinf.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cpinf.queueFamilyIndex = v.queue_family;
    VkCommandPool cmdpool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateCommandPool(v.device, &cpinf, nullptr, &cmdpool));
    VkCommandBufferAllocateInfo cbai{};
    cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbai.commandPool = cmdpool;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateCommandBuffers(v.device, &cbai, &cb));

    for (int i = 0; i < warmup; ++i) record_and_submit(v, cb, pipeline, pll, ds, qpool, cfg, false);
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        record_and_submit(v, cb, pipeline, pll, ds, qpool, cfg, true);
        uint64_t ts[2] = {0, 0};
        VkResult r = vkGetQueryPoolResults(v.device, qpool, 0, 2, sizeof ts, ts, sizeof(uint64_t),
                                           VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        if (r == VK_SUCCESS && ts[1] >= ts[0])
            samples.push_back(static_cast<double>(ts[1] - ts[0]) * v.timestamp_period_ns / 1000.0);
    }

    vkDestroyCommandPool(v.device, cmdpool, nullptr);
    vkDestroyQueryPool(v.device, qpool, nullptr);
    vkDestroyDescriptorPool(v.device, dp, nullptr);
    vkDestroyPipeline(v.device, pipeline, nullptr);
    vkDestroyShaderModule(v.device, sm, nullptr);
    vkDestroyPipelineLayout(v.device, pll, nullptr);
    vkDestroyDescriptorSetLayout(v.device, dsl, nullptr);
    return vkperf::median_us(std::move(samples));
}

}  // namespace

int main(int argc, char **argv) {
    vkperf::Options opt;
    vkperf::options_from_environment(opt);
    if (!vkperf::parse_args(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--json out.json] [--runs N] [--warmup W] [--spv-dir DIR]\n", argv[0]);
        return 2;
    }

    Vk v;
    setup_context(v);

    std::vector<vkperf::Row> rows;
    for (const vkperf::BufferGroup &group : vkperf::kernel_table()) {
        std::vector<Buf> bufs;
        bufs.reserve(group.buf_bytes.size());
        for (uint64_t bytes : group.buf_bytes) bufs.push_back(alloc_buf(v, bytes));
        for (const vkperf::KernelRun &run : group.runs) {
            DispatchCfg cfg;
            std::string path = vkperf::spv_path(opt.spv_dir, run.name);
            cfg.spirv = load_spirv(path);
            cfg.spv_path = path;
            for (Buf &b : bufs) cfg.bufs.push_back(&b);
            cfg.push = run.push;
            cfg.gx = run.gx;
            cfg.gy = run.gy;
            cfg.gz = run.gz;
            cfg.use_spec = run.use_spec;
            cfg.spec_value = run.spec_value;
            double us = bench_dispatch(v, cfg, opt.warmup, opt.runs);
            vkperf::Row row;
            row.kernel = run.name;
            row.spv = path;
            row.n_kv = run.n;
            row.n_heads = run.n_heads;
            row.multi = run.multi;
            row.us = us;
            rows.push_back(row);
            std::fputs(vkperf::format_line(run, us).c_str(), stdout);
            std::fflush(stdout);
        }
        for (Buf &b : bufs) free_buf(v, b);
    }

    vkperf::DeviceInfo dev;
    dev.name = v.device_name;
    dev.vendor_id = v.vendor_id;
    dev.device_id = v.device_id;
    dev.subgroup_size = v.subgroup_size;
    dev.timestamp_period_ns = v.timestamp_period_ns;
    const int status = vkperf::write_report(opt, dev, rows, stdout, stderr);
    if (status != 0) return status;

    vkDestroyDevice(v.device, nullptr);
    vkDestroyInstance(v.instance, nullptr);
    return 0;
}
