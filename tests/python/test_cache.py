"""orvik.KVCache: attention against NumPy softmax attention, accounting and
truncation, errors as exceptions with the C message, save -> load with
identical attention bits, the file-fault table, PyTorch tensors, threads."""
import struct
import threading

import numpy as np
import pytest

import orvik
from conftest import D, rows, softmax_attention, to_input_domain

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


@pytest.mark.parametrize("kf,vf", PAIRS, ids=[f"{k}-{v}" for k, v in PAIRS])
def test_every_pair_attends_over_its_decoded_rows(kf, vf):
    c, _, _ = filled(kf, vf, kv=2, tokens=70)
    q = rows((2, 4, D), 8, 0.5)
    if not orvik.attend_supported(kf, vf):
        with pytest.raises(ValueError, match=f"does not take {kf} keys with {vf} values"):
            c.attend(q, causal=True)
        pytest.skip(f"this build's attention op does not take {kf} keys with {vf} values")
    kd, vd = decoded(c)
    # The op's accuracy contract: 1e-3 absolute against the decoded rows.
    np.testing.assert_allclose(c.attend(q, causal=True), softmax_attention(q, kd, vd, SCALE, True), atol=1e-3)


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
]


@pytest.mark.parametrize("name,call,says", BAD, ids=[b[0] for b in BAD])
def test_bad_calls_raise_value_error_and_change_nothing(name, call, says):
    c, _, _ = filled(kv=2, tokens=4, capacity=10)
    keys = c.keys()
    with pytest.raises(ValueError) as e:
        call(c)
    assert says in str(e.value)
    assert len(c) == 4
    np.testing.assert_array_equal(c.keys(), keys)


@pytest.mark.parametrize("kwargs,says", [
    ({"key_format": "tbq3"}, "'tbq3' is not a key format"),
    ({"value_format": "qjl"}, "'qjl' is not a value format"),
    ({"head_dim": 96}, "head size 96 is not supported"),
    ({"capacity": 0}, "capacity is 0 tokens"),
])
def test_bad_caches_raise_value_error(kwargs, says):
    with pytest.raises(ValueError, match=says.replace("(", r"\(").replace(")", r"\)")):
        orvik.KVCache(2, **kwargs)
    with pytest.raises(ValueError, match="empty cache"):
        orvik.KVCache(1).attend(np.zeros((1, D), np.float32))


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


def test_torch_tensors_through_the_array_protocol():
    torch = pytest.importorskip("torch")
    c, k, v = filled(kv=2, tokens=10)
    t = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=16)
    t.append(torch.from_numpy(k), torch.from_numpy(v).double())
    np.testing.assert_array_equal(t.keys(), c.keys())
    q = rows((4, D), 3)
    np.testing.assert_array_equal(t.attend(torch.from_numpy(q)), c.attend(q))
    np.testing.assert_array_equal(orvik.quantize(torch.from_numpy(q), "turbo4"), orvik.quantize(q, "turbo4"))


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
