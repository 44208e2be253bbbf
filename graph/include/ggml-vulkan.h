/*
 * ggml-vulkan.h - the Vulkan backend of the tensor layer.
 *
 * Runs the compressed-cache attention operations on a Vulkan device through
 * the system's Vulkan loader, with SPIR-V kernels embedded in the library.
 * Devices are numbered in the order the loader enumerates them. Every call
 * that fails writes one line to stderr and returns an error value; nothing
 * aborts.
 */
#ifndef GGML_VULKAN_H
#define GGML_VULKAN_H

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of Vulkan physical devices; 0 when there is no loader, no driver or
 * no device. */
GGML_API int ggml_backend_vk_get_device_count(void);

/* Writes the device name as Vulkan reports it (NUL-terminated, truncated to
 * description_size - 1 bytes); an empty string for a bad index. */
GGML_API void ggml_backend_vk_get_device_description(int device, char * description, size_t description_size);

/* A backend on device dev_num; NULL (with one stderr line) for a bad index, a
 * device without a compute queue, or a failed Vulkan call. Set
 * ORVIK_VK_VALIDATION=1 to enable the Khronos validation layer and report
 * each of its messages on stderr. The buffers it allocates keep the device
 * alive, so they may be freed before or after the backend. */
GGML_API ggml_backend_t ggml_backend_vk_init(size_t dev_num);

GGML_API bool ggml_backend_is_vk(ggml_backend_t backend);

/* Validation messages (warnings and errors) this backend has received since
 * it was created; 0 when validation is off. */
GGML_API int ggml_backend_vk_validation_messages(ggml_backend_t backend);

#ifdef __cplusplus
}
#endif

#endif /* GGML_VULKAN_H */
