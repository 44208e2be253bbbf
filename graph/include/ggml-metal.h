/*
 * ggml-metal.h - the Metal backend of the tensor layer (Apple platforms).
 *
 * Runs the compressed-cache attention operations on the system's default
 * Metal device with the kernels of metal/. On other platforms the library is
 * built too, and ggml_backend_metal_init returns NULL with one stderr line.
 */
#ifndef GGML_METAL_H
#define GGML_METAL_H

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A backend on the default Metal device; NULL (with one stderr line) when
 * there is none or it cannot be set up. */
GGML_API ggml_backend_t ggml_backend_metal_init(void);

GGML_API bool ggml_backend_is_metal(ggml_backend_t backend);

#ifdef __cplusplus
}
#endif

#endif /* GGML_METAL_H */
