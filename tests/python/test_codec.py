"""The codec functions over arrays: bit-equal to the C functions (through the
cache, which calls them row by row), shapes kept, any float layout accepted
with the same bits, domains as documented, scores and fused kernels against
NumPy, and clear errors for shapes, dtypes and names."""
import numpy as np
import pytest

import orvik
from conftest import D, rows, to_input_domain, wht

CODEC_FORMATS = list(orvik.ROW_BYTES)
KEY_FORMATS = list(orvik.KEY_FORMATS)
VALUE_FORMATS = list(orvik.VALUE_FORMATS)


@pytest.mark.parametrize("fmt", CODEC_FORMATS)
def test_batched_quantize_is_the_c_function_row_by_row(fmt):
    x = rows((3, 5, D), seed=1)
    b = orvik.quantize(x, fmt)
    assert b.shape == (3, 5, orvik.ROW_BYTES[fmt]) and b.dtype == np.uint8
    # One row at a time gives the same bytes as the batch.
    for i in range(3):
        for j in range(5):
            np.testing.assert_array_equal(orvik.quantize(x[i, j], fmt), b[i, j])
    # The cache stores rows through its own calls into the codec: same bytes.
    role_k = fmt in KEY_FORMATS
    kf = fmt if role_k else "f16"
    vf = fmt if fmt in VALUE_FORMATS else "f16"
    c = orvik.KVCache(5, key_format=kf, value_format=vf, capacity=8, n_threads=2)
    c.append(x, x)
    stored = c.keys() if role_k else c.values()  # [KV, T, bytes]
    np.testing.assert_array_equal(stored.transpose(1, 0, 2), b)
    d = orvik.dequantize(b, fmt)
    assert d.shape == (3, 5, D) and d.dtype == np.float32


@pytest.mark.parametrize("fmt", CODEC_FORMATS)
def test_any_float_layout_gives_the_same_bits(fmt):
    x = rows((6, D), seed=2)
    want = orvik.quantize(x, fmt)
    wide = np.zeros((6, 2 * D), np.float32)
    wide[:, ::2] = x  # a strided view
    np.testing.assert_array_equal(orvik.quantize(wide[:, ::2], fmt), want)
    np.testing.assert_array_equal(orvik.quantize(x.astype(np.float64), fmt), want)
    np.testing.assert_array_equal(orvik.quantize(np.asfortranarray(x), fmt), want)
    np.testing.assert_array_equal(orvik.dequantize(np.ascontiguousarray(want[::-1])[::-1], fmt),
                                  orvik.dequantize(want, fmt))


def test_known_blocks_of_a_zero_row():
    z = np.zeros(D, np.float32)
    sub = bytes([0, 0] + [0] * 8 + [0xFF] * 4)  # scale 0, indices 4 (high bit set)
    assert orvik.quantize(z, "turbo3").tobytes() == sub * 4
    assert orvik.quantize(z, "tbq3").tobytes() == bytes(56)
    assert orvik.quantize(z, "tbq4").tobytes() == bytes(72)
    for fmt in CODEC_FORMATS:
        if fmt != "qjl":  # a zero key's sketch decodes to zero too, but via its norm
            np.testing.assert_array_equal(orvik.dequantize(orvik.quantize(z, fmt), fmt), z)


# Relative L2 reconstruction error in the input domain, worst of 64 rows: the
# format's bits bound it (Lloyd-Max: about 0.18 at 3 bits, 0.09 at 4 bits);
# a row decoded in the wrong domain would be off by about 1.4.
@pytest.mark.parametrize("fmt,bound", [("f16", 1e-3), ("turbo3", 0.25), ("turbo4", 0.13), ("turbo3_tcq", 0.25),
                                       ("tbq3", 0.25), ("tbq4", 0.13), ("polar", 0.17), ("polar_qjl", 0.17)])
def test_round_trip_in_the_input_domain(fmt, bound):
    x = rows((64, D), seed=3)
    back = to_input_domain(orvik.quantize(x, fmt), fmt)
    err = np.linalg.norm(back - x, axis=1) / np.linalg.norm(x, axis=1)
    assert err.max() < bound, err.max()


def test_transforms():
    x = rows((4, D), seed=4)
    r = orvik.turbo_rotate(x)
    np.testing.assert_allclose(np.linalg.norm(r, axis=1), np.linalg.norm(x, axis=1), rtol=1e-5)
    # The documented rotation D2 (H / sqrt(128)) D1 x.
    want = orvik.TURBO_WHT_SIGNS2 * wht(x * orvik.TURBO_WHT_SIGNS1) / np.sqrt(128.0)
    np.testing.assert_allclose(r, want, atol=1e-5)
    np.testing.assert_allclose(orvik.polar_hadamard(orvik.polar_hadamard(x)), 128.0 * x, rtol=1e-4, atol=1e-4)
    assert x.flags.writeable and not orvik.TURBO_WHT_SIGNS1.flags.writeable


@pytest.mark.parametrize("fmt", ["turbo3", "turbo4", "turbo3_tcq", "polar", "polar_qjl"])
def test_score_is_the_dot_with_the_stored_rows(fmt):
    q = rows((3, D), seed=5)
    b = orvik.quantize(rows((2, 7, D), seed=6), fmt)
    s = orvik.score(q, b, fmt)
    assert s.shape == (3, 2, 7)
    # Every score function takes the query in the stored rows' domain
    # (Polar: the input domain; its dequantiser undoes the transform).
    want = np.einsum("qd,rtd->qrt", q.astype(np.float64), orvik.dequantize(b, fmt).astype(np.float64))
    np.testing.assert_allclose(s, want, rtol=1e-5, atol=1e-4)


def test_turbo_scores_of_rotated_queries_approximate_plain_dots():
    q, k = rows((4, D), seed=7), rows((50, D), seed=8)
    exact = q.astype(np.float64) @ k.T.astype(np.float64)
    # Relative error of the score matrix; a query left in the wrong domain
    # gives about 1.4.
    for fmt, tol in (("turbo4", 0.15), ("turbo3", 0.3), ("turbo3_tcq", 0.3)):
        qd = orvik.turbo_rotate(q) if fmt != "turbo4" else None
        if fmt == "turbo4":  # per 32-value chunk: (H32 / sqrt(32)) F q
            c = (q * np.tile(orvik.TBQ_SIGNS_32_FORK, 4)).reshape(4, 4, 32)
            qd = (wht(c) / np.sqrt(32.0)).reshape(4, D).astype(np.float32)
        got = orvik.score(qd, orvik.quantize(k, fmt), fmt)
        rel = np.linalg.norm(got - exact) / np.linalg.norm(exact)
        assert rel < tol, (fmt, rel)


def test_qjl_sketches_scores_and_fused_kernels():
    H, KV, T = 4, 2, 33
    q = rows((H, D), seed=9)
    k, v = rows((KV, T, D), seed=10), rows((KV, T, D), seed=11)
    keys = orvik.quantize(k, "qjl")
    sk = orvik.qjl_sketch(q)
    assert sk.shape == (H, orvik.QJL_PROJ_DIM)
    np.testing.assert_allclose(sk, q @ orvik.qjl_projection(), rtol=1e-4, atol=1e-4)
    scores = orvik.qjl_score(sk, keys)  # head h reads KV head h // 2
    assert scores.shape == (H, T)
    for h in range(H):
        np.testing.assert_array_equal(scores[h], orvik.score(sk[h], keys[h // 2], "qjl"))
    # The score is the query's dot with the decoded sketch.
    deq = orvik.dequantize(keys, "qjl").astype(np.float64)
    np.testing.assert_allclose(scores, np.einsum("hd,htd->ht", q, deq[np.arange(H) // 2]), rtol=1e-3, atol=1e-3)
    # Another projection seed gives other sketches.
    assert not np.array_equal(orvik.quantize(k, "qjl", projection=orvik.qjl_projection(7)), keys)

    scale = 1.0 / np.sqrt(D)
    for name, vfmt, kw in (("tbq3", "tbq3", {}), ("polar", "polar", {"use_qjl": False}),
                           ("polar_qjl", "polar_qjl", {"use_qjl": True})):
        vals = orvik.quantize(v, vfmt)
        if name == "tbq3":
            out = orvik.fused_attn_qjl_tbq3(sk, keys, vals, scale)
        else:
            out = orvik.fused_attn_qjl_polar(sk, keys, vals, scale, **kw)
        s = scores.astype(np.float64) * scale
        w = np.exp(s - s.max(axis=1, keepdims=True))
        w /= w.sum(axis=1, keepdims=True)
        want = np.einsum("ht,htd->hd", w, orvik.dequantize(vals, vfmt).astype(np.float64)[np.arange(H) // 2])
        np.testing.assert_allclose(out, want, atol=1e-4, err_msg=name)


BAD_CALLS = [
    ("unknown format", lambda: orvik.quantize(np.zeros(D, np.float32), "turbo5"), "unknown format 'turbo5'"),
    ("row of 64", lambda: orvik.quantize(np.zeros((2, 64), np.float32), "turbo4"), "[..., 128], not (2, 64)"),
    ("scalar", lambda: orvik.quantize(np.float32(1), "turbo4"), "[..., 128], not ()"),
    ("integer rows", lambda: orvik.quantize(np.zeros(D, np.int32), "turbo4"), "must hold floats, not int32"),
    ("complex rows", lambda: orvik.quantize(np.zeros(D, np.complex64), "turbo4"), "must hold floats"),
    ("not an array", lambda: orvik.quantize("rows", "turbo4"), "must hold floats"),
    ("float blocks", lambda: orvik.dequantize(np.zeros(72, np.float32), "turbo4"), "must be uint8 blocks"),
    ("short blocks", lambda: orvik.dequantize(np.zeros((3, 71), np.uint8), "turbo4"), "[..., 72] for turbo4"),
    ("value format score", lambda: orvik.score(np.zeros(D, np.float32), np.zeros(56, np.uint8), "tbq3"),
     "no score function for tbq3"),
    ("QJL score of a plain query", lambda: orvik.score(np.zeros(D, np.float32), np.zeros(34, np.uint8), "qjl"),
     "[..., 256]"),
    ("projection shape", lambda: orvik.quantize(np.zeros(D, np.float32), "qjl", projection=np.zeros((2, 256))),
     "[128, 256]"),
    ("heads not a multiple", lambda: orvik.qjl_score(np.zeros((3, 256), np.float32), np.zeros((2, 4, 34), np.uint8)),
     "multiple of n_kv_heads"),
    ("values unlike keys", lambda: orvik.fused_attn_qjl_tbq3(np.zeros((2, 256), np.float32),
                                                             np.zeros((2, 4, 34), np.uint8),
                                                             np.zeros((2, 5, 56), np.uint8), 1.0),
     "[2, 4, 56] like the keys"),
]


BAD_CALLS += [
    ("format with a NUL", lambda: orvik.quantize(np.zeros(D, np.float32), "turbo4\0x"), "must not contain a NUL"),
]


@pytest.mark.parametrize("name,call,says", BAD_CALLS, ids=[b[0] for b in BAD_CALLS])
def test_bad_calls_raise_value_error(name, call, says):
    with pytest.raises(ValueError) as e:
        call()
    assert says in str(e.value)


class Refusing:
    """An array-like whose conversion raises its own exception."""

    def __array__(self, *args, **kwargs):
        raise KeyError("no array here")


# Views that read as arrays of 2^40 * 8 rows: every copy of them (to float32,
# to C order) or output for them fails to allocate.
HUGE_ROWS = np.broadcast_to(np.zeros(D, np.float64), (2**40, 8, D))
HUGE_F32 = np.broadcast_to(np.zeros(D, np.float32), (2**40, 8, D))
HUGE_BLOCKS = np.broadcast_to(np.zeros(72, np.uint8), (2**40, 8, 72))

CONVERSION_FAULTS = [
    ("quantize float64", lambda: orvik.quantize(HUGE_ROWS, "turbo4"), MemoryError),
    ("quantize strided float32", lambda: orvik.quantize(HUGE_F32, "f16"), MemoryError),
    ("dequantize", lambda: orvik.dequantize(HUGE_BLOCKS, "turbo4"), MemoryError),
    ("score", lambda: orvik.score(HUGE_F32, np.zeros((1, 72), np.uint8), "turbo4"), MemoryError),
    ("turbo_rotate", lambda: orvik.turbo_rotate(HUGE_ROWS), MemoryError),
    ("qjl_sketch", lambda: orvik.qjl_sketch(HUGE_F32), MemoryError),
    ("projection", lambda: orvik.quantize(np.zeros(D, np.float32), "qjl",
                                          projection=np.broadcast_to(np.zeros(256), (2**40, 128, 256))), MemoryError),
    ("__array__ raising in quantize", lambda: orvik.quantize(Refusing(), "turbo4"), KeyError),
    ("__array__ raising in dequantize", lambda: orvik.dequantize(Refusing(), "turbo4"), KeyError),
]


@pytest.mark.parametrize("name,call,exc", CONVERSION_FAULTS, ids=[c[0] for c in CONVERSION_FAULTS])
def test_failed_conversions_raise_their_own_exception(name, call, exc):
    with pytest.raises(exc):
        call()


def misaligned(a):
    """A copy of `a` whose data start one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    buf = bytearray(a.nbytes + 1)
    m = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    m[...] = a
    assert m.ctypes.data % 2 == 1
    return m


@pytest.mark.parametrize("fmt", CODEC_FORMATS)
def test_misaligned_inputs_give_the_same_bits(fmt):
    x = rows((5, D), 41)
    blocks = orvik.quantize(x, fmt)
    np.testing.assert_array_equal(orvik.quantize(misaligned(x), fmt), blocks)
    np.testing.assert_array_equal(orvik.dequantize(misaligned(blocks), fmt), orvik.dequantize(blocks, fmt))
    if fmt in ("turbo3", "turbo4", "turbo3_tcq", "polar", "polar_qjl"):
        q = rows((3, D), 42)
        np.testing.assert_array_equal(orvik.score(misaligned(q), misaligned(blocks), fmt), orvik.score(q, blocks, fmt))
