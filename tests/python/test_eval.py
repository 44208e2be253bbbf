"""The evaluation (orvik.eval, orvik.eval_report) on the runner tests' tiny
random checkpoint: teacher-forced windows against one-token decode, the
float path against itself, the passkey prompts, and a whole run whose
Markdown carries the JSON's numbers."""
import json
import math
import re

import numpy as np
import pytest

pytest.importorskip("tokenizers", reason="needs the project venv (scripts/venv.sh)")
pytest.importorskip("safetensors.numpy", reason="needs the project venv (scripts/venv.sh)")

from orvik import eval as oe  # noqa: E402
from orvik import eval_report  # noqa: E402
from orvik import run as orun  # noqa: E402
from test_runner import TEXT, ckpt, model  # noqa: E402,F401  (the runner tests' checkpoint fixtures)


def text_ids(model, n):
    ids = orun.encode(model, TEXT)
    return (ids * (n // len(ids) + 1))[:n]


@pytest.mark.parametrize("spec", ["float", "f16:f16", "turbo4:tbq3"])
def test_teacher_forced_window_equals_one_token_decode(model, spec):
    """Chunked teacher forcing gives each token the NLL that feeding the
    window one token at a time gives (the same stored keys and values)."""
    ids = text_ids(model, 40)
    kv = orun.make_kv(model, spec, len(ids), 1)
    got = oe.score_window(model, kv, ids, chunk=16, check=5)
    r = orun.Runner(model, spec, threads=1, capacity=len(ids))
    want = []
    logits = r.decode_step(ids[0])
    for t in ids[1:]:
        z = logits.astype(np.float64)
        want.append(float(np.log(np.exp(z - z.max()).sum()) + z.max() - z[t]))
        logits = r.decode_step(t)
    np.testing.assert_allclose(got["nll"], want, rtol=1e-4, atol=1e-4)
    c = got["check"]
    assert c["tokens"] == 5 and c["argmax_equal"] and c["max_abs_logit_diff"] < 1e-3
    # The store alone, given the recorded rows one token at a time, repeats the chunked attends bit for bit.
    # (The float store's NumPy products round by their shape: close, not equal.)
    assert c["store_attends"] == 5 * len(model.layers)
    if spec == "float":
        assert c["store_max_abs_diff"] < 1e-5
    else:
        assert c["store_mismatches"] == 0
    assert len(got["decode_ms"]) == 5 and got["tokens"] == len(ids)


def test_float_against_itself_has_no_divergence(model, tmp_path):
    ids = text_ids(model, 48)
    # The reference as a long window keeps it: in a mapped file.
    ref = oe.score_window(model, orun.make_kv(model, "float", 48), ids, chunk=16, keep_ref=True, check=0,
                          ref_path=str(tmp_path / "ref.npy"))
    assert isinstance(ref["logprobs"], np.memmap)
    again = oe.score_window(model, orun.make_kv(model, "float", 48), ids, chunk=16, ref=ref["logprobs"], check=0)
    assert again["kl"].shape == (47,) and np.all(again["kl"] == 0.0)
    assert np.array_equal(again["top1"], ref["top1"])
    # A compressed pair does diverge, and its KL is what the log-probabilities give.
    other = oe.score_window(model, orun.make_kv(model, "turbo3:tbq3", 48), ids, chunk=16, ref=ref["logprobs"],
                            keep_ref=True, check=0)
    p = ref["logprobs"].astype(np.float64)
    want = (np.exp(p) * (p - other["logprobs"])).sum(axis=1)
    assert other["kl"].mean() > 0
    np.testing.assert_allclose(other["kl"], np.maximum(want, 0), rtol=1e-4, atol=1e-7)


def char_encode(s):
    return [ord(c) for c in s]


@pytest.mark.parametrize("context", [700, 1500, 4096])
def test_passkey_prompts_place_the_key_at_its_depth(context):
    depths = [d / 10 for d in range(1, 10)] + [0.0, 1.0]
    keys = [f"{10000 + 7919 * i}" for i in range(len(depths))]
    prompts = oe.passkey_prompts(char_encode, [1], context, depths, keys, answer_tokens=8)
    unit = len(char_encode(" " + oe.FILLER))
    deepest = max(prompts, key=lambda p: p["shared"])["ids"]
    for p, d, k in zip(prompts, depths, keys):
        ids = p["ids"]
        assert ids[0] == 1 and len(ids) <= context - 8
        key_text = "".join(map(chr, ids[p["key_pos"]:p["key_pos"] + p["key_len"]]))
        assert key_text == oe.KEY_SENTENCE.format(key=k)
        assert "".join(map(chr, ids)).count(k) == 2  # only in the key sentence
        # The depth is the share of the filler before the key, to one filler unit.
        filler = len(ids) - p["key_len"] - len(char_encode(oe.QUESTION)) - len(char_encode(oe.INTRO)) - 1
        before = p["key_pos"] - len(char_encode(oe.INTRO)) - 1
        assert abs(before / filler - d) <= unit / filler
        # Every prompt starts with the filler up to the key: deeper prompts reuse it.
        assert ids[:p["shared"]] == deepest[:p["shared"]]
    with pytest.raises(ValueError, match="too short"):
        oe.passkey_prompts(char_encode, [], 300, [0.5], ["12345"])


def test_bootstrap_interval():
    rng = np.random.default_rng(1)
    ref = rng.uniform(90, 110, 20)
    counts = np.full(20, 50)
    point, (lo, hi) = oe.bootstrap_rel_change(ref + 5.0, ref, counts)
    assert point == pytest.approx(math.expm1(5.0 / 50)) and lo == pytest.approx(point) == hi
    point, (lo, hi) = oe.bootstrap_rel_change(ref + rng.normal(1, 2, 20), ref, counts)
    assert lo < point < hi
    assert math.isnan(oe.bootstrap_rel_change([5.0], [4.0], [10])[1][0])


def _row(md, width, **where):
    """The cells of the table row of `width` cells whose cells at the given
    indices (c0=..., c3=...) hold the given text."""
    for line in md.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == width and all(cells[int(k[1:])] == v for k, v in where.items()):
            return cells
    raise AssertionError(f"no row {where}")


def test_run_writes_a_report_whose_numbers_are_the_json(ckpt, tmp_path, capsys):
    folder = ckpt[0]
    text = tmp_path / "text.txt"
    text.write_text((TEXT + " ") * 40)
    out = tmp_path / "out"
    rc = oe.main(["--model", folder, "--text", str(text), "--context", "24,40", "--windows", "2",
                  "--passkey-context", "120", "--pairs", "turbo4:tbq3 polar:polar nosuch:tbq3 turbo4:tbq3,recent=4",
                  "--threads", "1", "--chunk", "16", "--out", str(out), "--no-progress"])
    assert rc == 0, capsys.readouterr().err
    data = json.loads((out / "report.json").read_text())
    md = (out / "report.md").read_text()
    assert data["meta"]["complete"] and data["meta"]["peak_rss_mib"] > 0
    by = {p["pair"]: p for p in data["pairs"]}
    # The float path and the baselines are always in the run; what the build lacks is named with the reason.
    assert {"float", "f16:f16", "turbo4:tbq3", "polar:polar"} <= {p for p, e in by.items() if e["available"]}
    assert not by["nosuch:tbq3"]["available"] and by["nosuch:tbq3"]["reason"]
    for name, e in by.items():
        if not e["available"]:
            assert f"- {name}: {e['reason']}" in md
    f = by["float"]["perplexity"]["24"]
    assert f["kl_mean"] == 0.0 and f["rel_change"] == 0.0 and f["windows"] == 2
    # Every table figure is the JSON's, as printed.
    for name, e in by.items():
        if not e["available"]:
            continue
        for ctx, x in e["perplexity"].items():
            c = _row(md, 15, c0=name, c3=ctx)
            if name != "float" and "recent=" not in name:
                assert c[14] == f"same bits ({x['prefill_vs_decode']['store_attends']} attends)"
            elif name != "float":
                # A chunk's causal attend sees the window as it stands after the
                # chunk's append, so tokens that decode would still hold in float
                # are already quantised: the check reports the difference.
                assert "attends" in c[14]
            assert float(c[1]) == pytest.approx(e["bits_per_value"], abs=0.006)
            assert float(c[5]) == pytest.approx(x["perplexity"], rel=1e-4)
            assert float(c[6].split()[0]) == pytest.approx(100 * x["rel_change"], abs=0.006)
            assert float(c[7]) == pytest.approx(x["kl_mean"], abs=6e-6)
            assert float(c[9]) == pytest.approx(100 * x["top1_agreement"], abs=0.006)
            if name != "float":
                lo, hi = re.findall(r"[-+]\d+\.\d+", c[6])[1:]
                assert float(lo) == pytest.approx(100 * x["ci95"][0], abs=0.006)
                assert float(hi) == pytest.approx(100 * x["ci95"][1], abs=0.006)
        for ctx, x in e["passkey"].items():
            c = _row(md, 8, c0=name, c1=ctx)
            assert [float(v) for v in c[2:5]] == pytest.approx([x["accuracy"][d] for d in ("10", "50", "90")])
        assert f"- **{name}**: {e['verdict']}" in md
    for r in data["recommendations"]:
        assert f"- {r}" in md
    # Rendering the JSON again gives the Markdown's body.
    assert md.startswith(eval_report.render_markdown(data))


def test_verdicts_and_bit_budgets_follow_the_figures():
    def pair(name, bits, change, miss=False):
        return dict(pair=name, available=True, bits_per_value=bits,
                    perplexity={"2048": dict(rel_change=change, ci95=[change - 0.001, change + 0.001],
                                             kl_mean=0.01, top1_agreement=0.95)},
                    passkey={"4096": dict(answers=[dict(depth=0.5, key="12345", correct=not miss)])})
    ref = dict(pair="float", passkey={"4096": dict(answers=[dict(depth=0.5, key="12345", correct=True)])})
    pairs = [pair("a", 4.25, 0.002), pair("b", 4.5, 0.001, miss=True), pair("c", 3.25, 0.03),
             pair("d", 8.5, 0.0), pair("e", 3.0, 0.08)]
    v = [eval_report.verdict(p, ref) for p in pairs]
    assert v[0].startswith("near-lossless:") and v[1].startswith("near-lossless perplexity, but loses retrieval")
    assert v[2].startswith("clear loss") and v[4].startswith("large loss") and "+3.00 %" in v[2]
    rec = eval_report.recommendations(pairs, ref)
    assert rec[0].startswith("at about 8 bits: d ")
    assert rec[1].startswith("at about 4 bits: a ") and "next b" in rec[1]
    assert rec[2].startswith("at about 3 bits: c ") and "next e" in rec[2]
    assert [eval_report.bits_band(b) for b in (32, 16, 8.5, 5.12, 4.5, 3.25, 2.1)] == [None, 16, 8, 5, 4, 3, 2]


def test_time_budget_leaves_out_what_does_not_fit_and_says_so(ckpt, tmp_path):
    text = tmp_path / "text.txt"
    text.write_text((TEXT + " ") * 20)
    out = tmp_path / "out"
    assert oe.main(["--model", ckpt[0], "--text", str(text), "--context", "24", "--passkey-context", "120",
                    "--pairs", "turbo4:tbq3", "--budget-minutes", "1e-9", "--out", str(out), "--no-progress"]) == 0
    data = json.loads((out / "report.json").read_text())
    assert not data["meta"]["complete"]
    assert data["meta"]["skipped"] == ["perplexity 24: windows 1 to 4 (time budget)", "passkey 120 (time budget)"]
    md = (out / "report.md").read_text()
    assert "not run: perplexity 24: windows 1 to 4 (time budget); passkey 120 (time budget)" in md
    assert "**turbo4:tbq3**" not in md  # no verdict without figures


def test_passkey_pairs_limit_the_passkey_runs(ckpt, tmp_path, capsys):
    text = tmp_path / "t.txt"
    text.write_text(TEXT * 4)
    out = tmp_path / "out"
    args = ["--model", ckpt[0], "--text", str(text), "--context", "24", "--windows", "1", "--passkey-context",
            "120", "--pairs", "turbo4:tbq3 polar:polar nosuch:tbq3", "--out", str(out), "--no-progress"]
    # A pair the build lacks is left out as in --pairs; one that is not in the run is refused.
    assert oe.main(args + ["--passkey-pairs", "polar:polar nosuch:tbq3"]) == 0
    data = json.loads((out / "report.json").read_text())
    assert {p["pair"] for p in data["pairs"] if p.get("passkey")} == {"polar:polar"}
    assert all(p["perplexity"] for p in data["pairs"] if p["available"])
    assert oe.main(args + ["--passkey-pairs", "polar:polar turbo3:tbq3"]) == 1
    assert "--passkey-pairs turbo3:tbq3: not among the run's pairs" in capsys.readouterr().err


def test_qjl_estimate_is_the_sign_sketch_estimator_with_its_variance():
    """The codec's QJL score is sqrt(pi/2) / m |k| <S q, sign(S k)> of its
    own projection (to the rounding of the stored per-key scale), and its error
    has the estimator's spread: noise that scales with |q| |k| is what makes
    QJL keys fail on a model of large key norms, not a fault of the cache."""
    import orvik
    from orvik import eval_profile as ep

    rng = np.random.default_rng(3)
    proj = orvik.qjl_projection()
    m = proj.shape[1]
    k = (rng.standard_normal((1, 400, orvik.HEAD_DIM)) * 3).astype(np.float32)
    q = rng.standard_normal((4, orvik.HEAD_DIM)).astype(np.float32)
    codec = orvik.qjl_score(orvik.qjl_sketch(q, proj), orvik.quantize(k, "qjl", proj)).astype(np.float64)
    ref = ep.qjl_numpy(q, k[0], proj)
    # (the stored per-key scale is rounded: one factor per key, within 0.4 %)
    np.testing.assert_allclose(codec, ref, rtol=4e-3, atol=1e-3)
    # Over many keys the error's spread is the estimator's (a projection of
    # Gaussian entries: within 15 % of the formula for 1600 samples).
    exact = q.astype(np.float64) @ k[0].astype(np.float64).T
    want = np.sqrt(np.mean(ep.qjl_variance(np.linalg.norm(q, axis=1)[:, None], np.linalg.norm(k[0], axis=1)[None],
                                           exact, m)))
    assert abs((codec - exact).std() / want - 1) < 0.15
