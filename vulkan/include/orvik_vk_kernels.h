/*
 * orvik_vk_kernels.h - the compiled Vulkan compute kernels, embedded.
 *
 * The same SPIR-V that the build writes to <build>/vulkan/NAME.spv. Kernel
 * names: turbo3, turbo3_multi, turbo4, turbo4_multi, turbo3_tcq,
 * turbo3_tcq_multi, qjl, qjl_multi, polar, polar_preht, fused_attn_qjl_tbq,
 * fused_attn_qjl_polar. Their bindings, push constants and dispatch sizes are
 * documented in vulkan/common.glsl.
 */
#ifndef ORVIK_VK_KERNELS_H
#define ORVIK_VK_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The SPIR-V words of kernel `name` and their size in bytes (a multiple of 4),
 * or NULL (size 0) for an unknown name. The data is static and read-only. */
const uint32_t *orvik_vk_kernel_spirv(const char *name, size_t *size_bytes);

/* Number of embedded kernels, and the name of kernel `index` (NULL past the end). */
size_t orvik_vk_kernel_count(void);
const char *orvik_vk_kernel_name(size_t index);

#ifdef __cplusplus
}
#endif

#endif
