"""orvik.ModelCache: every layer of one sequence in one object. Each layer
stores and attends exactly as a layer cache of the same shape; the lengths,
truncation, save -> load, and the faults of its calls."""
import numpy as np
import pytest

import orvik
from conftest import D, rows


def model_and_layers(n_layers=3, kv=2, kf="turbo4", vf="tbq3", capacity=200, **kw):
    m = orvik.ModelCache(n_layers, kv, key_format=kf, value_format=vf, capacity=capacity, **kw)
    layers = [orvik.KVCache(kv, key_format=kf, value_format=vf, capacity=capacity, **kw) for _ in range(n_layers)]
    return m, layers


@pytest.mark.parametrize("int_scores", [False, True])
def test_layers_store_and_attend_as_layer_caches(int_scores):
    m, layers = model_and_layers(int_scores=int_scores)
    assert (m.n_layers, m.n_kv_heads, m.head_dim, m.recent, m.key_format, m.value_format, m.capacity,
            m.int_scores) == (3, 2, 128, 0, "turbo4", "tbq3", 200, int_scores)
    for step, n in enumerate((30, 1, 5)):  # a prefill, then decode steps
        for i, c in enumerate(layers):
            k, v = rows((n, 2, D), 100 * step + i), rows((n, 2, D), 100 * step + i + 50)
            # the model's layers take the other layout and dtype: the stored bytes must not care
            m.append(i, np.ascontiguousarray(k.transpose(1, 0, 2)[None]), v.astype(np.float64).transpose(1, 0, 2)[None],
                     layout="bhtd")
            c.append(k, v)
    assert len(m) == m.n_tokens == 36 and [m.layer_len(i) for i in range(3)] == [36] * 3
    assert m.nbytes == sum(c.nbytes for c in layers) == 3 * 36 * 2 * (72 + 56)
    q = rows((2, 4, D), 7)
    for i, c in enumerate(layers):
        np.testing.assert_array_equal(m.keys(i), c.keys())
        np.testing.assert_array_equal(m.values(i), c.values())
        if orvik.attend_supported("turbo4", "tbq3"):
            out = np.empty_like(q)
            assert m.attend(i, q, causal=True, out=out) is out
            np.testing.assert_array_equal(out, c.attend(q, causal=True))
    # A layer ahead of the others: len is what every layer holds.
    m.append(0, rows((2, 2, D), 8), rows((2, 2, D), 9))
    assert (len(m), m.layer_len(0), m.layer_len(1)) == (36, 38, 36)
    with pytest.raises(ValueError, match="holds"):
        m.truncate(37)  # refused whole: layers 1 and 2 hold 36
    m.truncate(20)
    assert [m.layer_len(i) for i in range(3)] == [20] * 3
    layers[1].truncate(20)
    np.testing.assert_array_equal(m.keys(1), layers[1].keys())
    if orvik.attend_supported("turbo4", "tbq3"):  # the setter reaches every layer
        m.int_scores = not int_scores
        layers[1].int_scores = not int_scores
        assert m.int_scores is (not int_scores)
        np.testing.assert_array_equal(m.attend(1, q, causal=True), layers[1].attend(q, causal=True))


def test_save_load_keeps_every_layer(tmp_path):
    m, _ = model_and_layers(n_layers=2, kf="f16", vf="f16", capacity=64)
    for i in range(2):
        m.append(i, rows((10 + i, 2, D), i), rows((10 + i, 2, D), i + 9))
    path = tmp_path / "model.okvm"
    m.save(path)
    assert path.stat().st_size == m.file_bytes
    q = rows((4, D), 3)
    m.int_scores = True  # a runtime choice, not saved
    assert m.file_bytes == path.stat().st_size
    for loaded in (orvik.ModelCache.load(str(path)), orvik.ModelCache.from_bytes(path.read_bytes())):
        assert [loaded.layer_len(i) for i in range(2)] == [10, 11] and loaded.int_scores is False
        for i in range(2):
            np.testing.assert_array_equal(loaded.keys(i), m.keys(i))
            assert np.array_equal(loaded.attend(i, q), m.attend(i, q))
    bad = bytearray(path.read_bytes())
    bad[len(bad) // 2] ^= 4
    with pytest.raises(orvik.CacheFileError) as e:
        orvik.ModelCache.from_bytes(bytes(bad))
    assert e.value.status == "ORVIK_KV_ERR_CHECKSUM"


FAULTS = [
    ("layer past the end", lambda m: m.append(3, np.zeros((1, 2, D), np.float32), np.zeros((1, 2, D), np.float32)),
     IndexError, "layer 3 out of range: the cache has 3 layers"),
    ("negative layer", lambda m: m.attend(-1, np.zeros((2, D), np.float32)), IndexError, "layer -1 out of range"),
    ("full", lambda m: m.append(1, np.zeros((8, 2, D), np.float16), np.zeros((8, 2, D), np.float16)),
     orvik.CacheFullError, "append of 8 tokens to a cache holding 4 of 10 tokens"),
    ("a NaN key", lambda m: m.append(1, np.full((2, 2, D), np.nan, np.float32), np.zeros((2, 2, D), np.float32)),
     ValueError, "key row of token 0, KV head 0"),
    ("wrong heads", lambda m: m.append(0, np.zeros((1, 3, D), np.float32), np.zeros((1, 3, D), np.float32)),
     ValueError, "k must have shape [tokens, 2, 128]"),
    ("q heads not a multiple", lambda m: m.attend(0, np.zeros((3, D), np.float32)), ValueError, "3 query heads"),
    ("path with a NUL", lambda m: m.save("model\0.okvm"), ValueError, "must not contain a NUL"),
    ("missing file", lambda m: orvik.ModelCache.load("/nonexistent/model.okvm"), OSError, "No such file"),
]


@pytest.mark.parametrize("name,call,exc,says", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_raise_and_change_nothing(name, call, exc, says):
    m, _ = model_and_layers(kf="f16", vf="f16", capacity=10)
    for i in range(3):
        m.append(i, rows((4, 2, D), i), rows((4, 2, D), i + 5))
    keys = [m.keys(i) for i in range(3)]
    with pytest.raises(exc) as e:
        call(m)
    assert says in str(e.value)
    assert [m.layer_len(i) for i in range(3)] == [4] * 3
    for i in range(3):
        np.testing.assert_array_equal(m.keys(i), keys[i])


@pytest.mark.parametrize("kwargs,says", [
    ({"n_layers": 0}, "layers"),
    ({"key_format": "tbq3"}, "'tbq3' is not a key format"),
    ({"head_dim": 96}, "head size 96 is not supported"),
    ({"value_format": "f16\0"}, "value_format must not contain a NUL"),
    ({"int_scores": -1}, "int_scores must be True or False, not -1"),
])
def test_bad_models_raise_value_error(kwargs, says):
    args = {"n_layers": 2, "n_kv_heads": 2, **kwargs}
    with pytest.raises(ValueError, match=says.replace("(", r"\(")):
        orvik.ModelCache(**args)


def test_a_model_made_without_init_refuses_calls():
    m = orvik.ModelCache.__new__(orvik.ModelCache)
    for call in (len, repr, lambda m: m.layer_len(0), lambda m: m.truncate(0), lambda m: m.nbytes):
        with pytest.raises(TypeError, match="without __init__"):
            call(m)
