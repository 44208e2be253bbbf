// The probe programs as a user runs them: their lines and exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `program` through env(1) with the variables removed and set as given.
Result run(const std::string &program, const std::vector<std::string> &unset, const std::vector<std::string> &set) {
    // Unique per process and call: CTest runs these tests in parallel.
    static int calls = 0;
    const std::string stem = ::testing::TempDir() + "probe_" + std::to_string(getpid()) + "_" + std::to_string(++calls);
    const std::string out = stem + "_out.txt", err = stem + "_err.txt";
    std::string cmd = "env";
    for (const std::string &u : unset) cmd += " -u " + u;
    for (const std::string &s : set) cmd += " '" + s + "'";
    // In a sanitized build the software driver's allocations are reported
    // from code it has unloaded by exit, where no suppression can name them:
    // the child runs without the leak check (the route library and the
    // Vulkan backend are leak-checked in process by the other tests).
    const char *asan = std::getenv("ASAN_OPTIONS");
    cmd += std::string(" 'ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0'";
    cmd += " " ORVIK_TEST_EMULATOR "'" + program + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

#ifdef ORVIK_VULKAN_ROUTE_PROBE
const std::vector<std::string> kProbeVars = {"ORVIK_ALLOW_SOFTWARE_VULKAN", "ORVIK_VK_VALIDATION",
                                             "ORVIK_VK_FORCE_STAGING", "ORVIK_VK_OFFSET_ALIGNMENT",
                                             "VK_INSTANCE_LAYERS"};

// On lavapipe with the validation layer on: the device line, seven PASS
// lines, the suite line, exit 0, and not one validation message. Also with
// the staging path and the copy path for unaligned bindings forced on.
TEST(VulkanRouteProbe, PassesOnTheSoftwareDeviceWithValidationOn) {
    const std::vector<std::vector<std::string>> variants = {
        {"ORVIK_VK_VALIDATION=1"},
        {"ORVIK_VK_VALIDATION=1", "ORVIK_VK_FORCE_STAGING=1", "ORVIK_VK_OFFSET_ALIGNMENT=256"},
        {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"},
    };
    for (std::vector<std::string> set : variants) {
        set.push_back("ORVIK_ALLOW_SOFTWARE_VULKAN=1");
        SCOPED_TRACE(set.front());
        const Result r = run(ORVIK_VULKAN_ROUTE_PROBE, kProbeVars, set);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("[vulkan_route_probe] device=", 0), 0u) << r.out;
        EXPECT_EQ(count_of(r.out, "[vulkan_route_probe] PASS GGML_OP_"), 7) << r.out;
        EXPECT_EQ(count_of(r.out, ": 32 outputs, max diff "), 6) << r.out;
        EXPECT_EQ(count_of(r.out, "[vulkan_route_probe] PASS GGML_OP_FUSED_ATTN_QJL_TBQ: 512 outputs, max diff "), 1);
        EXPECT_NE(r.out.find("[vulkan_route_probe] PASS Vulkan dispatch suite: 7 graph routes\n"), std::string::npos);
        EXPECT_EQ(r.err.find("alidation"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    }
}

TEST(VulkanRouteProbe, RefusesTheSoftwareDeviceWithoutExactlyOne) {
    const std::vector<std::vector<std::string>> variants = {
        {},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=true"},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=01"},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=1 "},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN="},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=0"},
    };
    for (const std::vector<std::string> &set : variants) {
        SCOPED_TRACE(set.empty() ? "(unset)" : set.front());
        const Result r = run(ORVIK_VULKAN_ROUTE_PROBE, kProbeVars, set);
        EXPECT_EQ(r.status, 2);
        // The description as fetched, capitals and all.
        const std::string prefix = "[vulkan_route_probe] device=";
        ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        const std::string description = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
        EXPECT_EQ(r.out, prefix + description + "\n");
        EXPECT_EQ(r.err, "[vulkan_route_probe] refusing software Vulkan device '" + description +
                             "'. Set ORVIK_ALLOW_SOFTWARE_VULKAN=1 for diagnostics only.\n");
    }
}

// No driver for the loader to find: no device, exit 1, and nothing else runs.
TEST(VulkanRouteProbe, WithoutADeviceSaysSoAndFails) {
    const Result r = run(ORVIK_VULKAN_ROUTE_PROBE, kProbeVars,
                         {"VK_ICD_FILENAMES=/nonexistent/icd.json", "VK_DRIVER_FILES=/nonexistent/icd.json",
                          "ORVIK_ALLOW_SOFTWARE_VULKAN=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[vulkan_route_probe] no Vulkan devices visible to ggml-vulkan\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("PASS"), std::string::npos);
}

// The program finds the tensor layer only through lib/ beside it.
TEST(VulkanRouteProbe, FindsTheTensorLayerBesideItself) {
    const std::string file = ::testing::TempDir() + "readelf_" + std::to_string(getpid()) + ".txt";
    const std::string cmd = "readelf -d '" ORVIK_VULKAN_ROUTE_PROBE "' >'" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string dyn = slurp(file);
    EXPECT_NE(dyn.find("[$ORIGIN/lib]"), std::string::npos) << dyn;
    for (const char *lib : {"[libggml-base.so]", "[libggml-cpu.so]", "[libggml-vulkan.so]"}) {
        EXPECT_NE(dyn.find(lib), std::string::npos) << lib;
    }
}

// Installed, the program still finds the layer in <prefix>/bin/lib.
TEST(VulkanRouteProbe, RunsFromItsInstallPrefix) {
    const std::string prefix = ::testing::TempDir() + "orvik_install_" + std::to_string(getpid());
    const std::string cmd = "'" ORVIK_CMAKE "' --install '" ORVIK_BUILD_DIR "' --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Result r =
        run(prefix + "/bin/vulkan_route_probe", kProbeVars, {"ORVIK_ALLOW_SOFTWARE_VULKAN=1", "LD_LIBRARY_PATH="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PASS Vulkan dispatch suite: 7 graph routes"), std::string::npos) << r.out;
    EXPECT_EQ(std::system(("rm -rf '" + prefix + "'").c_str()), 0);
}
#endif

// Where there is no Metal device every route reports the failed init and
// the suite fails honestly.
TEST(RouteProbe, FailsEveryRouteWithoutMetal) {
#ifdef __APPLE__
    GTEST_SKIP() << "a Metal device may be present";
#endif
    const Result r = run(ORVIK_ROUTE_PROBE, {}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "[route_probe] ggml_backend_metal_init failed\n"), 9) << r.err;
    for (const char *label :
         {"GGML_OP_ATTN_SCORE_QJL", "GGML_OP_ATTN_SCORE_TBQ/turbo3", "GGML_OP_ATTN_SCORE_TBQ/turbo4",
          "GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq", "GGML_OP_ATTN_SCORE_POLAR/use_qjl=0",
          "GGML_OP_ATTN_SCORE_POLAR/use_qjl=1", "GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=0",
          "GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=1", "GGML_OP_FUSED_ATTN_QJL_TBQ"}) {
        EXPECT_EQ(count_of(r.err, std::string("[route_probe] FAIL ") + label + "\n"), 1) << label;
    }
    EXPECT_NE(r.err.find("[route_probe] FAIL Metal dispatch suite: 9 graph route(s) failed\n"), std::string::npos);
}

}  // namespace
