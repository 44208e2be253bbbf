"""orvik: compressed key/value-cache formats for transformer attention.

Two layers:

* Codec functions over arrays of 128-value rows (float32 ``[..., 128]`` in,
  ``uint8`` blocks ``[..., row_bytes]`` out), bit for bit the C codec:
  :func:`quantize`, :func:`dequantize`, :func:`score`, the QJL sketches and
  scores, the Polar transform, and the two fused decode-attention kernels.
* :class:`KVCache`, one attention layer's cache: ``append`` keys and values as
  a model emits them (``layout="thd"``: ``[tokens, n_kv_heads, 128]``, or
  ``layout="bhtd"``: ``[1, n_kv_heads, tokens, 128]``), ``attend`` for one or
  several query positions (``[n_heads, 128]`` or ``[positions, n_heads,
  128]``, optionally into an ``out=`` buffer), ``truncate``, ``save`` and
  ``KVCache.load``; head sizes of 64 and multiples of 128 and a float32
  window of the newest tokens (``head_dim=``, ``recent=``).
* :class:`ModelCache`, every layer of one sequence on one thread pool: the
  same calls with a layer index first, ``truncate``, ``save`` and
  ``ModelCache.load`` of all layers in one file.

Inputs: NumPy arrays, objects with DLPack (``__dlpack__``: PyTorch CPU
tensors and others, without importing them) or with the array protocol, of
float32, float16, bfloat16 (DLPack, or a NumPy dtype named ``bfloat16`` such
as ml_dtypes') or float64. Float32 input that is C-contiguous and aligned is
read where it lies; anything else is converted to float32 here (appends a
chunk of tokens at a time). Tensors that require grad are refused (pass
``t.detach()``). Results are NumPy arrays (``torch.from_numpy`` wraps them
without a copy).

Errors: bad shapes, dtypes, format names and strings with a NUL raise
``ValueError``; an append past the capacity raises :class:`CacheFullError`
(a ``ValueError``; nothing is stored); file problems raise
:class:`CacheFileError` (an ``OSError``) whose ``status`` names the C status,
e.g. ``"ORVIK_KV_ERR_CHECKSUM"``; an input whose conversion fails raises that
failure's own exception (``MemoryError``, or whatever its ``__array__``
raised).

Dequantised rows are in each format's stored domain: turbo3 and turbo3_tcq in
the Turbo-rotated domain y = D2 (H / sqrt(128)) D1 x (:func:`turbo_rotate`;
D1, D2 are ``TURBO_WHT_SIGNS1``, ``TURBO_WHT_SIGNS2``), turbo4 with each
32-value chunk as (H32 / sqrt(32)) F x (F is ``TBQ_SIGNS_32_FORK``), the
others in the input domain. :func:`score` takes the
query in the same domain as the stored rows (QJL: query sketches from
:func:`qjl_sketch`). The cache's ``attend`` takes plain queries.
"""

from ._orvik import (
    HEAD_DIM,
    KEY_FORMATS,
    QJL_PROJ_DIM,
    QJL_PROJECTION_SEED,
    ROW_BYTES,
    TBQ_SIGNS_32_FORK,
    TURBO_WHT_SIGNS1,
    TURBO_WHT_SIGNS2,
    VALUE_FORMATS,
    CacheFileError,
    CacheFullError,
    KVCache,
    ModelCache,
    attend_supported,
    dequantize,
    fused_attn_qjl_polar,
    fused_attn_qjl_tbq3,
    polar_hadamard,
    qjl_projection,
    qjl_score,
    qjl_sketch,
    quantize,
    score,
    turbo_rotate,
)

__all__ = [
    "HEAD_DIM",
    "KEY_FORMATS",
    "QJL_PROJ_DIM",
    "QJL_PROJECTION_SEED",
    "ROW_BYTES",
    "TBQ_SIGNS_32_FORK",
    "TURBO_WHT_SIGNS1",
    "TURBO_WHT_SIGNS2",
    "VALUE_FORMATS",
    "CacheFileError",
    "CacheFullError",
    "KVCache",
    "ModelCache",
    "attend_supported",
    "dequantize",
    "fused_attn_qjl_polar",
    "fused_attn_qjl_tbq3",
    "polar_hadamard",
    "qjl_projection",
    "qjl_score",
    "qjl_sketch",
    "quantize",
    "score",
    "turbo_rotate",
]

__version__ = "0.1.0"
