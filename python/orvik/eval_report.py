"""The report of ``python -m orvik.eval``: figures into JSON, and the
Markdown, verdicts, recommendations and gnuplot charts made from that JSON
(``render_markdown(json.load(...))`` gives the same file back), so every
number in the Markdown is the JSON's."""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess

import numpy as np

__all__ = ["build", "write", "render_markdown", "verdict", "recommendations", "bits_band"]

BLOCK = 128  # tokens per bootstrap block when a context has a single window


def _finite(x):
    return x is not None and isinstance(x, (int, float)) and math.isfinite(x)


def _num(x, nd=6):
    """A JSON number (None for NaN/inf)."""
    if x is None:
        return None
    x = float(x)
    return round(x, nd) if math.isfinite(x) else None


# --------------------------------------------------------------------------
# Figures from the raw results


def build(meta, run_specs, res, unavailable, skipped, pairs, elapsed, final):
    """The report's data (plain JSON types) from the run's raw results."""
    from .eval import bootstrap_rel_change

    cfg = meta["model_config"]
    values_per_token = 2 * cfg["layers"] * cfg["kv_heads"] * cfg["head_dim"]
    order = ["float"] + [s for s in dict.fromkeys(list(run_specs) + list(pairs) + list(unavailable))
                         if s != "float"]
    ref = res.get("float")
    out_pairs = []
    for s in order:
        entry = dict(pair=s, available=s not in unavailable, reason=unavailable.get(s),
                     baseline=s in ("float", "f16:f16", "int8:int8", "int4:int4"))
        if s in unavailable or s not in res:
            out_pairs.append(entry)
            continue
        r = res[s]
        bpt = r["bytes_per_token"]
        entry["bytes_per_token"] = _num(bpt, 2)
        entry["bits_per_value"] = _num(8 * bpt / values_per_token, 4) if bpt else None
        ppl = {}
        for L, d in sorted(r["ppl"].items()):
            n = len(d["nll"])
            e = dict(windows=n, tokens=int(sum(d["count"])),
                     perplexity=_num(math.exp(sum(d["nll"]) / sum(d["count"]))))
            if ref is not None and L in ref["ppl"] and s != "float":
                rd = ref["ppl"][L]
                m = min(n, len(rd["nll"]))
                if m >= 2:
                    point, ci = bootstrap_rel_change(d["nll"][:m], rd["nll"][:m], d["count"][:m])
                    over = f"{m} windows"
                else:
                    a, b = d["nll_tokens"][0], rd["nll_tokens"][0]
                    k = max(1, len(a) // BLOCK)
                    cut = np.array_split(np.arange(len(a)), k)
                    point, ci = bootstrap_rel_change([a[c].sum() for c in cut], [b[c].sum() for c in cut],
                                                     [len(c) for c in cut])
                    over = f"{k} blocks of about {BLOCK} tokens of one window"
                kl = np.concatenate(d["kl"][:m])
                agree = np.mean(np.concatenate(d["top1"][:m]) == np.concatenate(rd["top1"][:m]))
                e.update(rel_change=_num(point), ci95=[_num(ci[0]), _num(ci[1])], ci_over=over,
                         kl_mean=_num(kl.mean(), 8), kl_p99=_num(np.percentile(kl, 99), 8),
                         top1_agreement=_num(agree))
            elif s == "float":
                e.update(rel_change=0.0, kl_mean=0.0, kl_p99=0.0, top1_agreement=1.0)
            e["decode_ms"] = _num(np.median(d["decode_ms"]), 2) if d["decode_ms"] else None
            ch = d["check"]
            if ch:
                e["prefill_vs_decode"] = dict(
                    tokens=int(sum(c["tokens"] for c in ch)),
                    max_abs_logit_diff=_num(max(c["max_abs_logit_diff"] for c in ch), 6),
                    max_kl=_num(max(c["max_kl"] for c in ch), 9),
                    argmax_equal=all(c["argmax_equal"] for c in ch),
                    store_attends=int(sum(c.get("store_attends", 0) for c in ch)),
                    store_mismatches=int(sum(c.get("store_mismatches", 0) for c in ch)),
                    store_max_abs_diff=_num(max(c.get("store_max_abs_diff", 0.0) for c in ch), 9))
            ppl[str(L)] = e
        entry["perplexity"] = ppl
        pk = {}
        for P, d in sorted(r["passkey"].items()):
            acc = {}
            for x in d["results"]:
                acc.setdefault(f"{round(100 * x['depth'])}", []).append(x["correct"])
            pk[str(P)] = dict(accuracy={k: _num(np.mean(v), 4) for k, v in acc.items()},
                              answers=[dict(depth=x["depth"], key=x["key"], answer=x["answer"],
                                            correct=x["correct"]) for x in d["results"]],
                              decode_ms=_num(np.median(d["decode_ms"]), 2) if d["decode_ms"] else None)
        entry["passkey"] = pk
        entry["seconds"] = {k: _num(v, 2) for k, v in r["clock"].s.items()}
        out_pairs.append(entry)

    # Decode time against f16:f16 and the float path, at each context.
    by = {p["pair"]: p for p in out_pairs}
    for p in out_pairs:
        for sect in ("perplexity", "passkey"):
            for L, e in (p.get(sect) or {}).items():
                for base, key in (("f16:f16", "decode_vs_f16"), ("float", "decode_vs_float")):
                    b = (by.get(base, {}).get(sect) or {}).get(L, {}).get("decode_ms")
                    e[key] = _num(e["decode_ms"] / b, 3) if _finite(e.get("decode_ms")) and _finite(b) and b else None

    totals = {k: 0.0 for k in ("append", "attend", "forward", "scoring")}
    for s in run_specs:
        for k, v in res[s]["clock"].s.items():
            totals[k] += v
    tsum = sum(totals.values()) or 1.0
    data = dict(meta=dict(meta, elapsed_seconds=_num(elapsed, 1), complete=bool(final and not skipped),
                          skipped=list(skipped)),
                time=dict(seconds={k: _num(v, 1) for k, v in totals.items()},
                          share={k: _num(v / tsum, 4) for k, v in totals.items()}),
                pairs=out_pairs)
    judge(data)
    return data


def judge(data):
    """The verdicts and recommendations, from the figures in `data`."""
    ref = next((p for p in data["pairs"] if p["pair"] == "float"), None)
    for p in data["pairs"]:
        if p["available"] and (p.get("perplexity") or p.get("passkey")):
            p["verdict"] = verdict(p, ref)
        else:
            p.pop("verdict", None)
    data["recommendations"] = recommendations(data["pairs"], ref)


# --------------------------------------------------------------------------
# Verdicts and recommendations


def _worst_change(p):
    xs = [e["rel_change"] for e in (p.get("perplexity") or {}).values() if _finite(e.get("rel_change"))]
    return max(xs) if xs else None


def _passkey_misses(p, ref):
    """(misses where the float path found the key, trials where it did)."""
    miss = trials = 0
    for P, e in (p.get("passkey") or {}).items():
        r = {(a["depth"], a["key"]): a["correct"] for a in ((ref or {}).get("passkey") or {}).get(P, {}).get("answers", [])}
        for a in e["answers"]:
            if r.get((a["depth"], a["key"]), True):
                trials += 1
                miss += not a["correct"]
    return miss, trials


def verdict(p, ref):
    """One line from the pair's figures."""
    if p["pair"] == "float":
        return "the reference (float32 keys and values)"
    w = _worst_change(p)
    parts = []
    if w is None:
        head = "perplexity not measured"
    else:
        a = abs(w)
        head = ("near-lossless" if a < 0.005 else "small loss" if a < 0.02 else
                "clear loss" if a < 0.05 else "large loss")
        ctx = max((e for e in p["perplexity"].values() if _finite(e.get("rel_change"))),
                  key=lambda e: e["rel_change"])
        ci = ctx.get("ci95") or [None, None]
        within = _finite(ci[0]) and _finite(ci[1]) and ci[0] <= 0 <= ci[1]
        parts.append(f"{100 * w:+.2f} % perplexity at worst"
                     + (" (95 % interval includes 0)" if within else ""))
        kls = [e["kl_mean"] for e in p["perplexity"].values() if _finite(e.get("kl_mean"))]
        t1 = [e["top1_agreement"] for e in p["perplexity"].values() if _finite(e.get("top1_agreement"))]
        if kls:
            parts.append(f"KL up to {max(kls):.4f} nats")
        if t1:
            parts.append(f"top-1 agreement {100 * min(t1):.1f} %")
    miss, trials = _passkey_misses(p, ref)
    if trials:
        parts.append("passkey found wherever the float path found it" if not miss
                     else f"passkey missed in {miss} of {trials} prompts the float path answered")
        if miss and w is not None and head == "near-lossless":
            head = "near-lossless perplexity, but loses retrieval"
    b = p.get("bits_per_value")
    return f"{head}: " + "; ".join(([f"{b:.2f} bits per value"] if _finite(b) else []) + parts)


def bits_band(bits):
    """The bit budget a pair belongs to: 16, 8, 5, 4, 3 or 2 (None above 24)."""
    if not _finite(bits) or bits > 24:
        return None
    for band, lo in ((16, 12), (8, 6), (5, 4.75), (4, 3.6), (3, 2.6)):
        if bits >= lo:
            return band
    return 2


def recommendations(pairs, ref):
    """One line per bit budget below 16 bits: the measured pair with the
    smallest worst-case perplexity change (passkey misses ruled out first),
    and the runner-up."""
    lines = []
    for band in (8, 5, 4, 3, 2):
        cand = [p for p in pairs if p.get("available") and bits_band(p.get("bits_per_value")) == band
                and _worst_change(p) is not None]
        if not cand:
            continue
        cand.sort(key=lambda p: (_passkey_misses(p, ref)[0] > 0, _worst_change(p), p["bits_per_value"]))
        best = cand[0]
        line = (f"at about {band} bits: {best['pair']} ({best['bits_per_value']:.2f} bits, "
                f"{100 * _worst_change(best):+.2f} % perplexity")
        miss, trials = _passkey_misses(best, ref)
        if trials:
            line += ", passkey kept" if not miss else f", passkey missed {miss}/{trials}"
        line += ")"
        if len(cand) > 1:
            nxt = cand[1]
            line += f"; next {nxt['pair']} ({100 * _worst_change(nxt):+.2f} %)"
        lines.append(line)
    return lines


# --------------------------------------------------------------------------
# Markdown


def _pct(x, nd=2):
    return f"{100 * x:+.{nd}f}" if _finite(x) else "–"


def _f(x, fmt):
    return format(x, fmt) if _finite(x) else "–"


def _store_check(ch):
    n = ch.get("store_attends")
    if not n:
        return "–"
    bad = ch.get("store_mismatches", 0)
    return (f"same bits ({n} attends)" if not bad else
            f"{bad} of {n} attends differ, by up to {_f(ch.get('store_max_abs_diff'), '.2g')}")


def _usable(machine):
    """' (the run pinned to 9 of them: 0-8)' when the run could not use every CPU."""
    cpus = machine.get("usable_cpus")
    if not cpus or len(cpus) >= (machine.get("cpus") or 0):
        return ""
    runs, start = [], cpus[0]
    for a, b in zip(cpus, cpus[1:] + [None]):
        if b != a + 1:
            runs.append(f"{start}" if start == a else f"{start}-{a}")
            start = b
    return f" (the run pinned to {len(cpus)} of them: {', '.join(runs)})"


def render_markdown(data):
    m = data["meta"]
    mc = m["model_config"]
    L = []
    L.append(f"# What each format does to {m['model']}\n")
    L.append(f"`{m['command']}`\n")
    load = m["machine"].get("loadavg")
    L.append(f"- model: {m['model']} ({mc['arch']}, {mc['layers']} layers, {mc['heads']} query heads over "
             f"{mc['kv_heads']} KV heads of {mc['head_dim']}, {mc['params'] / 1e9:.2f} B parameters, float32)")
    L.append(f"- text: {m['text']} ({m['text_tokens']} tokens); windows of {', '.join(map(str, m['contexts']))} "
             + (f"tokens; passkey prompts of {', '.join(map(str, m['passkey_contexts']))} tokens at depths "
                f"{', '.join(f'{round(100 * d)} %' for d in m['depths'])}" if m['passkey_contexts']
                else "tokens; no passkey prompts"))
    L.append(f"- threads: {m['threads'] or 'default'} (BLAS), {m.get('cache_threads') or 'default'} (cache); prefill chunk {m['chunk']}; {m['machine']['cpus']} CPUs{_usable(m['machine'])}, "
             f"load average at the start {', '.join(f'{x:.1f}' for x in load) if load else 'unknown'}; "
             f"elapsed {m['elapsed_seconds'] / 60:.1f} min"
             + (f"; peak resident memory {m['peak_rss_mib'] / 1024:.1f} GiB" if _finite(m.get("peak_rss_mib")) else ""))
    if m.get("quick"):
        L.append("- `--quick`: one window per context and two pairs beside the float path and the baselines")
    if m["skipped"]:
        L.append(f"- not run: {'; '.join(m['skipped'])}")
    if not m.get("complete"):
        L.append("- this report is partial: the run was stopped or is still going")
    L.append("")
    L.append("Perplexity under teacher forcing: each position reads the stored (compressed) keys and values of "
             "the positions before it, as decode does. Change and KL(float ‖ pair) against the float path on the "
             "same windows; decode: median milliseconds per token at the window's end (× the f16:f16 cache, "
             "× the float path). Checks on the window's last tokens: model, the largest |logit| difference "
             "between the chunked prefill and feeding them one at a time (the forward's matrix products round "
             "differently for one row, and a code near a quantiser's boundary may then flip); store, their "
             "recorded keys, values and queries given to the store one token at a time, whose attends must "
             "give the chunked causal attend's bits (the float path's NumPy products round by their shape).\n")
    L.append("| pair | bits/value | bytes/token | context | windows | perplexity | change % (95 % interval) | "
             "KL mean | KL p99 | top-1 % | decode ms | × f16 | × float | model check | store check |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for p in data["pairs"]:
        if not p["available"] or "perplexity" not in p:
            continue
        for ctx, e in p["perplexity"].items():
            ci = e.get("ci95") or [None, None]
            ci_s = f" ({_pct(ci[0])} to {_pct(ci[1])})" if _finite(ci[0]) else ""
            ch = e.get("prefill_vs_decode") or dict(max_abs_logit_diff=None, argmax_equal=True)
            L.append(f"| {p['pair']} | {_f(p.get('bits_per_value'), '.2f')} | {_f(p.get('bytes_per_token'), '.0f')} | "
                     f"{ctx} | {e['windows']} | {_f(e['perplexity'], '.4f')} | {_pct(e.get('rel_change'))}{ci_s} | "
                     f"{_f(e.get('kl_mean'), '.5f')} | {_f(e.get('kl_p99'), '.4f')} | "
                     f"{_f(100 * e['top1_agreement'] if _finite(e.get('top1_agreement')) else None, '.2f')} | "
                     f"{_f(e.get('decode_ms'), '.1f')} | {_f(e.get('decode_vs_f16'), '.2f')} | "
                     f"{_f(e.get('decode_vs_float'), '.2f')} | {_f(ch['max_abs_logit_diff'], '.2g')}"
                     f"{'' if ch['argmax_equal'] else ' (argmax differs)'} | {_store_check(ch)} |")
    cis = sorted({e["ci_over"] for p in data["pairs"] for e in (p.get("perplexity") or {}).values() if e.get("ci_over")})
    if cis:
        L.append(f"\nIntervals: bootstrap over {'; '.join(cis)}.")
    pk_ctx = sorted({int(c) for p in data["pairs"] for c in (p.get("passkey") or {})})
    if pk_ctx:
        depths = [f"{round(100 * d)}" for d in m["depths"]]
        L.append("\n## Passkey retrieval\n")
        L.append("A five-digit number in filler text at each depth, greedy answer; accuracy per depth.\n")
        L.append("| pair | context | " + " | ".join(f"{d} %" for d in depths) + " | decode ms | × f16 | × float |")
        L.append("|---|---|" + "---|" * len(depths) + "---|---|---|")
        for p in data["pairs"]:
            for ctx, e in (p.get("passkey") or {}).items():
                L.append(f"| {p['pair']} | {ctx} | " + " | ".join(_f(e["accuracy"].get(d), '.2f') for d in depths)
                         + f" | {_f(e.get('decode_ms'), '.1f')} | {_f(e.get('decode_vs_f16'), '.2f')} | "
                           f"{_f(e.get('decode_vs_float'), '.2f')} |")
    L.append("\n## Verdicts\n")
    for p in data["pairs"]:
        if p.get("verdict"):
            L.append(f"- **{p['pair']}**: {p['verdict']}")
    if data["recommendations"]:
        L.append("\n## Recommendations\n")
        for r in data["recommendations"]:
            L.append(f"- {r}")
    na = [p for p in data["pairs"] if not p["available"]]
    if na:
        L.append("\n## Not available in this build\n")
        for p in na:
            L.append(f"- {p['pair']}: {p['reason']}")
    t = data["time"]
    L.append("\n## Where the time goes\n")
    L.append("| part | seconds | share |")
    L.append("|---|---|---|")
    names = dict(forward="forward outside attention (matrix products, norms, rotary)",
                 attend="attention (the store's attend)", append="quantisation and storing (the store's append)",
                 scoring="scoring (log-softmax, KL)")
    for k in ("forward", "attend", "append", "scoring"):
        L.append(f"| {names[k]} | {_f(t['seconds'][k], '.1f')} | {_f(100 * t['share'][k], '.1f')} % |")
    L.append("")
    return "\n".join(L)


# --------------------------------------------------------------------------
# Charts (gnuplot, PNG through pngcairo)


def _gq(s):
    return "'" + str(s).replace("'", "''") + "'"


def _run_gnuplot(gp_path, png_path):
    exe = shutil.which("gnuplot")
    if not exe:
        return "gnuplot is not installed (Debian's gnuplot-nox)"
    p = subprocess.run([exe, gp_path], capture_output=True, text=True)
    if p.returncode != 0:
        return f"gnuplot failed (status {p.returncode}): {p.stderr.strip()[:300]}"
    if not os.path.exists(png_path) or os.path.getsize(png_path) == 0:
        return f"gnuplot wrote no PNG to {png_path}"
    return None


ZOOM = 10.0  # percent: changes up to this are drawn again on a linear axis


def chart_bits(data, png):
    """Bits per value against the perplexity change from the float path, one
    point per pair and context, every point labelled with its pair and change;
    the baselines drawn as open squares, the float path as the line at 0.
    When a change passes ZOOM %, the left panel shows every pair on a log
    axis (labelling those beyond ZOOM %) and the right one the pairs within
    ZOOM % on a linear axis (labelling them)."""
    rows = []
    for p in data["pairs"]:
        if not _finite(p.get("bits_per_value")) or p["pair"] == "float":
            continue
        for ctx, e in (p.get("perplexity") or {}).items():
            if _finite(e.get("rel_change")):
                rows.append((p["bits_per_value"], 100 * e["rel_change"], p["pair"], ctx, p["baseline"]))
    if not rows:
        return "no perplexity figures to draw"
    ctxs = sorted({r[3] for r in rows}, key=int)
    wide = max(r[1] for r in rows) > ZOOM
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"]
    gp = png[:-4] + ".gp"
    with open(gp, "w") as f:
        f.write(f"set terminal pngcairo noenhanced size {1800 if wide else 1400},800 font 'sans,10'\n")
        f.write(f"set output {_gq(png)}\n")
        title = data['meta']['model'] + ': perplexity change against cache bits (every scale included)'
        f.write(f"set multiplot layout 1,{2 if wide else 1} title {_gq(title)}\n" if wide else f"set title {_gq(title)}\n")
        f.write("set grid\nset logscale x 2\nset xtics (1, 2, 3, 4, 5, 6, 8, 12, 16, 32)\n")
        f.write("set xlabel 'bits per value (keys and values, every scale and norm included)'\n")
        f.write("set key top right box opaque\nset offsets graph 0.05, graph 0.25, graph 0.05, graph 0.05\n")
        # y: the change in percent; on the log panel 1 + change / 100 (the perplexity ratio).
        # A label goes left of its point when a point just to its right sits
        # at about the same height, so that the two labels do not overlap.
        # (heights as drawn: the log panel's ratio from 0.5 up, the linear
        # panel's change from 0 or below)
        def left(r):
            log = wide and r[1] > ZOOM
            same_panel = [q for q in rows if q[3] == r[3] and (wide and q[1] > ZOOM) == log]
            h = (lambda y: math.log(1 + y / 100)) if log else (lambda y: y)
            hs = [h(q[1]) for q in same_panel]
            span = max(max(hs) - (math.log(0.5) if log else min(min(hs), 0.0)), 1e-9)
            return any(q[0] > r[0] and q[0] / r[0] < 1.6 and abs(h(q[1]) - h(r[1])) < 0.05 * span
                       for q in same_panel)

        for i, c in enumerate(ctxs):
            for tag, sel in (("c", False), ("b", True)):
                f.write(f"${tag}{i} << EOD\n")
                for r in rows:
                    b, y, name, ctx, base = r
                    if ctx == c and base == sel:
                        f.write(f'{b:.6g} {y:.8g} "{name} {y:+.2f} %" {1 + y / 100:.10g} {int(left(r))}\n')
                f.write("EOD\n")

        def panel(ycol, label_if):
            plots = [("1" if ycol == 4 else "0") + " with lines dt 2 lc rgb '#444444' title 'float path'"]
            for i, c in enumerate(ctxs):
                col = colours[i % len(colours)]
                plots.append(f"$c{i} using 1:{ycol} with points pt 7 ps 1.5 lc rgb '{col}' title 'context {c}'")
                plots.append(f"$b{i} using 1:{ycol} with points pt 4 ps 2.2 lw 2 lc rgb '{col}' "
                             f"title 'baselines, context {c}'")
                for tag in ("c", "b"):
                    plots.append(f"${tag}{i} using 1:{ycol}:({label_if} && $5 == 0 ? stringcolumn(3) : '') with "
                                 f"labels left offset 1,{0.6 - i} font ',9' tc rgb '{col}' notitle")
                    plots.append(f"${tag}{i} using 1:{ycol}:({label_if} && $5 == 1 ? stringcolumn(3) : '') with "
                                 f"labels right offset -1,{0.6 - i} font ',9' tc rgb '{col}' notitle")
            return "plot " + ", \\\n     ".join(plots) + "\n"

        if wide:
            f.write("set title 'every pair (log axis: perplexity / float path perplexity)'\n"
                    "set logscale y\nset yrange [0.5:*]\nset format y '%g'\nset ylabel 'perplexity / float path perplexity'\n")
            f.write(panel(4, f"$2 > {ZOOM}"))
            f.write(f"unset logscale y\nset title 'pairs within {ZOOM:g} %'\nset yrange [*:{ZOOM}]\n")
        f.write("set format y '%+.1f %%'\nset ylabel 'perplexity change against the float path'\n")
        f.write(panel(2, f"$2 <= {ZOOM}" if wide else "1"))
        if wide:
            f.write("unset multiplot\n")
    return _run_gnuplot(gp, png)


def chart_passkey(data, png):
    """One panel per pair: depth against context, each cell the accuracy."""
    panels = [p for p in data["pairs"] if p.get("passkey")]
    if not panels:
        return "no passkey figures to draw"
    depths = [round(100 * d) for d in data["meta"]["depths"]]
    half = min([b - a for a, b in zip(depths, depths[1:])] or [10]) / 2
    cols = min(4, len(panels))
    rows = -(-len(panels) // cols)
    gp = png[:-4] + ".gp"
    with open(gp, "w") as f:
        f.write(f"set terminal pngcairo noenhanced size {360 * cols},{300 * rows + 60} font 'sans,9'\n")
        f.write(f"set output {_gq(png)}\n")
        f.write(f"set multiplot layout {rows},{cols} title "
                f"{_gq(data['meta']['model'] + ': passkey accuracy, depth against context')}\n")
        f.write("set palette defined (0 '#d62728', 0.5 '#ffdd57', 1 '#2ca02c')\nset cbrange [0:1]\nunset colorbox\n")
        f.write("set ylabel 'depth %'\nset xlabel 'context (tokens)'\n")
        for p in panels:
            ctxs = sorted(p["passkey"], key=int)
            f.write("$d << EOD\n")
            for xi, c in enumerate(ctxs):
                for d in depths:
                    a = p["passkey"][c]["accuracy"].get(str(d))
                    if _finite(a):
                        f.write(f"{xi} {d} {a:.4f}\n")
            f.write("EOD\n")
            f.write(f"set title {_gq(p['pair'])}\n")
            f.write("set xtics (" + ", ".join(f"{_gq(c)} {i}" for i, c in enumerate(ctxs)) + ")\n")
            f.write(f"set xrange [-0.5:{len(ctxs) - 0.5}]\nset yrange [0:100]\nset ytics 10\n")
            f.write(f"plot $d using 1:2:(0.5):({half}):3 with boxxyerror fill solid 1.0 noborder lc palette notitle, \\\n"
                    "     $d using 1:2:(sprintf('%.0f', 100 * $3)) with labels font ',8' notitle\n")
        f.write("unset multiplot\n")
    return _run_gnuplot(gp, png)


def write(data, out_dir):
    """report.json, report.md (rendered from the JSON as written) and the
    charts; a chart that cannot be drawn is named in the Markdown."""
    os.makedirs(out_dir, exist_ok=True)
    judge(data)
    charts = {}
    for name, fn in (("bits_vs_perplexity.png", chart_bits), ("passkey.png", chart_passkey)):
        err = fn(data, os.path.join(out_dir, name))
        charts[name] = err
    data["charts"] = charts
    path = os.path.join(out_dir, "report.json")
    with open(path + ".tmp", "w") as f:
        json.dump(data, f, indent=1)
    os.replace(path + ".tmp", path)
    with open(path) as f:
        back = json.load(f)
    md = render_markdown(back)
    for name, err in back["charts"].items():
        md += (f"\n![{name}]({name})\n" if err is None else f"\n({name}: not drawn, {err})\n")
    if os.path.exists(os.path.join(out_dir, "analysis.md")):
        # a hand-written study of the same run kept beside the report
        md += "\nWhere the time goes in detail, and what the figures mean: [analysis.md](analysis.md)\n"
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write(md)
    return md


def main(argv=None) -> int:
    """python -m orvik.eval_report DIR: redraws DIR/report.md and the charts
    from DIR/report.json."""
    import sys

    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m orvik.eval_report DIR (the folder holding report.json)", file=sys.stderr)
        return 2
    try:
        with open(os.path.join(args[0], "report.json")) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        print(f"orvik.eval_report: {args[0]}/report.json: {e}", file=sys.stderr)
        return 1
    write(data, args[0])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
