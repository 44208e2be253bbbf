/* A compressed KV cache for one layer: prefill, decode, save, load. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvik_kv_cache.h"

/* With 32 query heads over 8 KV heads, four query heads share each KV head. */
#define KV_HEADS 8
#define HEADS 32
#define PROMPT 512

/* The seed shifts only the sine's phase; the cosine term is the same for all three inputs. Values
   stay within about [-1.3, 1.3]. */
static void fill(float *x, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; i++) x[i] = sinf(0.37f * (float)i + (float)seed) + 0.3f * cosf(0.011f * (float)(i * i));
}

int main(int argc, char **argv) {
    orvik_kv_cache_params p = orvik_kv_cache_default_params();
    p.n_kv_heads = KV_HEADS;
    /* The formats are taken from the command line only as a pair; a single argument is ignored and
       both defaults apply. */
    p.key_format = argc > 2 ? argv[1] : "turbo4";
    p.value_format = argc > 2 ? argv[2] : "tbq3";
    p.capacity = 4096;
    orvik_kv_cache *cache, *loaded;
    if (orvik_kv_cache_create(&p, &cache) != ORVIK_KV_OK) {
        fprintf(stderr, "create: %s\n", orvik_kv_last_error());
        return 1;
    }
    /* Prefill: the prompt's keys and values, [tokens][KV heads][128] as a model emits them. */
    float *k = malloc(sizeof(float) * PROMPT * KV_HEADS * 128), *v = malloc(sizeof(float) * PROMPT * KV_HEADS * 128);
    float q[HEADS * 128], out[HEADS * 128], again[HEADS * 128];
    fill(k, (size_t)PROMPT * KV_HEADS * 128, 1);
    fill(v, (size_t)PROMPT * KV_HEADS * 128, 2);
    fill(q, HEADS * 128, 3);
    const float scale = 1.0f / sqrtf(128.0f);
    /* The || chain runs the steps in order and stops at the first failure, so the message printed
       below belongs to that step. The second append passes the start of k and v again, making
       token 513 a repeat of the first prompt token. */
    if (orvik_kv_cache_append(cache, k, v, PROMPT) != ORVIK_KV_OK ||
        /* Decode: one new token, then attention of its 32 query heads over all 513. */
        orvik_kv_cache_append(cache, k, v, 1) != ORVIK_KV_OK ||
        orvik_kv_cache_attend(cache, q, HEADS, 1, scale, 0.0f, 0, out) != ORVIK_KV_OK ||
        orvik_kv_cache_save(cache, "layer0.okv") != ORVIK_KV_OK) {
        fprintf(stderr, "%s\n", orvik_kv_cache_error(cache));
        return 1;
    }
    /* A failed load leaves no cache to ask, so the message comes from orvik_kv_last_error, as for
       create. */
    if (orvik_kv_cache_load("layer0.okv", 0, 0, &loaded) != ORVIK_KV_OK) {
        fprintf(stderr, "load: %s\n", orvik_kv_last_error());
        return 1;
    }
    if (orvik_kv_cache_attend(loaded, q, HEADS, 1, scale, 0.0f, 0, again) != ORVIK_KV_OK) {
        fprintf(stderr, "%s\n", orvik_kv_cache_error(loaded));
        return 1;
    }
    /* The f16 figure is 513 tokens x 8 heads x 512 bytes, where 512 is 128 key and 128 value
       halves: 2101248 bytes. memcmp demands bit-identical outputs, but a difference is only
       printed and the exit code stays 0. */
    printf("%s keys + %s values: %lld tokens in %llu bytes (f16 would take %llu); out[0] = %.6f; "
           "after save and load the output is %s\n",
           p.key_format, p.value_format, (long long)orvik_kv_cache_n_tokens(loaded),
           (unsigned long long)orvik_kv_cache_bytes(loaded), (unsigned long long)(PROMPT + 1) * KV_HEADS * 512,
           (double)out[0], memcmp(out, again, sizeof out) ? "DIFFERENT" : "identical");
    orvik_kv_cache_free(loaded);
    orvik_kv_cache_free(cache);
    free(k);
    free(v);
    remove("layer0.okv");
    return 0;
}
