/* The Metal backend where there is no Metal: every init reports it and
 * returns NULL. */
#include "ggml-metal.h"

#include <stdio.h>

ggml_backend_t ggml_backend_metal_init(void) {
    fprintf(stderr, "[ggml-metal] Metal is not available on this platform\n");
    return NULL;
}

bool ggml_backend_is_metal(ggml_backend_t backend) {
    (void)backend;
    return false;
}
