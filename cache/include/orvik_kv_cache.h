/*
 * orvik_kv_cache.h - a compressed key/value cache for one attention layer.
 *
 * One cache object holds the keys and values of every KV head of one layer,
 * each in a format chosen by name, and runs decode or prefill attention over
 * them through the tensor layer's ggml_flash_attn_ext on its CPU backend.
 *
 *   orvik_kv_cache_params p = orvik_kv_cache_default_params();
 *   p.n_kv_heads = 8; p.key_format = "turbo4"; p.value_format = "tbq3";
 *   p.capacity = 32768;
 *   orvik_kv_cache *c;
 *   if (orvik_kv_cache_create(&p, &c) != ORVIK_KV_OK) puts(orvik_kv_last_error());
 *   orvik_kv_cache_append(c, k, v, n_tokens);           // k, v [n_tokens][8][128]
 *   orvik_kv_cache_attend(c, q, 32, 1, 0.0883883f, 0.0f, 0, out);  // q, out [1][32][128]
 *   orvik_kv_cache_save(c, "layer0.okv");
 *   orvik_kv_cache_free(c);
 *
 * Formats (bytes of a row of 128 values):
 *   keys:   f16 (256), turbo3 (56), turbo4 (72), tbq4 (72), turbo3_tcq (52),
 *           polar (82), polar_qjl (82, with the residual sign bit), qjl (34)
 *   values: f16 (256), tbq3 (56), tbq4 (72), polar (82), polar_qjl (82)
 * Keys and values are chosen independently. QJL keys are sketched with the
 * fixed projection of GGML_QJL_PROJECTION_SEED, the one the attention op
 * sketches queries with. Whether this build's attention op takes a pair is
 * answered by orvik_kv_attend_supported; storing, saving and loading work for
 * every pair.
 *
 * Head sizes: 128 or a multiple of 128 up to 1024 for every format, a row
 * being head_dim / 128 consecutive 128-value rows each quantised on its own
 * (own rotation, scale, norm; QJL sketches each with the same projection);
 * 64 for f16 (128 bytes) and the 32-value block formats tbq3 and tbq4 (two
 * blocks). Attention takes f16 rows of any head size and compressed rows of
 * other sizes than 128 once the tensor layer's op does (until then
 * ORVIK_KV_ERR_UNSUPPORTED).
 *
 * Recent window: with recent = N the newest N tokens of every KV head are
 * kept as float32 rows and a token is quantised when it ages out, to exactly
 * the bytes a cache without the window stores for it. Attention covers the
 * stored tokens and the window in one softmax (both together need the op's
 * float tail, ggml_flash_attn_ext_set_tail; without it such an attend is
 * ORVIK_KV_ERR_UNSUPPORTED). Truncation into the window drops its newest
 * rows, below it empties it; it refills as tokens arrive.
 *
 * Values a format cannot hold are refused, never saturated: append refuses
 * (ORVIK_KV_ERR_ARGUMENT, naming token, KV head and limit) a row holding a
 * NaN or an infinity; for f16 a value that rounds to infinity (|x| >=
 * 65520); for turbo3, turbo4, turbo3_tcq, tbq3, tbq4, polar and polar_qjl a
 * row whose stored scale or norm would pass the largest half (65504). qjl
 * stores a bfloat16 norm and takes every finite row. Rows entering the
 * window are checked on arrival. load refuses stored rows whose half fields
 * hold an infinity or a NaN (ORVIK_KV_ERR_CORRUPT).
 *
 * Memory: at creation the cache reserves address space for `capacity` tokens
 * of every KV head (nothing is committed). Appends commit whole pages as
 * tokens arrive and truncation returns the pages past the new end, so each
 * KV head's rows stay contiguous at a fixed address and nothing stored is
 * ever moved or copied; attention reads the rows where they lie.
 *
 * Errors: every call that can fail returns an orvik_kv_status and, on failure,
 * leaves the cache exactly as it was (a failed append stores no token) and
 * records one message, readable with orvik_kv_cache_error(cache) until the
 * next failing call on that cache, and with orvik_kv_last_error() on the same
 * thread (the only place for a failed create or load). Nothing is printed.
 *
 * Scoring precision: by default attention scores keys with floats (the
 * op's GGML_PREC_F32): the result is within 1e-3 of the attention over the
 * dequantised rows. With int_scores = 1 turbo3, turbo4, tbq4, turbo3_tcq and
 * qjl keys are scored as integer dot products against a query quantised once
 * per call (GGML_PREC_DEFAULT): each score within the bound ggml.h states
 * for the key type (about 2.5-3.4 % of |q| |k| at worst for Turbo3/Turbo4,
 * RMS under 0.1 %), every output within (exp(2 eps) - 1) max |v| + 1e-3 of
 * that attention, eps the worst logit error. Other key types and the recent
 * window give the same bits either way. It is a runtime choice, not stored
 * in files: a load starts with float scores (set it with
 * orvik_kv_cache_set_int_scores). Both give the same bits at every thread
 * count.
 *
 * Threads: a cache runs one CPU backend whose pool (n_threads, started on
 * the first parallel append or attend) quantises appends of many tokens and
 * runs attention; a whole-model cache (below) shares one such backend among
 * all its layers. When the system will not start that many threads the cache
 * runs on fewer and prints nothing. Calls on one cache must not overlap;
 * distinct caches are independent. Results are bit-identical for every
 * thread count.
 */
#ifndef ORVIK_KV_CACHE_H
#define ORVIK_KV_CACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_KV_API __attribute__((visibility("default")))
#else
#  define ORVIK_KV_API
#endif

#define ORVIK_KV_HEAD_DIM 128

typedef enum {
    ORVIK_KV_OK = 0,
    ORVIK_KV_ERR_ARGUMENT = 1,     /* a null pointer, a count or shape out of range, a non-finite input */
    ORVIK_KV_ERR_FORMAT = 2,       /* an unknown format name, a format in the wrong role, a head size it lacks */
    ORVIK_KV_ERR_CAPACITY = 3,     /* more tokens than the cache's capacity */
    ORVIK_KV_ERR_MEMORY = 4,       /* address space, pages or buffers could not be had */
    ORVIK_KV_ERR_IO = 5,           /* the file system refused (the message carries the system's reason) */
    ORVIK_KV_ERR_NOT_A_CACHE = 6,  /* the file does not start like a cache file */
    ORVIK_KV_ERR_TRUNCATED = 7,    /* the file ends before its header says it should */
    ORVIK_KV_ERR_CHECKSUM = 8,     /* a section's CRC32C does not match its bytes */
    ORVIK_KV_ERR_VERSION = 9,      /* a file version this build does not read */
    ORVIK_KV_ERR_UNSUPPORTED = 10, /* a format id or projection this build lacks; a pair the op lacks */
    ORVIK_KV_ERR_CORRUPT = 11,     /* header fields that contradict each other, or bytes past the end */
    ORVIK_KV_ERR_COMPUTE = 12,     /* the attention backend failed */
} orvik_kv_status;

typedef struct orvik_kv_cache orvik_kv_cache;

typedef struct {
    int32_t n_kv_heads;        /* >= 1                                                  */
    int32_t head_dim;          /* 128 or any multiple of 128 up to 1024; 64 for f16, tbq3, tbq4 */
    const char * key_format;   /* a key format name (see above)                         */
    const char * value_format; /* a value format name                                   */
    int64_t capacity;          /* most tokens the cache will hold, >= 1                 */
    int32_t n_threads;         /* worker threads including the caller; 0: one per online processor */
    int32_t recent;            /* newest tokens kept as float32 rows, 0 .. 65536 (see above) */
    int32_t int_scores;        /* 1: integer scoring of turbo3, turbo4, tbq4, turbo3_tcq and qjl keys
                                  (the op's GGML_PREC_DEFAULT, its error bound in ggml.h);
                                  0: float scores (see "Scoring precision" above) */
} orvik_kv_cache_params;

/* n_kv_heads 1, head_dim 128, "f16" keys and values, capacity 4096,
 * n_threads 0, recent 0, int_scores 0. Start from these so that fields added
 * later get their defaults. */
ORVIK_KV_API orvik_kv_cache_params orvik_kv_cache_default_params(void);

/* Creates an empty cache in *out (set to NULL on failure). */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_create(const orvik_kv_cache_params * params, orvik_kv_cache ** out);
/* Releases the cache, its threads and its memory; NULL is ignored. */
ORVIK_KV_API void orvik_kv_cache_free(orvik_kv_cache * cache);

/* Appends n_tokens tokens: k and v hold n_tokens * n_kv_heads rows of
 * head_dim floats, token-major (row of token t, head h at (t * n_kv_heads +
 * h) * head_dim), as a model emits them. Appends of many tokens are quantised
 * on the cache's threads. Refused whole (nothing stored) when the cache would
 * pass its capacity or a row holds a value its format cannot hold (above).
 * n_tokens == 0 does nothing. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_append(orvik_kv_cache * cache, const float * k, const float * v,
                                                   int64_t n_tokens);

/* Attention of n_q query positions for n_heads query heads over every stored
 * token: q holds n_q * n_heads rows of head_dim floats, position-major (row
 * of position i, head h at (i * n_heads + h) * head_dim); out receives the same
 * layout. n_heads must be a multiple of n_kv_heads (head h reads KV head
 * h / (n_heads / n_kv_heads)). Scores are scale * q.k, soft-capped as
 * c * tanh(x / c) when logit_softcap c > 0. With causal != 0 the positions are
 * the last n_q tokens of the cache: position i sees tokens
 * 0 .. n_tokens - n_q + i (run in tiles of 256 positions, each with a mask
 * of only the tokens it sees; truncate releases the mask). The cache must
 * hold at least one token (and n_q tokens when causal). out must not
 * overlap q. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_attend(orvik_kv_cache * cache, const float * q, int32_t n_heads,
                                                   int32_t n_q, float scale, float logit_softcap, int causal,
                                                   float * out);

/* Keeps the first n_tokens tokens and drops the rest (0 <= n_tokens <= the
 * tokens held); pages wholly past the new end are returned to the system. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_truncate(orvik_kv_cache * cache, int64_t n_tokens);

/* Writes the cache to path atomically: a temporary file in the same
 * directory, written, flushed to disk and renamed over path, then the
 * directory flushed. A crash or a failure leaves the old file or the new one
 * whole, never a mix; a failure removes the temporary file. A path that
 * exists and is not a regular file is refused; a symbolic link is followed
 * (the file it points to is replaced; a dangling link is refused); the new
 * file keeps the old one's permission bits. Temporary files are named
 * "<name>.tmp.<pid>.<n>" (name cut to fit NAME_MAX); a save removes those of
 * its target whose process no longer runs. The cache is not const: a failure
 * records its message in it. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_save(orvik_kv_cache * cache, const char * path);

/* Loads a cache written by orvik_kv_cache_save into *out (NULL on failure).
 * capacity 0 takes the tokens stored plus a growth allowance of up to 65536
 * tokens, as many as fit in 1 GiB of address space (at least one), at most
 * the capacity the file records (a header cannot make the load reserve
 * more than its tokens justify); otherwise it must be at least the tokens stored; n_threads as at
 * creation. Stored rows that append would refuse are refused. Every byte is checked
 * before the cache is handed out: a file that is not a cache, truncated, with
 * a flipped bit, of an unknown version or with a format this build lacks is
 * refused with its own status. Nothing past the file's end is read. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_load(const char * path, int64_t capacity, int32_t n_threads,
                                                 orvik_kv_cache ** out);
/* The same over a file image in memory: reads data[0 .. size) and nothing else. */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_load_memory(const void * data, size_t size, int64_t capacity,
                                                        int32_t n_threads, orvik_kv_cache ** out);

/* Bytes of what the cache holds: n_stored * n_kv_heads * (key + value row
 * bytes), every scale and norm included (they live inside the rows), plus
 * the window's float rows (8 * head_dim bytes per token and head). */
ORVIK_KV_API uint64_t orvik_kv_cache_bytes(const orvik_kv_cache * cache);
/* Bytes of pages committed for rows (whole pages per KV head, keys and values). */
ORVIK_KV_API uint64_t orvik_kv_cache_committed_bytes(const orvik_kv_cache * cache);
/* Bytes of address space reserved for the capacity (the rows and the window). */
ORVIK_KV_API uint64_t orvik_kv_cache_reserved_bytes(const orvik_kv_cache * cache);
/* Size of the file orvik_kv_cache_save would write now. */
ORVIK_KV_API uint64_t orvik_kv_cache_file_bytes(const orvik_kv_cache * cache);

ORVIK_KV_API int64_t orvik_kv_cache_n_tokens(const orvik_kv_cache * cache);
ORVIK_KV_API int64_t orvik_kv_cache_capacity(const orvik_kv_cache * cache);
ORVIK_KV_API int32_t orvik_kv_cache_n_kv_heads(const orvik_kv_cache * cache);
/* The threads asked for until the first parallel append or attend starts
 * them, then the threads running (fewer when the system would not start
 * that many; nothing is printed). */
ORVIK_KV_API int32_t orvik_kv_cache_n_threads(const orvik_kv_cache * cache);
ORVIK_KV_API int32_t orvik_kv_cache_head_dim(const orvik_kv_cache * cache);
ORVIK_KV_API int32_t orvik_kv_cache_recent(const orvik_kv_cache * cache);
/* 1 when attention scores Turbo/TBQ4/TCQ keys as integers, 0 for float
 * scores (0 for NULL). */
ORVIK_KV_API int32_t orvik_kv_cache_int_scores(const orvik_kv_cache * cache);
/* Sets the scoring precision of later attends: on 1 or 0; any other value
 * is ORVIK_KV_ERR_ARGUMENT (nothing changed). */
ORVIK_KV_API orvik_kv_status orvik_kv_cache_set_int_scores(orvik_kv_cache * cache, int32_t on);
/* Tokens stored quantised: n_tokens minus those in the recent window. */
ORVIK_KV_API int64_t orvik_kv_cache_n_stored(const orvik_kv_cache * cache);
ORVIK_KV_API const char * orvik_kv_cache_key_format(const orvik_kv_cache * cache);
ORVIK_KV_API const char * orvik_kv_cache_value_format(const orvik_kv_cache * cache);

/* The stored rows of one KV head: n_stored rows of the format's row bytes
 * (head_dim / 128 blocks of the 128-value row, or the head-64 row), back to
 * back, at an address fixed for the cache's life. Readable up to the tokens
 * stored; NULL for a head out of range. values != 0 picks the values. */
ORVIK_KV_API const void * orvik_kv_cache_rows(const orvik_kv_cache * cache, int values, int32_t head);
/* The recent window of one KV head: n_tokens - n_stored rows of head_dim
 * floats, oldest first, valid until the next append or truncate; NULL
 * without a window or for a head out of range. */
ORVIK_KV_API const float * orvik_kv_cache_window(const orvik_kv_cache * cache, int values, int32_t head);

/* The message of the last failed call on this cache ("" when none failed). */
ORVIK_KV_API const char * orvik_kv_cache_error(const orvik_kv_cache * cache);
/* The message of the last failed call of this thread ("" when none failed);
 * the only message of a failed create or load. */
ORVIK_KV_API const char * orvik_kv_last_error(void);
/* A fixed name for a status, e.g. "ORVIK_KV_ERR_CHECKSUM". */
ORVIK_KV_API const char * orvik_kv_status_name(orvik_kv_status status);

/* Formats by index, 0 .. orvik_kv_format_count() - 1. */
typedef struct {
    const char * name;
    uint32_t row_bytes; /* bytes of one 128-value row */
    int32_t key;        /* usable for keys            */
    int32_t value;      /* usable for values          */
} orvik_kv_format_info;
ORVIK_KV_API int32_t orvik_kv_format_count(void);
/* Fills *info for format i; ORVIK_KV_ERR_ARGUMENT when i is out of range. */
ORVIK_KV_API orvik_kv_status orvik_kv_format_get(int32_t i, orvik_kv_format_info * info);
/* 1 when this build's attention op takes keys and values of these formats,
 * 0 when it does not or a name is unknown. */
ORVIK_KV_API int32_t orvik_kv_attend_supported(const char * key_format, const char * value_format);

/* ------------------------------------------------------------------------ */
/* Whole-model cache                                                        */
/* ------------------------------------------------------------------------ */
/*
 * Every layer of one sequence in one object: n_layers layer caches of the
 * same shape and formats, one CPU backend and one thread pool shared by all
 * of them (appends and attention of every layer run on the same threads).
 * Calls on one model must not overlap; distinct models are independent.
 */
typedef struct orvik_kv_model orvik_kv_model;

typedef struct {
    int32_t n_layers;   /* 1 .. 1024                                      */
    int32_t n_kv_heads; /* as the layer cache's                           */
    int32_t head_dim;
    const char * key_format;
    const char * value_format;
    int64_t capacity;  /* tokens per layer                               */
    int32_t n_threads; /* threads of the one pool, the caller counted; 0: one per online processor */
    int32_t recent;
    int32_t int_scores; /* as the layer cache's: 1 integer, 0 float scores */
} orvik_kv_model_params;

/* n_layers 1, otherwise as orvik_kv_cache_default_params. */
ORVIK_KV_API orvik_kv_model_params orvik_kv_model_default_params(void);
/* Creates the model cache and starts its threads. */
ORVIK_KV_API orvik_kv_status orvik_kv_model_create(const orvik_kv_model_params * params, orvik_kv_model ** out);
ORVIK_KV_API void orvik_kv_model_free(orvik_kv_model * model);

/* orvik_kv_cache_append / _attend on layer `layer` (0 .. n_layers - 1). */
ORVIK_KV_API orvik_kv_status orvik_kv_model_append(orvik_kv_model * model, int32_t layer, const float * k,
                                                   const float * v, int64_t n_tokens);
ORVIK_KV_API orvik_kv_status orvik_kv_model_attend(orvik_kv_model * model, int32_t layer, const float * q,
                                                   int32_t n_heads, int32_t n_q, float scale, float logit_softcap,
                                                   int causal, float * out);
/* Truncates every layer to n_tokens; refused whole (nothing changed) when a
 * layer holds fewer. */
ORVIK_KV_API orvik_kv_status orvik_kv_model_truncate(orvik_kv_model * model, int64_t n_tokens);

/* Writes every layer to one file, atomically as orvik_kv_cache_save: a
 * versioned header with its CRC32C, then per layer its byte count and the
 * layer's own image (header, key, value and window sections, each with its
 * CRC32C). */
ORVIK_KV_API orvik_kv_status orvik_kv_model_save(orvik_kv_model * model, const char * path);
/* Loads a file of orvik_kv_model_save, every byte checked as the layer
 * load checks its own; capacity and n_threads as there (capacity 0: each
 * layer's tokens plus the layer load's growth allowance). */
ORVIK_KV_API orvik_kv_status orvik_kv_model_load(const char * path, int64_t capacity, int32_t n_threads,
                                                 orvik_kv_model ** out);
ORVIK_KV_API orvik_kv_status orvik_kv_model_load_memory(const void * data, size_t size, int64_t capacity,
                                                        int32_t n_threads, orvik_kv_model ** out);

ORVIK_KV_API int32_t orvik_kv_model_n_layers(const orvik_kv_model * model);
/* Tokens of one layer (0 for a layer out of range). */
ORVIK_KV_API int64_t orvik_kv_model_n_tokens(const orvik_kv_model * model, int32_t layer);
/* Sums over the layers, as the layer cache's. */
ORVIK_KV_API uint64_t orvik_kv_model_bytes(const orvik_kv_model * model);
ORVIK_KV_API uint64_t orvik_kv_model_committed_bytes(const orvik_kv_model * model);
ORVIK_KV_API uint64_t orvik_kv_model_file_bytes(const orvik_kv_model * model);
/* The smallest capacity of the layers (they share it unless loaded with
 * capacity 0 from layers of different lengths). */
ORVIK_KV_API int64_t orvik_kv_model_capacity(const orvik_kv_model * model);
ORVIK_KV_API int32_t orvik_kv_model_n_kv_heads(const orvik_kv_model * model);
ORVIK_KV_API int32_t orvik_kv_model_head_dim(const orvik_kv_model * model);
ORVIK_KV_API int32_t orvik_kv_model_recent(const orvik_kv_model * model);
/* The scoring precision of every layer (as orvik_kv_cache_int_scores), and
 * its setter for every layer at once (a load starts at 0). */
ORVIK_KV_API int32_t orvik_kv_model_int_scores(const orvik_kv_model * model);
ORVIK_KV_API orvik_kv_status orvik_kv_model_set_int_scores(orvik_kv_model * model, int32_t on);
/* The threads running in the model's one pool, the caller counted. */
ORVIK_KV_API int32_t orvik_kv_model_n_threads(const orvik_kv_model * model);
ORVIK_KV_API const char * orvik_kv_model_key_format(const orvik_kv_model * model);
ORVIK_KV_API const char * orvik_kv_model_value_format(const orvik_kv_model * model);
/* Layer i's cache, borrowed: valid until the model is freed; it runs on the
 * model's threads. Do not free it. NULL for i out of range. */
ORVIK_KV_API orvik_kv_cache * orvik_kv_model_layer(orvik_kv_model * model, int32_t i);
/* The message of the last failed call on this model ("" when none). */
ORVIK_KV_API const char * orvik_kv_model_error(const orvik_kv_model * model);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_KV_CACHE_H */
