"""orvik.KVCache: attention against NumPy softmax attention, accounting and
truncation, errors as exceptions with the C message, save -> load with
identical attention bits, the file-fault table, PyTorch tensors, threads."""
import struct
import threading
import tracemalloc

import numpy as np
import pytest

import orvik
from conftest import BFLOAT16, D, DLPackTensor, bfloat16_bits, rows, softmax_attention, to_input_domain
from test_codec import HUGE_ROWS, Refusing, misaligned

SCALE = 1.0 / np.sqrt(D)


def filled(kf="f16", vf="f16", kv=2, tokens=40, capacity=None, seed=1, **kw):
    c = orvik.KVCache(kv, key_format=kf, value_format=vf, capacity=capacity or max(tokens, 256), **kw)
    k, v = rows((tokens, kv, D), seed), rows((tokens, kv, D), seed + 1)
    c.append(k, v)
    return c, k, v


def decoded(c):
    """The cache's rows back in the input domain, token-major like append's input."""
    k = to_input_domain(c.keys(), c.key_format).transpose(1, 0, 2)
    v = to_input_domain(c.values(), c.value_format).transpose(1, 0, 2)
    return k, v


ATTN_CASES = [
    # kv, heads, positions, tokens, causal, softcap
    (2, 4, None, 37, False, 0.0),
    (1, 3, 3, 20, True, 0.0),
    (2, 2, 9, 9, True, 0.0),
    (2, 8, 2, 300, False, 3.0),
]


@pytest.mark.parametrize("kv,heads,positions,tokens,causal,softcap", ATTN_CASES)
def test_f16_attend_matches_numpy(kv, heads, positions, tokens, causal, softcap):
    c, k, v = filled(kv=kv, tokens=tokens)
    shape = (heads, D) if positions is None else (positions, heads, D)
    q = rows(shape, 7, 0.5)
    out = c.attend(q, causal=causal, softcap=softcap)
    assert out.shape == q.shape and out.dtype == np.float32
    q3 = q[None] if positions is None else q
    # F16 rows, compared with attention over the unrounded floats: the
    # halves' rounding (2^-11 relative) moves outputs of order one by ~1e-3.
    want = softmax_attention(q3, k, v, SCALE, causal, softcap)
    np.testing.assert_allclose(out.reshape(want.shape), want, atol=3e-3)
    # Over the stored halves themselves only the op's float sums remain.
    kd, vd = decoded(c)
    np.testing.assert_allclose(out.reshape(want.shape), softmax_attention(q3, kd, vd, SCALE, causal, softcap),
                               atol=2e-5)
    assert np.array_equal(c.attend(q, scale=SCALE, causal=causal, softcap=softcap), out)


PAIRS = [(kf, vf) for kf in orvik.KEY_FORMATS for vf in orvik.VALUE_FORMATS]
# |score error| / (|q| |k|) of the keys the op scores as integers (ggml.h; TCQ's with room).
# QJL's is relative to the keys' stored norms (the bfloat16 beside the sign bits).
INT_SCORE_BOUND = {"turbo3": 0.0248, "turbo4": 0.0341, "tbq4": 0.0341, "turbo3_tcq": 2e-3, "qjl": 0.0645}


@pytest.mark.parametrize("kf,vf", PAIRS, ids=[f"{k}-{v}" for k, v in PAIRS])
def test_every_pair_attends_over_its_decoded_rows(kf, vf):
    c, k, _ = filled(kf, vf, kv=2, tokens=70)
    q = rows((2, 4, D), 8, 0.5)
    if not orvik.attend_supported(kf, vf):
        with pytest.raises(ValueError, match=f"does not take {kf} keys with {vf} values"):
            c.attend(q, causal=True)
        pytest.skip(f"this build's attention op does not take {kf} keys with {vf} values")
    kd, vd = decoded(c)
    want = softmax_attention(q, kd, vd, SCALE, True)
    # The op's accuracy contract: 1e-3 absolute against the decoded rows.
    floats = c.attend(q, causal=True)
    np.testing.assert_allclose(floats, want, atol=1e-3)
    # Integer scores: keys scored as integers move by no more than a score
    # error of beta |q| |k| allows; every other key keeps the float bits.
    assert c.int_scores is False
    c.int_scores = True
    ints = c.attend(q, causal=True)
    beta = INT_SCORE_BOUND.get(kf, 0.0)
    if beta == 0.0:
        assert np.array_equal(ints, floats)
    else:
        assert not np.array_equal(ints, floats)
        if kf == "qjl":
            norms = orvik.quantize(k, "qjl")[..., 32:34].copy().view(np.uint16).astype(np.uint32) << 16
            kmax = np.abs(norms.view(np.float32)).max()
        else:
            kmax = np.linalg.norm(kd, axis=-1).max()
        eps = SCALE * beta * np.linalg.norm(q, axis=-1).max() * kmax
        np.testing.assert_allclose(ints, want, atol=np.expm1(2 * eps) * np.abs(vd).max() + 1e-3)


def test_nbytes_len_and_truncate():
    c, k, v = filled("turbo4", "tbq3", kv=4, tokens=100, capacity=1000)
    assert len(c) == c.n_tokens == 100
    assert c.nbytes == 100 * 4 * (72 + 56)
    assert c.committed_bytes >= c.nbytes and c.reserved_bytes >= 1000 * 4 * (72 + 56)
    keys = c.keys()
    c.truncate(60)
    assert len(c) == 60 and c.nbytes == 60 * 4 * 128
    c.append(k[60:], v[60:])
    np.testing.assert_array_equal(c.keys(), keys)
    c.truncate(0)
    assert c.committed_bytes == 0 and c.keys().shape == (4, 0, 72)
    assert repr(c) == "KVCache(n_kv_heads=4, key_format='turbo4', value_format='tbq3', tokens=0/1000)"


BAD = [
    ("k with the wrong heads", lambda c: c.append(np.zeros((3, 3, D), np.float32), np.zeros((3, 3, D), np.float32)),
     "k must have shape [tokens, 2, 128] (token-major), not (3, 3, 128)"),
    ("one token without its axis", lambda c: c.append(np.zeros((2, D), np.float32), np.zeros((2, D), np.float32)),
     "not (2, 128)"),
    ("k and v of other lengths", lambda c: c.append(np.zeros((3, 2, D), np.float32), np.zeros((4, 2, D), np.float32)),
     "the same tokens"),
    ("integer keys", lambda c: c.append(np.zeros((1, 2, D), np.int64), np.zeros((1, 2, D), np.float32)),
     "must hold floats, not int64"),
    ("past capacity", lambda c: c.append(np.zeros((7, 2, D), np.float32), np.zeros((7, 2, D), np.float32)),
     "append of 7 tokens to a cache holding 4 of 10"),
    ("a NaN value", lambda c: c.append(np.zeros((1, 2, D), np.float32), np.full((1, 2, D), np.nan, np.float32)),
     "value row of token 0, KV head 0 holds a NaN"),
    ("q heads not a multiple", lambda c: c.attend(np.zeros((3, D), np.float32)), "3 query heads"),
    ("q of one row", lambda c: c.attend(np.zeros(D, np.float32)), "[n_heads, 128] or [positions, n_heads, 128]"),
    ("causal past the tokens", lambda c: c.attend(np.zeros((5, 2, D), np.float32), causal=True), "only 4 tokens"),
    ("negative soft-cap", lambda c: c.attend(np.zeros((2, D), np.float32), softcap=-1.0), "soft-cap"),
    ("truncate past the end", lambda c: c.truncate(5), "truncate to 5 tokens: the cache holds 4"),
    # The capacity is checked before the input is converted: a copy of this one would take a PiB.
    ("past capacity, huge", lambda c: c.append(HUGE_ROWS[:, :2], HUGE_ROWS[:, :2]),
     f"append of {2**40} tokens to a cache holding 4 of 10"),
    ("save to a path with a NUL", lambda c: c.save("layer\0.okv"), "path must not contain a NUL"),
]


@pytest.mark.parametrize("name,call,says", BAD, ids=[b[0] for b in BAD])
def test_bad_calls_raise_value_error_and_change_nothing(name, call, says, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c, _, _ = filled(kv=2, tokens=4, capacity=10)
    keys = c.keys()
    with pytest.raises(ValueError) as e:
        call(c)
    assert says in str(e.value)
    assert len(c) == 4
    np.testing.assert_array_equal(c.keys(), keys)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("kwargs,says", [
    ({"key_format": "tbq3"}, "'tbq3' is not a key format"),
    ({"value_format": "qjl"}, "'qjl' is not a value format"),
    ({"head_dim": 96}, "head size 96 is not supported"),
    ({"capacity": 0}, "capacity is 0 tokens"),
    ({"key_format": "f16\0junk"}, "key_format must not contain a NUL"),
    ({"value_format": "tbq3\0"}, "value_format must not contain a NUL"),
    ({"int_scores": 2}, "int_scores must be True or False, not 2"),
])
def test_bad_caches_raise_value_error(kwargs, says):
    with pytest.raises(ValueError, match=says.replace("(", r"\(").replace(")", r"\)")):
        orvik.KVCache(2, **kwargs)
    with pytest.raises(ValueError, match="empty cache"):
        orvik.KVCache(1).attend(np.zeros((1, D), np.float32))
    for call in (lambda: orvik.KVCache.load("layer\0.okv"), lambda: orvik.attend_supported("f16\0", "f16")):
        with pytest.raises(ValueError, match="must not contain a NUL"):
            call()
    c = orvik.KVCache(1, int_scores=True)
    with pytest.raises(TypeError, match="int_scores must be True or False, not 'yes'"):
        c.int_scores = "yes"
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        orvik.KVCache(1, "turbo4", "tbq3", 16, 1, 128, 0, True)  # int_scores is keyword-only
    assert c.int_scores is True


UNMADE_CALLS = [
    ("len", len),
    ("n_tokens", lambda c: c.n_tokens),
    ("nbytes", lambda c: c.nbytes),
    ("key_format", lambda c: c.key_format),
    ("repr", repr),
    ("append", lambda c: c.append(np.zeros((1, 1, D), np.float32), np.zeros((1, 1, D), np.float32))),
    ("attend", lambda c: c.attend(np.zeros((1, D), np.float32))),
    ("truncate", lambda c: c.truncate(0)),
    ("keys", lambda c: c.keys()),
    ("save", lambda c: c.save("unmade.okv")),
]


@pytest.mark.parametrize("name,call", UNMADE_CALLS, ids=[u[0] for u in UNMADE_CALLS])
def test_a_cache_made_without_init_refuses_every_call(name, call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = orvik.KVCache.__new__(orvik.KVCache)
    with pytest.raises(TypeError, match="without __init__"):
        call(c)
    assert not (tmp_path / "unmade.okv").exists()
    with pytest.raises(TypeError, match="expected an orvik.KVCache"):
        orvik.KVCache.append(object(), np.zeros((1, 1, D), np.float32), np.zeros((1, 1, D), np.float32))


def test_array_inputs_that_fail_or_lie_unaligned():
    c, k, v = filled("turbo4", "tbq3", kv=2, tokens=30)
    # Unaligned floats are copied before the codec reads them: the same bits.
    m = orvik.KVCache(2, key_format="turbo4", value_format="tbq3", capacity=64)
    m.append(misaligned(k), misaligned(v))
    np.testing.assert_array_equal(m.keys(), c.keys())
    np.testing.assert_array_equal(m.values(), c.values())
    q = rows((4, D), 43)
    np.testing.assert_array_equal(m.attend(misaligned(q)), c.attend(q))
    # An __array__ that raises is what the caller sees, and nothing is stored.
    for call in (lambda: m.append(Refusing(), v), lambda: m.append(k, Refusing()), lambda: m.attend(Refusing())):
        with pytest.raises(KeyError, match="no array here"):
            call()
    assert len(m) == 30
    with pytest.raises(MemoryError):
        m.attend(np.broadcast_to(np.zeros(D), (2**20, 2**20, D)))


HEAD_CASES = [
    # head_dim, key format, value format, recent window
    (256, "f16", "f16", 0),
    (64, "f16", "f16", 0),
    (256, "turbo4", "tbq3", 0),
    (384, "qjl", "polar", 0),
    (64, "tbq4", "tbq3", 0),
    (128, "turbo4", "tbq3", 8),
    (256, "f16", "tbq4", 5),
]


@pytest.mark.parametrize("hd,kf,vf,recent", HEAD_CASES, ids=[f"{h}-{k}-{v}-r{r}" for h, k, v, r in HEAD_CASES])
def test_head_sizes_and_the_recent_window(hd, kf, vf, recent):
    T = 30
    k, v = rows((T, 2, hd), 60), rows((T, 2, hd), 61)
    c = orvik.KVCache(2, key_format=kf, value_format=vf, capacity=64, head_dim=hd, recent=recent)
    c.append(k.astype(np.float16).astype(np.float32), v)
    assert (c.head_dim, c.recent, len(c), c.n_stored) == (hd, recent, T, T - recent)
    # Every 128 values (or the 64 of a head of 64) stored as the codec stores a row on its own.
    n = T - recent
    pad = max(hd, D)
    for stored, x, fmt in ((c.keys(), k.astype(np.float16).astype(np.float32), kf), (c.values(), v, vf)):
        xp = np.zeros((T, 2, pad), np.float32)
        xp[..., :hd] = x
        want = orvik.quantize(xp.reshape(T, 2, pad // D, D), fmt).reshape(T, 2, -1)[..., :stored.shape[-1]]
        assert stored.shape == (2, n, orvik.ROW_BYTES[fmt] * hd // D)
        np.testing.assert_array_equal(stored, want[:n].transpose(1, 0, 2))
    # The layer of a whole-model cache stores the same.
    m = orvik.ModelCache(2, 2, head_dim=hd, key_format=kf, value_format=vf, capacity=64, recent=recent)
    m.append(1, k.astype(np.float16), v)
    np.testing.assert_array_equal(m.keys(1), c.keys())
    q = rows((4, hd), 62)
    try:
        out = c.attend(q)
    except ValueError as e:  # pairs and sizes this build's attention op does not take yet
        assert "attention op does not take" in str(e) or "tail of ggml_flash_attn_ext" in str(e), str(e)
        return
    assert np.array_equal(m.attend(1, q), out)
    if kf == vf == "f16":
        want = softmax_attention(q[None], k.astype(np.float16), v.astype(np.float16), 1.0 / np.sqrt(hd))[0]
        np.testing.assert_allclose(out, want, atol=2e-3)


def test_save_load_keeps_bytes_and_attention_bits(tmp_cache_path):
    for kf, vf in (("f16", "f16"), ("turbo4", "tbq3"), ("qjl", "polar_qjl")):
        c, _, _ = filled(kf, vf, kv=2, tokens=50, capacity=80)
        c.save(tmp_cache_path)
        for loaded in (orvik.KVCache.load(tmp_cache_path), orvik.KVCache.from_bytes(open(tmp_cache_path, "rb").read())):
            assert (loaded.key_format, loaded.value_format, len(loaded), loaded.capacity) == (kf, vf, 50, 80)
            np.testing.assert_array_equal(loaded.keys(), c.keys())
            np.testing.assert_array_equal(loaded.values(), c.values())
            if orvik.attend_supported(kf, vf):
                q = rows((3, 4, D), 9)
                assert np.array_equal(loaded.attend(q, causal=True), c.attend(q, causal=True))
        c.int_scores = True  # a runtime choice: not saved
        c.save(tmp_cache_path)
        assert orvik.KVCache.load(tmp_cache_path).int_scores is False
    assert orvik.KVCache.load(tmp_cache_path, capacity=60).capacity == 60
    with pytest.raises(ValueError, match="capacity 49"):
        orvik.KVCache.load(tmp_cache_path, capacity=49)


def _reseal(b):
    """Rewrites the header's CRC32C so that a changed field is what load sees
    (CRC32C computed here independently, bit by bit)."""
    crc = 0xFFFFFFFF
    for byte in bytes(b[:68]):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    b[68:72] = struct.pack("<I", crc ^ 0xFFFFFFFF)
    return b


def test_file_fault_table(tmp_path):
    c, _, _ = filled("turbo4", "tbq3", kv=2, tokens=5, capacity=16)
    good_path = str(tmp_path / "good.okv")
    c.save(good_path)
    good = bytearray(open(good_path, "rb").read())
    keys, key_crc = 72, 72 + 2 * 5 * 72
    values = key_crc + 4
    value_crc = values + 2 * 5 * 56
    assert len(good) == value_crc + 4 == c.file_bytes

    def flip(at, bit):
        b = bytearray(good)
        b[at] ^= 1 << bit
        return b

    def field(at, value):
        b = bytearray(good)
        b[at:at + 4] = struct.pack("<I", value)
        return _reseal(b)

    faults = [(f"cut at {n}", good[:n], "ORVIK_KV_ERR_TRUNCATED")
              for n in (0, 7, 40, keys - 1, keys, keys + 100, key_crc, key_crc + 2, values, values + 99,
                        value_crc, value_crc + 3)]
    faults += [
        ("bit in the header", flip(45, 1), "ORVIK_KV_ERR_CHECKSUM"),
        ("bit in the keys", flip(keys + 333, 5), "ORVIK_KV_ERR_CHECKSUM"),
        ("bit in the key CRC", flip(key_crc, 0), "ORVIK_KV_ERR_CHECKSUM"),
        ("bit in the values", flip(values + 12, 7), "ORVIK_KV_ERR_CHECKSUM"),
        ("bit in the value CRC", flip(value_crc + 2, 3), "ORVIK_KV_ERR_CHECKSUM"),
        ("version 3", field(8, 3), "ORVIK_KV_ERR_VERSION"),
        ("unknown key format id", field(24, 1000), "ORVIK_KV_ERR_UNSUPPORTED"),
        ("key-only id as values", field(28, 9), "ORVIK_KV_ERR_UNSUPPORTED"),
        ("not a cache", bytearray(b"P6\n128 128\n255\n" + bytes(100)), "ORVIK_KV_ERR_NOT_A_CACHE"),
        ("a byte too many", good + b"\0", "ORVIK_KV_ERR_CORRUPT"),
    ]
    for name, data, status in faults:
        path = tmp_path / "fault.okv"
        path.write_bytes(bytes(data))
        for load in (lambda: orvik.KVCache.load(str(path)), lambda: orvik.KVCache.from_bytes(bytes(data))):
            with pytest.raises(orvik.CacheFileError) as e:
                load()
            assert isinstance(e.value, OSError)
            assert e.value.status == status, (name, str(e.value))
    with pytest.raises(OSError, match="No such file"):
        orvik.KVCache.load(str(tmp_path / "missing.okv"))
    with pytest.raises(OSError, match="cannot create a temporary file"):
        c.save(str(tmp_path / "no" / "dir.okv"))


def _bhtd(x):
    return np.ascontiguousarray(x.transpose(1, 0, 2)[None])


def _f16(x):
    return x.astype(np.float16)


class NumpyDLPack:
    """An array seen only through NumPy's own DLPack export."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, stream=None):
        return self.a.__dlpack__()

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()


def _bf16_tensor(x, layout="thd"):
    bits, _ = bfloat16_bits(_bhtd(x) if layout == "bhtd" else x)
    return DLPackTensor(bits, bits.shape, BFLOAT16)


# How a caller may hand over the same keys and values: (k, v as given, layout,
# the float32 values the cache must store as if given directly, queries as
# given).
INPUT_KINDS = [
    ("float32 bhtd", _bhtd, "bhtd", lambda x: x, lambda q: q),
    ("float32 bhtd strided", lambda x: x.transpose(1, 0, 2)[None], "bhtd", lambda x: x, lambda q: q[..., ::-1][..., ::-1]),
    ("float16", _f16, "thd", lambda x: _f16(x).astype(np.float32), _f16),
    ("float16 bhtd", lambda x: _f16(_bhtd(x)), "bhtd", lambda x: _f16(x).astype(np.float32), _f16),
    ("float64 strided", lambda x: x.astype(np.float64)[::-1][::-1], "thd", lambda x: x, lambda q: q.astype(np.float64)),
    ("numpy DLPack", NumpyDLPack, "thd", lambda x: x, NumpyDLPack),
    ("bfloat16 DLPack", _bf16_tensor, "thd", lambda x: bfloat16_bits(x)[1], _bf16_tensor),
    ("bfloat16 DLPack bhtd", lambda x: _bf16_tensor(x, "bhtd"), "bhtd", lambda x: bfloat16_bits(x)[1], _bf16_tensor),
    ("float32 DLPack strided", lambda x: DLPackTensor(_bhtd(x), x.shape, strides=(D, x.shape[0] * D, 1)), "thd",
     lambda x: x, lambda q: DLPackTensor(q, q.shape)),
]


@pytest.mark.parametrize("name,given,layout,stored,qgiven", INPUT_KINDS, ids=[i[0] for i in INPUT_KINDS])
def test_dtypes_and_layouts_store_what_float32_would(name, given, layout, stored, qgiven):
    # 1500 tokens of 2 KV heads: one chunk when converted; the chunking is the next test's.
    k, v = rows((1500, 2, D), 50), rows((1500, 2, D), 51)
    want = orvik.KVCache(2, key_format="turbo4", value_format="f16", capacity=2000)
    want.append(stored(k), stored(v))
    got = orvik.KVCache(2, key_format="turbo4", value_format="f16", capacity=2000)
    got.append(given(k), given(v), layout=layout)
    np.testing.assert_array_equal(got.keys(), want.keys())
    np.testing.assert_array_equal(got.values(), want.values())
    # Queries of the same kind, [heads, 128] and [positions, heads, 128].
    for q in (rows((4, D), 52), rows((3, 4, D), 53)):
        np.testing.assert_array_equal(got.attend(qgiven(q)), want.attend(stored(q)))


def test_every_finite_half_is_stored_by_f16_as_itself():
    h = np.arange(65536, dtype=np.uint16).view(np.float16).reshape(512, 128)
    h = h[np.isfinite(h.astype(np.float32)).all(axis=1)]  # the rows of infinities and NaNs are refused
    c = orvik.KVCache(1, key_format="f16", value_format="f16", capacity=512)
    c.append(h[:, None], h[::-1, None])
    np.testing.assert_array_equal(c.keys()[0].view(np.uint16).reshape(h.shape), h.view(np.uint16))
    np.testing.assert_array_equal(c.values()[0].view(np.uint16).reshape(h.shape), h[::-1].view(np.uint16))


def test_numpy_bfloat16_arrays():
    ml_dtypes = pytest.importorskip("ml_dtypes")
    k, v = rows((20, 2, D), 63), rows((20, 2, D), 64)
    kb = k.astype(ml_dtypes.bfloat16)
    want = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=64)
    want.append(kb.astype(np.float32), v)
    got = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=64)
    got.append(kb, v)
    np.testing.assert_array_equal(got.keys(), want.keys())
    q = rows((3, 4, D), 65).astype(ml_dtypes.bfloat16)
    np.testing.assert_array_equal(got.attend(q[:, ::-1]), want.attend(q[:, ::-1].astype(np.float32)))


def test_a_refused_chunk_stores_nothing_and_names_its_token():
    c = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=20000)
    k, v = rows((9000, 2, D), 54).astype(np.float64), rows((9000, 2, D), 55)
    c.append(k[:10], v[:10])
    k[8500, 1, 7] = np.inf  # in the third chunk of 4096 tokens
    with pytest.raises(ValueError, match="key row of token 8500, KV head 1"):
        c.append(k, v)
    assert len(c) == 10 and c.committed_bytes <= 2 * 2 * 4096


def test_float32_input_is_read_in_place():
    k, v = rows((4096, 8, D), 56), rows((4096, 8, D), 57)  # 16 MiB each
    for given, copies in ((lambda x: x, False), (NumpyDLPack, False), (lambda x: x.astype(np.float64), True)):
        c = orvik.KVCache(8, key_format="f16", value_format="tbq3", capacity=4096)
        kk, vv = given(k), given(v)
        tracemalloc.start()
        c.append(kk, vv)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        if copies:  # converted a chunk at a time, never whole
            assert 1 << 20 < peak < k.nbytes
        else:
            assert peak < 1 << 16
    q, out = rows((16, D), 58), np.empty((16, D), np.float32)
    tracemalloc.start()
    got = c.attend(q, out=out)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert got is out and peak < 4096 and np.array_equal(out, c.attend(q))


def test_out_buffers_and_their_faults():
    c, _, _ = filled(kv=2, tokens=20)
    q = rows((3, 4, D), 59)
    out = np.full((3, 4, D), np.nan, np.float32)
    assert c.attend(q, out=out, causal=True) is out
    np.testing.assert_array_equal(out, c.attend(q, causal=True))
    ro = np.zeros((3, 4, D), np.float32)
    ro.setflags(write=False)
    bad = [
        (np.zeros((3, 4, D), np.float64), "out must be a float32 array, not float64"),
        (np.zeros((4, 3, D), np.float32), "out must have q's shape (3, 4, 128), not (4, 3, 128)"),
        (np.zeros((3, 4, 2 * D), np.float32)[..., ::2], "C-contiguous"),
        (misaligned(np.zeros((3, 4, D), np.float32)), "aligned"),
        (ro, "read-only"),
        (q, "must not overlap q"),
    ]
    for o, says in bad:
        with pytest.raises(ValueError) as e:
            c.attend(q, out=o)
        assert says in str(e.value)


class GradTensor:
    requires_grad = True

    def __array__(self, *args, **kwargs):  # pragma: no cover - must not be reached
        return np.zeros((1, 2, D), np.float32)


class NoDevice:
    """A DLPack producer without __dlpack_device__: the capsule alone tells where the memory is."""

    def __init__(self, *args, **kwargs):
        self.t = DLPackTensor(*args, **kwargs)

    def __dlpack__(self, stream=None):
        return self.t.__dlpack__()


SEAM_FAULTS = [
    ("requires grad", lambda c: c.append(GradTensor(), GradTensor()), ValueError, "pass t.detach()"),
    ("a device tensor", lambda c: c.attend(DLPackTensor(np.zeros((2, D), np.float32), (2, D), device=2)), ValueError,
     "not in CPU memory (DLPack device type 2)"),
    ("a device tensor that does not say so", lambda c: c.attend(NoDevice(np.zeros((2, D), np.float32), (2, D), device=2)),
     ValueError, "not in CPU memory (DLPack device type 2)"),
    ("an int DLPack", lambda c: c.attend(DLPackTensor(np.zeros((2, D), np.int32), (2, D), dtype=(0, 32))), ValueError,
     "must hold floats, not int32"),
    ("unknown layout", lambda c: c.append(np.zeros((1, 2, D), np.float32), np.zeros((1, 2, D), np.float32),
                                          layout="hdt"), ValueError, "layout must be 'thd'"),
    ("bhtd of two batches", lambda c: c.append(np.zeros((2, 2, 1, D), np.float32), np.zeros((2, 2, 1, D), np.float32),
                                               layout="bhtd"), ValueError,
     "must have shape [1, 2, tokens, 128] (layout 'bhtd'), not (2, 2, 1, 128)"),
    ("full", lambda c: c.append(np.zeros((7, 2, D), np.float16), np.zeros((7, 2, D), np.float16)),
     orvik.CacheFullError, "append of 7 tokens to a cache holding 4 of 10 tokens"),
]


@pytest.mark.parametrize("name,call,exc,says", SEAM_FAULTS, ids=[f[0] for f in SEAM_FAULTS])
def test_seam_faults(name, call, exc, says):
    c, _, _ = filled(kv=2, tokens=4, capacity=10)
    with pytest.raises(exc) as e:
        call(c)
    assert says in str(e.value)
    assert len(c) == 4
    assert issubclass(orvik.CacheFullError, ValueError)


def test_torch_tensors():
    torch = pytest.importorskip("torch")
    c, k, v = filled(kv=2, tokens=10)
    t = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=64)
    t.append(torch.from_numpy(k), torch.from_numpy(v).double())
    np.testing.assert_array_equal(t.keys(), c.keys())
    q = rows((4, D), 3)
    np.testing.assert_array_equal(t.attend(torch.from_numpy(q)), c.attend(q))
    out = torch.empty(4, D)
    assert t.attend(torch.from_numpy(q), out=out) is out
    np.testing.assert_array_equal(out.numpy(), c.attend(q))
    np.testing.assert_array_equal(orvik.quantize(torch.from_numpy(q), "turbo4"), orvik.quantize(q, "turbo4"))
    # bfloat16 and float16 [1, kv heads, tokens, 128], as models emit them
    kb = torch.from_numpy(k).to(torch.bfloat16).permute(1, 0, 2)[None]
    b = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=64)
    b.append(kb, kb.half(), layout="bhtd")
    f = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=64)
    f.append(kb[0].permute(1, 0, 2).float().numpy(), kb[0].permute(1, 0, 2).half().float().numpy())
    np.testing.assert_array_equal(b.keys(), f.keys())
    np.testing.assert_array_equal(b.values(), f.values())
    with pytest.raises(ValueError, match="detach"):
        t.attend(torch.zeros(4, D, requires_grad=True))


def test_threads_share_a_cache_safely():
    c, k, v = filled(kv=2, tokens=500, capacity=2000)
    q = rows((4, D), 4)
    want = c.attend(q)
    c.append(k[:50], v[:50])
    want_longer = c.attend(q)  # what a reader sees between an append and its truncation
    c.truncate(500)
    got, errors = [], []

    def worker():
        try:
            for _ in range(20):
                got.append(c.attend(q))
                assert c.keys().shape[1] in (500, 550)
                assert len(c) in (500, 550) and c.nbytes in (500 * 2 * 512, 550 * 2 * 512)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for th in threads:
        th.start()
    for _ in range(10):  # appends and truncations interleaved with the readers
        c.append(k[:50], v[:50])
        c.truncate(500)
    for th in threads:
        th.join()
    assert not errors
    assert len(got) == 80
    assert all(np.array_equal(g, want) or np.array_equal(g, want_longer) for g in got)
