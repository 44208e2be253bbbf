// The two CPU checks end to end: their lines on stdout and exit status 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgRun {
    std::string out;
    // The exit code, or -1 if the command could not be started or did not exit normally.
    int status;
};

ProgRun run(const char *path) {
    ProgRun r{"", -1};
    // The emulator prefix is joined to the quote at compile time, so it must be a string literal.
    // The quotes keep a path with spaces in one piece.
    std::string cmd = std::string(ORVIK_TEST_EMULATOR "'") + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.out += buf;
    // Output is read to its end first, so the program is not cut off while still writing. The
    // result is a wait status, not an exit code, and has to be unpacked.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Programs, QjlThreadCheckPasses) {
    ProgRun r = run(QJL_THREAD_CHECK);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("[ATTN_SCORE_QJL] n_out=24576  bit-mismatches=0  max_abs_diff=0  any_nan=no  ref_all_zero=no\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("[FUSED_ATTN_QJL_TBQ] n_out=32768  bit-mismatches=0  max_abs_diff=0  any_nan=no  ref_all_zero=no\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("MT-VS-ST: PASS (bit-identical, no NaN)\n"), std::string::npos) << r.out;
}

TEST(Programs, CpuPolarAttnProbePasses) {
    ProgRun r = run(CPU_POLAR_ATTN_PROBE);
    EXPECT_EQ(r.status, 0) << r.out;
    // The match stops at the nonzero count, leaving that number free to vary.
    EXPECT_NE(r.out.find("[cpu-polar-attn-probe] n_out=65536  nan=0  inf=0  nonzero="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CPU-POLAR-ATTN-PROBE: PASS\n"), std::string::npos) << r.out;
}

}  // namespace
