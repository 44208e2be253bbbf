"""What each cache format does to a real model: perplexity, agreement with
the float model, passkey retrieval, memory and speed.

Command line (``python -m orvik.eval --help``)::

    python -m orvik.eval --model HuggingFaceTB/SmolLM3-3B --threads 8 --out eval-out
    python -m orvik.eval --model Qwen/Qwen3-0.6B --quick

Every key:value pair runs the same text under teacher forcing, in windows of
each context length: the window's tokens go through the model in chunks,
each chunk's keys and values appended to the store and the chunk's queries
attended causally over everything stored, so each position reads the
stored (compressed) keys and values of the positions before it and its own,
as decode does. The last tokens of every window are then fed again one at
a time after truncating the store, which checks the chunked logits against
one-token decode and times a decode step at that context.

Against the float path (float32 keys and values, attention in NumPy) it
measures perplexity and its relative change (bootstrap 95 % interval over
windows, or over token blocks when there is a single window), the KL
divergence of each next-token distribution from the float path's (mean and
99th percentile), top-1 agreement; passkey retrieval (a five-digit number
in filler text at several depths, greedy answer); cache bytes per token;
decode milliseconds per token. The report (``report.md``, ``report.json``,
``bits_vs_perplexity.png``, ``passkey.png``) is written to ``--out`` after
every finished stage, so an interrupted run leaves the part it measured.
The Markdown is rendered from the JSON (:mod:`orvik.eval_report`).
"""

from __future__ import annotations

import argparse
import math
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

from .model import CheckpointError, load
from .run import CacheFull, make_kv, set_blas_threads

__all__ = ["DEFAULT_PAIRS", "QUICK_PAIRS", "score_window", "passkey_prompts", "run_passkey",
           "probe", "bootstrap_rel_change", "main"]

_BASE_PAIRS = ["f16:f16", "int8:int8", "int4:int4", "turbo4:tbq4", "turbo4:tbq3", "turbo3:tbq3",
               "turbo3_tcq:tbq3", "polar:polar", "polar_qjl:polar_qjl", "qjl:tbq3", "qjl:polar"]
DEFAULT_PAIRS = _BASE_PAIRS + [p + ",recent=128" for p in _BASE_PAIRS]
QUICK_PAIRS = ["f16:f16", "turbo4:tbq3"]
# Always measured, whatever --pairs says: the comparison needs them in the same run.
BASELINES = ["f16:f16", "int8:int8", "int4:int4"]

FILLER = "The grass is green. The sky is blue. The sun is yellow. Here we go. There and back again."
INTRO = ("There is an important piece of information hidden inside a lot of irrelevant text. "
         "Find it and memorize it. I will quiz you about it afterwards.")
KEY_SENTENCE = " The pass key is {key}. Remember it. {key} is the pass key."
QUESTION = "\nWhat is the pass key? The pass key is"


# --------------------------------------------------------------------------
# Timing: where the time goes


class Clock:
    """Seconds spent per part: the store's append (quantisation and copy),
    its attend, the rest of the forward (the matrix products, norms, rotary
    embedding), and the scoring of the logits (log-softmax, KL)."""

    PARTS = ("append", "attend", "forward", "scoring")

    def __init__(self):
        self.s = {p: 0.0 for p in self.PARTS}

    def add(self, part, dt):
        self.s[part] += dt


class TimedStore:
    """A key/value store that adds the time of its calls to a Clock. With
    watch_from, it also keeps what each layer appends for positions from
    watch_from on, the queries of those positions and what attend returned
    for them (``watched``: layer -> lists of k, v, q, out)."""

    def __init__(self, kv, clock, watch_from=None):
        self.kv, self.clock = kv, clock
        self.watch_from = watch_from
        self.count = {}
        self.watched = {}
        self.scale = None
        self._lo = None

    def __len__(self):
        return len(self.kv)

    @property
    def nbytes(self):
        return self.kv.nbytes

    def append(self, layer, k, v):
        t = time.perf_counter()
        self.kv.append(layer, k, v)
        self.clock.add("append", time.perf_counter() - t)
        start = self.count.get(layer, 0)
        self.count[layer] = start + len(k)
        self._lo = None
        if self.watch_from is not None and start + len(k) > self.watch_from:
            self._lo = max(self.watch_from - start, 0)
            w = self.watched.setdefault(layer, dict(k=[], v=[], q=[], out=[]))
            w["k"].append(k[self._lo:].copy())
            w["v"].append(v[self._lo:].copy())

    def attend(self, layer, q, scale, causal):
        t = time.perf_counter()
        out = self.kv.attend(layer, q, scale, causal)
        self.clock.add("attend", time.perf_counter() - t)
        if self._lo is not None:
            w = self.watched[layer]
            w["q"].append(q[self._lo:].copy())
            w["out"].append(out[self._lo:].copy())
            self.scale = scale
        return out

    def truncate(self, n):
        self.kv.truncate(n)
        self.count = {layer: min(c, n) for layer, c in self.count.items()}


def _forward(model, ids, start, store, clock, logits):
    """model.forward with its time split between the store and the rest."""
    a0, t0 = clock.s["append"] + clock.s["attend"], time.perf_counter()
    out = model.forward(ids, start, store, logits=logits)
    clock.add("forward", time.perf_counter() - t0 - (clock.s["append"] + clock.s["attend"] - a0))
    return out


# --------------------------------------------------------------------------
# Progress


class Progress:
    """A progress bar per pair and context on stderr, with the remaining time
    of the bar and of the whole run (from the token rate so far). Redrawn in
    place on a terminal; elsewhere one line per quarter."""

    def __init__(self, total_tokens, enabled=True, stream=None):
        self.total = max(int(total_tokens), 1)
        self.done = 0
        self.t0 = time.perf_counter()
        self.enabled = enabled
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty()

    def start(self, label, tokens):
        self.label, self.bar_total, self.bar_done = label, max(int(tokens), 1), 0
        self.bar_t0 = time.perf_counter()
        self.quarter = -1
        self._draw()

    def update(self, n):
        self.bar_done += n
        self.done += n
        self._draw()

    def _draw(self):
        if not self.enabled:
            return
        frac = min(self.bar_done / self.bar_total, 1.0)
        q = int(frac * 4)
        if not self.tty and q == self.quarter:
            return
        self.quarter = q
        el = time.perf_counter() - self.bar_t0
        rate = self.bar_done / el if el > 0 and self.bar_done else 0.0
        left = (self.bar_total - self.bar_done) / rate if rate else float("nan")
        tot_el = time.perf_counter() - self.t0
        tot_rate = self.done / tot_el if tot_el > 0 and self.done else 0.0
        tot_left = max(self.total - self.done, 0) / tot_rate if tot_rate else float("nan")
        bar = "#" * int(24 * frac)
        line = (f"{self.label} [{bar:<24}] {self.bar_done}/{self.bar_total} tok, {rate:.0f} tok/s, "
                f"{_dur(left)} left; run {100 * self.done / self.total:.0f} %, about {_dur(tot_left)} left")
        if self.tty:
            self.stream.write("\r\033[K" + line + ("\n" if frac >= 1 else ""))
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


def _dur(s):
    if not math.isfinite(s):
        return "?"
    s = int(round(s))
    return f"{s // 3600}h{s % 3600 // 60:02d}m" if s >= 3600 else f"{s // 60}m{s % 60:02d}s"


# --------------------------------------------------------------------------
# Teacher forcing over one window


def _log_softmax(logits):
    """float32 log-probabilities of logits [rows, vocab]: shifted by the row's
    maximum, exponentials in float32 (NumPy's vectorised path; float64 exp is
    scalar and was most of the scoring time), their sum and log in float64."""
    z = np.asarray(logits, np.float32)
    z = z - z.max(axis=1, keepdims=True)
    lse = np.log(np.exp(z).sum(axis=1, dtype=np.float64, keepdims=True))
    return z - lse.astype(np.float32)


def _kl_rows(ref, lp):
    """KL(ref || lp) per row of float32 log-probabilities, accumulated in
    float64; exactly 0 where the rows are equal."""
    return np.maximum(np.sum(np.exp(ref) * (ref - lp), axis=1, dtype=np.float64), 0.0)


def score_window(model, kv, ids, chunk=256, ref=None, keep_ref=False, clock=None, bar=None, check=8,
                 ref_path=None):
    """Teacher forcing of `ids` through the empty store `kv`.

    Returns a dict: ``nll`` [len(ids) - 1] (float64, token i + 1 given the
    ones before), ``top1`` [len(ids) - 1] (argmax of each prediction),
    ``logprobs`` (float32 [len(ids) - 1, vocab], when keep_ref: the reference
    the other stores are compared with; in the .npy file ref_path, mapped,
    when given), and, with `ref` (such logprobs),
    ``kl`` [len(ids) - 1], KL(ref || this) in nats. With check > 0 the last
    `check` tokens are fed again after truncating the store: first their
    recorded keys, values and queries straight into the store one token at a
    time, whose attends must give the bits of the chunked causal attend
    (``store_mismatches`` counts those that do not, out of
    ``store_attends``); then through the whole model one token at a time:
    ``check`` gives the largest |logit| difference from the chunked pass
    (the forward's matrix products round differently for one row), the
    largest KL between the two, whether every argmax agrees, and the
    milliseconds of each decode step (``decode_ms``)."""
    clock = clock or Clock()
    ids = [int(t) for t in ids]
    n = len(ids)
    if n < 2:
        raise ValueError("a window needs at least 2 tokens")
    check = max(0, min(check, n - 1))
    store = TimedStore(kv, clock, watch_from=n - check if check else None)
    nll = np.empty(n - 1)
    top1 = np.empty(n - 1, np.int64)
    kl = np.empty(n - 1) if ref is not None else None
    lp_keep = None
    if keep_ref:
        shape = (n - 1, model.config.vocab_size)
        # A long window's log-probabilities (4 GiB at 8192 tokens of a 128k
        # vocabulary) go to a file mapped in memory, not to the heap.
        lp_keep = (np.lib.format.open_memmap(ref_path, mode="w+", dtype=np.float32, shape=shape)
                   if ref_path else np.empty(shape, np.float32))
    tail = {}
    for i in range(0, n, chunk):
        part = ids[i:i + chunk]
        logits = _forward(model, part, i, store, clock, "all")
        t0 = time.perf_counter()
        for j in range(max(i, n - check), i + len(part)):
            tail[j] = logits[j - i].copy()
        m = min(len(part), n - 1 - i)  # predictions that have a target in the window
        if m > 0:
            # Log-probabilities held in float32, the reference's precision, so
            # that a store compared with itself gives a KL of exactly 0.
            lp = _log_softmax(logits[:m])
            tgt = np.asarray(ids[i + 1:i + 1 + m])
            nll[i:i + m] = -lp[np.arange(m), tgt].astype(np.float64)
            top1[i:i + m] = lp.argmax(axis=1)
            if keep_ref:
                lp_keep[i:i + m] = lp
            if ref is not None:
                kl[i:i + m] = _kl_rows(np.asarray(ref[i:i + m], np.float32), lp)
        clock.add("scoring", time.perf_counter() - t0)
        if bar is not None:
            bar.update(len(part))
    out = dict(nll=nll, top1=top1, logprobs=lp_keep, kl=kl, nbytes=kv.nbytes, tokens=len(kv))
    if check:
        # The store alone: the last tokens' keys and values appended one at a
        # time, each query attended alone, must give the bits the chunked
        # causal attend gave.
        watched = {layer: {key: np.concatenate(x) for key, x in w.items()} for layer, w in store.watched.items()}
        store.watch_from = None
        store.truncate(n - check)
        mismatch, worst = 0, 0.0
        for j in range(check):
            for layer in sorted(watched):
                w = watched[layer]
                store.append(layer, w["k"][j:j + 1], w["v"][j:j + 1])
                o = store.attend(layer, w["q"][j:j + 1], store.scale, True)[0]
                if not np.array_equal(o, w["out"][j]):
                    mismatch += 1
                    worst = max(worst, float(np.max(np.abs(o.astype(np.float64) - w["out"][j]))))
        # The whole model: the same tokens fed one at a time (the forward's
        # matrix products now see one row, so their rounding differs).
        store.truncate(n - check)
        diffs, kls, same, ms = [], [], True, []
        for j in range(n - check, n):
            t0 = time.perf_counter()
            one = _forward(model, [ids[j]], j, store, clock, "last")
            ms.append(1e3 * (time.perf_counter() - t0))
            a, b = tail[j].astype(np.float64), one.astype(np.float64)
            diffs.append(float(np.max(np.abs(a - b))))
            kls.append(float(_kl_rows(_log_softmax(a[None]), _log_softmax(b[None]))[0]))
            same = same and int(a.argmax()) == int(b.argmax())
        out["check"] = dict(tokens=check, max_abs_logit_diff=max(diffs), max_kl=max(kls), argmax_equal=same,
                            store_attends=check * len(watched), store_mismatches=mismatch,
                            store_max_abs_diff=worst)
        out["decode_ms"] = ms
    return out


def bootstrap_rel_change(nll_pair, nll_ref, counts, n_boot=2000, seed=0):
    """Relative perplexity change exp((sum nll_pair - sum nll_ref) / sum
    counts) - 1 and its bootstrap 95 % interval, resampling the units
    (windows or token blocks) with replacement, pairs and reference together.
    Inputs are per-unit sums of NLL and token counts."""
    a, b, c = (np.asarray(x, np.float64) for x in (nll_pair, nll_ref, counts))
    point = math.expm1((a.sum() - b.sum()) / c.sum())
    if len(a) < 2:
        return point, (float("nan"), float("nan"))
    rng = np.random.default_rng(seed)
    idx = rng.integers(0, len(a), size=(n_boot, len(a)))
    d = (a[idx].sum(axis=1) - b[idx].sum(axis=1)) / c[idx].sum(axis=1)
    lo, hi = np.percentile(np.expm1(d), [2.5, 97.5])
    return point, (float(lo), float(hi))


# --------------------------------------------------------------------------
# Passkey retrieval


def passkey_prompts(encode, prefix, context, depths, keys, answer_tokens=8):
    """Prompts of at most `context` - answer_tokens tokens: an instruction,
    filler sentences, the key sentence after round(depth * units) of the
    filler units, more filler, and the question. `encode` maps text to token
    ids (no special tokens), `prefix` is the ids put first (a BOS), `keys` one
    five-digit string per depth. Returns one dict per depth: depth, key, ids,
    key_pos (index of the key sentence's first token), key_len, shared (the
    tokens before the key sentence: the prompts of deeper keys start with
    them)."""
    intro = list(prefix) + list(encode(INTRO))
    unit = list(encode(" " + FILLER))
    question = list(encode(QUESTION))
    out = []
    for depth, key in zip(depths, keys):
        key_ids = list(encode(KEY_SENTENCE.format(key=key)))
        room = context - answer_tokens - len(intro) - len(key_ids) - len(question)
        units = room // len(unit)
        if units < 1:
            raise ValueError(f"passkey context {context} is too short for its prompt")
        before = int(round(depth * units))
        shared = len(intro) + before * len(unit)
        ids = intro + unit * before + key_ids + unit * (units - before) + question
        out.append(dict(depth=depth, key=key, ids=ids, key_pos=shared, key_len=len(key_ids), shared=shared))
    return out


def run_passkey(model, kv, prompts, chunk=256, answer_tokens=8, clock=None, bar=None, decode_text=None):
    """Feeds each prompt into `kv` (deepest-last, reusing the shared prefix
    through truncate), answers greedily and reads the first number of the
    answer. Returns per prompt: depth, key, answer text, correct; and the
    decode milliseconds per token of the answers."""
    clock = clock or Clock()
    store = TimedStore(kv, clock)
    eos = model.eos_ids
    results, ms = [], []
    held = 0  # tokens of the store that are a prefix of the next prompt
    for p in sorted(prompts, key=lambda p: p["shared"]):
        ids = p["ids"]
        store.truncate(held)
        pos = held
        logits = None
        while pos < len(ids):
            part = ids[pos:pos + chunk]
            logits = _forward(model, part, pos, store, clock, "last" if pos + len(part) >= len(ids) else "none")
            pos += len(part)
            if bar is not None:
                bar.update(len(part))
        out = []
        for i in range(answer_tokens):
            tok = int(np.argmax(logits))
            out.append(tok)
            if tok in eos or i + 1 == answer_tokens:
                break
            t0 = time.perf_counter()
            logits = _forward(model, [tok], pos, store, clock, "last")
            ms.append(1e3 * (time.perf_counter() - t0))
            pos += 1
        text = decode_text(out) if decode_text else " ".join(map(str, out))
        m = re.search(r"\d+", text)
        results.append(dict(depth=p["depth"], key=p["key"], answer=text.strip(),
                            correct=bool(m and m.group(0) == p["key"])))
        held = p["shared"]
    return results, ms


# --------------------------------------------------------------------------
# Availability of a pair in this build


def probe(model, spec, threads=0):
    """None if this build stores and attends with `spec`, else the reason."""
    try:
        kv = make_kv(model, spec, 4, threads)
        cfg = model.config
        rng = np.random.default_rng(0)
        k = rng.standard_normal((2, cfg.n_kv_heads, cfg.head_dim)).astype(np.float32)
        kv.append(0, k, k)
        kv.attend(0, rng.standard_normal((2, cfg.n_heads, cfg.head_dim)).astype(np.float32),
                  1.0 / math.sqrt(cfg.head_dim), True)
    except (ValueError, RuntimeError, TypeError) as e:
        msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        return msg.removeprefix(f"--kv-cache {spec}: ")
    return None


# --------------------------------------------------------------------------
# The run


def _parse_list(s, kind=int):
    return [kind(x) for x in str(s).replace(" ", "").split(",") if x]


def _special_prefix(tok):
    """The ids the tokenizer puts before a text (a BOS), if any."""
    with_sp = tok.encode("x").ids
    plain = tok.encode("x", add_special_tokens=False).ids
    return with_sp[: len(with_sp) - len(plain)] if with_sp[len(with_sp) - len(plain):] == plain else []


def default_text(out_dir):
    """The book of Genesis in the King James Version (public domain), from
    Debian's bible-kjv (the `bible` program over bible-kjv-text), written to
    out_dir/genesis.txt."""
    exe = shutil.which("bible")
    if not exe:
        raise FileNotFoundError("no --text given and no `bible` program: install Debian's bible-kjv "
                                "(scripts/install-deps.sh does) or pass --text FILE")
    text = subprocess.run([exe, "-f", "gen1:1-gen50:26"], capture_output=True, text=True, check=True).stdout
    text = re.sub(r"(?m)^[A-Za-z0-9]+:[0-9]+ ", "", text)
    path = os.path.join(out_dir, "genesis.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def _machine():
    try:
        load1 = os.getloadavg()
    except OSError:
        load1 = None
    try:
        usable = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = None
    return dict(cpus=os.cpu_count(), platform=platform.platform(), python=platform.python_version(),
                loadavg=list(load1) if load1 else None, usable_cpus=usable)


def main(argv=None) -> int:
    from . import eval_report

    ap = argparse.ArgumentParser(prog="python -m orvik.eval", description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True, help="hub name (owner/model) or checkpoint folder")
    ap.add_argument("--text", help="text file for perplexity (default: Genesis, KJV, from Debian's bible-kjv)")
    ap.add_argument("--context", help="perplexity window lengths, comma-separated (default 2048,8192; --quick: 512)")
    ap.add_argument("--windows", type=int, default=4, help="windows per context (fewer if the text is short)")
    ap.add_argument("--passkey-context",
                    help="passkey prompt lengths, '' for none (default 4096,16384,32768; --quick: 1024)")
    ap.add_argument("--grid", action="store_true", help="passkey depths every 10 %% (default 10, 50, 90 %%)")
    ap.add_argument("--pairs", help="KEY:VALUE[,recent=N][,int] pairs separated by spaces or ';' (,int: integer "
                                    "scoring of Turbo/TBQ4/TCQ keys) "
                                    "(default: the eleven pairs, each also with recent=128)")
    ap.add_argument("--passkey-pairs", help="the pairs of the passkey runs, if not all of --pairs")
    ap.add_argument("--threads", type=int, default=0, help="BLAS and cache threads (0: their defaults)")
    ap.add_argument("--cache-threads", type=int, default=None,
                    help="the cache's threads, if not --threads (default: --threads with the whole-model cache; "
                         "1 with one layer cache per layer, whose thread pools would otherwise crowd the cores)")
    ap.add_argument("--chunk", type=int, default=1024,
                    help="prefill chunk in tokens (the forward's matrix products run at 1.4 times the rate of "
                         "256-token chunks)")
    ap.add_argument("--check-tokens", type=int, default=8,
                    help="tokens per window decoded one at a time (the prefill check and the decode timing)")
    ap.add_argument("--out", default="eval-out", help="report folder")
    ap.add_argument("--quick", action="store_true",
                    help="one window per context, two pairs (f16:f16, turbo4:tbq3)")
    ap.add_argument("--budget-minutes", type=float, default=0,
                    help="start no new measurement after this many minutes (0: no limit); the report says what was left")
    ap.add_argument("--seed", type=int, default=0, help="passkey keys and bootstrap")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    def fail(msg):
        print(f"orvik.eval: {msg}", file=sys.stderr)
        return 1

    try:
        contexts = _parse_list(args.context if args.context is not None else "512" if args.quick else "2048,8192")
        pk_contexts = _parse_list(args.passkey_context if args.passkey_context is not None
                                  else "1024" if args.quick else "4096,16384,32768")
    except ValueError:
        return fail("--context and --passkey-context take comma-separated token counts")
    if any(c < 16 for c in contexts + pk_contexts):
        return fail("contexts must be at least 16 tokens")
    if args.pairs:
        pairs = [p for p in re.split(r"[;\s]+", args.pairs.strip()) if p]
    else:
        pairs = list(QUICK_PAIRS if args.quick else DEFAULT_PAIRS)
    n_windows = 1 if args.quick else max(1, args.windows)
    # The float path first, then the pairs in the order given, then any
    # baseline they left out (so a run stopped by its budget has what was
    # asked for first).
    specs = ["float"] + [p for p in dict.fromkeys(pairs + BASELINES) if p != "float"]
    depths = [d / 10 for d in range(1, 10)] if args.grid else [0.1, 0.5, 0.9]
    os.makedirs(args.out, exist_ok=True)
    t_start = time.perf_counter()
    budget = args.budget_minutes * 60 if args.budget_minutes > 0 else float("inf")

    try:
        text_path = args.text or default_text(args.out)
        with open(text_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except (OSError, subprocess.CalledProcessError) as e:
        return fail(f"{args.text or 'the default text'}: {getattr(e, 'strerror', None) or e}")
    try:
        t0 = time.perf_counter()
        model = load(args.model)
        t_load = time.perf_counter() - t0
    except (CheckpointError, MemoryError) as e:
        return fail(e)
    cfg = model.config
    if args.threads:
        set_blas_threads(args.threads)
    import orvik

    ct = args.cache_threads
    if ct is None:
        ct = args.threads if hasattr(orvik, "ModelCache") else 1
    tok = model.tokenizer
    prefix = _special_prefix(tok)
    text_ids = tok.encode(text, add_special_tokens=False).ids
    print(f"[eval] {args.model}: {cfg.n_layers} layers, {cfg.n_heads}/{cfg.n_kv_heads} heads of {cfg.head_dim}, "
          f"loaded in {t_load:.0f} s; text {os.path.basename(text_path)}: {len(text_ids)} tokens", file=sys.stderr)

    unavailable = {}
    for s in specs:
        why = probe(model, s, ct)
        if why:
            unavailable[s] = why
    run_specs = [s for s in specs if s not in unavailable]
    for s, why in unavailable.items():
        print(f"[eval] {s}: not available in this build ({why})", file=sys.stderr)

    windows = {}
    for L in contexts:
        body = L - len(prefix)
        n = min(n_windows, len(text_ids) // body)
        if n < 1:
            return fail(f"the text has {len(text_ids)} tokens, fewer than one window of {L}")
        windows[L] = [prefix + text_ids[w * body:(w + 1) * body] for w in range(n)]
    rng = np.random.default_rng(args.seed)
    pk_prompts = {}
    enc = lambda s: tok.encode(s, add_special_tokens=False).ids  # noqa: E731
    for P in pk_contexts:
        keys = [str(k) for k in rng.integers(10000, 100000, size=len(depths))]
        try:
            pk_prompts[P] = passkey_prompts(enc, prefix, P, depths, keys)
        except ValueError as e:
            return fail(e)

    # Planned tokens, for the remaining-time estimate.
    chk = args.check_tokens
    plan = sum(len(ws) * (L + chk) for L, ws in windows.items()) * len(run_specs)
    pk_fed = {}
    pk_specs = run_specs
    if args.passkey_pairs:
        wanted = [p for p in re.split(r"[;\s]+", args.passkey_pairs.strip()) if p]
        stray = [p for p in wanted if p not in specs]
        if stray:
            return fail(f"--passkey-pairs {' '.join(stray)}: not among the run's pairs ({' '.join(specs)})")
        pk_specs = [s for s in run_specs if s in wanted]
    for P, ps in pk_prompts.items():
        held, fed = 0, 0
        for p in sorted(ps, key=lambda p: p["shared"]):
            fed += len(p["ids"]) - held
            held = p["shared"]
        pk_fed[P] = fed  # tokens each spec feeds
        plan += fed * len(pk_specs)
    bar = Progress(plan, enabled=not args.no_progress)

    # Results, filled as the run goes: spec -> ...
    res = {s: dict(ppl={}, passkey={}, clock=Clock(), bytes_per_token=None) for s in run_specs}
    skipped = []
    data_meta = dict(model=args.model, model_config=dict(arch=cfg.arch, layers=cfg.n_layers, heads=cfg.n_heads,
                                                         kv_heads=cfg.n_kv_heads, head_dim=cfg.head_dim,
                                                         params=model.n_params),
                     text=os.path.basename(text_path), text_tokens=len(text_ids), contexts=contexts,
                     passkey_contexts=pk_contexts, depths=depths, threads=args.threads, cache_threads=ct, chunk=args.chunk,
                     quick=args.quick, check_tokens=chk, seed=args.seed,
                     command="python -m orvik.eval " + " ".join(sys.argv[1:] if argv is None else argv),
                     machine=_machine(), load_seconds=t_load)

    def write(final=False):
        data_meta["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        data = eval_report.build(data_meta, run_specs, res, unavailable, skipped, pairs,
                                 time.perf_counter() - t_start, final)
        eval_report.write(data, args.out)

    ref_file = os.path.join(args.out, "float-logprobs.tmp.npy")
    step_s = {}  # (kind, length) -> seconds of the last step of that kind

    def over_budget(what, step=None):
        """True (and `what` noted as left out) if the budget is spent or the
        next step, as long as the last one like it, would overrun it."""
        if time.perf_counter() - t_start + step_s.get(step, 0.0) > budget:
            skipped.append(what + " (time budget)")
            return True
        return False

    for L, ws in windows.items():
        for wi, ids in enumerate(ws):
            if over_budget(f"perplexity {L}: windows {wi + 1} to {len(ws)}"):
                break
            ref = None
            for si, s in enumerate(run_specs):
                if over_budget(f"perplexity {L}, window {wi + 1}: " + ", ".join(run_specs[si:]), ("ppl", L)):
                    break
                t_step = time.perf_counter()
                bar.start(f"[ppl {L} w{wi + 1}/{len(ws)}] {s:>22}", L + chk)
                kv = make_kv(model, s, L + 1, ct)
                big = (L - 1) * cfg.vocab_size * 4 > 1 << 30
                r = score_window(model, kv, ids, args.chunk, ref=ref, keep_ref=s == "float",
                                 clock=res[s]["clock"], bar=bar, check=chk,
                                 ref_path=ref_file if s == "float" and big else None)
                bar.update(0)
                if s == "float":
                    ref = r["logprobs"]
                d = res[s]["ppl"].setdefault(L, dict(nll=[], count=[], kl=[], top1=[], ref_top1=[],
                                                     decode_ms=[], check=[], nll_tokens=[]))
                d["nll"].append(float(r["nll"].sum()))
                d["count"].append(len(r["nll"]))
                d["nll_tokens"].append(r["nll"])
                d["top1"].append(r["top1"])
                d["kl"].append(r["kl"] if r["kl"] is not None else np.zeros(len(r["nll"])))
                d["decode_ms"] += r.get("decode_ms", [])
                if "check" in r:
                    d["check"].append(r["check"])
                res[s]["bytes_per_token"] = r["nbytes"] / r["tokens"]
                del kv, r
                step_s[("ppl", L)] = time.perf_counter() - t_step
                write()
            del ref
            if os.path.exists(ref_file):
                os.remove(ref_file)
    for P, ps in pk_prompts.items():
        if over_budget(f"passkey {P}"):
            continue
        for si, s in enumerate(pk_specs):
            if over_budget(f"passkey {P}: " + ", ".join(pk_specs[si:]), ("passkey", P)):
                break
            t_step = time.perf_counter()
            bar.start(f"[passkey {P}] {s:>22}", pk_fed[P])
            kv = make_kv(model, s, P, ct)
            try:
                results, ms = run_passkey(model, kv, ps, args.chunk, clock=res[s]["clock"], bar=bar,
                                          decode_text=lambda ids: tok.decode(ids, skip_special_tokens=True))
            except CacheFull as e:
                return fail(e)
            res[s]["passkey"][P] = dict(results=results, decode_ms=ms)
            if res[s]["bytes_per_token"] is None:
                res[s]["bytes_per_token"] = kv.nbytes / len(kv)
            del kv
            step_s[("passkey", P)] = time.perf_counter() - t_step
            write()
    write(final=True)
    print(f"[eval] report in {args.out}/report.md ({_dur(time.perf_counter() - t_start)})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
