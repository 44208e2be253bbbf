"""The decoder runner (orvik.model, orvik.run) on tiny random checkpoints
written here: config.json, safetensors weights, a word-level tokenizer.

The float path is checked against a naive float64 forward written out
token by token below; the cache paths against the float path, chunked
prefill against one token at a time, and save/load against carrying on."""
import json
import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers", reason="needs the project venv (scripts/venv.sh)")
safetensors_numpy = pytest.importorskip("safetensors.numpy", reason="needs the project venv (scripts/venv.sh)")

import orvik  # noqa: E402  (conftest puts the build tree's package first)
from orvik import model as om  # noqa: E402
from orvik import run as orun  # noqa: E402

WORDS = ("the a cat dog sat on mat and ran far away under tree big small red blue green "
         "house river stone light dark night day sun moon star over into from with").split()
VOCAB = ["[UNK]", "<|endoftext|>"] + WORDS
TEXT = "the cat sat on the mat and the dog ran far away under the big green tree"

BASE = dict(
    architectures=["Qwen3ForCausalLM"], model_type="qwen3", hidden_size=64, intermediate_size=96,
    num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=128,
    vocab_size=len(VOCAB), rms_norm_eps=1e-6, rope_theta=10000.0, max_position_embeddings=512,
    tie_word_embeddings=True, hidden_act="silu", eos_token_id=1, bos_token_id=None,
)


def bf16_bits(x):
    """float32 -> bfloat16 bits, rounded to nearest even."""
    b = np.asarray(x, np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7FFF + ((b >> 16) & 1)) >> 16).astype(np.uint16)


def write_safetensors(path, tensors):
    """tensors: name -> float32/float16 array, or ("BF16", uint16 bits)."""
    header, blobs, off = {}, [], 0
    for name, t in tensors.items():
        if isinstance(t, tuple):
            dtype, arr = t
        else:
            arr = np.ascontiguousarray(t)
            dtype = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16"}[arr.dtype]
        raw = arr.tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [off, off + len(raw)]}
        blobs.append(raw)
        off += len(raw)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def make_weights(cfg, seed=0):
    rng = np.random.default_rng(seed)
    hid, d, H, KV, I = (cfg["hidden_size"], cfg["head_dim"], cfg["num_attention_heads"],
                        cfg["num_key_value_heads"], cfg["intermediate_size"])

    def w(*shape, s=None):
        s = s if s is not None else 1.0 / math.sqrt(shape[-1])
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(n):
        return (1.0 + 0.2 * rng.standard_normal(n)).astype(np.float32)

    t = {"model.embed_tokens.weight": w(cfg["vocab_size"], hid, s=1.0), "model.norm.weight": norm(hid)}
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        # Queries and keys scaled up so that attention is far from uniform.
        t[p + "self_attn.q_proj.weight"] = w(H * d, hid, s=0.4)
        t[p + "self_attn.k_proj.weight"] = w(KV * d, hid, s=0.4)
        t[p + "self_attn.v_proj.weight"] = w(KV * d, hid)
        t[p + "self_attn.o_proj.weight"] = w(hid, H * d)
        t[p + "mlp.gate_proj.weight"] = w(I, hid)
        t[p + "mlp.up_proj.weight"] = w(I, hid)
        t[p + "mlp.down_proj.weight"] = w(hid, I)
        t[p + "input_layernorm.weight"] = norm(hid)
        t[p + "post_attention_layernorm.weight"] = norm(hid)
        if cfg["architectures"][0] == "Qwen3ForCausalLM":
            t[p + "self_attn.q_norm.weight"] = norm(d)
            t[p + "self_attn.k_norm.weight"] = norm(d)
        if cfg["architectures"][0] == "Qwen2ForCausalLM":
            for n, m in (("q", H), ("k", KV), ("v", KV)):
                t[p + f"self_attn.{n}_proj.bias"] = w(m * d, s=0.5)
    if not cfg["tie_word_embeddings"]:
        t["lm_head.weight"] = w(cfg["vocab_size"], hid)
    return t


def write_checkpoint(folder, cfg=None, tensors=None, shards=1):
    cfg = dict(BASE, **(cfg or {}))
    tensors = make_weights(cfg) if tensors is None else tensors
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    names = list(tensors)
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    else:
        wm = {}
        for s in range(shards):
            fn = f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
            part = {n: tensors[n] for n in names[s::shards]}
            write_safetensors(os.path.join(folder, fn), part)
            wm.update({n: fn for n in part})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": wm}, f)
    tok = tokenizers.Tokenizer(tokenizers.models.WordLevel({w: i for i, w in enumerate(VOCAB)}, unk_token="[UNK]"))
    tok.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    tok.save(os.path.join(folder, "tokenizer.json"))
    return str(folder), cfg, tensors


@pytest.fixture(scope="module")
def ckpt(tmp_path_factory):
    return write_checkpoint(tmp_path_factory.mktemp("qwen3"), shards=2)


@pytest.fixture(scope="module")
def model(ckpt):
    return om.load(ckpt[0])


def prompt_ids(model):
    return orun.encode(model, TEXT)


# --------------------------------------------------------------------------
# A naive float64 forward, one token at a time, straight from the
# definitions: the reference for the float path.


def reference_logits(cfg, t, ids):
    hid, d, H, KV = cfg["hidden_size"], cfg["head_dim"], cfg["num_attention_heads"], cfg["num_key_value_heads"]
    eps, L = cfg["rms_norm_eps"], cfg["num_hidden_layers"]
    g = {k: (v.astype(np.float64) if not isinstance(v, tuple) else None) for k, v in t.items()}
    sc = cfg.get("rope_scaling") or {}
    factor = sc.get("factor", 1.0) if sc.get("rope_type", sc.get("type")) == "linear" else 1.0
    rope_layers = cfg.get("no_rope_layers", [1] * L)

    def rms(x, w):
        return x / np.sqrt(np.mean(x * x) + eps) * w

    def rope(x, pos):  # x [d]: pairs (i, i + d/2) rotated by pos * theta^(-2i/d)
        out = x.copy()
        for i in range(d // 2):
            a = (pos / factor) * cfg["rope_theta"] ** (-2.0 * i / d)
            c, s = math.cos(a), math.sin(a)
            out[i], out[i + d // 2] = x[i] * c - x[i + d // 2] * s, x[i + d // 2] * c + x[i] * s
        return out

    K = [[] for _ in range(L)]
    V = [[] for _ in range(L)]
    out = []
    for pos, tok in enumerate(ids):
        x = g["model.embed_tokens.weight"][tok].copy()
        for li in range(L):
            p = f"model.layers.{li}."
            h = rms(x, g[p + "input_layernorm.weight"])
            proj = {}
            for n in "qkv":
                y = g[p + f"self_attn.{n}_proj.weight"] @ h
                if p + f"self_attn.{n}_proj.bias" in g:
                    y = y + g[p + f"self_attn.{n}_proj.bias"]
                proj[n] = y.reshape(-1, d)
            q, k, v = proj["q"], proj["k"], proj["v"]
            if p + "self_attn.q_norm.weight" in g:
                q = np.stack([rms(r, g[p + "self_attn.q_norm.weight"]) for r in q])
                k = np.stack([rms(r, g[p + "self_attn.k_norm.weight"]) for r in k])
            if rope_layers[li]:
                q = np.stack([rope(r, pos) for r in q])
                k = np.stack([rope(r, pos) for r in k])
            K[li].append(k)
            V[li].append(v)
            o = np.zeros((H, d))
            for hh in range(H):
                kv = hh // (H // KV)
                s = np.array([q[hh] @ kk[kv] for kk in K[li]]) / math.sqrt(d)
                w = np.exp(s - s.max())
                w /= w.sum()
                o[hh] = sum(wi * vv[kv] for wi, vv in zip(w, V[li]))
            x = x + g[p + "self_attn.o_proj.weight"] @ o.reshape(-1)
            h = rms(x, g[p + "post_attention_layernorm.weight"])
            a = g[p + "mlp.gate_proj.weight"] @ h
            x = x + g[p + "mlp.down_proj.weight"] @ (a / (1 + np.exp(-a)) * (g[p + "mlp.up_proj.weight"] @ h))
        head = g["lm_head.weight"] if "lm_head.weight" in g else g["model.embed_tokens.weight"]
        out.append(head @ rms(x, g["model.norm.weight"]))
    return np.array(out)


ARCH_CASES = {
    # Qwen3: per-head q/k norms, tied embeddings (two shards)
    "qwen3": {},
    # Qwen2: q/k/v biases, its own lm_head
    "qwen2": dict(architectures=["Qwen2ForCausalLM"], tie_word_embeddings=False),
    # Llama with linear rotary scaling, more heads per KV head
    "llama_linear": dict(architectures=["LlamaForCausalLM"], num_attention_heads=8,
                         rope_scaling={"rope_type": "linear", "factor": 4.0}),
    # SmolLM3: layer 1 without rotary embedding
    "smollm3": dict(architectures=["SmolLM3ForCausalLM"], no_rope_layers=[1, 0]),
}


@pytest.mark.parametrize("case", sorted(ARCH_CASES))
def test_float_path_matches_naive_forward(tmp_path, case):
    folder, cfg, tensors = write_checkpoint(tmp_path / case, ARCH_CASES[case], shards=1 if case != "qwen3" else 2)
    m = om.load(folder)
    ids = prompt_ids(m)[:12]
    r = orun.Runner(m, "float", capacity=32, chunk=5)
    got = r.prefill(ids, all_logits=True)
    ref = reference_logits(cfg, tensors, ids)
    assert got.shape == (len(ids), cfg["vocab_size"])
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-4 * np.abs(ref).max())


# --------------------------------------------------------------------------
# Chunked prefill, token-at-a-time decode, the cache formats


KV_CASES = ["float", "f16:f16", "turbo4:tbq3"]


@pytest.mark.parametrize("spec", KV_CASES)
def test_one_token_at_a_time_equals_prefill_then_decode(model, spec):
    ids = prompt_ids(model)
    n = 11
    a = orun.Runner(model, spec, capacity=64, chunk=4)  # chunks of 4, 4 and 3, then decode
    la = [a.prefill(ids[:n])] + [a.decode_step(t) for t in ids[n:]]
    b = orun.Runner(model, spec, capacity=64)
    lb = [b.decode_step(t) for t in ids]
    la, lb = np.array(la), np.array(lb[n - 1:])
    # Chunked and single-row products round differently in the last bits;
    # the quantised formats then see (almost always) the same rows.
    tol = {"float": 1e-5, "f16:f16": 1e-4, "turbo4:tbq3": 1e-2}[spec]
    np.testing.assert_allclose(la, lb, rtol=0, atol=tol * np.abs(lb).max())
    assert len(a.kv) == len(b.kv) == len(ids)
    if spec != "float":
        for li in range(model.config.n_layers):
            for x, y in ((a.kv.mc.keys(li), b.kv.mc.keys(li)), (a.kv.mc.values(li), b.kv.mc.values(li))):
                assert x.shape == y.shape
                assert np.mean(x == y) > 0.99


@pytest.mark.parametrize("spec, tol", [
    ("f16:f16", 1e-3),
    ("turbo4:tbq3", 0.15),
    ("turbo4:tbq3,int", 0.15),
    # every token still in the float32 window: the float path's attention
    ("turbo4:tbq3,recent=64", 1e-5),
])
def test_cache_formats_near_float_logits(model, spec, tol):
    ids = prompt_ids(model)
    ref = orun.Runner(model, "float", capacity=64, chunk=8).prefill(ids, all_logits=True)
    got = orun.Runner(model, spec, capacity=64, chunk=8).prefill(ids, all_logits=True)
    err = np.abs(got - ref).max() / np.abs(ref).max()
    assert err < tol, f"{spec}: largest logit error {err:.2e} of the largest logit"
    if tol < 0.1:  # near enough for the same predictions
        assert (got.argmax(axis=1) == ref.argmax(axis=1)).all()
    if spec.endswith(",int"):  # the option reaches the cache
        floats = orun.Runner(model, spec.removesuffix(",int"), capacity=64, chunk=8).prefill(ids, all_logits=True)
        assert not np.array_equal(got, floats)


def test_recent_window_stores_what_a_cache_without_it_stores(model):
    # Layer 0's keys and values depend on the tokens alone, so the rows that
    # have aged out of the window are those a cache without a window holds.
    ids = prompt_ids(model)
    plain = orun.Runner(model, "turbo4:tbq3", capacity=64, chunk=8)
    windowed = orun.Runner(model, "turbo4:tbq3,recent=6", capacity=64, chunk=8)
    plain.prefill(ids)
    windowed.prefill(ids[:9])
    for t in ids[9:]:
        windowed.decode_step(t)
    assert windowed.kv.mc.recent == 6 and len(windowed.kv) == len(ids)
    kw, vw = windowed.kv.mc.keys(0), windowed.kv.mc.values(0)
    assert kw.shape[1] == len(ids) - 6
    np.testing.assert_array_equal(kw, plain.kv.mc.keys(0)[:, : len(ids) - 6])
    np.testing.assert_array_equal(vw, plain.kv.mc.values(0)[:, : len(ids) - 6])
    # the window's float keys make later layers differ from the plain cache's
    assert windowed.kv.nbytes > plain.kv.nbytes


# With a window, the tokens in float32 at a position depend on how the
# prompt was chunked, so it joins the cases that need no chunking.
@pytest.mark.parametrize("spec", KV_CASES + ["turbo4:tbq3,recent=5", "turbo4:tbq3,recent=4,int"])
def test_save_load_gives_identical_next_token_logits(model, spec, tmp_path):
    ids = prompt_ids(model)
    a = orun.Runner(model, spec, capacity=64, chunk=8)
    a.prefill(ids[:-1])
    path = str(tmp_path / "cache")
    a.save(path)
    carried = a.decode_step(ids[-1])
    b = orun.Runner(model, spec, capacity=64)
    b.load(path)
    assert b.pos == len(ids) - 1
    np.testing.assert_array_equal(b.decode_step(ids[-1]), carried)


def test_generate_greedy_and_seeded_sampling(model):
    r = orun.Runner(model, "f16:f16", capacity=64)
    greedy = r.generate(TEXT, 6, return_ids=True, stop_at_eos=False)
    r.reset()
    assert r.generate(TEXT, 6, return_ids=True, stop_at_eos=False) == greedy
    runs = []
    for _ in range(2):
        r.reset()
        runs.append(r.generate(TEXT, 6, temperature=1.0, top_p=0.9, seed=7, return_ids=True, stop_at_eos=False))
    assert runs[0] == runs[1] and len(runs[0]) == 6
    r.reset()
    with pytest.raises(orun.CacheFull):
        r.generate(TEXT, 64, stop_at_eos=False)


def test_perplexity_is_teacher_forced_nll(model):
    ids = prompt_ids(model)
    ppl, n = orun.perplexity(model, ids, "float", chunk=5)
    logits = orun.Runner(model, "float", capacity=64).prefill(ids, all_logits=True).astype(np.float64)
    lp = logits - logits.max(1, keepdims=True)
    lp -= np.log(np.exp(lp).sum(1, keepdims=True))
    want = math.exp(-np.mean(lp[np.arange(len(ids) - 1), ids[1:]]))
    assert n == len(ids) - 1
    assert ppl == pytest.approx(want, rel=1e-5)
    assert orun.compare(model, ids, ["float"], 2)[0]["perplexity"] == pytest.approx(want, rel=1e-5)


# --------------------------------------------------------------------------
# Checkpoint faults: each one CheckpointError with a line naming it


def _drop(name):
    def f(folder, t):
        del t[name]
    return f


def _retype(name):
    def f(folder, t):
        t[name] = t[name].T.copy()
    return f


def _cfg(**kw):
    return kw


FAULTS = {
    "missing tensor": (None, _drop("model.layers.1.self_attn.k_norm.weight"), "no tensor model.layers.1.self_attn.k_norm"),
    "wrong shape": (None, _retype("model.layers.0.mlp.down_proj.weight"), r"down_proj.weight has shape \[96, 64\]"),
    "unknown architecture": (_cfg(architectures=["GPT2LMHeadModel"]), None, "architecture .*GPT2LMHeadModel"),
    "unknown rope scaling": (_cfg(rope_scaling={"rope_type": "longrope", "factor": 2.0}), None, "rope scaling 'longrope'"),
    "untied without lm_head": (_cfg(tie_word_embeddings=False), None, "no tensor lm_head.weight"),
    "heads not a multiple": (_cfg(num_key_value_heads=3), None, "not a multiple of 3 KV heads"),
    # Values of the wrong kind, each once an exception other than CheckpointError.
    "no heads": (_cfg(num_attention_heads=0, num_key_value_heads=0), None, "'num_attention_heads' is 0, less than 1"),
    "infinite size": (_cfg(hidden_size=math.inf), None, "'hidden_size' is inf, not a whole number"),
    "architectures not a list": (_cfg(architectures=5), None, "'architectures' is 5, not a list"),
    "rope_parameters not an object": (_cfg(rope_parameters=[1]), None, "'rope_parameters' is \\[1\\], not an object"),
    "rope_scaling not an object": (_cfg(rope_scaling="yarn"), None, "'rope_scaling' is 'yarn', not an object"),
    "rope factor text": (_cfg(rope_scaling={"rope_type": "linear", "factor": "4"}), None, "'factor' is '4'"),
    "eos not an id": (_cfg(eos_token_id=1.5), None, "'eos_token_id' is 1.5, not a whole number"),
    "no_rope_layers not a list": (_cfg(architectures=["SmolLM3ForCausalLM"], no_rope_layers=3), None,
                                  "'no_rope_layers' is 3, not a list"),
    "partial_rotary_factor text": (_cfg(partial_rotary_factor="x"), None, "'partial_rotary_factor' is 'x'"),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_mislabelled_checkpoint_gives_one_clear_error(tmp_path, fault):
    cfg_over, edit, msg = FAULTS[fault]
    cfg = dict(BASE, **(cfg_over or {}))
    t = make_weights(dict(BASE, tie_word_embeddings=True))
    if edit:
        edit(tmp_path, t)
    folder, _, _ = write_checkpoint(tmp_path / "ck", cfg, t)
    with pytest.raises(om.CheckpointError, match=msg) as e:
        om.load(folder)
    assert "\n" not in str(e.value)


def _corrupt(kind):
    def f(path):
        data = bytearray(open(path, "rb").read())
        if kind == "truncated":
            data = data[:-100]
        elif kind == "header json":
            data[8:10] = b"[{"
        elif kind == "header length":
            data[:8] = struct.pack("<Q", len(data) * 2)
        elif kind == "empty":
            data = data[:3]
        open(path, "wb").write(bytes(data))
    return f


@pytest.mark.parametrize("kind, msg", [
    ("truncated", "truncated or damaged"),
    ("header json", "damaged safetensors header"),
    ("header length", "header of .* bytes in a file of"),
    ("empty", "not a safetensors file"),
])
def test_damaged_safetensors_gives_one_clear_error(tmp_path, kind, msg):
    folder, _, _ = write_checkpoint(tmp_path / "ck")
    _corrupt(kind)(os.path.join(folder, "model.safetensors"))
    with pytest.raises(om.CheckpointError, match=msg):
        om.load(folder)


def _header(entries, data=b""):
    text = json.dumps(entries).encode() if isinstance(entries, dict) else entries
    return struct.pack("<Q", len(text)) + text + data


def _entry(shape, offsets, dtype="F32"):
    return {"x": {"dtype": dtype, "shape": shape, "data_offsets": offsets}}


# A file of a sharded checkpoint replaced by these bytes: each once raised
# something other than CheckpointError (or read a file outside the folder).
RAW_FAULTS = {
    "config not an object": ("config.json", b"[]", "config.json: not a JSON object"),
    "config nested too deep": ("config.json", b"[" * 100000, "config.json: unreadable"),
    "index not an object": ("model.safetensors.index.json", b"[]", "index.json: unreadable"),
    "index weight_map a list": ("model.safetensors.index.json", b'{"weight_map": []}', "not an object of file names"),
    "index names a number": ("model.safetensors.index.json", b'{"weight_map": {"a": 1}}', "not an object of file names"),
    "index names a path out": ("model.safetensors.index.json",
                               b'{"weight_map": {"model.norm.weight": "../ck/model-00001-of-00002.safetensors"}}',
                               "shard name '../ck/model-00001-of-00002.safetensors' is not a file name"),
    "header nested too deep": ("shard", _header(b"[" * 100000), "damaged safetensors header"),
    "shape wraps in 64 bits": ("shard", _header(_entry([2**32, 2**32], [0, 0])), "damaged safetensors entry for x"),
    "negative shape": ("shard", _header(_entry([-1, -2], [0, 8]), bytes(8)), "damaged safetensors entry for x"),
    "fractional offsets": ("shard", _header(_entry([1], [0.5, 4.5]), bytes(8)), "damaged safetensors entry for x"),
    "text offsets": ("shard", _header(_entry([1], ["0", "4"]), bytes(8)), "damaged safetensors entry for x"),
    "dtype a list": ("shard", _header(_entry([1], [0, 4], ["F32"]), bytes(4)), r"x has dtype \['F32'\]"),
    "infinite shape": ("shard", _header(b'{"x": {"dtype": "F32", "shape": [Infinity], "data_offsets": [0, 4]}}',
                                        bytes(4)), "damaged safetensors entry for x"),
    "empty but too large": ("shard", _header(_entry([0, 2**70], [0, 0])), "damaged safetensors entry for x"),
    "too many dimensions": ("shard", _header(_entry([1] * 33, [0, 4]), bytes(4)), "damaged safetensors entry for x"),
}


@pytest.mark.parametrize("fault", sorted(RAW_FAULTS))
def test_malformed_file_gives_one_clear_error(tmp_path, fault):
    name, data, msg = RAW_FAULTS[fault]
    folder, _, _ = write_checkpoint(tmp_path / "ck", shards=2)
    name = "model-00001-of-00002.safetensors" if name == "shard" else name
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    with pytest.raises(om.CheckpointError, match=msg) as e:
        om.load(folder)
    assert "\n" not in str(e.value)


def test_missing_files_and_bad_names(tmp_path):
    folder, _, _ = write_checkpoint(tmp_path / "ck", shards=2)
    os.remove(os.path.join(folder, "model-00002-of-00002.safetensors"))
    with pytest.raises(om.CheckpointError, match="named by the index but missing"):
        om.load(folder)
    with pytest.raises(om.CheckpointError, match="no config.json"):
        om.load(str(tmp_path))
    with pytest.raises(om.CheckpointError, match="no such folder"):
        om.load(str(tmp_path / "nowhere"))


def test_bf16_and_f16_tensors_read_as_float32(tmp_path):
    # The whole checkpoint in bfloat16 (as models are published), one tensor
    # in float16 through the safetensors package's own writer.
    t = make_weights(dict(BASE))
    bits = {k: ("BF16", bf16_bits(v)) for k, v in t.items()}
    folder, _, _ = write_checkpoint(tmp_path / "bf16", tensors=bits)
    m = om.load(folder)
    want = (bf16_bits(t["model.embed_tokens.weight"]).astype(np.uint32) << 16).view(np.float32)
    np.testing.assert_array_equal(m.embed, want)
    assert m.embed.dtype == np.float32
    p = str(tmp_path / "f16.safetensors")
    x = np.linspace(-3, 3, 40, dtype=np.float32).reshape(5, 8)
    safetensors_numpy.save_file({"x": x.astype(np.float16)}, p)
    np.testing.assert_array_equal(om.SafetensorsFile(p).read("x"), x.astype(np.float16).astype(np.float32))


def test_rope_scaling_kinds():
    cfg = om.Config.from_dict(dict(BASE))
    inv, att = om.rope_frequencies(cfg, 10)
    lin = om.Config.from_dict(dict(BASE, rope_scaling={"type": "linear", "factor": 4.0}))
    np.testing.assert_allclose(om.rope_frequencies(lin, 10)[0], inv / 4)
    # llama3: the highest frequencies kept, the lowest divided by the factor
    l3 = om.Config.from_dict(dict(BASE, rope_theta=500000.0, rope_scaling={
        "rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
        "original_max_position_embeddings": 8192}))
    base3 = om.rope_frequencies(om.Config.from_dict(dict(BASE, rope_theta=500000.0)), 10)[0]
    f3 = om.rope_frequencies(l3, 10)[0]
    assert f3[0] == base3[0] and f3[-1] == pytest.approx(base3[-1] / 8)
    assert np.all(f3 <= base3) and np.all(np.diff(f3) < 0)
    # yarn: likewise, and cos/sin scaled by 0.1 ln(factor) + 1
    y = om.Config.from_dict(dict(BASE, rope_scaling={"rope_type": "yarn", "factor": 4.0,
                                                    "original_max_position_embeddings": 128}))
    fy, atty = om.rope_frequencies(y, 10)
    assert fy[0] == inv[0] and fy[-1] == pytest.approx(inv[-1] / 4)
    assert atty == pytest.approx(0.1 * math.log(4) + 1)
    # dynamic: unchanged within the trained length, a larger base beyond it
    dy = om.Config.from_dict(dict(BASE, rope_scaling={"rope_type": "dynamic", "factor": 2.0}))
    np.testing.assert_array_equal(om.rope_frequencies(dy, 512)[0], inv)
    assert np.all(om.rope_frequencies(dy, 2048)[0][1:] < inv[1:])


# --------------------------------------------------------------------------
# Command line


def _cli(*args, cwd):
    env = dict(os.environ)
    pkg = os.environ.get("ORVIK_PYTHON_PACKAGE_DIR")
    if pkg:
        env["PYTHONPATH"] = os.path.dirname(os.path.abspath(pkg)) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "orvik.run", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_cli_end_to_end_with_dumps(ckpt, tmp_path):
    folder, cfg, _ = ckpt
    p = _cli("--model", folder, "--kv-cache", "f16:f16", "--prompt", TEXT, "--max-new-tokens", "4",
             "--chunk", "5", "--threads", "2", "--dump-logits", "logits.npy", "--dump-kv", "kv", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert "tokens/s" in p.stderr and "cache" in p.stderr
    n = len(TEXT.split())
    logits = np.load(tmp_path / "logits.npy")
    assert logits.shape == (n, cfg["vocab_size"]) and logits.dtype == np.float32
    shapes = {
        "keys": (n, 2, 128), "values": (n, 2, 128), "queries": (n, 4, 128),
    }
    for li in range(cfg["num_hidden_layers"]):
        for name, shape in shapes.items():
            a = np.load(tmp_path / "kv" / f"layer{li:02d}.{name}.npy")
            assert a.shape == shape and a.dtype == np.float32
    # The dumped logits are the float path's within f16 rounding of K and V.
    m = om.load(folder)
    ref = orun.Runner(m, "float", capacity=64).prefill(orun.encode(m, TEXT), all_logits=True)
    np.testing.assert_allclose(logits, ref, rtol=0, atol=1e-3 * np.abs(ref).max())

    ppl_file = tmp_path / "text.txt"
    ppl_file.write_text(TEXT + " " + TEXT)
    p = _cli("--model", folder, "--kv-cache", "float", "--perplexity", str(ppl_file), cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("perplexity ") and f"over {2 * n - 1} tokens" in p.stdout


def test_decode_timing_fills_each_store_to_the_context(model):
    ids = prompt_ids(model)
    res = orun.decode_timing(model, ids, ["float", "f16:f16", "nosuch:f16"], [len(ids), 40], steps=2)
    assert [(r["spec"], r["context"]) for r in res] == [
        ("float", len(ids)), ("float", 40), ("f16:f16", len(ids)), ("f16:f16", 40), ("nosuch:f16", len(ids))]
    assert "--kv-cache nosuch:f16: " in res[-1]["error"]
    kv = model.config.n_layers * model.config.n_kv_heads * model.config.head_dim
    assert res[1]["nbytes"] == 2 * 42 * kv * 4 and res[3]["nbytes"] == 2 * 42 * kv * 2
    assert all(r["ms"] > 0 for r in res[:4])


def test_cli_compare_reports_a_refused_store_and_runs_the_others(ckpt, tmp_path):
    p = _cli("--model", ckpt[0], "--prompt", TEXT, "--max-new-tokens", "3",
             "--compare", "f16:f16", "nosuch:tbq3", "turbo4:tbq3", cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr.count("orvik.run: --kv-cache nosuch:tbq3: ") == 1 and "Traceback" not in p.stderr
    rows = [line for line in p.stdout.splitlines() if "tokens/s" in line]
    assert [r.split(":")[0].strip() for r in rows] == ["f16", "turbo4"]
    assert "the reference" in rows[0] and "committed" in rows[1] and "prompt perplexity" in rows[1]


@pytest.mark.parametrize("args, msg", [
    (["--kv-cache", "turbo4"], "expected float or KEY:VALUE"),
    (["--kv-cache", "turbo4:tbq3,window=3"], "unknown option"),
    (["--kv-cache", "nosuch:tbq3"], "--kv-cache nosuch:tbq3: "),
    (["--prompt-file", "missing.txt"], "missing.txt: No such file"),
    (["--kv-cache", "float,recent=4"], "the float store has no recent window"),
    (["--kv-cache", "f16:f16,recent=-1"], "unknown option"),
    (["--decode-timing", "2048,0"], "--decode-timing 2048,0: expected positive token counts"),
    (["--kv-cache", "float,int"], "the float store has no integer scoring"),
    (["--kv-cache", "turbo4:tbq3,ints"], "unknown option 'ints' (the options are recent=N and int)"),
])
def test_cli_refuses_bad_arguments_in_one_line(ckpt, tmp_path, args, msg):
    if "--prompt-file" not in args:
        args = args + ["--prompt", TEXT]
    p = _cli("--model", ckpt[0], *args, cwd=tmp_path)
    assert p.returncode == 1
    assert msg in p.stderr and p.stderr.count("orvik.run:") == 1 and "Traceback" not in p.stderr


# Head size 64: the formats that hold it run near the float path; the others
# are refused by the cache with its one message naming those that take it.
HEAD64_CASES = {
    "f16:f16": 1e-3,
    "f16:f16,recent=3": 1e-3,
    "int8:int8": 2e-2,
    "int4:f16": 0.1,
    "turbo4:tbq3": "head size 64 is held by",
    "polar:polar": "head size 64 is held by",
    "qjl:f16": "head size 64 is held by",
    # both sides at 4.5 bits on the random model's near-uniform attention
    "tbq4:tbq4": 0.25,
}


@pytest.fixture(scope="module")
def h64(tmp_path_factory):
    folder, cfg, t = write_checkpoint(tmp_path_factory.mktemp("h64"),
                                      dict(architectures=["LlamaForCausalLM"], head_dim=64))
    m = om.load(folder)
    ids = orun.encode(m, TEXT)[:8]
    ref = orun.Runner(m, "float", capacity=16).prefill(ids, all_logits=True)
    np.testing.assert_allclose(ref, reference_logits(cfg, t, ids), rtol=0, atol=2e-4 * np.abs(ref).max())
    return m, ids, ref


@pytest.mark.parametrize("spec", sorted(HEAD64_CASES))
def test_head_size_64(h64, spec):
    m, ids, ref = h64
    want = HEAD64_CASES[spec]
    if isinstance(want, str):
        with pytest.raises(ValueError, match=f"--kv-cache {spec}: {want}") as e:
            orun.Runner(m, spec, capacity=16)
        assert "\n" not in str(e.value)
        return
    r = orun.Runner(m, spec, capacity=16)
    got = r.prefill(ids, all_logits=True)
    np.testing.assert_allclose(got, ref, rtol=0, atol=want * np.abs(ref).max())


def test_weights_larger_than_free_memory_are_refused_before_loading(ckpt, monkeypatch):
    monkeypatch.setattr(om, "available_memory", lambda: 1000)
    with pytest.raises(MemoryError, match=r"float32 weights need .* GiB of memory, 0.0 GiB are available"):
        om.load(ckpt[0])


def test_one_model_cache_for_every_layer(model, tmp_path):
    ids = prompt_ids(model)
    r = orun.Runner(model, "turbo4:tbq3", capacity=64, threads=2)
    r.prefill(ids)
    mc = r.kv.mc
    assert isinstance(mc, orvik.ModelCache) and mc.n_layers == model.config.n_layers
    assert [mc.layer_len(i) for i in range(mc.n_layers)] == [len(ids)] * mc.n_layers
    assert r.kv.nbytes == mc.nbytes > 0 and mc.committed_bytes >= mc.nbytes
    assert orun.CacheFull is orvik.CacheFullError
    with pytest.raises(orvik.CacheFullError):
        r.kv.append(0, *[np.zeros((64, 2, 128), np.float32)] * 2)
    path = str(tmp_path / "c.okv")
    r.save(path)
    # a file of other formats, or of another model's shape, is refused
    with pytest.raises(ValueError, match="a cache of turbo4:tbq3,recent=0, this store is f16:f16"):
        orun.Runner(model, "f16:f16", capacity=64).load(path)
    other = orun.OrvikKV(3, 2, 128, 64, "turbo4", "tbq3")
    with pytest.raises(ValueError, match="a cache of 2 layers of 2 KV heads of 128, this model needs 3 layers"):
        other.load(path)
    r.reset()
    assert len(r.kv) == 0 and r.pos == 0
