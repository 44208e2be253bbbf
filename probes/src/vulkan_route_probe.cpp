// vulkan_route_probe - checks the compressed-attention graph operations of the
// tensor layer on Vulkan device 0 against the reference codec.
//
// No arguments. Exit status 0 when all seven routes pass, 1 when no device is
// visible or a route fails, 2 when a software device is refused (set
// ORVIK_ALLOW_SOFTWARE_VULKAN=1, exactly, to run on one for diagnostics).
#include <cstdio>
#include <cstdlib>

#include "ggml-vulkan.h"
#include "routes.h"

int main() {
    using namespace orvik::probes;
    const char *tag = "[vulkan_route_probe]";

    if (ggml_backend_vk_get_device_count() < 1) {
        std::fprintf(stderr, "%s no Vulkan devices visible to ggml-vulkan\n", tag);
        return 1;
    }
    char description[256] = {0};
    ggml_backend_vk_get_device_description(0, description, sizeof description);
    std::printf("%s device=%s\n", tag, description);
    std::fflush(stdout);

    if (refuse_software_device(description, std::getenv("ORVIK_ALLOW_SOFTWARE_VULKAN"))) {
        std::fprintf(stderr,
                     "%s refusing software Vulkan device '%s'. Set ORVIK_ALLOW_SOFTWARE_VULKAN=1 for "
                     "diagnostics only.\n",
                     tag, description);
        return 2;
    }

    const RouteEnv env{tag, [] { return ggml_backend_vk_init(0); }, Wording::vulkan};
    return run_vulkan_suite(env);
}
