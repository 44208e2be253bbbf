"""Where the time of an evaluation window goes, and why QJL keys hurt.

``python -m orvik.eval_profile --model NAME --context 2048 --threads 9``
loads the model once and prints (and writes as JSON with ``--out``):

* the matrix products of the forward alone, at the shapes one prefill chunk
  gives them (the floor a window cannot beat), against a whole window
  through the model with the float store and with cache stores, split into
  the store's append, its attend, the rest of the forward and the scoring;
* a decode step's attend per layer at the window's length, right after a
  BLAS product (BLAS threads still spinning) and after the BLAS threads had
  time to sleep;
* ``--qjl``: for a few layers of the window, the exact scores q.k against
  the QJL estimate of the codec (``orvik.qjl_score``), against an exact
  NumPy evaluation of the same estimator (the projection's signs, the key's
  norm) and against the cache's attend, with the estimate's error in logit
  units beside the spread of the true logits.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time

import numpy as np

from .eval import Clock, _special_prefix, default_text, score_window
from .model import load
from .run import make_kv, set_blas_threads


def _t(fn, reps=1):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def matmul_floor(model, n_tokens, chunk):
    """Seconds of the forward's matrix products for n_tokens in chunks (one
    layer timed, times the layer count, plus the output head for every
    token), and their GFLOP."""
    cfg = model.config
    L = model.layers[0]
    rng = np.random.default_rng(0)
    h = rng.standard_normal((chunk, cfg.hidden_size)).astype(np.float32)
    a = rng.standard_normal((chunk, cfg.n_heads * cfg.head_dim)).astype(np.float32)
    m = rng.standard_normal((chunk, cfg.intermediate_size)).astype(np.float32)
    h @ L.wqkv.T  # warm
    per = {"qkv": _t(lambda: h @ L.wqkv.T, 2), "o": _t(lambda: a @ L.wo.T, 2),
           "gate_up": _t(lambda: h @ L.wgate_up.T, 2), "down": _t(lambda: m @ L.wdown.T, 2)}
    head = _t(lambda: h @ model.lm_head.T, 1)
    n_chunks = n_tokens / chunk
    layer_s = sum(per.values()) * cfg.n_layers * n_chunks
    flop_layer = 2 * chunk * (L.wqkv.size + L.wo.size + L.wgate_up.size + L.wdown.size)
    flops = (flop_layer * cfg.n_layers + 2 * chunk * model.lm_head.size) * n_chunks
    return dict(layers_s=layer_s, head_s=head * n_chunks, total_s=layer_s + head * n_chunks,
                gflop=flops / 1e9, per_chunk_layer_ms={k: 1e3 * v for k, v in per.items()},
                gflops_rate=flops / 1e9 / (layer_s + head * n_chunks))


def decode_attend(model, spec, n, threads, reps=20):
    """Milliseconds of one layer's single-query attend over n stored tokens:
    right after a large BLAS product, and after 0.3 s of idling."""
    cfg = model.config
    kv = make_kv(model, spec, n + 1, threads)
    rng = np.random.default_rng(1)
    for li in range(2):
        k = rng.standard_normal((n, cfg.n_kv_heads, cfg.head_dim)).astype(np.float32)
        kv.append(li, k, k)
    q = rng.standard_normal((1, cfg.n_heads, cfg.head_dim)).astype(np.float32)
    h = rng.standard_normal((1, cfg.hidden_size)).astype(np.float32)
    W = model.layers[0].wgate_up
    scale = 1 / math.sqrt(cfg.head_dim)
    kv.attend(0, q, scale, True)
    hot, idle = [], []
    for _ in range(reps):
        h @ W.T
        t0 = time.perf_counter()
        kv.attend(0, q, scale, True)
        hot.append(time.perf_counter() - t0)
    for _ in range(max(reps // 4, 3)):
        time.sleep(0.3)
        t0 = time.perf_counter()
        kv.attend(0, q, scale, True)
        idle.append(time.perf_counter() - t0)
    return dict(after_blas_ms=1e3 * float(np.median(hot)), idle_ms=1e3 * float(np.median(idle)))


def window_profile(model, spec, ids, threads, chunk, ref=None):
    clock = Clock()
    kv = make_kv(model, spec, len(ids) + 1, threads)
    t0 = time.perf_counter()
    r = score_window(model, kv, ids, chunk, ref=ref, keep_ref=spec == "float", clock=clock, check=8)
    total = time.perf_counter() - t0
    out = dict(spec=spec, total_s=total, parts_s=dict(clock.s),
               decode_ms=float(np.median(r["decode_ms"])), ppl=float(np.exp(r["nll"].mean())))
    if r["kl"] is not None:
        out["kl_mean"] = float(r["kl"].mean())
    return out, r


# --------------------------------------------------------------------------
# QJL


def qjl_numpy(q, k, proj):
    """The QJL estimate of q.k in float64 from first principles: sign bits of
    the key's projection, the key's norm, the query projected by the same
    matrix; sqrt(pi/2) / m * |k| * <S q, sign(S k)>."""
    m = proj.shape[1]
    sk = np.sign(k.astype(np.float64) @ proj.astype(np.float64))
    sk[sk == 0] = 1
    sq = q.astype(np.float64) @ proj.astype(np.float64)
    nk = np.linalg.norm(k.astype(np.float64), axis=-1)
    return math.sqrt(math.pi / 2) / m * (sq @ sk.T) * nk[None, :]


def qjl_variance(q_norm, k_norm, dot, m):
    """The variance of the QJL estimate of q.k over Gaussian projections of
    m rows: (pi/2 |q|^2 |k|^2 - (q.k)^2) / m. It grows with the norms, not
    with the dot product: keys and queries of large norm whose true scores
    differ little get noise of the size of the whole spread of scores."""
    return (math.pi / 2 * np.square(q_norm) * np.square(k_norm) - np.square(dot)) / m


def qjl_check(model, ids, layers, threads):
    import orvik

    cfg = model.config
    H, KV, d = cfg.n_heads, cfg.n_kv_heads, cfg.head_dim
    g = H // KV
    rec = {}

    def record(li, q, k, v):
        if li in layers:
            rec.setdefault(li, []).append((q.copy(), k.copy(), v.copy()))

    kv = make_kv(model, "float", len(ids) + 1, threads)
    model.forward(ids, 0, kv, logits="none", record=record)
    proj = orvik.qjl_projection()
    scale = 1 / math.sqrt(d)
    out = []
    for li in layers:
        q = np.concatenate([x[0] for x in rec[li]])
        k = np.concatenate([x[1] for x in rec[li]])
        v = np.concatenate([x[2] for x in rec[li]])
        T = len(k)
        qlast = q[-1]  # [H, d], the last position reads every key
        exact = np.einsum("hd,thd->ht", qlast.astype(np.float64), np.repeat(k, g, axis=1).astype(np.float64))
        blocks = orvik.quantize(k.transpose(1, 0, 2).copy(), "qjl", proj)  # [KV, T, 34]
        codec = orvik.qjl_score(orvik.qjl_sketch(qlast, proj), blocks).astype(np.float64)
        ref = np.stack([qjl_numpy(qlast[h:h + 1], k[:, h // g], proj)[0] for h in range(H)])
        # the cache's attend with f16 values against softmax(codec scores) @ v
        mc = orvik.ModelCache(1, KV, head_dim=d, key_format="qjl", value_format="f16", capacity=T + 1,
                              n_threads=threads)
        mc.append(0, k, v)
        o_cache = mc.attend(0, qlast[None], scale=scale, causal=True)[0].astype(np.float64)
        vf = v.astype(np.float16).astype(np.float64)

        def attn(s):
            z = s * scale
            z = np.exp(z - z.max(axis=1, keepdims=True))
            z /= z.sum(axis=1, keepdims=True)
            return np.einsum("ht,thd->hd", z, np.repeat(vf, g, axis=1)), z

        o_codec, p_codec = attn(codec)
        o_exact, p_exact = attn(exact)
        err = (codec - exact) * scale  # logit units
        spread = exact * scale
        kn = np.linalg.norm(k, axis=-1)
        qn = np.linalg.norm(qlast, axis=-1)
        out.append(dict(
            layer=li, tokens=T,
            codec_vs_numpy_max_abs=float(np.max(np.abs(codec - ref))),
            codec_vs_numpy_max_rel=float(np.max(np.abs(codec - ref)) / np.max(np.abs(ref))),
            cache_vs_codec_attend_max_abs=float(np.max(np.abs(o_cache - o_codec))),
            logit_err_std=float(err.std()), logit_err_p99=float(np.percentile(np.abs(err), 99)),
            logit_std=float(spread.std(axis=1).mean()), logit_range=float((spread.max(1) - spread.min(1)).mean()),
            predicted_err_std=float(np.sqrt(np.mean(qjl_variance(qn[:, None], kn.T.repeat(g, 0), exact,
                                                                 proj.shape[1]))) * scale),
            key_norm_median=float(np.median(kn)), key_norm_max=float(kn.max()),
            query_norm_median=float(np.median(qn)),
            attn_tv_codec_vs_exact=float(0.5 * np.abs(p_codec - p_exact).sum(axis=1).mean()),
            out_rel_err_codec_vs_exact=float(np.linalg.norm(o_codec - o_exact) / np.linalg.norm(o_exact)),
        ))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m orvik.eval_profile", description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True, help="hub name (owner/model) or checkpoint folder")
    ap.add_argument("--text", help="text file (default: Genesis, as orvik.eval takes it)")
    ap.add_argument("--context", type=int, default=2048, help="window length in tokens")
    ap.add_argument("--threads", type=int, default=0, help="BLAS threads (and the cache's, unless --cache-threads)")
    ap.add_argument("--cache-threads", type=int, default=None)
    ap.add_argument("--chunk", type=int, default=1024, help="prefill chunk in tokens (orvik.eval's default)")
    ap.add_argument("--pairs", default="f16:f16 turbo4:tbq4", help="cache stores timed beside the float path")
    ap.add_argument("--qjl", default="", help="layers for the QJL check, comma-separated")
    ap.add_argument("--qjl-tokens", type=int, default=1024, help="tokens of the text the QJL check runs")
    ap.add_argument("--skip-window", action="store_true", help="only the matrix products and the decode attend")
    ap.add_argument("--out", help="JSON file of the figures")
    args = ap.parse_args(argv)
    ct = args.threads if args.cache_threads is None else args.cache_threads
    t0 = time.perf_counter()
    model = load(args.model)
    print(f"loaded in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    if args.threads:
        set_blas_threads(args.threads)
    tok = model.tokenizer
    text = open(args.text or default_text("/tmp"), encoding="utf-8").read()
    ids = _special_prefix(tok) + tok.encode(text, add_special_tokens=False).ids
    res = dict(threads=args.threads, cache_threads=ct, context=args.context, chunk=args.chunk)
    res["matmul"] = matmul_floor(model, args.context, args.chunk)
    print(json.dumps(res["matmul"], indent=1), file=sys.stderr)
    res["decode_attend"] = {s: decode_attend(model, s, args.context, ct) for s in args.pairs.split()}
    print(json.dumps(res["decode_attend"], indent=1), file=sys.stderr)
    if not args.skip_window:
        w = ids[: args.context]
        prof, r = window_profile(model, "float", w, ct, args.chunk)
        res["window"] = [prof]
        print(json.dumps(prof, indent=1), file=sys.stderr)
        for s in args.pairs.split():
            prof, _ = window_profile(model, s, w, ct, args.chunk, ref=r["logprobs"])
            res["window"].append(prof)
            print(json.dumps(prof, indent=1), file=sys.stderr)
        del r
    if args.qjl:
        res["qjl"] = qjl_check(model, ids[: args.qjl_tokens], [int(x) for x in args.qjl.split(",")], ct)
        print(json.dumps(res["qjl"], indent=1), file=sys.stderr)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(res, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
