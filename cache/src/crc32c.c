/* CRC32C: the SSE4.2 crc32 instruction where the codec's SIMD state says so
 * (orvik_simd_crc32c: the processor has it and the level in use is above
 * portable, so ORVIK_SIMD=portable and the tests' forcing cap it as they cap
 * every kernel), eight-table slicing elsewhere. Both give the same value. */
#include "crc32c.h"

#include "orvik_simd.h"

#include <pthread.h>
#include <string.h>

#if ORVIK_SIMD_X86
#  define CRC_X86 1
#  include <nmmintrin.h>
#else
#  define CRC_X86 0
#endif

/* g_table[t][i] carries byte i through t further zero bytes, which lets eight input bytes be
   folded in one step. */
static uint32_t g_table[8][256];
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void crc_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        g_table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int t = 1; t < 8; t++) g_table[t][i] = (g_table[t - 1][i] >> 8) ^ g_table[0][g_table[t - 1][i] & 0xFF];
}

static uint32_t crc_tables(uint32_t c, const uint8_t * p, size_t n) {
    while (n >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= c; /* little-endian hosts only, as the rest of the project */
        /* The first byte in memory has seven bytes after it and so uses table 7; the last one uses
           table 0. */
        c = g_table[7][lo & 0xFF] ^ g_table[6][(lo >> 8) & 0xFF] ^ g_table[5][(lo >> 16) & 0xFF] ^
            g_table[4][lo >> 24] ^ g_table[3][hi & 0xFF] ^ g_table[2][(hi >> 8) & 0xFF] ^
            g_table[1][(hi >> 16) & 0xFF] ^ g_table[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ g_table[0][(c ^ *p++) & 0xFF];
    return c;
}

#if CRC_X86
__attribute__((target("sse4.2"))) static uint32_t crc_sse42(uint32_t c, const uint8_t * p, size_t n) {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    /* The instruction leaves the upper 32 bits zero, so narrowing loses nothing. */
    c = (uint32_t)c64;
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}
#endif

int crc32c_uses_instruction(void) { return CRC_X86 && orvik_simd_crc32c(); }

uint32_t crc32c_update(uint32_t crc, const void * data, size_t n) {
    const uint8_t * p = data;
    uint32_t c = ~crc;
#if CRC_X86
    if (orvik_simd_crc32c()) return ~crc_sse42(c, p, n);
#endif
    pthread_once(&g_once, crc_init);
    return ~crc_tables(c, p, n);
}

uint32_t crc32c_update_portable(uint32_t crc, const void * data, size_t n) {
    pthread_once(&g_once, crc_init);
    return ~crc_tables(~crc, data, n);
}
