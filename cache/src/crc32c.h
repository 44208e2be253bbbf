/* CRC32C (Castagnoli, reflected polynomial 0x82F63B78), as iSCSI, ext4 and
 * many file formats use it: crc32c_update(0, "123456789", 9) == 0xE3069283. */
#ifndef ORVIK_KV_CRC32C_H
#define ORVIK_KV_CRC32C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Continues a CRC over n more bytes: start with crc = 0 and feed the result
 * back in for the next piece. */
uint32_t crc32c_update(uint32_t crc, const void * data, size_t n);
/* 1 when crc32c_update now runs the processor's crc32 instruction, 0 when it
 * runs the tables (for tests). */
int crc32c_uses_instruction(void);
/* The table path alone, whatever the processor has (for tests). */
uint32_t crc32c_update_portable(uint32_t crc, const void * data, size_t n);

#ifdef __cplusplus
}
#endif

#endif
