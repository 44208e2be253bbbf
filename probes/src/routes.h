// routes.h - the graph routes shared by vulkan_route_probe, route_probe and
// their tests (internal to probes/ and tests/probes/).
//
// A route builds a one-operation graph of the tensor layer, runs it on the
// backend that the environment's factory makes, computes the same quantity
// with the reference codec on the CPU and compares every output (finite and
// within 0.001). Each route owns its context, backend, buffer and host arrays
// and releases them before it returns, on every path.
//
// The block type ids are those of the tensor layer this library is compiled
// against: the Vulkan/CPU numbering or the Metal numbering.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace orvik::probes {

// Test shapes shared by every route.
inline constexpr int kHeads = 4;    // query heads
inline constexpr int kKvHeads = 2;  // key heads: query head h reads key head h / 2
inline constexpr int kTokens = 8;
inline constexpr int kHeadDim = 128;
inline constexpr int kSketchDim = 256;                   // QJL query-sketch length
inline constexpr int kKeyRows = kKvHeads * kTokens;      // row r = key head * 8 + token
inline constexpr int kScores = kHeads * kTokens;         // index h * 8 + t
inline constexpr int kFusedOutputs = kHeads * kHeadDim;  // index h * 128 + d
inline constexpr float kFusedScale = 0.088388346f;       // 1 / sqrt(128)
inline constexpr size_t kContextBytes = 16777216;        // 16 MiB of tensor metadata

// How the graph runner words its diagnostics: the Vulkan probe names the
// operation and the key type, the Metal probe gives the operation's number.
enum class Wording { vulkan, metal };

// Everything a route needs from its program: the log tag that starts every
// line, the backend to run on (made anew for every route; NULL means the
// backend could not be created) and the wording of the runner's messages.
struct RouteEnv {
    const char *tag;  // "[vulkan_route_probe]" or "[route_probe]"
    std::function<ggml_backend_t()> make_backend;
    Wording wording;
};

// Input patterns, all in single precision (indices converted to float before
// the multiplication, single-precision sin and cos, one fused multiply-add
// each as written below).
std::vector<float> key_pattern();               // 16 rows x 128
std::vector<float> query_pattern(int row_len);  // 4 rows x row_len (128 or 256)
std::vector<float> value_pattern();             // 16 rows x 128 (Vulkan fused route)
std::vector<float> query_sketch_pattern();      // 4 rows x 256 (Vulkan fused route)

// Runs one score graph (query and key uploaded from offset 0 with their full
// lengths) and, on success, fills `result` with the 32 scores of `out`.
bool compute_graph(const RouteEnv &env, ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *q, const void *q_bytes,
                   size_t q_len, ggml_tensor *k, const void *k_bytes, size_t k_len, ggml_tensor *out,
                   std::vector<float> &result);

// Compares 32 scores (index h * 8 + t). A position fails when its output is
// not finite or differs from the expected value by more than 0.001 (or the
// difference is not a number); the first failure is reported with h and t
// and leaves *max_diff untouched. On success *max_diff is the largest
// difference.
bool check_scores(const RouteEnv &env, const char *label, const std::vector<float> &outputs,
                  const std::vector<float> &expected, float *max_diff);

// One row of the TBQ route table: the tensor-layer type, the reference row
// size, the reference quantiser of one 128-value row and its scorer.
struct TbqRoute {
    const char *label;  // route label printed by the driver
    int type;           // tensor-layer type id
    size_t row_bytes;   // reference bytes of one 128-value row
    void (*quantize)(const float *src, void *dst_row);
    float (*score)(const float *q, const void *row);
    const char *checker_label;  // label of the row-size and checker messages
};
extern const TbqRoute kTbqTurbo3;
extern const TbqRoute kTbqTurbo4;
extern const TbqRoute kTbqTurbo3Tcq;

// The routes. Each returns true on pass and then stores its largest absolute
// difference in *max_diff.
bool run_qjl_smoke(const RouteEnv &env, float *max_diff);
bool run_tbq_smoke(const RouteEnv &env, const TbqRoute &route, float *max_diff);
bool run_polar_smoke(const RouteEnv &env, bool use_qjl, bool preht, float *max_diff);
bool run_fused_attn_smoke(const RouteEnv &env, float *max_diff);     // Vulkan form
bool run_fused_qjl_tbq_smoke(const RouteEnv &env, float *max_diff);  // Metal form

// The two drivers' route tables: each runs its routes in order, prints one
// PASS or FAIL line per route and the suite verdict, and returns the exit
// status (0 when every route passed, 1 otherwise).
int run_vulkan_suite(const RouteEnv &env);  // seven routes
int run_metal_suite(const RouteEnv &env);   // nine routes

// The Vulkan probe's software-device gate. Returns the first of "llvmpipe",
// "lavapipe", "swiftshader" and "software rasterizer" found in the
// description (ASCII letters compared case-insensitively), or NULL. A
// software device is refused unless `allow` (the value of
// ORVIK_ALLOW_SOFTWARE_VULKAN, NULL when unset) is exactly "1".
const char *software_device_match(const char *description);
bool refuse_software_device(const char *description, const char *allow);

}  // namespace orvik::probes
