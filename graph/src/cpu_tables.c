/*
 * Fills the half-to-float table and the sign vector once, under pthread_once, however many threads
 * ask first. The accessors build on demand; code that indexes the array directly must have
 * initialised it.
 */
#include "cpu_tables.h"

#include "orvik_codec.h"

#include <pthread.h>
#include <stdint.h>

float cpu_f16[65536];
static float g_polar_signs[128];
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void build(void) {
    for (uint32_t i = 0; i < 65536; i++) cpu_f16[i] = orvik_fp16_to_fp32((uint16_t)i);
    orvik_polar_qjl_signs(g_polar_signs);
}

void cpu_tables_init(void) { pthread_once(&g_once, build); }

const float * cpu_f16_table(void) {
    pthread_once(&g_once, build);
    return cpu_f16;
}

const float * cpu_polar_signs(void) {
    pthread_once(&g_once, build);
    return g_polar_signs;
}
