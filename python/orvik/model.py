"""A Llama/Qwen-family decoder checkpoint in float32 NumPy.

:func:`load` reads a checkpoint by hub name (downloaded with
``huggingface_hub``) or from a folder: ``config.json``, the safetensors
shards (with ``model.safetensors.index.json`` when there are several),
``tokenizer.json`` and, when present, ``tokenizer_config.json`` and
``generation_config.json``. Weights are held as float32 (bfloat16 and
float16 tensors are widened on load), so a model of N parameters takes 4N
bytes.

:meth:`Model.forward` runs a chunk of tokens through the decoder: RMSNorm,
rotary embedding with the config's base and scaling (``linear``,
``dynamic``, ``llama3``, ``yarn``), grouped-query attention through a key/value
store (see :mod:`orvik.run` for the stores), a SwiGLU MLP, Qwen3's per-head
query/key norms, Qwen2's q/k/v biases, SmolLM3's layers without rotary
embedding, and tied input/output embeddings.

Any fault of the checkpoint (a missing file or tensor, a wrong shape or
dtype, an architecture or setting this code does not run, a damaged
safetensors header) raises :class:`CheckpointError` with one line naming the
file and the fault.
"""

from __future__ import annotations

import json
import math
import os
import struct
from dataclasses import dataclass, field

import numpy as np

__all__ = ["CheckpointError", "Config", "Model", "load", "resolve"]

# Architectures whose forward is the one below (decoder blocks of pre-norm
# attention + SwiGLU MLP, rotary embedding over the first/second half split).
ARCHITECTURES = {
    "LlamaForCausalLM": "llama",
    "MistralForCausalLM": "llama",
    "Qwen2ForCausalLM": "qwen2",
    "Qwen3ForCausalLM": "qwen3",
    "SmolLM3ForCausalLM": "smollm3",
}

CHECKPOINT_FILES = [
    "config.json",
    "*.safetensors",
    "*.safetensors.index.json",
    "tokenizer.json",
    "tokenizer_config.json",
    "generation_config.json",
]


class CheckpointError(ValueError):
    """A checkpoint that cannot be run: missing or damaged file, missing
    tensor, wrong shape, or an architecture/setting this runner lacks."""


# --------------------------------------------------------------------------
# Config


@dataclass
class Config:
    arch: str
    vocab_size: int
    hidden_size: int
    intermediate_size: int
    n_layers: int
    n_heads: int
    n_kv_heads: int
    head_dim: int
    rms_norm_eps: float
    rope_theta: float
    rope_scaling: dict | None
    max_position_embeddings: int
    tie_word_embeddings: bool
    qkv_bias: bool
    qk_norm: bool
    rope_layers: list = field(default_factory=list)  # per layer: rotary embedding or not
    bos_token_id: int | None = None
    eos_token_ids: list = field(default_factory=list)

    @classmethod
    def from_dict(cls, c: dict, where: str = "config.json") -> "Config":
        if not isinstance(c, dict):
            raise CheckpointError(f"{where}: not a JSON object")

        def count(key, v, least=1):
            # A whole number (JSON may write it 64.0), not a bool, at least `least`.
            if isinstance(v, float) and math.isfinite(v) and v == int(v):
                v = int(v)
            if isinstance(v, bool) or not isinstance(v, int):
                raise CheckpointError(f"{where}: {key!r} is {v!r}, not a whole number")
            if v < least:
                raise CheckpointError(f"{where}: {key!r} is {v}, less than {least}")
            return v

        def need(key):
            if key not in c or c[key] is None:
                raise CheckpointError(f"{where}: no {key!r}")
            return count(key, c[key])

        def real(key, v, positive=True):
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) \
                    or (positive and v <= 0):
                raise CheckpointError(
                    f"{where}: {key!r} is {v!r}, not a finite{' positive' if positive else ''} number")
            return float(v)

        def obj(key, v):
            if v is not None and not isinstance(v, dict):
                raise CheckpointError(f"{where}: {key!r} is {v!r}, not an object")
            return v

        archs = c.get("architectures") or []
        if isinstance(archs, str):
            archs = [archs]
        if not isinstance(archs, list):
            raise CheckpointError(f"{where}: 'architectures' is {archs!r}, not a list")
        known = [a for a in archs if isinstance(a, str) and a in ARCHITECTURES]
        if not known:
            raise CheckpointError(
                f"{where}: architecture {archs or c.get('model_type')!r} is not one this runner runs "
                f"(it runs {', '.join(sorted(ARCHITECTURES))})")
        arch = ARCHITECTURES[known[0]]
        act = c.get("hidden_act", c.get("hidden_activation", "silu"))
        if act != "silu":
            raise CheckpointError(f"{where}: hidden_act {act!r} (only 'silu', the SwiGLU MLP, is run)")
        if c.get("mlp_bias"):
            raise CheckpointError(f"{where}: mlp_bias is set (MLP biases are not run)")
        if c.get("use_sliding_window") or (arch == "llama" and c.get("sliding_window")):
            raise CheckpointError(f"{where}: sliding-window attention is not run")
        if real("partial_rotary_factor", c.get("partial_rotary_factor", 1.0)) != 1.0:
            raise CheckpointError(f"{where}: partial_rotary_factor {c['partial_rotary_factor']} is not run")
        if c.get("rope_interleaved"):
            raise CheckpointError(f"{where}: interleaved rotary embedding is not run")
        hidden = need("hidden_size")
        n_heads = need("num_attention_heads")
        n_kv = count("num_key_value_heads", c.get("num_key_value_heads") or n_heads)
        head_dim = count("head_dim", c.get("head_dim") or hidden // n_heads)
        n_layers = need("num_hidden_layers")
        if n_heads % n_kv:
            raise CheckpointError(f"{where}: {n_heads} attention heads are not a multiple of {n_kv} KV heads")
        # Newer configs keep the rotary settings in rope_parameters.
        rp = obj("rope_parameters", c.get("rope_parameters")) or {}
        theta = real("rope_theta", rp.get("rope_theta", c.get("rope_theta", 10000.0)))
        scaling = obj("rope_scaling", c.get("rope_scaling")) or (
            rp if rp.get("rope_type", "default") != "default" else None)
        if scaling is not None:
            scaling = dict(scaling)
            kind = scaling.get("rope_type", scaling.get("type", "default"))
            for key in ("factor", "low_freq_factor", "high_freq_factor", "attention_factor",
                        "beta_fast", "beta_slow", "mscale", "mscale_all_dim"):
                if scaling.get(key) is not None:
                    real(key, scaling[key], positive=False)
            if scaling.get("original_max_position_embeddings") is not None:
                count("original_max_position_embeddings", scaling["original_max_position_embeddings"])
            if not isinstance(kind, str) or kind not in ("default", "linear", "dynamic", "llama3", "yarn"):
                raise CheckpointError(
                    f"{where}: rope scaling {kind!r} is not run (linear, dynamic, llama3 and yarn are)")
            scaling["rope_type"] = kind
            if kind == "default":
                scaling = None
        if arch == "smollm3":
            flags = c.get("no_rope_layers", [1] * n_layers)
            if not isinstance(flags, list):
                raise CheckpointError(f"{where}: 'no_rope_layers' is {flags!r}, not a list")
            rope_layers = [bool(x) for x in flags]
            if len(rope_layers) != n_layers:
                raise CheckpointError(f"{where}: no_rope_layers has {len(rope_layers)} entries for {n_layers} layers")
        else:
            rope_layers = [True] * n_layers
        eos = c.get("eos_token_id")
        eos = [] if eos is None else (eos if isinstance(eos, list) else [eos])
        eos = [count("eos_token_id", e, 0) for e in eos]
        bos = c.get("bos_token_id")
        bos = None if bos is None else count("bos_token_id", bos, 0)
        return cls(
            arch=arch,
            vocab_size=need("vocab_size"),
            hidden_size=hidden,
            intermediate_size=need("intermediate_size"),
            n_layers=n_layers,
            n_heads=n_heads,
            n_kv_heads=n_kv,
            head_dim=head_dim,
            rms_norm_eps=real("rms_norm_eps", c.get("rms_norm_eps", 1e-6), positive=False),
            rope_theta=theta,
            rope_scaling=scaling,
            max_position_embeddings=count("max_position_embeddings", c.get("max_position_embeddings", 4096)),
            tie_word_embeddings=bool(c.get("tie_word_embeddings", False)),
            qkv_bias=arch == "qwen2" or bool(c.get("attention_bias", False)),
            qk_norm=arch == "qwen3",
            rope_layers=rope_layers,
            bos_token_id=bos,
            eos_token_ids=eos,
        )


# --------------------------------------------------------------------------
# Safetensors


_DTYPES = {"F32": (np.float32, 4), "F16": (np.float16, 2), "BF16": (np.uint16, 2)}


def _is_count(x) -> bool:
    """A non-negative JSON integer (bools are not counts)."""
    return isinstance(x, int) and not isinstance(x, bool) and x >= 0


def _to_f32(raw: np.ndarray, dtype: str) -> np.ndarray:
    if dtype == "BF16":
        # bfloat16 is the top half of a float32.
        return (raw.astype(np.uint32) << 16).view(np.float32)
    return raw.astype(np.float32)


class SafetensorsFile:
    """One safetensors file: its header read and checked, tensors read on
    demand as float32 through a memory map."""

    def __init__(self, path: str):
        self.path = path
        name = os.path.basename(path)
        try:
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                head = f.read(8)
                if len(head) < 8:
                    raise CheckpointError(f"{name}: not a safetensors file ({size} bytes)")
                (n,) = struct.unpack("<Q", head)
                if n > size - 8 or n > 100 << 20:
                    raise CheckpointError(f"{name}: safetensors header of {n} bytes in a file of {size}")
                text = f.read(n)
        except OSError as e:
            raise CheckpointError(f"{name}: {e.strerror}") from None
        try:
            header = json.loads(text.decode("utf-8"))
            if not isinstance(header, dict):
                raise ValueError("not an object")
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            raise CheckpointError(f"{name}: damaged safetensors header ({e})") from None
        header.pop("__metadata__", None)
        self.data_start = 8 + n
        data_len = size - self.data_start
        self.tensors = {}
        for key, info in header.items():
            try:
                dtype, shape, (lo, hi) = info["dtype"], info["shape"], info["data_offsets"]
            except (KeyError, TypeError, ValueError):
                raise CheckpointError(f"{name}: damaged safetensors entry for {key}") from None
            # (an array NumPy can hold: at most 32 dimensions whose sizes,
            # zeros aside, take less than 2^63 bytes at 8 bytes each)
            if not isinstance(shape, list) or len(shape) > 32 or not all(_is_count(x) for x in shape) \
                    or math.prod(max(x, 1) for x in shape) >= 2**60 or not (_is_count(lo) and _is_count(hi)):
                raise CheckpointError(f"{name}: damaged safetensors entry for {key} "
                                      f"(shape {shape!r}, data_offsets {info['data_offsets']!r})")
            if not isinstance(dtype, str) or dtype not in _DTYPES:
                raise CheckpointError(f"{name}: {key} has dtype {dtype} (F32, F16 and BF16 are read)")
            # Python integers: a product of declared sizes must not wrap.
            want = math.prod(shape) * _DTYPES[dtype][1]
            if not (0 <= lo <= hi <= data_len) or hi - lo != want:
                raise CheckpointError(
                    f"{name}: {key} lies at bytes {lo}..{hi} of {data_len} "
                    f"(needs {want} bytes; truncated or damaged file)")
            self.tensors[key] = (dtype, shape, lo)
        self._map = None

    def read(self, key: str) -> np.ndarray:
        dtype, shape, lo = self.tensors[key]
        if self._map is None:
            self._map = np.memmap(self.path, dtype=np.uint8, mode="r")
        np_dtype, width = _DTYPES[dtype]
        count = math.prod(shape)
        raw = np.frombuffer(self._map, dtype=np_dtype, count=count, offset=self.data_start + lo)
        return _to_f32(raw, dtype).reshape(shape)


def _open_shards(folder: str) -> dict:
    """Tensor name -> SafetensorsFile over every shard of the folder."""
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.exists(index):
        try:
            with open(index, encoding="utf-8") as f:
                weight_map = json.load(f)["weight_map"]
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as e:
            raise CheckpointError(f"model.safetensors.index.json: unreadable ({e})") from None
        if not isinstance(weight_map, dict) or not all(isinstance(v, str) for v in weight_map.values()):
            raise CheckpointError("model.safetensors.index.json: 'weight_map' is not an object of file names")
        for n in weight_map.values():
            # A shard is a file of the checkpoint's folder, never a path out of it.
            if n in ("", ".", "..") or "/" in n or os.sep in n or "\0" in n:
                raise CheckpointError(f"model.safetensors.index.json: shard name {n!r} is not a file name")
        names = sorted(set(weight_map.values()))
    else:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".safetensors"))
        weight_map = None
    if not names:
        raise CheckpointError(f"{folder}: no .safetensors file")
    files = {}
    for n in names:
        p = os.path.join(folder, n)
        if not os.path.exists(p):
            raise CheckpointError(f"{n}: named by the index but missing")
        files[n] = SafetensorsFile(p)
    where = {}
    for n, sf in files.items():
        for key in sf.tensors:
            where[key] = sf
    if weight_map is not None:
        for key, n in weight_map.items():
            if key not in files[n].tensors:
                raise CheckpointError(f"{n}: no tensor {key} (the index puts it there)")
    return where


# --------------------------------------------------------------------------
# Rotary embedding


def rope_frequencies(cfg: Config, seq_len: int) -> tuple[np.ndarray, float]:
    """Inverse frequencies [head_dim / 2] (float64) and the factor on cos and
    sin, for a sequence of seq_len positions (only "dynamic" looks at it)."""
    d = cfg.head_dim
    base = cfg.rope_theta
    inv = 1.0 / base ** (np.arange(0, d, 2, dtype=np.float64) / d)
    s = cfg.rope_scaling
    if s is None:
        return inv, 1.0
    kind = s["rope_type"]
    factor = float(s.get("factor", 1.0))
    if kind == "linear":
        return inv / factor, 1.0
    if kind == "dynamic":
        max_pos = cfg.max_position_embeddings
        if seq_len > max_pos:
            base = base * ((factor * seq_len / max_pos) - (factor - 1)) ** (d / (d - 2))
            inv = 1.0 / base ** (np.arange(0, d, 2, dtype=np.float64) / d)
        return inv, 1.0
    old = float(s.get("original_max_position_embeddings") or cfg.max_position_embeddings)
    if kind == "llama3":
        low, high = float(s.get("low_freq_factor", 1.0)), float(s.get("high_freq_factor", 4.0))
        wavelen = 2 * math.pi / inv
        smooth = np.clip((old / wavelen - low) / (high - low), 0.0, 1.0)
        out = (1 - smooth) * inv / factor + smooth * inv
        out = np.where(wavelen > old / low, inv / factor, out)
        out = np.where(wavelen < old / high, inv, out)
        return out, 1.0
    # yarn
    def mscale(scale, m=1.0):
        return 1.0 if scale <= 1 else 0.1 * m * math.log(scale) + 1.0

    att = s.get("attention_factor")
    if att is None:
        m, m_all = s.get("mscale"), s.get("mscale_all_dim")
        att = mscale(factor, m) / mscale(factor, m_all) if m and m_all else mscale(factor)
    beta_fast, beta_slow = float(s.get("beta_fast") or 32), float(s.get("beta_slow") or 1)

    def corr_dim(rot):
        return d * math.log(old / (rot * 2 * math.pi)) / (2 * math.log(base))

    lo, hi = corr_dim(beta_fast), corr_dim(beta_slow)
    if s.get("truncate", True):
        lo, hi = math.floor(lo), math.ceil(hi)
    lo, hi = max(lo, 0), min(hi, d - 1)
    if lo == hi:
        hi += 0.001
    ramp = np.clip((np.arange(d // 2, dtype=np.float64) - lo) / (hi - lo), 0.0, 1.0)
    extra = 1 - ramp
    out = (inv / factor) * (1 - extra) + inv * extra
    return out, float(att)


def rope_tables(cfg: Config, positions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """cos and sin [T, head_dim / 2] (float32) for the positions."""
    inv, att = rope_frequencies(cfg, int(positions[-1]) + 1)
    ang = positions.astype(np.float64)[:, None] * inv[None, :]
    return (np.cos(ang) * att).astype(np.float32), (np.sin(ang) * att).astype(np.float32)


def apply_rope(x: np.ndarray, cos: np.ndarray, sin: np.ndarray) -> np.ndarray:
    """x [T, heads, d] rotated pairwise over (i, i + d/2)."""
    h = x.shape[-1] // 2
    c, s = cos[:, None, :], sin[:, None, :]
    a, b = x[..., :h], x[..., h:]
    return np.concatenate([a * c - b * s, b * c + a * s], axis=-1)


# --------------------------------------------------------------------------
# Model


def rms_norm(x: np.ndarray, w: np.ndarray, eps: float) -> np.ndarray:
    var = np.mean(np.square(x), axis=-1, keepdims=True, dtype=np.float32)
    return (x / np.sqrt(var + np.float32(eps))) * w


@dataclass
class Layer:
    attn_norm: np.ndarray
    wqkv: np.ndarray  # [(H + 2 KV) d, hidden]: q, k and v projections stacked
    bqkv: np.ndarray | None
    q_norm: np.ndarray | None
    k_norm: np.ndarray | None
    wo: np.ndarray
    mlp_norm: np.ndarray
    wgate_up: np.ndarray  # [2 I, hidden]: gate and up stacked
    wdown: np.ndarray


class Model:
    """A loaded decoder: config, float32 weights and tokenizer."""

    def __init__(self, cfg: Config, embed, layers, norm, lm_head, tokenizer=None,
                 tokenizer_config=None, generation_config=None, source=""):
        self.config = cfg
        self.embed = embed
        self.layers = layers
        self.norm = norm
        self.lm_head = lm_head
        self.tokenizer = tokenizer
        self.tokenizer_config = tokenizer_config or {}
        self.generation_config = generation_config or {}
        self.source = source

    @property
    def eos_ids(self) -> set:
        """Token ids that end a generation (config and generation_config)."""
        g = self.generation_config.get("eos_token_id")
        g = [] if g is None else ([g] if isinstance(g, int) else list(g))
        return set(self.config.eos_token_ids) | set(g)

    @property
    def n_params(self) -> int:
        n = self.embed.size + self.norm.size + (0 if self.lm_head is self.embed else self.lm_head.size)
        for L in self.layers:
            n += sum(a.size for a in (L.attn_norm, L.wqkv, L.wo, L.mlp_norm, L.wgate_up, L.wdown))
            n += sum(a.size for a in (L.bqkv, L.q_norm, L.k_norm) if a is not None)
        return n

    def forward(self, ids, start: int, kv, *, logits: str = "last", record=None) -> np.ndarray:
        """Runs tokens `ids` at positions start.. through the decoder.

        `kv` is the key/value store (``append(layer, k, v)``, ``attend(layer,
        q, scale, causal)``), which must hold exactly `start` tokens.
        `logits`: "last" gives [vocab] for the last token, "all" [T, vocab],
        "none" nothing (the hidden state of the last token is kept in
        ``self.last_hidden``). `record`, if given, is called as
        record(layer, q, k, v) with each layer's rotated queries and keys."""
        cfg = self.config
        ids = np.asarray(ids, dtype=np.int64)
        T = ids.shape[0]
        H, KV, d = cfg.n_heads, cfg.n_kv_heads, cfg.head_dim
        positions = np.arange(start, start + T)
        cos, sin = rope_tables(cfg, positions)
        scale = 1.0 / math.sqrt(d)
        eps = cfg.rms_norm_eps
        x = self.embed[ids]
        for li, L in enumerate(self.layers):
            h = rms_norm(x, L.attn_norm, eps)
            qkv = h @ L.wqkv.T
            if L.bqkv is not None:
                qkv += L.bqkv
            q = qkv[:, : H * d].reshape(T, H, d)
            k = qkv[:, H * d:(H + KV) * d].reshape(T, KV, d)
            v = np.ascontiguousarray(qkv[:, (H + KV) * d:].reshape(T, KV, d))
            if L.q_norm is not None:
                q = rms_norm(q, L.q_norm, eps)
                k = rms_norm(k, L.k_norm, eps)
            if cfg.rope_layers[li]:
                q = apply_rope(q, cos, sin)
                k = apply_rope(k, cos, sin)
            q = np.ascontiguousarray(q, dtype=np.float32)
            k = np.ascontiguousarray(k, dtype=np.float32)
            if record is not None:
                record(li, q, k, v)
            kv.append(li, k, v)
            o = kv.attend(li, q, scale, True)
            x = x + o.reshape(T, H * d) @ L.wo.T
            h = rms_norm(x, L.mlp_norm, eps)
            gu = h @ L.wgate_up.T
            g, u = gu[:, : cfg.intermediate_size], gu[:, cfg.intermediate_size:]
            # silu(g) * u, the operations of (g / (1 + exp(-g))) * u in their
            # order, in one buffer: a chunk's [T, intermediate] temporaries
            # were a quarter of the forward's time outside the products.
            a = np.negative(g)
            np.exp(a, out=a)
            a += 1
            np.divide(g, a, out=a)
            a *= u
            x = x + a @ L.wdown.T
        self.last_hidden = x[-1]
        if logits == "none":
            return None
        if logits == "last":
            x = x[-1:]
        out = rms_norm(x, self.norm, eps) @ self.lm_head.T
        return out[0] if logits == "last" else out


# --------------------------------------------------------------------------
# Loading


def resolve(name_or_dir: str, progress=None) -> str:
    """A folder holding the checkpoint: `name_or_dir` itself if it is one,
    else the hub snapshot of that name (downloaded on first use)."""
    if os.path.isdir(name_or_dir):
        return name_or_dir
    if name_or_dir.startswith((".", "/")) or name_or_dir.count("/") != 1:
        raise CheckpointError(f"{name_or_dir}: no such folder (and not a hub name like owner/model)")
    try:
        from huggingface_hub import snapshot_download
    except ImportError:
        raise CheckpointError(
            f"{name_or_dir}: downloading needs huggingface_hub (scripts/venv.sh installs it)") from None
    try:
        return snapshot_download(name_or_dir, allow_patterns=CHECKPOINT_FILES)
    except Exception as e:  # the hub client's many error types
        raise CheckpointError(f"{name_or_dir}: download failed ({_download_fault(e)})") from None


def _download_fault(e: BaseException) -> str:
    """The telling part of a hub client error: the HTTP status found along
    the exception chain (a 403 or 404 means the model is not served), else
    the first line of the error."""
    import re

    seen = e
    while seen is not None:
        m = re.search(r"\b(40[134]|429|5\d\d)\b[^.\n]*", str(seen))
        if m:
            return f"HTTP {m.group(0).strip()}"
        seen = seen.__cause__ or seen.__context__
    text = str(e).strip()
    return f"{type(e).__name__}: {text.splitlines()[0]}" if text else type(e).__name__


def _read_json(folder, name, required):
    p = os.path.join(folder, name)
    if not os.path.exists(p):
        if required:
            raise CheckpointError(f"{folder}: no {name}")
        return None
    try:
        with open(p, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError, RecursionError) as e:
        raise CheckpointError(f"{name}: unreadable ({e})") from None


def available_memory() -> int | None:
    """Bytes of memory the kernel says can be had without swapping (Linux),
    else None."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def check_memory(folder: str) -> int:
    """Bytes the float32 weights of the checkpoint in `folder` take; raises
    MemoryError (one line) if the machine has less memory available."""
    tensors = _open_shards(folder)
    need = 0
    for sf in set(tensors.values()):
        need += sum(4 * math.prod(shape) for _, shape, _ in sf.tensors.values())
    have = available_memory()
    if have is not None and need > have:
        raise MemoryError(f"{folder}: the float32 weights need {need / 2**30:.1f} GiB of memory, "
                          f"{have / 2**30:.1f} GiB are available")
    return need


def load(name_or_dir: str, *, tokenizer: bool = True) -> Model:
    """Loads a checkpoint by hub name or folder (see the module's help).
    Raises MemoryError before reading the weights if their float32 copy
    would not fit in the memory available."""
    folder = resolve(name_or_dir)
    cfg = Config.from_dict(_read_json(folder, "config.json", True))
    tensors = _open_shards(folder)
    check_memory(folder)

    def get(key, shape):
        sf = tensors.get(key)
        if sf is None:
            raise CheckpointError(f"{os.path.basename(folder.rstrip('/')) or folder}: no tensor {key}")
        got = sf.tensors[key][1]
        if list(got) != list(shape):
            raise CheckpointError(
                f"{os.path.basename(sf.path)}: {key} has shape {list(got)}, the config needs {list(shape)}")
        return sf.read(key)

    hid, d, H, KV, I = cfg.hidden_size, cfg.head_dim, cfg.n_heads, cfg.n_kv_heads, cfg.intermediate_size
    embed = get("model.embed_tokens.weight", (cfg.vocab_size, hid))
    layers = []
    for i in range(cfg.n_layers):
        p = f"model.layers.{i}."
        wq = get(p + "self_attn.q_proj.weight", (H * d, hid))
        wk = get(p + "self_attn.k_proj.weight", (KV * d, hid))
        wv = get(p + "self_attn.v_proj.weight", (KV * d, hid))
        bqkv = None
        if cfg.qkv_bias:
            bqkv = np.concatenate([get(p + "self_attn.q_proj.bias", (H * d,)),
                                   get(p + "self_attn.k_proj.bias", (KV * d,)),
                                   get(p + "self_attn.v_proj.bias", (KV * d,))])
        qn = get(p + "self_attn.q_norm.weight", (d,)) if cfg.qk_norm else None
        kn = get(p + "self_attn.k_norm.weight", (d,)) if cfg.qk_norm else None
        layers.append(Layer(
            attn_norm=get(p + "input_layernorm.weight", (hid,)),
            wqkv=np.concatenate([wq, wk, wv]),
            bqkv=bqkv, q_norm=qn, k_norm=kn,
            wo=get(p + "self_attn.o_proj.weight", (hid, H * d)),
            mlp_norm=get(p + "post_attention_layernorm.weight", (hid,)),
            wgate_up=np.concatenate([get(p + "mlp.gate_proj.weight", (I, hid)),
                                     get(p + "mlp.up_proj.weight", (I, hid))]),
            wdown=get(p + "mlp.down_proj.weight", (hid, I))))
        del wq, wk, wv
    norm = get("model.norm.weight", (hid,))
    if "lm_head.weight" in tensors and not cfg.tie_word_embeddings:
        lm_head = get("lm_head.weight", (cfg.vocab_size, hid))
    elif cfg.tie_word_embeddings:
        lm_head = embed
    else:
        raise CheckpointError(f"{folder}: no tensor lm_head.weight (and tie_word_embeddings is off)")
    tok = None
    if tokenizer:
        p = os.path.join(folder, "tokenizer.json")
        if not os.path.exists(p):
            raise CheckpointError(f"{folder}: no tokenizer.json")
        try:
            from tokenizers import Tokenizer
        except ImportError:
            raise CheckpointError("tokenizer.json needs the tokenizers package (scripts/venv.sh installs it)") from None
        try:
            tok = Tokenizer.from_file(p)
        except Exception as e:
            raise CheckpointError(f"tokenizer.json: unreadable ({e})") from None
    return Model(cfg, embed, layers, norm, lm_head, tok,
                 _read_json(folder, "tokenizer_config.json", False),
                 _read_json(folder, "generation_config.json", False), source=name_or_dir)
