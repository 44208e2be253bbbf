// common.glsl - shared helpers and the calling contract of every kernel.
//
// All kernels: entry point "main", storage buffers of descriptor set 0, one
// push-constant block of 32-bit little-endian words (unsigned unless named a
// float). Blocks are byte-packed, so every block buffer is bound as uint[] and
// read with byte extraction. Every kernel checks at the top that each index it
// derives from the push constants stays inside the bound buffers (.length()),
// and returns without writing when it does not; so any bytes, including the
// all-zero buffers of the benchmark, are safe.
//
// Head layout: query heads head after head; key/value arrays key/value head
// after key/value head, token after token; query head h reads key/value head
// h / (H / KV); outputs head-major. H must be a multiple of KV.
//
// ---------------------------------------------------------------------------
// Turbo family: turbo3, turbo4, turbo3_tcq (+ _multi)
//   binding 0: query, H x 128 floats (rotated / transformed domain, as the
//              codec's dot products take it)
//   binding 1: key rows, KV x n rows (56 / 72 / 52 bytes per row)
//   binding 2: scores, H x n floats, score of head h, key t at h*n + t
//   binding 3: (turbo3_tcq only) the 512-float TCQ codebook
//   push (20 bytes):
//     word 0: head dimension, must be 128
//     word 1: n, keys per key head
//     word 2: R, blocks per row: 4 for turbo3 (14-byte sub-blocks) and turbo4
//             (18-byte sub-blocks), 1 for turbo3_tcq (one 52-byte block)
//     word 3: H, query heads (0 means 1)
//     word 4: KV, key heads (0 means 1)
//   dispatch: single (n, H, 1); multi (ceil(n / m), H, 1)
//   specialisation constant 0 (multi): m, keys per workgroup (0 means 1)
//
// QJL family: qjl (+ _multi)
//   binding 0: query sketches, H x 256 floats
//   binding 1: key sketches, KV x n blocks of 34 bytes
//   binding 2: scores, H x n floats at h*n + t
//   push (16 bytes):
//     word 0: H, query heads (0 means 1)
//     word 1: KV, key heads (0 means 1)
//     word 2: n, tokens per key head
//     word 3: sketch length, must be 256
//   dispatch: single (H, n, 1); multi (H, ceil(n / m), 1)
//   specialisation constant 0 (multi): m, tokens per workgroup (0 means 1)
//
// Polar family: polar, polar_preht
//   binding 0: Polar rows, KV x n rows of 82 bytes
//   binding 1: query, H x 128 floats; polar takes the query as it is,
//              polar_preht the query already put through the unnormalised
//              128-point Walsh-Hadamard transform
//   binding 2: scores, H x n floats at h*n + r
//   push (24 bytes):
//     word 0: n, rows per key head
//     word 1: head dimension, must be 128
//     word 2: use_qjl: non-zero applies the rows' residual sign bit
//     word 3: H, query heads (0 means 1)
//     word 4: KV, key heads (0 means 1)
//     word 5: reserved, pass 0 (ignored)
//   dispatch: (n, H, 1)
//
// Fused family: fused_attn_qjl_tbq, fused_attn_qjl_polar
//   binding 0: query sketches, H x 256 floats
//   binding 1: key sketches, blocks of 34 bytes, token t of key head kv at
//              kv*S + t
//   binding 2: value rows in the same order (56-byte TBQ3 rows / 82-byte
//              Polar rows)
//   binding 3: output, H x 128 floats
//   push, fused_attn_qjl_tbq (24 bytes):
//     word 0: H, query heads (0 means 1)
//     word 1: KV, key/value heads (0 means 1)
//     word 2: n, tokens attended per head (0: nothing is written)
//     word 3: S, token stride between key/value heads (0 means n; else >= n)
//     word 4: float softmax scale
//     word 5: reserved, pass 0 (ignored)
//   push, fused_attn_qjl_polar (28 bytes): words 0-4 as above, then
//     word 5: use_qjl for the value rows
//     word 6: reserved, pass 0 (ignored)
//   dispatch: (H, 1, 1); one workgroup per query head runs the two-pass
//   softmax over all n tokens (maximum, sum of exponentials, weighted values).
// ---------------------------------------------------------------------------

#ifndef ORVIK_COMMON_GLSL
#define ORVIK_COMMON_GLSL

// Byte b of a uint[] buffer (little-endian words).
#define ORVIK_BYTE(buf, b) ((buf[(b) >> 2u] >> (((b) & 3u) * 8u)) & 0xFFu)
// Little-endian 16-bit value at byte b (any alignment).
#define ORVIK_U16(buf, b) (ORVIK_BYTE(buf, b) | (ORVIK_BYTE(buf, (b) + 1u) << 8u))

const uint ORVIK_NO_FIT = 0xFFFFFFFFu;

uint orvik_one_if_zero(uint v) { return v == 0u ? 1u : v; }

// a * b, or ORVIK_NO_FIT when the product does not fit in 32 bits.
uint orvik_mul(uint a, uint b) {
    uint hi, lo;
    umulExtended(a, b, hi, lo);
    return (hi != 0u || lo == ORVIK_NO_FIT) ? ORVIK_NO_FIT : lo;
}

// True when count items of item_bytes bytes fit in a buffer of len_words words.
bool orvik_fits(uint count, uint item_bytes, uint len_words) {
    uint bytes = orvik_mul(count, item_bytes);
    if (bytes == ORVIK_NO_FIT) return false;
    uint words = bytes / 4u + ((bytes & 3u) != 0u ? 1u : 0u);
    return words <= len_words;
}

// ceil(a / b) for b >= 1 without overflow.
uint orvik_ceil_div(uint a, uint b) { return a / b + ((a % b) != 0u ? 1u : 0u); }

// IEEE binary16 bit pattern to float, exact for every input (subnormals,
// infinities and NaN payloads included).
float orvik_half_to_float(uint h) {
    uint s = (h & 0x8000u) << 16u;
    uint e = (h >> 10u) & 0x1Fu;
    uint f = h & 0x3FFu;
    if (e == 31u) return uintBitsToFloat(s | 0x7F800000u | (f << 13u));
    if (e != 0u) return uintBitsToFloat(s | ((e + 112u) << 23u) | (f << 13u));
    if (f == 0u) return uintBitsToFloat(s);
    uint p = uint(findMSB(f));
    return uintBitsToFloat(s | ((103u + p) << 23u) | ((f << (23u - p)) & 0x7FFFFFu));
}

float orvik_bf16_to_float(uint h) { return uintBitsToFloat((h & 0xFFFFu) << 16u); }

#endif
