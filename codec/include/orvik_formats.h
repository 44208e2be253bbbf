/*
 * orvik_formats.h - every storage format of the codec, described once.
 *
 * One table entry per format: its name, the ids other layers record it under,
 * its sizes, roles and domains, and the row functions that write, read and
 * score it. The tensor layer's type traits, the cache's format list, the
 * Python module and the tools take what they know of a format from here, so
 * adding a format is one entry (formats.c) plus its codec functions.
 *
 * The table is constant and lives for the process; entries are returned by
 * pointer and compared by pointer. New fields are only ever appended to
 * struct orvik_format.
 */
#ifndef ORVIK_FORMATS_H
#define ORVIK_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include "orvik_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Roles a format can take in a cache (bit set). */
#define ORVIK_ROLE_KEY 1u
#define ORVIK_ROLE_VALUE 2u

/* The domain a row's codes live in, or its decoder writes. */
typedef enum {
    ORVIK_DOMAIN_INPUT = 0,         /* the caller's values                                   */
    ORVIK_DOMAIN_TURBO_ROTATED = 1, /* orvik_turbo_rotate_forward of the 128-value row        */
    ORVIK_DOMAIN_TRANSFORMED32 = 2, /* per 32 values: fork signs, then the 32-point transform  */
    ORVIK_DOMAIN_HADAMARD128 = 3,   /* orvik_polar_hadamard_inplace of the normalised row     */
    ORVIK_DOMAIN_QJL_SKETCH = 4     /* signs of the 256 projections of the row                */
} orvik_domain;

/*
 * Row functions. n is the number of values: a positive multiple of
 * block_values that is also a multiple of 128 for the 128-value formats.
 * Longer rows are consecutive blocks (each 128 values of a 128-value format
 * with its own rotation, scale or norm). proj is the QJL projection
 * (ORVIK_QJL_PROJECTION_FLOATS floats) for the QJL format, NULL for the
 * codec's default one (orvik_qjl_default_projection); the other formats
 * ignore it. Each returns 1, or 0 without writing for an invalid n (or when
 * the default projection cannot be allocated).
 *
 * quantize: src[0..n) to orvik_format_row_bytes(n) bytes at dst.
 * decode:   the stored row back to floats in decode_domain.
 * dequantize: the stored row back to floats in the input domain; NULL where
 *           the codec has no inverse of the format's rotation.
 * score:    n_rows stored rows of 128 values, row_bytes apart, each scored
 *           against one query of query_floats floats (the query in
 *           decode_domain, or its QJL sketch for the QJL format): out[r] is the
 *           codec's dot of the query with row r. NULL where the codec has no
 *           scorer. Writes nothing when n_rows < 1.
 */
typedef int (*orvik_quantize_fn)(const float *src, void *dst, int64_t n, const float *proj);
typedef int (*orvik_decode_fn)(const void *src, float *dst, int64_t n, const float *proj);
typedef void (*orvik_score_fn)(const float *q, const void *rows, int32_t n_rows, float *out);

typedef struct orvik_format {
    const char *name;      /* the cache's name: "turbo4", "int8", ...                       */
    uint32_t file_id;      /* the id a cache file records; fixed forever, never reused       */
    int32_t type_id;       /* the tensor layer's type id, default (Vulkan, CPU) numbering    */
    int32_t type_id_metal; /* the same type in the Metal numbering                          */
    /* The tensor layer's name of the type, on the one entry whose row functions
     * are that type's (several formats may share a type id); NULL on the others. */
    const char *type_name;
    int32_t type_block;         /* values per block of that tensor type (1, 32 or 128)           */
    uint32_t row_bytes;         /* bytes of 128 values                                           */
    uint32_t block_values;      /* values per independent block: 1, 32 or 128                    */
    uint32_t block_bytes;       /* bytes of one such block                                       */
    uint32_t roles;             /* ORVIK_ROLE_KEY | ORVIK_ROLE_VALUE                              */
    orvik_domain code_domain;   /* where the stored codes live                                   */
    orvik_domain decode_domain; /* what decode writes (and the domain score's query is in)        */
    float bits_per_value;       /* row_bytes * 8 / 128                                            */
    int32_t small_head;         /* the one head size below 128 it takes (64), or 0                */
    int32_t polar_residual;     /* Polar rows written and read with the residual sign bit        */
    uint32_t query_floats;      /* floats of score's query per 128 values: 128, 256 (QJL) or 0   */
    orvik_quantize_fn quantize;
    orvik_decode_fn decode;
    orvik_decode_fn dequantize;
    orvik_score_fn score;
    /* The 16-bit floats a stored row holds (its scales or norms; every value
     * of f16): one every halves_stride bytes from byte halves_offset of the
     * row, bfloat16 when halves_bf16, else binary16. An infinity or a NaN in
     * one of them means the row did not fit the format. */
    uint16_t halves_offset;
    uint16_t halves_stride;
    uint8_t halves_bf16;
} orvik_format;

/* The number of formats, and format i (0 <= i < count; NULL outside). */
ORVIK_API int32_t orvik_format_count(void);
ORVIK_API const orvik_format *orvik_format_at(int32_t i);
/* The format of this name or cache-file id; NULL when there is none. */
ORVIK_API const orvik_format *orvik_format_by_name(const char *name);
ORVIK_API const orvik_format *orvik_format_by_file_id(uint32_t file_id);
/* The entry that defines tensor type type_id (type_name set) in the default
 * (metal = 0) or the Metal numbering; NULL for a type no format defines. */
ORVIK_API const orvik_format *orvik_format_by_type(int32_t type_id, int metal);
/* The format whose rows a tensor of type type_id holds in `role` (one
 * ORVIK_ROLE_ bit), with or without the Polar residual bit: the TBQ3 type
 * holds turbo3 keys and tbq3 values, Q4_POLAR polar or polar_qjl rows. NULL
 * when no format of the type takes that role. */
ORVIK_API const orvik_format *orvik_format_for_role(int32_t type_id, int metal, uint32_t role, int polar_residual);

/* Whether rows of head_dim values are taken: every positive multiple of 128,
 * and small_head. */
ORVIK_API int orvik_format_takes_head(const orvik_format *f, int64_t head_dim);
/* Bytes of a row of n values; 0 for a NULL format or an n its row functions refuse. */
ORVIK_API size_t orvik_format_row_bytes(const orvik_format *f, int64_t n);
/* Writes the comma-separated names of the formats with all bits of `roles`
 * set (0: every format) that take head size head_dim (0: any), as far as
 * `size` allows (always terminated when size > 0); returns the length the
 * whole list needs. */
ORVIK_API size_t orvik_format_names(uint32_t roles, int64_t head_dim, char *buf, size_t size);

/* Seed of the default QJL projection, the one the tensor layer and the cache
 * sketch keys and queries with. */
#define ORVIK_QJL_DEFAULT_SEED 0x51A1C0DEu
/* orvik_qjl_make_projection(ORVIK_QJL_DEFAULT_SEED), made on first use
 * (thread-safe, 128 KiB kept for the life of the process); NULL when it
 * cannot be allocated. */
ORVIK_API const float *orvik_qjl_default_projection(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_FORMATS_H */
