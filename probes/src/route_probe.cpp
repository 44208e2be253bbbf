// route_probe - checks the compressed-attention graph operations of the tensor
// layer on the Metal backend against the reference codec.
//
// No arguments. Exit status 0 when all nine routes pass, 1 otherwise (also
// where there is no Metal device: every route then reports the failed init).
#include "ggml-metal.h"
#include "routes.h"

int main() {
    using namespace orvik::probes;
    const RouteEnv env{"[route_probe]", [] { return ggml_backend_metal_init(); }, Wording::metal};
    return run_metal_suite(env);
}
