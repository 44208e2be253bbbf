"""Runs a pretrained decoder with its keys and values in an orvik cache.

Command line (``python -m orvik.run --help``)::

    python -m orvik.run --model Qwen/Qwen3-0.6B --kv-cache turbo4:tbq3 \\
        --prompt "The capital of France is" --max-new-tokens 32 --threads 8

Python::

    from orvik.model import load
    from orvik.run import Runner

    model = load("HuggingFaceTB/SmolLM2-135M-Instruct")      # or a folder
    r = Runner(model, kv_cache="float", threads=8)
    text = r.generate("Once upon a time", max_new_tokens=32)  # greedy
    r.reset()
    logits = r.prefill(r.encode("Once upon a time"))         # [vocab], last position
    tok = int(logits.argmax()); logits = r.decode_step(tok)  # one token more

``kv_cache`` names the key/value store: ``"float"`` (float32 keys and
values, attention in NumPy: the reference), or ``"KEY:VALUE"`` formats of the
orvik cache (``"f16:f16"``, ``"turbo4:tbq3"``, ...; the formats are
``orvik.KEY_FORMATS`` and ``orvik.VALUE_FORMATS``), optionally with
``",recent=N"`` (the last N tokens held in float32, where the cache offers
it) and ``",int"`` (integer scoring of Turbo3/Turbo4/TBQ4/TCQ keys, the
cache's ``int_scores``; float scores otherwise). Every layer's keys (after
the rotary embedding) and values go into the store and every attention runs
through it: prefill in chunks, each chunk's keys and values appended, then
the chunk's queries attended causally.

Threads: ``threads`` is given to the cache and to the BLAS library that
NumPy's matrix products run on (OpenBLAS in NumPy's wheels, set at run time
through its own call; for another BLAS set e.g. OMP_NUM_THREADS before
Python starts).
"""

from __future__ import annotations

import argparse
import ctypes
import math
import os
import sys
import time

import numpy as np

from .model import CheckpointError, Model, load

__all__ = ["Runner", "FloatKV", "OrvikKV", "make_kv", "perplexity", "set_blas_threads", "main"]


# --------------------------------------------------------------------------
# Key/value stores: append(layer, k, v) with k, v [tokens, kv_heads, d];
# attend(layer, q, scale, causal) with q [positions, heads, d] gives
# [positions, heads, d]; truncate(n); len(); nbytes; save(path); load(path).


class FloatKV:
    """Float32 keys and values, attention in NumPy (the reference). Held
    heads-first, [layer, kv_head, token, d], so that every product is one
    BLAS call per head over contiguous rows."""

    name = "float"

    def __init__(self, n_layers, n_kv_heads, head_dim, capacity):
        self.n_layers, self.n_kv_heads, self.head_dim = n_layers, n_kv_heads, head_dim
        self.capacity = capacity
        shape = (n_layers, n_kv_heads, capacity, head_dim)
        self.k = np.zeros(shape, np.float32)
        self.v = np.zeros(shape, np.float32)
        self.n = [0] * n_layers

    def __len__(self):
        return self.n[-1]

    @property
    def nbytes(self):
        return 2 * len(self) * self.n_layers * self.n_kv_heads * self.head_dim * 4

    def append(self, layer, k, v):
        n, t = self.n[layer], k.shape[0]
        if n + t > self.capacity:
            raise CacheFull(f"append of {t} tokens to a cache holding {n} of {self.capacity} tokens")
        self.k[layer, :, n:n + t] = k.transpose(1, 0, 2)
        self.v[layer, :, n:n + t] = v.transpose(1, 0, 2)
        self.n[layer] = n + t

    def attend(self, layer, q, scale, causal):
        P, H, d = q.shape
        T, KV = self.n[layer], self.n_kv_heads
        g = H // KV
        k = self.k[layer, :, :T]  # [KV, T, d]
        v = self.v[layer, :, :T]
        # query head h reads KV head h // g
        qh = q.reshape(P, KV, g, d).transpose(1, 0, 2, 3).reshape(KV, P * g, d)
        # One 2-D product per KV head: NumPy's stacked matmul leaves BLAS
        # for strided stacks.
        s = np.empty((KV, P * g, T), np.float32)
        for h in range(KV):
            np.matmul(qh[h], k[h].T, out=s[h])
        s *= np.float32(scale)
        s = s.reshape(KV, P, g, T)
        if causal and P > 1:
            # position i of P is token T - P + i
            mask = np.arange(T)[None, :] > (T - P + np.arange(P))[:, None]
            s += np.where(mask, np.float32(-np.inf), np.float32(0))[None, :, None, :]
        s -= s.max(axis=-1, keepdims=True)
        np.exp(s, out=s)
        s /= s.sum(axis=-1, keepdims=True)
        s = s.reshape(KV, P * g, T)
        o = np.empty((KV, P * g, d), np.float32)
        for h in range(KV):
            np.matmul(s[h], v[h], out=o[h])
        return np.ascontiguousarray(o.reshape(KV, P, g, d).transpose(1, 0, 2, 3).reshape(P, H, d))

    def truncate(self, n):
        self.n = [min(x, n) for x in self.n]

    def save(self, path):
        """One .npz of keys and values [layers, tokens, kv_heads, d]."""
        T = len(self)
        with open(path, "wb") as f:
            np.savez(f, k=self.k[:, :, :T].transpose(0, 2, 1, 3), v=self.v[:, :, :T].transpose(0, 2, 1, 3))

    def load(self, path):
        with np.load(path) as z:
            k, v = z["k"], z["v"]
        if k.ndim != 4 or k.shape[0] != self.n_layers or k.shape[2:] != (self.n_kv_heads, self.head_dim):
            raise ValueError(f"{path}: a cache of shape {list(k.shape)}, this model needs "
                             f"[{self.n_layers}, tokens, {self.n_kv_heads}, {self.head_dim}]")
        T = k.shape[1]
        if T > self.capacity:
            raise CacheFull(f"{path}: {T} tokens exceed the capacity of {self.capacity}")
        self.k[:, :, :T], self.v[:, :, :T] = k.transpose(0, 2, 1, 3), v.transpose(0, 2, 1, 3)
        self.n = [T] * self.n_layers


class CacheFull(RuntimeError):
    """The store's capacity is reached."""


class OrvikKV:
    """Keys and values in the orvik cache, attention through it.

    One orvik.ModelCache for the whole model when the package has it, else one
    orvik.KVCache per layer (the layer cache: head size 128 only, no recent
    window). save() writes one file (ModelCache) or a folder of one file per
    layer."""

    def __init__(self, n_layers, n_kv_heads, head_dim, capacity, key_format, value_format,
                 n_threads=0, recent=0, int_scores=False):
        import orvik

        self.name = (f"{key_format}:{value_format}" + (f",recent={recent}" if recent else "")
                     + (",int" if int_scores else ""))
        self.n_layers, self.n_kv_heads, self.head_dim = n_layers, n_kv_heads, head_dim
        self.args = dict(key_format=key_format, value_format=value_format, n_threads=n_threads)
        # (asked for only when on: float scores are every build's default)
        self.prec = dict(int_scores=True) if int_scores else {}
        self.whole = hasattr(orvik, "ModelCache")
        try:
            if self.whole:
                self.mc = orvik.ModelCache(n_layers, n_kv_heads, head_dim=head_dim, capacity=capacity,
                                           recent=recent, **self.args, **self.prec)
            else:
                if recent:
                    raise ValueError("recent=N needs orvik.ModelCache, which this build of orvik lacks")
                self.layers = [orvik.KVCache(n_kv_heads, capacity=capacity, head_dim=head_dim, **self.args,
                                             **self.prec)
                               for _ in range(n_layers)]
        except (ValueError, TypeError) as e:
            raise ValueError(f"--kv-cache {self.name}: {e}") from None
        self.full_error = getattr(orvik, "CacheFullError", ())

    def __len__(self):
        return len(self.mc) if self.whole else len(self.layers[-1])

    @property
    def nbytes(self):
        return self.mc.nbytes if self.whole else sum(c.nbytes for c in self.layers)

    def append(self, layer, k, v):
        try:
            if self.whole:
                self.mc.append(layer, k, v)
            else:
                self.layers[layer].append(k, v)
        except self.full_error as e:
            raise CacheFull(str(e)) from None

    def attend(self, layer, q, scale, causal):
        if self.whole:
            return self.mc.attend(layer, q, scale=scale, causal=causal)
        return self.layers[layer].attend(q, scale, causal)

    def truncate(self, n):
        if self.whole:
            self.mc.truncate(n)
        else:
            for c in self.layers:
                c.truncate(n)

    def save(self, path):
        if self.whole:
            self.mc.save(path)
            return
        os.makedirs(path, exist_ok=True)
        for i, c in enumerate(self.layers):
            c.save(os.path.join(path, f"layer{i:02d}.okv"))

    def load(self, path):
        import orvik

        if self.whole:
            self.mc = orvik.ModelCache.load(path, capacity=0, n_threads=self.args["n_threads"])
        else:
            self.layers = [orvik.KVCache.load(os.path.join(path, f"layer{i:02d}.okv"), capacity=0,
                                              n_threads=self.args["n_threads"])
                           for i in range(self.n_layers)]
        # A file holds no scoring precision: the store's own choice goes on.
        if self.prec:
            for c in [self.mc] if self.whole else self.layers:
                c.int_scores = True


def parse_kv_cache(spec: str):
    """'float' -> ("float", None, 0, False); 'turbo4:tbq3,recent=128,int' -> ("turbo4", "tbq3", 128, True)."""
    parts = [p.strip() for p in spec.split(",")]
    recent, int_scores = 0, False
    for p in parts[1:]:
        key, _, val = p.partition("=")
        if p == "int":
            int_scores = True
        elif key == "recent" and val.isdigit():
            recent = int(val)
        else:
            raise ValueError(f"--kv-cache {spec}: unknown option {p!r} (the options are recent=N and int)")
    main_part = parts[0]
    if main_part == "float":
        if recent:
            raise ValueError(f"--kv-cache {spec}: the float store has no recent window")
        if int_scores:
            raise ValueError(f"--kv-cache {spec}: the float store has no integer scoring")
        return "float", None, 0, False
    k, sep, v = main_part.partition(":")
    if not sep or not k or not v:
        raise ValueError(f"--kv-cache {spec}: expected float or KEY:VALUE, e.g. turbo4:tbq3 or f16:f16")
    return k, v, recent, int_scores


def make_kv(model: Model, spec: str, capacity: int, threads: int = 0):
    cfg = model.config
    k, v, recent, int_scores = parse_kv_cache(spec)
    if k == "float":
        return FloatKV(cfg.n_layers, cfg.n_kv_heads, cfg.head_dim, capacity)
    return OrvikKV(cfg.n_layers, cfg.n_kv_heads, cfg.head_dim, capacity, k, v, threads, recent, int_scores)


# --------------------------------------------------------------------------
# BLAS threads


def set_blas_threads(n: int) -> bool:
    """Sets the thread count of the OpenBLAS NumPy runs on (found among the
    process's loaded libraries). Returns False if no OpenBLAS was found."""
    if n <= 0:
        return False
    libs = set()
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                path = line.rsplit(None, 1)[-1]
                if "openblas" in os.path.basename(path).lower() and path.startswith("/"):
                    libs.add(path)
    except OSError:
        return False
    done = False
    for path in libs:
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        for sym in ("scipy_openblas_set_num_threads64_", "openblas_set_num_threads64_",
                    "openblas_set_num_threads"):
            fn = getattr(lib, sym, None)
            if fn is not None:
                fn(ctypes.c_int(n))
                done = True
                break
    return done


# --------------------------------------------------------------------------
# Progress bar


class Progress:
    """A one-line progress bar on stderr, drawn only on a terminal (or when
    forced)."""

    def __init__(self, total, label, enabled=None):
        self.total, self.label = total, label
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self.t0 = time.perf_counter()
        self.done = 0

    def update(self, n):
        self.done += n
        if not self.enabled:
            return
        frac = self.done / max(self.total, 1)
        rate = self.done / max(time.perf_counter() - self.t0, 1e-9)
        bar = "#" * int(30 * frac)
        sys.stderr.write(f"\r{self.label} [{bar:<30}] {self.done}/{self.total} {rate:.1f} tok/s")
        if self.done >= self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


# --------------------------------------------------------------------------
# Runner


class Runner:
    """A model and its key/value store for one sequence.

    ``threads`` is given to BLAS and to the cache, unless ``cache_threads``
    gives the cache another count. ``prefill(ids)`` feeds tokens (in chunks of ``chunk``) and returns the
    last position's logits; ``decode_step(token)`` feeds one token and returns
    its logits; ``generate(prompt, ...)`` encodes, prefills, samples and
    decodes. ``stats`` holds the last prefill's and decode's token counts and
    seconds."""

    def __init__(self, model: Model, kv_cache: str = "float", threads: int = 0, capacity: int = 4096,
                 chunk: int = 256, progress=None, cache_threads=None):
        self.model = model
        self.spec = kv_cache
        self.threads = threads
        self.capacity = capacity
        self.chunk = max(1, int(chunk))
        self.progress = progress
        if threads:
            set_blas_threads(threads)
        self.kv = make_kv(model, kv_cache, capacity, threads if cache_threads is None else cache_threads)
        self.pos = 0
        self.stats = {}
        self.record = None  # record(layer, q, k, v), see Model.forward

    def reset(self):
        self.kv.truncate(0)
        self.pos = 0

    def encode(self, text: str, chat: bool = False) -> list:
        return encode(self.model, text, chat)

    def decode(self, ids) -> str:
        return self.model.tokenizer.decode(list(ids), skip_special_tokens=False)

    def _feed(self, ids, logits):
        out = self.model.forward(ids, self.pos, self.kv, logits=logits, record=self.record)
        self.pos += len(ids)
        return out

    def prefill(self, ids, all_logits: bool = False):
        """Feeds `ids`; returns the last position's logits [vocab], or every
        position's [len(ids), vocab] when all_logits."""
        ids = list(ids)
        if not ids:
            raise ValueError("prefill of no tokens")
        if self.pos + len(ids) > self.capacity:
            raise CacheFull(f"{self.pos} + {len(ids)} tokens exceed the capacity of {self.capacity}")
        bar = Progress(len(ids), "prefill", self.progress) if len(ids) > self.chunk else None
        t0 = time.perf_counter()
        outs = []
        for i in range(0, len(ids), self.chunk):
            part = ids[i:i + self.chunk]
            last = i + self.chunk >= len(ids)
            out = self._feed(part, "all" if all_logits else ("last" if last else "none"))
            if all_logits:
                outs.append(out)
            elif last:
                outs = out
            if bar:
                bar.update(len(part))
        self.stats["prefill"] = (len(ids), time.perf_counter() - t0)
        return np.concatenate(outs) if all_logits else outs

    def score(self, ids):
        """Feeds `ids` (in chunks) under teacher forcing: returns the summed
        negative log-likelihood of ids[1:] given the ones before (in float64),
        the count of scored tokens, and the last position's logits."""
        ids = list(ids)
        if len(ids) < 2:
            raise ValueError("scoring needs at least 2 tokens")
        if self.pos + len(ids) > self.capacity:
            raise CacheFull(f"{self.pos} + {len(ids)} tokens exceed the capacity of {self.capacity}")
        bar = Progress(len(ids), f"score {self.spec}", self.progress) if len(ids) > self.chunk else None
        t0 = time.perf_counter()
        nll = 0.0
        for i in range(0, len(ids), self.chunk):
            part = ids[i:i + self.chunk]
            logits = self._feed(part, "all")
            z = logits.astype(np.float64)
            m = z.max(axis=1)
            lse = m + np.log(np.exp(z - m[:, None]).sum(axis=1))
            targets = ids[i + 1:i + 1 + len(part)]
            n = len(targets)
            nll += float(np.sum(lse[:n] - z[np.arange(n), targets]))
            if bar:
                bar.update(len(part))
        self.stats["prefill"] = (len(ids), time.perf_counter() - t0)
        return nll, len(ids) - 1, logits[-1]

    def decode_step(self, token: int) -> np.ndarray:
        if self.pos + 1 > self.capacity:
            raise CacheFull(f"the cache is full ({self.capacity} tokens)")
        return self._feed([int(token)], "last")

    def generate(self, prompt, max_new_tokens=32, *, greedy=None, temperature=0.0, top_p=1.0, seed=0,
                 chat=False, stop_at_eos=True, return_ids=False):
        """Continues `prompt` (text or token ids) by up to max_new_tokens.
        Greedy when temperature is 0 (or greedy=True), else sampled with
        temperature and top_p from a generator seeded with `seed`."""
        ids = self.encode(prompt, chat) if isinstance(prompt, str) else list(prompt)
        if greedy:
            temperature = 0.0
        rng = np.random.default_rng(seed)
        logits = self.prefill(ids)
        eos = self.model.eos_ids
        out = []
        t0 = time.perf_counter()
        for i in range(max_new_tokens):
            tok = sample(logits, temperature, top_p, rng)
            out.append(tok)
            if (stop_at_eos and tok in eos) or i + 1 == max_new_tokens:
                break
            logits = self.decode_step(tok)
        self.stats["decode"] = (max(len(out) - 1, 0), time.perf_counter() - t0)
        return out if return_ids else self.decode(out)

    def save(self, path):
        self.kv.save(path)

    def load(self, path):
        self.kv.load(path)
        self.pos = len(self.kv)


def sample(logits, temperature, top_p, rng) -> int:
    if temperature <= 0:
        return int(np.argmax(logits))
    z = logits.astype(np.float64) / temperature
    p = np.exp(z - z.max())
    p /= p.sum()
    if top_p < 1.0:
        order = np.argsort(-p)
        keep = order[: int(np.searchsorted(np.cumsum(p[order]), top_p)) + 1]
        q = np.zeros_like(p)
        q[keep] = p[keep]
        p = q / q.sum()
    return int(rng.choice(len(p), p=p))


def encode(model: Model, text: str, chat: bool = False) -> list:
    """Token ids of `text` (raw, with the tokenizer's own special tokens such
    as a BOS; or one chat turn when `chat`)."""
    if chat:
        return model.tokenizer.encode(chat_prompt(model, text), add_special_tokens=False).ids
    return model.tokenizer.encode(text).ids


def chat_prompt(model: Model, text: str) -> str:
    """One user turn in the model's chat markup (the ChatML turns that
    Qwen and SmolLM templates use)."""
    template = str(model.tokenizer_config.get("chat_template", ""))
    vocab = model.tokenizer.get_vocab()
    if "<|im_start|>" in vocab and (not template or "<|im_start|>" in template):
        return f"<|im_start|>user\n{text}<|im_end|>\n<|im_start|>assistant\n"
    raise ValueError("--chat: this model's chat template is not the ChatML one this runner writes; "
                     "pass the formatted prompt as raw text instead")


def perplexity(model: Model, ids, kv_cache="float", threads=0, chunk=256, progress=None, cache_threads=None):
    """Perplexity of `ids` under teacher forcing: exp of the mean negative
    log-likelihood of tokens 1.. given the ones before, with every key and
    value in the named store. Returns (perplexity, tokens scored)."""
    r = Runner(model, kv_cache, threads=threads, capacity=len(ids), chunk=chunk, progress=progress,
               cache_threads=cache_threads)
    nll, n, _ = r.score(ids)
    return math.exp(nll / n), n


def compare(model: Model, ids, specs, max_new_tokens=24, threads=0, chunk=256, progress=None,
            cache_threads=None):
    """Greedy continuations of `ids` under each store of `specs`: a list of
    dicts with spec, ids, text, prefill and decode tokens/s, cache bytes and
    the first new token where it differs from the first spec's (None if
    none does)."""
    out = []
    for spec in specs:
        r = Runner(model, spec, threads=threads, capacity=len(ids) + max_new_tokens, chunk=chunk,
                   progress=progress, cache_threads=cache_threads)
        new = r.generate(list(ids), max_new_tokens, return_ids=True)
        (n_pre, t_pre), (n_dec, t_dec) = r.stats["prefill"], r.stats["decode"]
        ref = out[0]["ids"] if out else new
        diff = next((i for i, (a, b) in enumerate(zip(ref, new)) if a != b), None)
        if diff is None and len(ref) != len(new):
            diff = min(len(ref), len(new))
        out.append(dict(spec=spec, ids=new, text=r.decode(new), prefill_tps=n_pre / t_pre,
                        decode_tps=n_dec / t_dec if n_dec else 0.0, nbytes=r.kv.nbytes, tokens=len(r.kv),
                        first_difference=diff))
        del r
    return out


# --------------------------------------------------------------------------
# Command line


def _dump_kv(folder, recorded):
    os.makedirs(folder, exist_ok=True)
    for li, parts in sorted(recorded.items()):
        for name, idx in (("queries", 0), ("keys", 1), ("values", 2)):
            np.save(os.path.join(folder, f"layer{li:02d}.{name}.npy"),
                    np.concatenate([p[idx] for p in parts]))


def _mib(n):
    return f"{n / 2**20:.2f} MiB"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="python -m orvik.run",
        description="Runs a Llama/Qwen-family decoder with its keys and values in an orvik cache.")
    ap.add_argument("--model", required=True, help="hub name (owner/model) or checkpoint folder")
    ap.add_argument("--kv-cache", default="turbo4:tbq3",
                    help="float, or KEY:VALUE formats (f16:f16, turbo4:tbq3, ...), optionally ,recent=N and ,int "
                         "(integer scoring of Turbo/TBQ4/TCQ keys)")
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--prompt", help="prompt text")
    src.add_argument("--prompt-file", help="file whose text is the prompt")
    ap.add_argument("--chat", action="store_true", help="wrap the prompt in the model's chat turn markup")
    ap.add_argument("--max-new-tokens", type=int, default=32)
    ap.add_argument("--max-prompt-tokens", type=int, default=0, help="keep only the first N prompt tokens")
    ap.add_argument("--threads", type=int, default=0, help="threads for the cache and BLAS (0: their defaults)")
    ap.add_argument("--cache-threads", type=int, default=None,
                    help="the cache's threads, if not --threads (with one layer cache per layer, each has its own pool)")
    ap.add_argument("--temperature", type=float, default=0.0, help="0: greedy")
    ap.add_argument("--top-p", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--chunk", type=int, default=256, help="prefill chunk in tokens")
    ap.add_argument("--capacity", type=int, default=0, help="cache capacity in tokens (0: prompt + new tokens)")
    ap.add_argument("--dump-logits", metavar="FILE", help="float32 logits of every prompt position, .npy")
    ap.add_argument("--dump-kv", metavar="DIR",
                    help="each layer's keys, values [tokens, kv_heads, d] and queries [positions, heads, d] as .npy")
    ap.add_argument("--perplexity", metavar="FILE",
                    help="perplexity of FILE's text (its first --max-prompt-tokens tokens, 2048 if unset) instead of generating")
    ap.add_argument("--compare", nargs="+", metavar="KV_CACHE",
                    help="greedy continuations under each of these stores side by side (e.g. float f16:f16 turbo4:tbq3)")
    ap.add_argument("--progress", action="store_true", help="draw the prefill progress bar even off a terminal")
    args = ap.parse_args(argv)

    def fail(msg):
        print(f"orvik.run: {msg}", file=sys.stderr)
        return 1

    try:
        for spec in args.compare or [args.kv_cache]:
            parse_kv_cache(spec)
    except ValueError as e:
        return fail(e)
    try:
        t0 = time.perf_counter()
        model = load(args.model)
        print(f"[model] {args.model}: {model.config.arch}, {model.config.n_layers} layers, "
              f"{model.config.n_heads} heads / {model.config.n_kv_heads} KV heads of {model.config.head_dim}, "
              f"{model.n_params / 1e6:.0f}M parameters, loaded in {time.perf_counter() - t0:.1f} s",
              file=sys.stderr)
    except (CheckpointError, MemoryError) as e:
        return fail(e)
    progress = True if args.progress else None

    if args.perplexity:
        try:
            with open(args.perplexity, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            return fail(f"{args.perplexity}: {e.strerror}")
        ids = model.tokenizer.encode(text).ids[: args.max_prompt_tokens or 2048]
        t0 = time.perf_counter()
        try:
            ppl, n = perplexity(model, ids, args.kv_cache, args.threads, args.chunk, progress, args.cache_threads)
        except (ValueError, CacheFull) as e:
            return fail(e)
        dt = time.perf_counter() - t0
        print(f"perplexity {ppl:.4f} over {n} tokens ({args.kv_cache}; {len(ids) / dt:.1f} tokens/s)")
        return 0

    if args.prompt_file:
        try:
            with open(args.prompt_file, encoding="utf-8", errors="replace") as f:
                prompt = f.read()
        except OSError as e:
            return fail(f"{args.prompt_file}: {e.strerror}")
    elif args.prompt is not None:
        prompt = args.prompt
    else:
        return fail("give --prompt TEXT or --prompt-file FILE")

    try:
        ids = encode(model, prompt, args.chat)
    except ValueError as e:
        return fail(e)
    if args.max_prompt_tokens:
        ids = ids[: args.max_prompt_tokens]
    if not ids:
        return fail("the prompt has no tokens")
    if args.compare:
        try:
            results = compare(model, ids, args.compare, args.max_new_tokens, args.threads, args.chunk, progress,
                              args.cache_threads)
        except (ValueError, CacheFull) as e:
            return fail(e)
        print(f"prompt: {len(ids)} tokens; greedy, up to {args.max_new_tokens} new tokens"
              + (f", {args.threads} threads" if args.threads else ""))
        for res in results:
            d = res["first_difference"]
            same = ("the reference" if res is results[0] else
                    f"same as {results[0]['spec']}" if d is None else f"first differs from {results[0]['spec']} at new token {d}")
            print(f"{res['spec']:>14}: prefill {res['prefill_tps']:.1f} tokens/s, decode {res['decode_tps']:.2f} tokens/s, "
                  f"cache {_mib(res['nbytes'])} for {res['tokens']} tokens; {same}")
            print(f"{'':>14}  {res['text']!r}")
        return 0
    capacity = args.capacity or len(ids) + args.max_new_tokens
    try:
        r = Runner(model, args.kv_cache, threads=args.threads, capacity=capacity, chunk=args.chunk,
                   progress=progress, cache_threads=args.cache_threads)
    except ValueError as e:
        return fail(e)
    recorded = {}
    if args.dump_kv:
        r.record = lambda li, q, k, v: recorded.setdefault(li, []).append((q.copy(), k.copy(), v.copy()))
    try:
        if args.dump_logits:
            logits = r.prefill(ids, all_logits=True)
            np.save(args.dump_logits, logits.astype(np.float32))
            logits = logits[-1]
        else:
            logits = r.prefill(ids)
        r.record = None
        if args.dump_kv:
            _dump_kv(args.dump_kv, recorded)
            recorded.clear()
        rng = np.random.default_rng(args.seed)
        out = []
        eos = model.eos_ids
        t0 = time.perf_counter()
        for i in range(args.max_new_tokens):
            tok = sample(logits, args.temperature, args.top_p, rng)
            out.append(tok)
            if tok in eos or i + 1 == args.max_new_tokens:
                break
            logits = r.decode_step(tok)
        dt_dec = time.perf_counter() - t0
    except CacheFull as e:
        return fail(e)
    n_pre, dt_pre = r.stats["prefill"]
    print(r.decode(out))
    steps = max(len(out) - 1, 0)
    print(f"[run] {args.kv_cache}: prompt {n_pre} tokens at {n_pre / dt_pre:.1f} tokens/s; "
          f"{len(out)} new tokens" + (f", decode {steps / dt_dec:.2f} tokens/s ({1e3 * dt_dec / steps:.1f} ms/token)"
                                      if steps else "")
          + f"; cache {_mib(r.kv.nbytes)} for {len(r.kv)} tokens", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
