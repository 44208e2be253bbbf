// Unit tests of vulkan_perf's pure pieces: options, median rule, SPIR-V
// paths, the kernel table, text lines and the JSON report.
#include "vulkan_perf_core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vkperf;

namespace {

bool parse(std::vector<const char *> args, Options &opt) {
    args.insert(args.begin(), "vulkan_perf");
    return parse_args(static_cast<int>(args.size()), args.data(), opt);
}

uint32_t word(const std::vector<uint8_t> &push, size_t i) {
    uint32_t w = 0;
    std::memcpy(&w, push.data() + 4 * i, 4);
    return w;
}

}  // namespace

TEST(VulkanPerfMedian, SortsAndTakesTheElementAtHalfTheCount) {
    struct Case {
        std::vector<double> samples;
        double want;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 3},                                  // even count: the upper of the two middle samples
        {{4, 3, 2, 1}, 3}, {{5, 1, 3}, 3},                  // odd count: the median
        {{7.5}, 7.5},      {{2, 2, 9, 1, 1}, 2}, {{}, -1},  // no sample at all
    };
    for (const Case &c : cases) EXPECT_EQ(median_us(c.samples), c.want) << c.samples.size() << " samples";
}

TEST(VulkanPerfOptions, ParsesPairsClampsAndKeepsTheLastValue) {
    struct Case {
        std::vector<const char *> args;
        int runs, warmup;
        bool json_set;
        const char *json, *dir;
    };
    const Case cases[] = {
        {{}, 9, 3, false, "", "../vulkan"},
        {{"--runs", "5", "--warmup", "2"}, 5, 2, false, "", "../vulkan"},
        {{"--runs", "0"}, 1, 3, false, "", "../vulkan"},
        {{"--runs", "-5"}, 1, 3, false, "", "../vulkan"},
        {{"--runs", "abc"}, 1, 3, false, "", "../vulkan"},  // not a number reads as 0
        {{"--runs", "12x"}, 12, 3, false, "", "../vulkan"},
        {{"--warmup", "0"}, 9, 0, false, "", "../vulkan"},
        {{"--warmup", "x"}, 9, 0, false, "", "../vulkan"},
        {{"--warmup", "-4"}, 9, -4, false, "", "../vulkan"},  // only runs are clamped
        {{"--runs", "4", "--runs", "7"}, 7, 3, false, "", "../vulkan"},
        {{"--json", "a.json", "--spv-dir", "d/", "--json", "b.json"}, 9, 3, true, "b.json", "d/"},
        {{"--json", ""}, 9, 3, true, "", "../vulkan"},  // an empty path is still a path
    };
    for (const Case &c : cases) {
        Options opt;
        ASSERT_TRUE(parse(c.args, opt));
        EXPECT_EQ(opt.runs, c.runs);
        EXPECT_EQ(opt.warmup, c.warmup);
        EXPECT_EQ(opt.json_set, c.json_set);
        EXPECT_EQ(opt.json_path, c.json);
        EXPECT_EQ(opt.spv_dir, c.dir);
    }
}

TEST(VulkanPerfOptions, RejectsUnknownOptionsAndMissingValues) {
    const std::vector<std::vector<const char *>> bad = {
        {"--json"},     {"--runs"}, {"--runs", "3", "--warmup"},   {"--bogus", "1"},
        {"-runs", "3"}, {"3"},      {"--runs", "3", "extra", "x"},
    };
    for (const auto &args : bad) {
        Options opt;
        EXPECT_FALSE(parse(args, opt)) << args.size() << " args starting " << args[0];
    }
}

TEST(VulkanPerfOptions, EnvironmentReportPathIsTheDefault) {
    // An empty VULKAN_PERF_JSON is no path at all, as if it were unset.
    for (const char *empty : {static_cast<const char *>(nullptr), ""}) {
        Options none;
        if (empty) setenv("VULKAN_PERF_JSON", empty, 1);
        else unsetenv("VULKAN_PERF_JSON");
        options_from_environment(none);
        EXPECT_FALSE(none.json_set);
    }
    setenv("VULKAN_PERF_JSON", "from_env.json", 1);
    Options opt;
    options_from_environment(opt);
    unsetenv("VULKAN_PERF_JSON");
    ASSERT_TRUE(parse({"--runs", "2"}, opt));
    EXPECT_TRUE(opt.json_set);
    EXPECT_EQ(opt.json_path, "from_env.json");
    ASSERT_TRUE(parse({"--json", "cli.json"}, opt));
    EXPECT_TRUE(opt.json_set);
    EXPECT_EQ(opt.json_path, "cli.json");
}

TEST(VulkanPerfPaths, JoinsWithoutNormalising) {
    EXPECT_EQ(spv_path("../vulkan", "turbo3"), "../vulkan/turbo3.spv");
    EXPECT_EQ(spv_path("dir/", "qjl_multi"), "dir//qjl_multi.spv");
    EXPECT_EQ(spv_path("", "polar"), "/polar.spv");
}

TEST(VulkanPerfTable, RunsEightyFourDispatchesInFamilyOrder) {
    std::vector<KernelRun> runs;
    for (const BufferGroup &g : kernel_table())
        for (const KernelRun &r : g.runs) runs.push_back(r);
    ASSERT_EQ(runs.size(), 84u);

    std::vector<std::string> want;
    for (const char *k : {"turbo3", "turbo4", "turbo3_tcq"})
        for (int s = 0; s < 3; ++s) {
            want.push_back(k);
            for (int m = 0; m < 5; ++m) want.push_back(std::string(k) + "_multi");
        }
    for (int s = 0; s < 3; ++s) {
        want.push_back("qjl");
        for (int m = 0; m < 5; ++m) want.push_back("qjl_multi");
    }
    // Polar and fused families: each size in turn, both kernels of the family
    // at that size.
    for (int s = 0; s < 3; ++s) {
        want.push_back("polar");
        want.push_back("polar_preht");
    }
    for (int s = 0; s < 3; ++s) {
        want.push_back("fused_attn_qjl_tbq");
        want.push_back("fused_attn_qjl_polar");
    }
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].name, want[i]) << "row " << i;

    // Sizes cycle 512, 4096, 32768 within each kernel of the Turbo family.
    EXPECT_EQ(runs[0].n, 512u);
    EXPECT_EQ(runs[6].n, 4096u);
    EXPECT_EQ(runs[12].n, 32768u);
    EXPECT_EQ(runs[18].n, 512u);
    // The Polar and fused families step through the sizes with both kernels
    // at each size.
    for (int f = 0; f < 2; ++f)
        for (int s = 0; s < 3; ++s)
            for (int k = 0; k < 2; ++k) {
                size_t i = 72 + 6 * f + 2 * s + k;
                EXPECT_EQ(runs[i].n, kSizes[s]) << "row " << i;
            }
    // The multi list 1, 2, 4, 8, 16 follows every single row.
    for (int m = 0; m < 5; ++m) EXPECT_EQ(runs[1 + m].multi, kMulti[m]);
}

TEST(VulkanPerfTable, BuffersLiveForOneSizeOfOneFamily) {
    // Every variant of one size shares one buffer set: single and multi
    // variants in the Turbo and QJL families, polar and polar_preht in the
    // Polar family. The fused kernels differ in their value-buffer size, so
    // each has its own set.
    struct Group {
        std::vector<std::string> names;
        uint32_t n;
    };
    std::vector<Group> got;
    for (const BufferGroup &g : kernel_table()) {
        Group out{{}, g.runs.empty() ? 0u : g.runs[0].n};
        for (const KernelRun &r : g.runs) {
            EXPECT_EQ(r.n, out.n) << r.name;
            out.names.push_back(r.name);
        }
        got.push_back(out);
    }
    ASSERT_EQ(got.size(), 9u + 3u + 3u + 6u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i].names.size(), 6u) << "group " << i;
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(got[12 + s].names, (std::vector<std::string>{"polar", "polar_preht"}));
        EXPECT_EQ(got[12 + s].n, kSizes[s]);
        EXPECT_EQ(got[15 + 2 * s].names, std::vector<std::string>{"fused_attn_qjl_tbq"});
        EXPECT_EQ(got[16 + 2 * s].names, std::vector<std::string>{"fused_attn_qjl_polar"});
        EXPECT_EQ(got[15 + 2 * s].n, kSizes[s]);
        EXPECT_EQ(got[16 + 2 * s].n, kSizes[s]);
    }
}

TEST(VulkanPerfTable, DispatchSizesPushConstantsAndBuffers) {
    const std::vector<BufferGroup> table = kernel_table();
    auto find = [&](const std::string &name, uint32_t n,
                    uint32_t m) -> std::pair<const BufferGroup *, const KernelRun *> {
        for (const BufferGroup &g : table)
            for (const KernelRun &r : g.runs)
                if (r.name == name && r.n == n && r.multi == m) return {&g, &r};
        return {nullptr, nullptr};
    };
    struct Case {
        const char *name;
        uint32_t n, m;
        uint32_t gx, gy;
        bool spec;
        uint32_t heads;
        std::vector<uint64_t> bufs;
        std::vector<uint32_t> push;
    };
    const Case cases[] = {
        {"turbo3", 512, 1, 512, 1, false, 1, {512, 512 * 56 + 16, 2048}, {128, 512, 4, 0, 0}},
        {"turbo3_multi", 4096, 16, 256, 1, true, 1, {512, 4096 * 56 + 16, 16384}, {128, 4096, 4, 0, 0}},
        {"turbo3_multi", 512, 1, 512, 1, true, 1, {512, 512 * 56 + 16, 2048}, {128, 512, 4, 0, 0}},
        {"turbo4_multi", 32768, 8, 4096, 1, true, 1, {512, 32768ull * 72 + 16, 131072}, {128, 32768, 4, 0, 0}},
        {"turbo3_tcq", 4096, 1, 4096, 1, false, 1, {512, 4096 * 52 + 16, 16384, 2048}, {128, 4096, 1, 0, 0}},
        {"turbo3_tcq_multi", 512, 2, 256, 1, true, 1, {512, 512 * 52 + 16, 2048, 2048}, {128, 512, 1, 0, 0}},
        {"qjl", 512, 1, 8, 512, false, 8, {8192, 68 * 512 + 16, 32 * 512}, {8, 2, 512, 256}},
        {"qjl_multi", 32768, 16, 8, 2048, true, 8, {8192, 68ull * 32768 + 16, 32ull * 32768}, {8, 2, 32768, 256}},
        {"polar", 4096, 1, 4096, 1, false, 1, {82 * 4096 + 16, 512, 16384}, {4096, 128, 1, 0, 0, 0}},
        {"polar_preht", 512, 1, 512, 1, false, 1, {82 * 512 + 16, 512, 2048}, {512, 128, 1, 0, 0, 0}},
        {"fused_attn_qjl_tbq",
         512,
         1,
         8,
         1,
         false,
         8,
         {8192, 68 * 512 + 16, 2 * 512 * 56 + 16, 4096},
         {8, 2, 512, 0, 0x3DB50093u, 0}},
        {"fused_attn_qjl_polar",
         32768,
         1,
         8,
         1,
         false,
         8,
         {8192, 68ull * 32768 + 16, 2ull * 32768 * 82 + 16, 4096},
         {8, 2, 32768, 0, 0x3DB50093u, 1, 0}},
    };
    for (const Case &c : cases) {
        auto [g, r] = find(c.name, c.n, c.m);
        ASSERT_NE(r, nullptr) << c.name << " " << c.n << " " << c.m;
        EXPECT_EQ(r->gx, c.gx) << c.name;
        EXPECT_EQ(r->gy, c.gy) << c.name;
        EXPECT_EQ(r->gz, 1u) << c.name;
        EXPECT_EQ(r->use_spec, c.spec) << c.name;
        if (c.spec) {
            EXPECT_EQ(r->spec_value, c.m) << c.name;
        }
        EXPECT_EQ(r->n_heads, c.heads) << c.name;
        EXPECT_EQ(g->buf_bytes, c.bufs) << c.name;
        ASSERT_EQ(r->push.size(), 4 * c.push.size()) << c.name;
        for (size_t i = 0; i < c.push.size(); ++i) EXPECT_EQ(word(r->push, i), c.push[i]) << c.name << " word " << i;
    }
}

TEST(VulkanPerfText, LinesPerFamily) {
    struct Case {
        const char *name;
        LineKind kind;
        uint32_t n, m;
        double us;
        const char *want;
    };
    const Case cases[] = {
        {"turbo3", LineKind::TurboSingle, 512, 1, 12.345, "  turbo3           n_kv=512    multi=1   12.35 us\n"},
        {"turbo3_tcq_multi", LineKind::TurboMulti, 32768, 16, 1.5,
         "  turbo3_tcq_multi n_kv=32768  multi=16  1.50 us\n"},
        {"turbo4_multi", LineKind::TurboMulti, 4096, 2, 100, "  turbo4_multi     n_kv=4096   multi=2   100.00 us\n"},
        {"qjl", LineKind::QjlSingle, 4096, 1, -1, "  qjl              n_tok=4096   multi=1   -1.00 us\n"},
        {"qjl_multi", LineKind::QjlMulti, 512, 8, 0.004, "  qjl_multi        n_tok=512    multi=8   0.00 us\n"},
        {"polar_preht", LineKind::Polar, 32768, 1, 7, "  polar_preht      n_rows=32768  multi=1   7.00 us\n"},
        {"fused_attn_qjl_polar", LineKind::Fused, 512, 1, 3.25,
         "  fused_attn_qjl_polar   n_kv=512               3.25 us\n"},
    };
    for (const Case &c : cases) {
        KernelRun r;
        r.name = c.name;
        r.line = c.kind;
        r.n = c.n;
        r.multi = c.m;
        EXPECT_EQ(format_line(r, c.us), c.want);
    }
}

TEST(VulkanPerfReport, EscapesStringsAndFormatsDoublesLikeAStream) {
    EXPECT_EQ(json_string("llvmpipe (LLVM 15.0.6, 256 bits)"), "\"llvmpipe (LLVM 15.0.6, 256 bits)\"");
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_string(std::string("t\tn\nr\r\x01\x1f", 8)), "\"t\\tn\\nr\\r\\u0001\\u001f\"");
    EXPECT_EQ(json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // bytes >= 0x80 pass through

    struct Case {
        double v;
        const char *want;
    };
    const Case cases[] = {{-1, "-1"},
                          {1, "1"},
                          {310916.39, "310916"},
                          {2807.96, "2807.96"},
                          {0.000012345, "1.2345e-05"},
                          {1234567.0, "1.23457e+06"},
                          {41.0 / 3.0, "13.6667"}};
    for (const Case &c : cases) EXPECT_EQ(json_double(c.v), c.want);
}

TEST(VulkanPerfReport, ExactLayout) {
    DeviceInfo dev;
    dev.name = "GPU \"X\"";
    dev.vendor_id = 4318;
    dev.device_id = 8708;
    dev.subgroup_size = 32;
    dev.timestamp_period_ns = 0.5;
    std::vector<Row> rows(2);
    rows[0].kernel = "turbo3";
    rows[0].n_kv = 512;
    rows[0].us = 12.5;
    rows[1].kernel = "qjl_multi";
    rows[1].n_kv = 4096;
    rows[1].n_heads = 8;
    rows[1].multi = 16;
    rows[1].us = -1;
    EXPECT_EQ(report_json(dev, 3, 0, rows),
              "{\n"
              "  \"device\": \"GPU \\\"X\\\"\",\n"
              "  \"vendorID\": 4318,\n"
              "  \"deviceID\": 8708,\n"
              "  \"subgroupSize\": 32,\n"
              "  \"timestampPeriodNs\": 0.5,\n"
              "  \"runs\": 3, \"warmup\": 0,\n"
              "  \"rows\": [\n"
              "    {\"kernel\": \"turbo3\", \"n_kv\": 512, \"n_heads\": 1, \"multi\": 1, \"us\": 12.5},\n"
              "    {\"kernel\": \"qjl_multi\", \"n_kv\": 4096, \"n_heads\": 8, \"multi\": 16, \"us\": -1}\n"
              "  ]\n"
              "}\n");
}

// The end of a run over one family's rows (the first buffer group of the
// table, as measured): the report written and announced, or status 4 and one
// line when the path cannot be opened (a missing directory, an empty path)
// or the write is lost (a full device); nothing without a path.
TEST(VulkanPerfReport, WrittenOrRefusedWithStatusFour) {
    const std::vector<BufferGroup> table = kernel_table();
    std::vector<Row> rows;
    for (const KernelRun &r : table.front().runs) {
        Row row;
        row.kernel = r.name;
        row.n_kv = r.n;
        row.n_heads = r.n_heads;
        row.multi = r.multi;
        row.us = 2.5;
        rows.push_back(row);
    }
    DeviceInfo dev;
    dev.name = "device";
    char tmpl[] = "/tmp/vulkan_perf_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    struct Case {
        bool json_set;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {true, (dir / "r.json").string(), 0},
        {true, (dir / "no_such_dir" / "r.json").string(), 4},
        {true, "/dev/full", 4},
        {true, "", 4},
        {false, "", 0},
    };
    for (const Case &c : cases) {
        if (c.path == "/dev/full" && !std::filesystem::exists("/dev/full")) continue;
        SCOPED_TRACE("'" + c.path + "'");
        Options opt;
        opt.json_set = c.json_set;
        opt.json_path = c.path;
        opt.runs = 3;
        std::FILE *out = std::tmpfile(), *err = std::tmpfile();
        ASSERT_TRUE(out && err);
        EXPECT_EQ(write_report(opt, dev, rows, out, err), c.status);
        auto text = [](std::FILE *f) {
            std::rewind(f);
            std::string t;
            for (int ch; (ch = std::fgetc(f)) != EOF;) t += static_cast<char>(ch);
            std::fclose(f);
            return t;
        };
        const std::string o = text(out), e = text(err);
        if (!c.json_set) {
            EXPECT_EQ(o + e, "");
        } else if (c.status == 0) {
            EXPECT_EQ(o, "[vulkan_perf] wrote " + c.path + " (" + std::to_string(rows.size()) + " rows)\n");
            EXPECT_EQ(e, "");
            std::ifstream f(c.path);
            std::stringstream ss;
            ss << f.rdbuf();
            EXPECT_EQ(ss.str(), report_json(dev, 3, opt.warmup, rows));
        } else {
            EXPECT_EQ(o, "");
            EXPECT_EQ(e, "[vulkan_perf] cannot write " + c.path + "\n");
        }
    }
    std::filesystem::remove_all(dir);
}
