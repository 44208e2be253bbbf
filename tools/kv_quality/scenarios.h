// Seeded key/value heads with query families that make attention look like a
// real model's: the data the attention study runs on. Each parameter of the
// realistic heads comes with the published observation behind it
// (scenario_notes), printed and written with the report.
#ifndef ORVIK_KVQ_SCENARIOS_H
#define ORVIK_KVQ_SCENARIOS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvq {

// Queries of one kind, measured against one head.
struct QueryFamily {
    std::string name;            // "iid", "sink_diffuse", "heavy_hitters", "given", ...
    double temperature = 1.0;    // the queries are scaled by 1 / temperature
    std::vector<float> queries;  // count() x 128
    int count() const { return static_cast<int>(queries.size() / 128); }
};

// One key/value head of a cache with the queries measured against it.
struct HeadSample {
    int tokens = 0;
    std::vector<float> keys, values;  // tokens x 128, in position order; keys after the rotary embedding
    std::vector<QueryFamily> families;
    // Needle trials: trial i plants its needles into copies of the keys and
    // scores them with needle_queries row i. Positions (never 0): trial i's
    // single needle at needle_positions[5i], its four at [5i+1 .. 5i+4].
    std::vector<float> needle_queries;
    std::vector<int> needle_positions;
    int needle_trials() const { return static_cast<int>(needle_queries.size() / 128); }
};

enum class Geometry { Isotropic, Realistic };
const char *geometry_name(Geometry g);  // "isotropic", "realistic"

// The parameters of a geometry with the observation behind each.
struct ScenarioNote {
    std::string parameter, value, observation;
};
const std::vector<ScenarioNote> &scenario_notes(Geometry g);

// Calibration targets of the realistic query families (drawn per query head).
struct FamilyTargets {
    double spread_lo = 1.0, spread_hi = 2.0;        // std of the logits over tokens, nats
    double sink_mass_lo = 0.2, sink_mass_hi = 0.8;  // sink + diffuse: share of attention on token 0
    double hh_sink_lo = 0.1, hh_sink_hi = 0.3;      // heavy hitters: sink share before the hitters
    double hh_mass_lo = 0.3, hh_mass_hi = 0.6;      // heavy hitters: the hitters' joint share
    int hitters = 4, hitter_window = 64;            // how many, among the last hitter_window tokens
};
const FamilyTargets &family_targets();

// Temperatures of the sweep over the sink + diffuse queries (1 is the family itself).
const std::vector<double> &temperature_sweep();

// One head: tokens keys and values, query_heads queries per family, and
// needle_trials needle trials. scale is the softmax scale the families are
// calibrated for. Deterministic in its arguments.
HeadSample make_head_sample(Geometry g, int tokens, int query_heads, int needle_trials, double scale, uint64_t seed);

// Needle positions for trials over a head of `tokens` tokens (at least 6):
// per trial one position, then four distinct ones, none of them 0.
std::vector<int> draw_needle_positions(int trials, int tokens, uint64_t seed);

// The rotary embedding of the realistic heads, in place on one 128-value row
// at position pos: pair i (channels i and i + 64) turned by pos x base^(-i/64).
void apply_rope(float *row, double pos);

}  // namespace kvq

#endif
